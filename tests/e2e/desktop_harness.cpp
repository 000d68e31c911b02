/*
 * Test-side helpers for end-to-end runs of the desktop app inside a qv_e2e::Sandbox. They start
 * helper processes with the sandbox's environment and find its processes by matching TMPDIR in
 * /proc, and they drive the fake tray and notification services and a scripted agent through files
 * those processes write. A WebDriver wrapper talks JSON over HTTP to WebKitWebDriver with libcurl;
 * its open must succeed before invoke, page_text or execute_async can be used. The X11 part starts
 * a private Xvfb and exposes it through DISPLAY, then uses short-lived Xlib connections to inspect
 * windows and pixels, cover and focus a window, or hold a key grab.
 */
#include "desktop_harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <curl/curl.h>

#include "qv_testing/display_numbers.hpp"

namespace qv_desktop_e2e {
namespace {

// Reads the whole file; a file that cannot be opened yields an empty string, which callers treat
// as "no data".
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// /proc/<pid>/environ holds NUL-separated NAME=value entries. An entry without '=' is skipped, and
// a process that cannot be read gives an empty map.
std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> vars;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return vars;
}

std::vector<std::string> stat_fields(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain spaces or ')'. Searching from the right and
  // skipping ") " lands on the state field. For "1234 (my prog) S 1 1234 1234 ..." this gives
  // fields[0]="S", [1]="1" and [3]="1234".
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;  // fields[0] is the state, [1] the parent, [3] the session
}

// Binding port 0 on loopback lets the kernel choose a free port, and getsockname reads that choice
// back. The socket is closed so the caller's server can bind the same port.
unsigned free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when every socket listening on TCP `port` (IPv4 and IPv6) belongs to
// process `pid`, and there is at least one: the port picked for a server was
// not taken by somebody else between our pick and its bind.
bool listens_alone_on(unsigned port, pid_t pid) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Rows with fewer than ten whitespace-separated columns are skipped rather than parsed
      // partly.
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      // The local address is hex "IP:PORT", so the port is read in base 16 after the last colon.
      // For example "0100007F:1F90" is port 8080.
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // Listening sockets are kept in the same "socket:[inode]" form as the targets of fd
      // symlinks, so the two lists can be compared as strings.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::vector<std::string> own;
  std::error_code ec;
  // An unreadable fd folder (the process ended, or access was refused) sets ec and makes the
  // answer false. Single fds that vanish while being read are just skipped.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    const auto target = fs::read_symlink(entry.path(), ignored);
    if (!ignored) own.push_back(target.string());
  }
  if (ec) return false;
  return std::all_of(inodes.begin(), inodes.end(),
                     [&](const std::string& inode) { return std::find(own.begin(), own.end(), inode) != own.end(); });
}

// libcurl write callback that appends each chunk to the std::string passed as WRITEDATA. It
// returns the full byte count, because libcurl aborts the transfer when fewer bytes are reported
// as taken.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// These paths come from compile-time definitions, so they name the files of the build the test was
// compiled in.
std::string desktop_program() { return QV_DESKTOP_PATH; }
std::string scripted_agent_program() { return QV_SCRIPTED_AGENTD_PATH; }
std::string run_local_script() { return QV_RUN_LOCAL_PATH; }
// Two levels up from the desktop binary: "/b/bin/quelvara-desktop" gives "/b".
std::string build_folder() { return fs::path(QV_DESKTOP_PATH).parent_path().parent_path().string(); }

std::vector<std::string> environment(const Sandbox& sandbox, const std::vector<std::string>& extra) {
  std::vector<std::string> env = sandbox.agent_environment();
  for (const auto& e : extra) {
    // The prefix keeps the '=' so that replacing "HOME=/x" removes "HOME=..." but not
    // "HOMEDIR=...". The replacement is appended after the removal, so the last extra for a name
    // wins.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

// Only the sandbox's own variables are applied here. Unlike start, there is no way to add extra
// ones.
qv_testing::CommandResult run_in(const Sandbox& sandbox, const std::vector<std::string>& argv) {
  qv_testing::EnvChanges changes;
  for (const auto& e : sandbox.agent_environment()) {
    const auto eq = e.find('=');
    changes[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return qv_testing::run_command(argv, changes);
}

std::unique_ptr<Process> start(const Sandbox& sandbox, const std::vector<std::string>& argv, const std::string& tag,
                               const std::vector<std::string>& extra_env) {
  // Output goes to <root>/<tag>.out and .err, so the same tag used twice in one sandbox writes to
  // the same files.
  return Process::spawn(argv, environment(sandbox, extra_env), sandbox.root() / (tag + ".out"),
                        sandbox.root() / (tag + ".err"));
}

namespace {

// The processes of this sandbox (those whose TMPDIR is its own) that `wanted`
// picks.
std::vector<pid_t> sandbox_processes(const Sandbox& sandbox, const std::function<bool(pid_t)>& wanted) {
  std::vector<pid_t> pids;
  const std::string tmp = sandbox.tmp().string();
  // Only the all-digit entries of /proc are processes. The `wanted` filter runs before environ is
  // read, so the cheaper checks prune first.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // operator[] on the map yields "" for a process without TMPDIR, and that never equals the
    // sandbox's tmp path unless the path is itself empty.
    if (wanted(pid) && environ_of(pid)["TMPDIR"] == tmp) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::vector<pid_t> agents_of(const Sandbox& sandbox) {
  return sandbox_processes(sandbox, [](pid_t pid) {
    const std::string exe = executable_of(pid);
    // A process that is gone has no exe link and yields "", which matches neither suffix.
    return exe.ends_with("/quelvara-agentd") || exe.ends_with("/scripted_agentd");
  });
}

void kill_agents_of(const Sandbox& sandbox) {
  for (pid_t pid : agents_of(sandbox)) ::kill(pid, SIGKILL);
}

std::vector<pid_t> processes_of(const Sandbox& sandbox, const std::string& part) {
  return sandbox_processes(sandbox, [&part](pid_t pid) {
    const auto fields = stat_fields(pid);
    // Zombies are dropped: they still have a /proc entry but no longer run, and their cmdline is
    // empty.
    if (fields.empty() || fields[0] == "Z") return false;
    std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments are NUL-separated in cmdline. Turning the NULs into spaces lets `part` match
    // across an argument boundary, such as "python3 script".
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline.find(part) != std::string::npos;
  });
}

std::string executable_of(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : exe.string();
}

pid_t session_of(pid_t pid) {
  auto f = stat_fields(pid);
  // Without a stat file (the process is gone) the field list is empty, so the result is -1.
  return f.size() > 3 ? std::stoi(f[3]) : -1;
}

pid_t parent_of(pid_t pid) {
  auto f = stat_fields(pid);
  return f.size() > 1 ? std::stoi(f[1]) : -1;
}

// ---- Fakes ----

std::unique_ptr<Fakes> Fakes::start(const Sandbox& sandbox) {
  // The constructor is private, so the object is built with new rather than make_unique.
  auto fakes = std::unique_ptr<Fakes>(new Fakes());
  fakes->sandbox_ = &sandbox;
  fakes->notify_record_ = sandbox.root() / "notifications.jsonl";
  // The serve process is given both record paths. registered and notifications then only read
  // those files, with no bus call.
  fakes->process_ = qv_desktop_e2e::start(sandbox,
                                          {"/usr/bin/python3", QV_DESKTOP_FAKES_PATH, "serve",
                                           (sandbox.root() / "tray-items.txt").string(), fakes->notify_record_.string()},
                                          "fakes");
  // On any failure the partly built object is dropped, and its Process goes with it.
  if (!fakes->process_) return nullptr;
  // The fake prints "ready" on stdout once its services are up. Polling for that word keeps tests
  // from registering before the watcher exists.
  const bool ready =
      qv_e2e::eventually([&] { return fakes->process_->stdout_text().find("ready") != std::string::npos; });
  if (!ready) return nullptr;
  return fakes;
}

std::size_t Fakes::registered() const { return lines_of(sandbox_->root() / "tray-items.txt").size(); }

std::vector<nlohmann::json> Fakes::items() const {
  auto r = run_in(*sandbox_, {"/usr/bin/python3", QV_DESKTOP_FAKES_PATH, "items"});
  std::vector<nlohmann::json> out;
  // A failing items command gives an empty list, the same as when no items are registered.
  if (r.status != 0) return out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // parse is called with exceptions off, so a malformed line becomes a discarded value in the
    // list rather than throwing.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

bool Fakes::click(const std::string& item_id, const std::string& label) const {
  // True only when the fake's click command exits with status 0.
  return run_in(*sandbox_, {"/usr/bin/python3", QV_DESKTOP_FAKES_PATH, "click", item_id, label}).status == 0;
}

std::vector<nlohmann::json> Fakes::notifications() const {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines_of(notify_record_)) out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

fs::path install_fake_browser(const Sandbox& sandbox) {
  const fs::path record = sandbox.root() / "browser-urls.txt";
  const fs::path program = sandbox.root() / "fake-browser";
  // The script appends its first argument, the URL passed by %u in the desktop entry, as one line
  // to the record file.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
  // owner_all replaces the mode with rwx for the owner only, which is enough for the sandbox's own
  // user to run the script.
  fs::permissions(program, fs::perms::owner_all);
  const fs::path apps = sandbox.root() / "data" / "applications";
  fs::create_directories(apps);
  // NoDisplay keeps the entry out of menus while leaving it usable as the http and https handler.
  std::ofstream(apps / "quelvara-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << program.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  fs::create_directories(sandbox.root() / "config");
  // mimeapps.list in the config folder makes the entry above the default for both schemes.
  std::ofstream(sandbox.root() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=quelvara-fake-browser.desktop\n"
      << "x-scheme-handler/https=quelvara-fake-browser.desktop\n";
  return record;
}

// A missing file reads as empty, so an empty list means "nothing recorded yet". Blank lines are
// dropped.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// ---- ScriptedAgent ----

std::unique_ptr<ScriptedAgent> ScriptedAgent::start(const Sandbox& sandbox, const std::vector<std::string>& replies) {
  auto agent = std::unique_ptr<ScriptedAgent>(new ScriptedAgent());
  agent->record_ = sandbox.root() / "scripted-requests.txt";
  // Arguments are the program, then the record path, then each reply in order.
  std::vector<std::string> argv{scripted_agent_program(), agent->record_.string()};
  argv.insert(argv.end(), replies.begin(), replies.end());
  agent->process_ = qv_desktop_e2e::start(sandbox, argv, "scripted-agent");
  if (!agent->process_) return nullptr;
  // ping succeeds once an agent answers on the sandbox's socket, which here can only be the
  // scripted one just started.
  if (!qv_e2e::eventually([&] { return sandbox.ping(); })) return nullptr;
  return agent;
}

std::vector<std::string> ScriptedAgent::requests() const {
  std::vector<std::string> out;
  // Each record line begins with the request type followed by a space, so the first word is the
  // type.
  for (const auto& line : lines_of(record_)) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

std::optional<std::chrono::steady_clock::time_point> ScriptedAgent::first(const std::string& type) const {
  for (const auto& line : lines_of(record_)) {
    const auto space = line.find(' ');
    if (line.substr(0, space) != type) continue;
    // The rest of the line is a millisecond count on the steady clock, rebuilt as a time_point
    // from that clock's epoch. "Hello 12345" gives 12345 ms for type Hello.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(std::stoll(line.substr(space + 1))));
  }
  return std::nullopt;
}

// ---- WebDriver ----

tl::expected<std::unique_ptr<WebDriver>, std::string> WebDriver::open(const Sandbox& sandbox,
                                                                      const std::string& binary,
                                                                      const std::vector<std::string>& args,
                                                                      const std::vector<std::string>& extra_env) {
  // Built with new because the constructor is private. On every error path the unique_ptr drops
  // it, which runs the destructor.
  auto d = std::unique_ptr<WebDriver>(new WebDriver());
  std::vector<std::string> env = extra_env;
  // Appended after the caller's variables. environment replaces earlier entries with the same
  // name, so this setting always holds.
  env.push_back("QUELVARA_DESKTOP_AUTOMATION=1");
  // The port is free when picked but not held: another driver can take it
  // before ours binds, and then /status is answered by that one, whose
  // session would start our desktop in another test's sandbox. So the
  // answering listener must be our driver's, or we start again on a new port.
  constexpr int kAttempts = 4;
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    d->port_ = free_port();
    d->driver_ = qv_desktop_e2e::start(sandbox, {"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(d->port_)},
                                       "webdriver", env);
    if (!d->driver_) return tl::unexpected(std::string("could not start WebKitWebDriver"));
    // The wait also ends when the driver exits. That case passes `up` and is then reported by the
    // running() check below as "it ended".
    const bool up = qv_e2e::eventually(
        [&] { return !d->driver_->running() || d->request("GET", "/status", nullptr, 2s).has_value(); },
        qv_e2e::kHangLimit, 50ms);
    if (!up) return tl::unexpected("WebKitWebDriver did not answer: " + d->driver_->stderr_text());
    // The listener must belong to the driver's pid alone, so an answer from another driver on the
    // same port is refused.
    if (d->driver_->running() && listens_alone_on(d->port_, d->driver_->pid())) {
      failure.clear();
      break;
    }
    failure = "port " + std::to_string(d->port_) + " is not our WebKitWebDriver's (" +
              (d->driver_->running() ? "it runs" : "it ended") + "): " + d->driver_->stderr_text();
    // The rejected driver is stopped before the next attempt picks a new port.
    d->driver_->signal(SIGTERM);
    d->driver_->wait(5s);
    d->driver_.reset();
  }
  if (!failure.empty()) return tl::unexpected(failure);
  // These WebKit-specific capabilities tell the driver which browser binary to launch, and with
  // what arguments, for the session.
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto session = d->request("POST", "/session", caps, 60s);
  if (!session) return tl::unexpected("no session: " + session.error() + "; driver: " + d->driver_->stderr_text());
  // request has already unwrapped "value", so sessionId sits at the top level of the reply.
  d->session_ = (*session)["sessionId"].get<std::string>();
  auto loaded = d->request("POST", "/session/" + d->session_ + "/url", {{"url", "quelvara://app/index.html"}}, 30s);
  if (!loaded) return tl::unexpected("the page did not load: " + loaded.error() + "; driver: " + d->driver_->stderr_text());
  return d;
}

WebDriver::~WebDriver() {
  // The session is deleted before the driver is stopped so the browser it launched closes. The
  // result is ignored because nothing can be done about it in a destructor.
  if (!session_.empty()) (void)request("DELETE", "/session/" + session_, nullptr, 10s);
  if (driver_) {
    driver_->signal(SIGTERM);
    driver_->wait(5s);
  }
}

tl::expected<nlohmann::json, std::string> WebDriver::request(const std::string& method, const std::string& path,
                                                             const nlohmann::json& body, std::chrono::seconds limit) {
  // Each call uses its own curl handle, freed before returning, so requests share no connection
  // state.
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string out;
  const std::string payload = body.is_null() ? std::string() : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Only POST carries the body. payload stays alive until curl_easy_perform returns, as libcurl
  // requires for POSTFIELDS.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  // The limit in seconds becomes milliseconds for libcurl: 2s gives 2000.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count() * 1000));
  // Keeps libcurl from using signals for its timeouts, which matters in a multi-threaded test
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read before the handle is cleaned up, because the handle holds it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checks run in order: transport failure, then a body that is not JSON, then a non-200 status.
  // For the last, the error text is the driver's JSON error body.
  if (rc != CURLE_OK) return tl::unexpected(std::string(curl_easy_strerror(rc)));
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded()) return tl::unexpected("not JSON: " + out);
  if (status != 200) return tl::unexpected(doc.dump());
  // WebDriver replies wrap their result in "value". {"value":{"sessionId":"x"}} gives
  // {"sessionId":"x"}.
  return doc.contains("value") ? doc["value"] : doc;
}

tl::expected<nlohmann::json, std::string> WebDriver::execute_async(const std::string& script,
                                                                   std::chrono::seconds limit) {
  // With an empty args array the callback is the only argument, which is why scripts take
  // arguments[arguments.length - 1].
  return request("POST", "/session/" + session_ + "/execute/async",
                 {{"script", script}, {"args", nlohmann::json::array()}}, limit);
}

nlohmann::json WebDriver::invoke(const std::string& cmd, const nlohmann::json& args) {
  // The command name goes through JSON dump, so it becomes a quoted, escaped JS string literal.
  // args is dumped as a JS object literal.
  const std::string script = "const done = arguments[arguments.length - 1];"
                             "window.quelvara.invoke(" + nlohmann::json(cmd).dump() + ", " + args.dump() +
                             ").then(v => done({ok: v === undefined ? null : v}),"
                             " e => done({error: typeof e === 'string' ? e : 'not a string: ' + String(e)}));";
  auto got = execute_async(script, 60s);
  // A transport or driver failure gives a third shape, {"driver_error": text}, next to ok and
  // error.
  if (!got) return {{"driver_error", got.error()}};
  return *got;
}

std::string WebDriver::page_text() {
  auto got = execute_async("arguments[arguments.length - 1](document.body ? document.body.innerText : '');", 30s);
  // Missing body, script failure or a non-string result all come back as "".
  return got && got->is_string() ? got->get<std::string>() : std::string();
}

// ---- X11 ----

namespace {

// Windows come and go while the tests look at them; an error about one that
// just went must not end the test process (Xlib's default handler exits).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct XDisplay {
  explicit XDisplay(const std::string& name) : d(XOpenDisplay(name.c_str())) {
    // The static initialiser runs once per process, at the first connection, so every later
    // XDisplay shares the same handler.
    static const bool installed = (XSetErrorHandler(ignore_x_errors), true);
    (void)installed;
  }
  // Null when the display could not be opened. Every user checks this before making calls.
  Display* d;
  ~XDisplay() {
    if (d != nullptr) XCloseDisplay(d);
  }
};

}  // namespace

std::unique_ptr<PrivateDisplay> PrivateDisplay::start(Sandbox& sandbox, std::string* why) {
  // The first attempt lets Xvfb pick its number. It can get a number whose
  // abstract socket another server (of another mount namespace) holds, and
  // then our clients would reach that server; so the server answering is
  // checked, and later attempts name a number nobody serves.
  constexpr int kAttempts = 4;
  std::string failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<std::string> argv = {"/usr/bin/Xvfb"};
    if (attempt == 0) {
      // -displayfd 1 makes Xvfb pick a free number and write it, followed by a newline, to fd 1,
      // the captured stdout.
      argv.insert(argv.end(), {"-displayfd", "1"});
    } else {
      // An argument of the form ":N". It is read back below by dropping the first character.
      argv.push_back(qv_testing::display_numbers::unused_display());
    }
    argv.insert(argv.end(), {"-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
    auto display = std::unique_ptr<PrivateDisplay>(new PrivateDisplay());
    display->xvfb_ =
        Process::spawn(argv, environment(sandbox), sandbox.root() / "xvfb.out", sandbox.root() / "xvfb.err");
    if (!display->xvfb_) {
      failure = "Xvfb could not be started";
      continue;
    }
    int number = -1;
    if (attempt == 0) {
      std::string out;
      const bool up = qv_e2e::eventually([&] {
        out = display->xvfb_->stdout_text();
        // Waiting also stops if Xvfb exits, so a failed start does not wait out the full limit.
        return out.find('\n') != std::string::npos || !display->xvfb_->running();
      });
      if (!up || out.find('\n') == std::string::npos) {
        failure = "Xvfb gave no display number: " + display->xvfb_->stderr_text();
        continue;
      }
      // Stdout "7\n" gives 7, and the display becomes ":7".
      number = std::stoi(out.substr(0, out.find('\n')));
    } else {
      number = std::stoi(argv[1].substr(1));
    }
    // Answering on the number means accepting on its sockets: Xvfb's own
    // pid once it is up, anybody else's at once.
    const pid_t pid = display->xvfb_->pid();
    (void)qv_e2e::eventually([&] {
      return !display->xvfb_->running() || qv_testing::display_numbers::serving_pid(number).has_value();
    });
    // An empty string means the number is served by this Xvfb's pid. Any other text explains who
    // serves it instead and becomes the reported failure.
    failure = qv_testing::display_numbers::not_served_by(number, pid);
    if (!failure.empty() || !display->xvfb_->running()) {
      if (failure.empty()) failure = "Xvfb on :" + std::to_string(number) + " ended: " + display->xvfb_->stderr_text();
      continue;  // the Process ends ours on destruction
    }
    display->name_ = ":" + std::to_string(number);
    sandbox.set_env("DISPLAY", display->name_);
    // XAUTHORITY is cleared because the private Xvfb is started without an auth file.
    sandbox.set_env("XAUTHORITY", std::nullopt);
    // The display is handed out only after DISPLAY and XAUTHORITY are set on the sandbox, so
    // processes started afterwards reach this server.
    return display;
  }
  if (why != nullptr) *why = failure;
  return nullptr;
}

std::vector<WindowInfo> main_windows(const std::string& display, const std::string& title) {
  std::vector<WindowInfo> out;
  XDisplay x(display);
  if (x.d == nullptr) return out;
  Window root = DefaultRootWindow(x.d), parent = 0, *children = nullptr;
  unsigned n = 0;
  // Only direct children of the root are examined, that is, top-level windows.
  if (!XQueryTree(x.d, root, &root, &parent, &children, &n)) return out;
  const Atom motif = XInternAtom(x.d, "_MOTIF_WM_HINTS", False);
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    // Windows without a name are skipped, as are titles that do not match exactly.
    if (!XFetchName(x.d, children[i], &name) || name == nullptr) continue;
    const bool match = title == name;
    XFree(name);
    if (!match) continue;
    XWindowAttributes a{};
    // The 100x100 minimum drops small helper windows that share the title.
    if (!XGetWindowAttributes(x.d, children[i], &a) || a.width < 100 || a.height < 100) continue;
    WindowInfo w;
    w.id = children[i];
    w.width = a.width;
    w.height = a.height;
    w.viewable = a.map_state == IsViewable;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Up to five longs of _MOTIF_WM_HINTS are read. With format 32, Xlib returns them as an array
    // of long.
    if (XGetWindowProperty(x.d, children[i], motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      const auto* hints = reinterpret_cast<const long*>(data);
      // Flag bit 2 marks the decorations field (index 2) as set, and a value of 0 there asks for
      // none. Hints {2,0,0,0,0} give undecorated.
      w.undecorated = count >= 3 && (hints[0] & 2) != 0 && hints[2] == 0;
      XFree(data);
    }
    out.push_back(w);
  }
  if (children != nullptr) XFree(children);
  return out;
}

void request_close(const std::string& display, unsigned long window) {
  XDisplay x(display);
  if (x.d == nullptr) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  // l[0] names the WM_DELETE_WINDOW protocol and l[1] carries the timestamp, as window managers
  // send it.
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // NoEventMask sends the event to the client that created the window rather than to listeners
  // selected by mask.
  XSendEvent(x.d, window, False, NoEventMask, &e);
  // XSync pushes the event out before the connection is closed when x goes out of scope.
  XSync(x.d, False);
}

std::optional<ScreenRect> screen_rect_of(const std::string& display, unsigned long window) {
  XDisplay x(display);
  if (x.d == nullptr) return std::nullopt;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x.d, window, &a)) return std::nullopt;
  int rx = 0, ry = 0;
  Window child = 0;
  // The window's own x and y are relative to its parent, so (0,0) is translated to root
  // coordinates to get its place on screen.
  if (!XTranslateCoordinates(x.d, window, DefaultRootWindow(x.d), 0, 0, &rx, &ry, &child)) return std::nullopt;
  return ScreenRect{rx, ry, a.width, a.height};
}

std::vector<ScreenRect> popup_windows(const std::string& display) {
  std::vector<ScreenRect> out;
  XDisplay x(display);
  if (x.d == nullptr) return out;
  Window root = DefaultRootWindow(x.d), parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x.d, root, &root, &parent, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    // Override-redirect marks windows that bypass the window manager. Unmapped ones and any
    // smaller than 20x20 are left out.
    if (!XGetWindowAttributes(x.d, children[i], &a) || !a.override_redirect || a.map_state != IsViewable ||
        a.width < 20 || a.height < 20) {
      continue;
    }
    // For children of the root, a.x and a.y are already screen coordinates.
    out.push_back(ScreenRect{a.x, a.y, a.width, a.height});
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::optional<unsigned> screen_pixel(const std::string& display, int x, int y) {
  XDisplay d(display);
  if (d.d == nullptr) return std::nullopt;
  XImage* image = XGetImage(d.d, DefaultRootWindow(d.d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Only the low 24 bits are kept, the RGB of the 1280x800x24 screen.
  return static_cast<unsigned>(pixel & 0xFFFFFFu);
}

double luminance(unsigned rgb) {
  auto channel = [](unsigned v) {
    const double c = v / 255.0;
    // Each channel is linearised before weighting. White 0xFFFFFF gives 1.0, black gives 0, and
    // grey 0x808080 gives about 0.216.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((rgb >> 16) & 0xFF) + 0.7152 * channel((rgb >> 8) & 0xFF) + 0.0722 * channel(rgb & 0xFF);
}

std::unique_ptr<CoveringWindow> CoveringWindow::open(const std::string& display, const ScreenRect& over) {
  std::unique_ptr<CoveringWindow> w(new CoveringWindow());
  XDisplay x(display);
  if (x.d == nullptr) return nullptr;
  Display* d = x.d;
  // The connection is taken out of the XDisplay so its destructor does not close it. From here w
  // owns it, and any early nullptr return closes it through ~CoveringWindow.
  x.d = nullptr;  // kept open: the window lives as long as its connection
  w->display_ = d;
  const int screen = DefaultScreen(d);
  w->window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), over.x, over.y, static_cast<unsigned>(over.width),
                                   static_cast<unsigned>(over.height), 0, BlackPixel(d, screen),
                                   WhitePixel(d, screen));
  XStoreName(d, w->window_, "Another program");
  // StructureNotify is selected before mapping, so the MapNotify for this window is sure to be
  // queued.
  XSelectInput(d, w->window_, StructureNotifyMask);
  XMapRaised(d, w->window_);
  XFlush(d);
  bool mapped = false;
  const bool in_time = qv_e2e::eventually([&] {
    // Drains the queued events without blocking until this window's MapNotify turns up. Unrelated
    // events are discarded.
    while (!mapped && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      mapped = e.type == MapNotify && e.xmap.window == w->window_;
    }
    return mapped;
  });
  if (!in_time) return nullptr;
  // Sets the focus as a window manager would, then syncs so focused() reads the server's current
  // state.
  XSetInputFocus(d, w->window_, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  return w->focused() ? std::move(w) : nullptr;
}

CoveringWindow::~CoveringWindow() {
  if (display_ == nullptr) return;
  auto* d = static_cast<Display*>(display_);
  // Destroying the window and closing the connection removes it from the screen.
  if (window_ != 0) XDestroyWindow(d, window_);
  XCloseDisplay(d);
}

bool CoveringWindow::focused() const {
  auto* d = static_cast<Display*>(display_);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus == window_;
}

namespace {
// Shared by all KeyGrabs in the process. It holds the last error code seen while a grab is being
// set up.
int g_grab_error = 0;
int note_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}
}  // namespace

KeyGrab::KeyGrab(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  display_ = d;
  g_grab_error = 0;
  // A grab that another client holds fails later with an X error. The temporary handler records it
  // instead of letting it pass to the usual handler.
  auto* old = XSetErrorHandler(note_error);
  const KeyCode t = XKeysymToKeycode(d, XK_t);
  // Grabs match modifiers exactly, so the key is grabbed with each mix of Lock and Mod2, usually
  // Num Lock, added to Ctrl+Alt.
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    XGrabKey(d, t, ControlMask | Mod1Mask | extra, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  }
  // XSync waits for the server's replies, so any grab error arrives before the old handler is put
  // back.
  XSync(d, False);
  // Without an earlier handler, the ignoring one is installed so later errors do not end the
  // process.
  XSetErrorHandler(old != nullptr ? old : ignore_x_errors);
  // Held only when none of the four grabs raised an error.
  held_ = g_grab_error == 0;
}

KeyGrab::~KeyGrab() {
  // Closing the connection releases the grabs made on it.
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace qv_desktop_e2e
