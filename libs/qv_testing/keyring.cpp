/*
 * Runs a private Secret Service for tests through an external script, and a bare private D-Bus
 * session bus. PrivateKeyring::start runs the script's start command in a fresh temporary folder
 * and reads KEY=VALUE lines from its output; the destructor runs its stop command on the same
 * folder. Queries go through secret-tool, python3's D-Bus binding or dbus-send, each with
 * DBUS_SESSION_BUS_ADDRESS set to the keyring's bus and DISPLAY removed. PrivateBus starts
 * dbus-daemon on a config from write_bus_config_without_services and stops it with SIGTERM.
 * use_in_this_process changes this process's own environment, so later calls in it reach that bus.
 */
#include "qv_testing/keyring.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qv_testing {

namespace {

std::string keyring_script() {
  // A non-empty QV_PRIVATE_KEYRING overrides the script path; otherwise it comes from the source
  // tree named at build time.
  if (const char* env = std::getenv("QV_PRIVATE_KEYRING"); env != nullptr && *env != '\0') return env;
  return std::string(QV_SOURCE_DIR) + "/scripts/private-keyring";
}

// setenv overwrites any earlier address; DISPLAY and WAYLAND_DISPLAY are dropped from this
// process's environment.
void point_process_at(const std::string& address) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace

tl::expected<std::unique_ptr<PrivateKeyring>, std::string> PrivateKeyring::start() {
  std::unique_ptr<PrivateKeyring> k(new PrivateKeyring());
  k->dir_ = std::make_unique<TempDir>("qv-keyring");
  k->script_ = keyring_script();
  // The same folder goes to start and later to stop, so the script keeps its state there.
  CommandResult r = run_command({k->script_, "start", k->dir_->path().string()});
  if (r.status != 0) {
    std::string why = "private-keyring start failed (status " + std::to_string(r.status) + "): " + r.err;
    k->script_.clear();  // nothing to stop: the script leaves nothing running on failure
    return tl::unexpected(std::move(why));
  }
  std::istringstream lines(r.out);
  bool ready = false;
  // Lines without '=' are skipped and a repeated key overwrites the earlier value; an absent pid
  // key leaves daemon_pid_ untouched, and a non-number becomes 0 through strtol.
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "DBUS_SESSION_BUS_ADDRESS") k->bus_address_ = value;
    if (key == "QV_KEYRING_HOME") k->home_ = value;
    if (key == "QV_KEYRING_DAEMON_PID") k->daemon_pid_ = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    if (key == "QV_KEYRING_READY" && value == "1") ready = true;
  }
  // Success needs QV_KEYRING_READY=1 and a bus address; on this failure script_ stays set, so the
  // destructor still runs stop.
  if (!ready || k->bus_address_.empty()) return tl::unexpected("private-keyring start gave no bus address: " + r.out);
  return k;
}

PrivateKeyring::~PrivateKeyring() {
  // stop runs only after a successful start, because a failed start cleared script_; its result is
  // ignored.
  if (!script_.empty() && dir_) run_command({script_, "stop", dir_->path().string()});
}

void PrivateKeyring::use_in_this_process() const { point_process_at(bus_address_); }

CommandResult PrivateKeyring::run(const std::vector<std::string>& argv, std::string_view input) const {
  return run_command(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"DISPLAY", std::nullopt}}, input);
}

bool PrivateKeyring::plant(const std::vector<std::pair<std::string, std::string>>& attributes,
                           std::string_view secret) const {
  // The secret goes on standard input, which secret-tool store reads; attributes follow as name
  // value pairs, e.g. {{"service", "qv"}} appends service qv.
  std::vector<std::string> argv{"secret-tool", "store", "--label=planted by a test"};
  for (const auto& [k, v] : attributes) {
    argv.push_back(k);
    argv.push_back(v);
  }
  return run(argv, secret).status == 0;
}

std::vector<std::string> PrivateKeyring::secrets_of(
    const std::vector<std::pair<std::string, std::string>>& attributes) const {
  std::vector<std::string> argv{"secret-tool", "search", "--all"};
  for (const auto& [k, v] : attributes) {
    argv.push_back(k);
    argv.push_back(v);
  }
  CommandResult r = run(argv);
  std::vector<std::string> out;
  // secret-tool prints the attributes and the secret of each item to
  // standard output, one "name = value" line each.
  std::istringstream lines(r.out + "\n" + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("secret = ", 0) == 0) out.push_back(line.substr(9));
  }
  return out;
}

std::vector<std::map<std::string, std::string>> PrivateKeyring::item_attributes(
    const std::vector<std::pair<std::string, std::string>>& attributes) const {
  // Debian's python with its D-Bus binding (a test dependency): SearchItems,
  // then each item's Attributes property, printed as one JSON list.
  static constexpr const char* kScript = R"py(
import json, sys, dbus
bus = dbus.SessionBus()
service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                         "org.freedesktop.Secret.Service")
query = dict(zip(sys.argv[1::2], sys.argv[2::2]))
unlocked, locked = service.SearchItems(query)
items = []
for path in list(unlocked) + list(locked):
    props = dbus.Interface(bus.get_object("org.freedesktop.secrets", path), "org.freedesktop.DBus.Properties")
    items.append({str(k): str(v) for k, v in props.Get("org.freedesktop.Secret.Item", "Attributes").items()})
print(json.dumps(items))
)py";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kScript};
  for (const auto& [k, v] : attributes) {
    argv.push_back(k);
    argv.push_back(v);
  }
  std::vector<std::map<std::string, std::string>> out;
  CommandResult r = run(argv);
  // Parsed without exceptions: output that is not JSON, e.g. when python3 fails, is no array, and
  // an empty list comes back. Values are strings because the script passes them through str().
  const auto items = nlohmann::json::parse(r.out, nullptr, false);
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    std::map<std::string, std::string> attrs;
    for (const auto& [k, v] : item.items()) attrs[k] = v.get<std::string>();
    out.push_back(std::move(attrs));
  }
  return out;
}

bool PrivateKeyring::lock_default_collection() const {
  CommandResult r = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                         "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                         "array:objpath:/org/freedesktop/secrets/collection/login"});
  // Success needs a zero exit and the login collection's path in the reply that --print-reply
  // prints.
  return r.status == 0 && r.out.find("/org/freedesktop/secrets/collection/login") != std::string::npos;
}

// The policy lets any connection own any name, send anywhere and eavesdrop; only EXTERNAL
// authentication is offered, and unix:dir= makes the daemon create its socket inside socket_dir.
void write_bus_config_without_services(const std::filesystem::path& config, const std::filesystem::path& socket_dir) {
  std::ofstream f(config);
  // No <servicedir> and no <standard_session_servicedirs/>.
  f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
       "<busconfig>\n"
       "  <type>session</type>\n"
       "  <listen>unix:dir="
    << socket_dir.string()
    << "</listen>\n"
       "  <auth>EXTERNAL</auth>\n"
       "  <policy context=\"default\">\n"
       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
       "    <allow eavesdrop=\"true\"/>\n"
       "    <allow own=\"*\"/>\n"
       "  </policy>\n"
       "</busconfig>\n";
}

tl::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start() {
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  b->dir_ = std::make_unique<TempDir>("qv-bus");
  const auto conf = b->dir_->path() / "bus.conf";
  // Config and socket share the temporary folder.
  write_bus_config_without_services(conf, b->dir_->path());
  auto child = ChildProcess::spawn(
      {"dbus-daemon", "--nofork", "--config-file=" + conf.string(), "--print-address=1"});
  if (!child) return tl::unexpected(std::string("dbus-daemon could not be started"));
  b->daemon_ = std::make_unique<ChildProcess>(std::move(*child));
  // Waits at most ten seconds for the address; on an error return b is destroyed, and its
  // destructor stops the daemon already running.
  auto address = b->daemon_->read_line(std::chrono::seconds(10));
  if (!address || address->empty()) return tl::unexpected(std::string("dbus-daemon did not report its address"));
  b->address_ = *address;
  return b;
}

PrivateBus::~PrivateBus() {
  if (daemon_) {
    // The daemon is reaped after SIGTERM so no zombie is left.
    daemon_->kill(SIGTERM);
    daemon_->wait();
  }
}

void PrivateBus::use_in_this_process() const { point_process_at(address_); }

}  // namespace qv_testing
