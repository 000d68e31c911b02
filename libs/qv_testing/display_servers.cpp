/*
 * Starts the servers tests run against (Xvfb, a headless sway or weston, a private dbus-daemon and
 * dbusmock services on it) as child processes whose stderr goes to a log file in the test's
 * folder, and waits until each is really reachable before handing it back. Readiness is polled up
 * to kHangLimit: a line on the child's stdout, a socket that accepts a connection, or a bus name
 * owned by the right pid. When a started server never gets ready, the start records a gtest
 * failure carrying the log and returns an empty optional; a spawn that yields nothing returns
 * empty without a failure. Checks on display numbers and bus names make sure the test talks to its
 * own server and not to another one on the same name.
 */
#include "qv_testing/display_servers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qv_testing/display_numbers.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/keyring.hpp"

namespace qv_testing::display {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs argv with stderr appended to `log`; exec keeps the pid the program's.
std::optional<ChildProcess> spawn_logged(const std::vector<std::string>& argv, const fs::path& log,
                                         const EnvChanges& env = {}) {
  // sh -c takes the log path as $0 and the program's argv as "$@", so for {"Xvfb", "-displayfd",
  // "1"} it runs exec Xvfb -displayfd 1 2>>log; exec replaces the shell, so the pid held is the
  // program's and signals reach it. Appending keeps the stderr of every retry in one log.
  std::vector<std::string> wrapped = {"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", log.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return ChildProcess::spawn(wrapped, env);
}

// True once something listens on the Unix socket at `path`: the file
// appears at bind(), a moment before the server listens.
bool accepts_connections(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the closing NUL, so a path of sizeof sun_path bytes or more is
  // reported as not accepting instead of being cut to another path.
  if (path.string().size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // connect() on a stream socket succeeds only once the server listens, so this stays false
  // between bind() and listen().
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// True when process `pid` has `runtime` as its XDG_RUNTIME_DIR: it was
// started by a compositor given that private folder. (sway's Xwayland is
// forked twice on its way, so it is not a child of sway.)
bool runs_in(pid_t pid, const fs::path& runtime) {
  // environ holds NUL-separated KEY=VALUE entries; a vanished or unreadable process gives a failed
  // stream and false. The match is exact, so a runtime path that is only a prefix of the entry's
  // does not count.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string wanted = "XDG_RUNTIME_DIR=" + runtime.string();
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry == wanted) return true;
  }
  return false;
}

// A missing file gives an empty string, since the stream simply yields nothing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool in_ci() {
  // Only the exact value "true" counts; CI=1 or an empty CI is a local run.
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> missing_program(const std::vector<std::string>& programs) {
  for (const auto& p : programs) {
    // A name with a slash is checked where it stands, with no PATH search.
    if (p.find('/') != std::string::npos) {
      if (access(p.c_str(), X_OK) != 0) return p;
      continue;
    }
    bool found = false;
    const char* path = std::getenv("PATH");
    // With PATH unset the search falls back to /usr/bin:/bin; empty PATH entries are skipped
    // instead of meaning the current folder.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && access((fs::path(dir) / p).c_str(), X_OK) == 0) {
        found = true;
        break;
      }
    }
    if (!found) return p;
  }
  return std::nullopt;
}

std::string Server::log_text() const { return read_text(log_); }

std::optional<Xvfb> Xvfb::start(const fs::path& dir, unsigned width, unsigned height,
                                const std::vector<std::string>& extra) {
  const fs::path log = dir / "xvfb.log";
  std::string refused;
  // The first try lets -displayfd pick the lowest free number. A number whose
  // abstract socket belongs to a server of another session is free for our
  // lock file, and our clients would reach that server: then numbers far
  // above are tried by name (-displayfd alone would pick the same again).
  for (int attempt = 0; attempt < 6; ++attempt) {
    // -nolisten tcp leaves only local sockets; -noreset keeps the server from resetting when its
    // last client goes.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp", "-noreset"};
    // From the second try on, the name from unused_display() goes right after the program name,
    // where Xvfb takes its display; -displayfd 1 stays, so the number still comes back on stdout.
    if (attempt > 0) argv.insert(argv.begin() + 1, display_numbers::unused_display());
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = spawn_logged(argv, log);
    if (!p) return std::nullopt;
    // Xvfb writes its display number to stdout once it is ready; no line, or an empty one, within
    // kHangLimit ends the start with no further try.
    auto line = p->read_line(kHangLimit);
    if (!line || line->empty()) {
      ADD_FAILURE() << "Xvfb did not start:\n" << read_text(log);
      return std::nullopt;
    }
    // The line "99" becomes 99; an empty answer means that number is served by this pid, anything
    // else describes who answers and ends up in the failure after the sixth try.
    refused = display_numbers::not_served_by(std::stoi(*line), p->pid());
    if (refused.empty()) return Xvfb(std::move(*p), log, ":" + *line);
    // The refused server is stopped and waited for before the next try.
    p->kill(SIGTERM);
    p->wait();
  }
  ADD_FAILURE() << "Xvfb found no display of its own: " << refused;
  return std::nullopt;
}

std::optional<Compositor> Compositor::wait_for_socket(ChildProcess p, fs::path log, fs::path runtime,
                                                      const std::string& prefix) {
  std::string socket;
  // Polls every 50 ms: the entry must start with the prefix, not be a lock file, be a socket and
  // accept a connection. The error_code overloads keep a missing or unreadable folder from
  // throwing; that round just finds nothing.
  const bool listening = eventually(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(runtime, ec)) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with(prefix) && !name.ends_with(".lock") && entry.is_socket(ec) &&
              accepts_connections(entry.path())) {
            // Only the file name, e.g. "wayland-1", is kept; WAYLAND_DISPLAY is resolved against
            // XDG_RUNTIME_DIR.
            socket = name;
            return true;
          }
        }
        return false;
      },
      kHangLimit, 50ms);
  if (listening) return Compositor(std::move(p), std::move(log), std::move(runtime), socket);
  ADD_FAILURE() << "the compositor did not open its socket:\n" << read_text(log);
  return std::nullopt;
}

std::optional<Compositor> Compositor::sway(const fs::path& dir, unsigned width, unsigned height,
                                           const std::string& colour) {
  // Width 640, height 480 and colour #ff0000 give "output HEADLESS-1 mode 640x480 position 0 0 bg
  // #ff0000 solid_color".
  return start_sway(dir, "output HEADLESS-1 mode " + std::to_string(width) + "x" + std::to_string(height) +
                             " position 0 0 bg " + colour + " solid_color");
}

std::optional<Compositor> Compositor::sway_with_image(const fs::path& dir, unsigned width, unsigned height,
                                                      const fs::path& image) {
  return start_sway(dir, "output HEADLESS-1 mode " + std::to_string(width) + "x" + std::to_string(height) +
                             " position 0 0 bg " + image.string() + " stretch");
}

std::optional<Compositor> Compositor::sway_with_xwayland(const fs::path& dir, unsigned width, unsigned height) {
  return start_sway(dir,
                    "output HEADLESS-1 mode " + std::to_string(width) + "x" + std::to_string(height) +
                        " position 0 0 bg #336699 solid_color",
                    true);
}

std::optional<Compositor> Compositor::start_sway(const fs::path& dir, const std::string& output_line, bool xwayland) {
  // The runtime folder sits in the test's folder with owner-only permissions; create_directory
  // leaves an existing folder as it is, so a second start in the same dir reuses it.
  const fs::path runtime = dir / "sway-run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path config = dir / "sway.cfg";
  std::ofstream out(config);
  // The name is written to a temporary file and renamed, so x_display() reads either nothing or
  // the whole name.
  if (xwayland) {
    // Xwayland's display name, told by sway itself once it is set.
    out << "xwayland force\nexec sh -c 'echo \"$DISPLAY\" > " << (runtime / "x-display.tmp").string() << " && mv "
        << (runtime / "x-display.tmp").string() << " " << (runtime / "x-display").string() << "'\n";
  } else {
    out << "xwayland disable\n";
  }
  out << output_line << "\n";
  out.close();
  // The headless backend with the pixman renderer needs neither GPU nor input devices;
  // WAYLAND_DISPLAY and DISPLAY are removed so nothing of the test's own session reaches sway or
  // what it starts.
  const EnvChanges env = {{"XDG_RUNTIME_DIR", runtime.string()},
                          {"WLR_BACKENDS", "headless"},
                          {"WLR_RENDERER", "pixman"},
                          {"WLR_LIBINPUT_NO_DEVICES", "1"},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"DISPLAY", std::nullopt}};
  // sway will not run as root; inside a user namespace it is uid 1000.
  std::vector<std::string> argv = {"sway", "-c", config.string()};
  // Under euid 0 the command becomes unshare --user --map-user=1000 --map-group=1000 sway -c
  // <dir>/sway.cfg.
  if (geteuid() == 0) argv.insert(argv.begin(), {"unshare", "--user", "--map-user=1000", "--map-group=1000"});
  auto p = spawn_logged(argv, dir / "sway.log", env);
  if (!p) return std::nullopt;
  // Matches wayland-0, wayland-1 and so on; their .lock files are skipped by wait_for_socket.
  return wait_for_socket(std::move(*p), dir / "sway.log", runtime, "wayland-");
}

std::optional<Compositor> Compositor::weston(const fs::path& dir) {
  const fs::path runtime = dir / "weston-run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const EnvChanges env = {{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", std::nullopt},
                          {"DISPLAY", std::nullopt}};
  // The socket name is fixed by --socket, so the prefix to wait for is known exactly; this output
  // is always 320x240.
  auto p = spawn_logged({"weston", "--backend=headless-backend.so", "--socket=wl-weston", "--width=320",
                         "--height=240", "--idle-time=0"},
                        dir / "weston.log", env);
  if (!p) return std::nullopt;
  return wait_for_socket(std::move(*p), dir / "weston.log", runtime, "wl-weston");
}

std::string Compositor::x_display() const {
  std::string display;
  // Polls every 10 ms up to kHangLimit, so without Xwayland this waits the whole limit before
  // returning empty. The file must hold ":N" and /tmp/.X11-unix/XN must accept, e.g. ":1" gives
  // /tmp/.X11-unix/X1; display is cleared each round so a failed read leaves no old value.
  const bool listening = eventually([&] {
    display.clear();
    std::ifstream(runtime_dir_ / "x-display") >> display;
    return display.size() > 1 && display[0] == ':' &&
           accepts_connections(fs::path("/tmp/.X11-unix") / ("X" + display.substr(1)));
  });
  if (!listening) return "";
  // sway picks the number, so a stranger on it cannot be stepped around
  // here; the test fails saying who answers instead of running on that
  // server.
  const auto pid = display_numbers::serving_pid(std::stoi(display.substr(1)));
  if (!pid || !runs_in(*pid, runtime_dir_)) {
    ADD_FAILURE() << display << " is not served by this compositor's Xwayland: "
                  << (pid ? "process " + std::to_string(*pid) + " accepts there" : "nobody accepts there");
    return "";
  }
  return display;
}

bool Compositor::swaymsg(const std::vector<std::string>& args) const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(runtime_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // The IPC socket is found by its sway-ipc. prefix and .sock suffix; the first match is used
    // and its result returned, false when none exists or the folder cannot be read.
    if (!name.starts_with("sway-ipc.") || !name.ends_with(".sock")) continue;
    std::vector<std::string> argv = {"swaymsg", "-q", "-s", entry.path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // -q silences swaymsg; only its exit status is used.
    return run_command(argv).status == 0;
  }
  return false;
}

std::optional<SessionBus> SessionBus::start(const fs::path& dir) {
  const fs::path log = dir / "dbus.log";
  // Debian's session configuration would activate services installed on the
  // machine (a Secret Service, portals) behind a test's back; on this bus
  // only the stand-ins a test starts own names.
  const fs::path sockets = dir / "bus";
  fs::create_directory(sockets);
  fs::permissions(sockets, fs::perms::owner_all);
  const fs::path config = dir / "bus.conf";
  // The config listens in the bus folder and names no service folders, so no service is ever
  // activated on demand.
  write_bus_config_without_services(config, sockets);
  // --nofork keeps the daemon in the spawned process so its pid is the one held; --nopidfile
  // writes no pid file.
  auto p = spawn_logged({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                         "--print-address=1"},
                        log);
  if (!p) return std::nullopt;
  // --print-address=1 makes the daemon write its address on stdout once it listens; that line
  // becomes address_.
  auto line = p->read_line(kHangLimit);
  if (!line || line->empty()) {
    ADD_FAILURE() << "dbus-daemon did not start:\n" << read_text(log);
    return std::nullopt;
  }
  return SessionBus(std::move(*p), log, *line);
}

std::optional<std::string> SessionBus::call(const std::vector<std::string>& args) const {
  return call_on_bus(address_, args);
}

std::optional<Server> SessionBus::mock(const std::string& name, const std::vector<std::string>& args,
                                       const fs::path& dir) const {
  return mock_on_bus(address_, name, args, dir);
}

std::optional<std::string> call_on_bus(const std::string& address, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only DBUS_SESSION_BUS_ADDRESS is changed, so --session reaches the given bus; a non-zero
  // status, e.g. an unknown name or method, gives none, otherwise gdbus's stdout as printed.
  auto r = run_command(argv, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

std::optional<Server> mock_on_bus(const std::string& address, const std::string& name,
                                  const std::vector<std::string>& args, const fs::path& dir) {
  const fs::path log = dir / ("mock-" + name + ".log");
  // python3 is taken from /usr/bin, not searched in PATH.
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = spawn_logged(argv, log, {{"DBUS_SESSION_BUS_ADDRESS", address}});
  if (!p) return std::nullopt;
  // The name must be the mock's: another owner would answer the test's calls.
  std::string owner;
  const bool taken = eventually(
      [&] {
        // Asks the bus daemon which pid owns `name`; gdbus prints e.g. "(uint32 4242,)\n", and
        // only this mock's pid counts. While the name is unowned the call fails and owner stays
        // empty.
        auto answer = call_on_bus(address, {"-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                                            "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
        owner = answer ? *answer : "";
        return owner == "(uint32 " + std::to_string(p->pid()) + ",)\n";
      },
      kHangLimit, 50ms);
  if (taken) return Server(std::move(*p), log);
  // A non-empty owner after the last round means another process holds the name; an empty one
  // means nobody took it, so the mock's log is shown.
  if (!owner.empty()) {
    ADD_FAILURE() << name << " is owned by process " << owner << ", not by the dbusmock the test started ("
                  << p->pid() << ")";
    return std::nullopt;
  }
  ADD_FAILURE() << "dbusmock did not take " << name << ":\n" << read_text(log);
  return std::nullopt;
}

}  // namespace qv_testing::display
