/*
 * Runs the agent binary end to end inside an isolated sandbox, talks to it over its Unix socket,
 * reads its log files, and runs a fake Odoo server next to it. Process wraps a posix_spawn child
 * whose output goes to files, and it caches the exit status once the child is reaped. Sandbox owns
 * a private keyring and a directory tree, builds the agent's environment from the runner's own
 * plus overrides, and numbers each start so every run keeps separate output files. Each request
 * opens a fresh connection and exchanges one framed message. FakeOdoo starts the fake server,
 * reads its base URL and control port from a stdout handshake, then queries what it recorded over
 * HTTP.
 */
#include "agent_harness.hpp"
#include "agent_checks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <curl/curl.h>

#include "qv_core/json.hpp"
#include "qv_ipc/codec.hpp"
#include "qv_ipc/protocol.hpp"
#include "qv_testing/unix_socket.hpp"

extern char** environ;

namespace qv_e2e {
namespace {

// Reads the whole file as bytes; a missing or unreadable file gives an empty string, because the
// stream's state is never checked.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps sending until every byte is out, resuming after partial writes and EINTR; MSG_NOSIGNAL
// makes a closed peer return an error instead of raising SIGPIPE in the test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills exactly n bytes or returns false; a closed peer (recv returns 0) or any error other than
// EINTR, including an expired receive timeout set on the socket, ends it with false.
bool recv_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Owns one descriptor and closes it at scope exit, so every early return in request releases the
// socket; a negative value from a failed socket() is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// curl write callback: appends each chunk to the std::string given through CURLOPT_WRITEDATA and
// returns the full byte count, which tells curl the chunk was accepted.
std::size_t write_to_string(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends a GET, or a JSON POST when post_body is non-null, with a 10 s timeout and proxies bypassed
// for every host. It returns the body only when the transfer succeeds with a 2xx status, so a 404
// reply gives nullopt even though curl reports CURLE_OK.
std::optional<std::string> http(const std::string& url, const std::string* post_body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = nullptr;
  if (post_body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl does not copy POSTFIELDS, so the caller's string must stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status < 200 || status > 299) return std::nullopt;
  return body;
}

}  // namespace

// The program paths are compile-time macros; ipc_probe_program returns an empty string when the
// build defines no QV_IPC_PROBE_PATH.
std::string agent_program() { return QV_AGENTD_PATH; }
std::string fake_odoo_program() { return QV_FAKE_ODOO_PATH; }
std::string ipc_probe_program() {
#ifdef QV_IPC_PROBE_PATH
  return QV_IPC_PROBE_PATH;
#else
  return {};
#endif
}

// ---- Process ----

std::unique_ptr<Process> Process::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                        const fs::path& stdout_file, const fs::path& stderr_file) {
  // stdin comes from /dev/null, and stdout and stderr are truncated into the given files with
  // owner-only mode, so each spawn starts with fresh output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers refer to the caller's strings, which outlive the posix_spawn call; args[0] is
  // used as the program path as given, since posix_spawn does no PATH search.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The test runner may ignore or block signals; the agent must start with
  // the defaults, as it would from a login session.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // When the spawn fails nothing was started, so no Process is created.
  if (rc != 0) return nullptr;
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdout_file_ = stdout_file;
  p->stderr_file_ = stderr_file;
  return p;
}

// A child that has not been reaped is killed and reaped, so no test leaves a running agent or a
// zombie behind; once status_ is set the pid is already reaped and is left alone.
Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::signal(int signal_number) const {
  // After the exit status is known no signal is sent, so a pid the system has reused is never hit.
  if (!status_ && pid_ > 0) ::kill(pid_, signal_number);
}

// Polls waitpid with WNOHANG every 2 ms until the child is reaped or the timeout passes, and
// caches the status so later calls return at once. A normal exit gives its code; a death by signal
// gives 128 plus the signal, so SIGKILL (9) gives 137. A waitpid error other than EINTR returns
// nullopt, the same as a timeout.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// Makes one poll with a zero timeout; because wait also returns nullopt on a waitpid error, such
// an error counts as still running.
bool Process::running() { return !wait(0ms).has_value(); }

// The files are read at call time, so everything written up to that moment is included.
std::string Process::stdout_text() const { return slurp(stdout_file_); }
std::string Process::stderr_text() const { return slurp(stderr_file_); }

// ---- Sandbox ----

std::unique_ptr<Sandbox> Sandbox::create() {
  // Starting the keyring is retried once, with each failure printed to stderr. The tmp directory
  // is narrowed to owner-only permissions.
  std::unique_ptr<Sandbox> s(new Sandbox());
  auto keyring = qv_testing::PrivateKeyring::start();
  if (!keyring) {
    std::cerr << "a private keyring did not start; trying once more: " << keyring.error() << "\n";
    keyring = qv_testing::PrivateKeyring::start();
  }
  if (!keyring) {
    std::cerr << "a private keyring did not start: " << keyring.error() << "\n";
    return nullptr;
  }
  s->keyring_ = std::move(*keyring);
  fs::create_directories(s->home());
  fs::create_directories(s->tmp());
  fs::permissions(s->tmp(), fs::perms::owner_all);
  return s;
}

Sandbox::~Sandbox() = default;

// Overrides are kept in call order and applied last by agent_environment, so a later set_env for
// the same name wins, and nullopt removes the variable.
void Sandbox::set_env(const std::string& name, std::optional<std::string> value) {
  extra_env_.emplace_back(name, std::move(value));
}

// Sets or clears LD_PRELOAD and rebuilds ASAN_OPTIONS from the runner's value, appending
// verify_asan_link_order=0 when a library is preloaded; an empty result removes the variable. With
// the runner's ASAN_OPTIONS unset and a library given, the value becomes
// ":verify_asan_link_order=0".
void Sandbox::preload(std::optional<std::string> library) {
  const bool any = library.has_value();
  set_env("LD_PRELOAD", std::move(library));
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? asan : "";
  if (any) options += ":verify_asan_link_order=0";
  set_env("ASAN_OPTIONS", options.empty() ? std::nullopt : std::optional<std::string>(options));
}

// Starts from the runner's environment, skipping entries without '='. It points HOME, TMPDIR, the
// XDG dirs and the session bus into the sandbox, clears the two Odoo variables so the runner's
// values cannot leak in, then applies the set_env overrides. Entries left nullopt are dropped, and
// the map emits names in sorted order.
std::vector<std::string> Sandbox::agent_environment() const {
  std::map<std::string, std::optional<std::string>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["HOME"] = home().string();
  vars["TMPDIR"] = tmp().string();
  vars["XDG_CONFIG_HOME"] = (root() / "config").string();
  vars["XDG_DATA_HOME"] = (root() / "data").string();
  vars["XDG_CACHE_HOME"] = (root() / "cache").string();
  vars["DBUS_SESSION_BUS_ADDRESS"] = keyring_->bus_address();
  vars["QUELVARA_ODOO_BASE_URL"] = std::nullopt;
  vars["QUELVARA_ODOO_API_KEY"] = std::nullopt;
  for (const auto& [name, value] : extra_env_) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

std::unique_ptr<Process> Sandbox::start_agent() {
  // starts_ is bumped before the spawn, so start n writes agent-n.out and agent-n.err even if the
  // spawn fails; launcher_ entries come before the agent path in argv.
  const int n = ++starts_;
  std::vector<std::string> argv = launcher_;
  argv.push_back(agent_program());
  return Process::spawn(argv, agent_environment(), root() / ("agent-" + std::to_string(n) + ".out"),
                        root() / ("agent-" + std::to_string(n) + ".err"));
}

std::unique_ptr<Process> Sandbox::start_serving_agent(std::string* why, std::chrono::milliseconds timeout) {
  auto agent = start_agent();
  if (!agent) {
    if (why) *why = "could not start " + agent_program();
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Pings every 5 ms and stops early if the agent exits; running() is checked again afterwards, to
  // tell an exit apart from a timeout.
  const bool served = eventually([&] { return ping() || !agent->running(); }, timeout, 5ms);
  if (!served || !agent->running()) {
    if (why) {
      *why = served ? "the agent ended before it answered: " + agent->stderr_text()
                    : "no Pong within the time limit; stderr: " + agent->stderr_text();
    }
    return nullptr;
  }
  // Ping is answered while the agent is still starting; a request that needs
  // the rest is answered once start-up is done.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto who = request(R"({"type":"WhoAmI"})", std::max(left, std::chrono::milliseconds(1'000)));
  if (!who || who->value("type", "") != "CurrentUser") {
    if (why) {
      *why = "the agent answered Ping but did not finish starting: " + (who ? who->dump() : who.error()) +
             "; stderr: " + agent->stderr_text();
    }
    return nullptr;
  }
  return agent;
}

std::string Sandbox::all_stderr() const {
  std::string out;
  // Joins the output of starts 1 to starts_ in order; a start that made no file adds nothing.
  for (int i = 1; i <= starts_; ++i) out += slurp(root() / ("agent-" + std::to_string(i) + ".err"));
  return out;
}

std::string Sandbox::all_stdout() const {
  std::string out;
  for (int i = 1; i <= starts_; ++i) out += slurp(root() / ("agent-" + std::to_string(i) + ".out"));
  return out;
}

// Checks the JSON against the protocol before connecting, then sends one envelope with id 1 on a
// fresh connection. It reads one reply frame (a 4-byte big-endian length, then that many body
// bytes), decodes it, writes it back out as JSON text and parses that into nlohmann::json.
tl::expected<nlohmann::json, std::string> Sandbox::request(const std::string& request_json,
                                                          std::chrono::milliseconds limit_ms) const {
  namespace protocol = qv_ipc::protocol;
  auto doc = qv_core::json::parse(request_json);
  if (!doc) return tl::unexpected("bad request JSON: " + doc.error().to_string());
  auto request = protocol::read_request(*doc);
  if (!request) return tl::unexpected("bad request: " + request.error().to_string());
  protocol::RequestEnvelope envelope;
  envelope.id = 1;
  envelope.request = std::move(*request);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(std::string("socket: ") + std::strerror(errno));
  // The limit applies to each send and recv call on its own; 1500 ms becomes 1 s plus 500000 µs.
  // When it expires, recv fails and the result is "no reply" or "short reply".
  timeval limit{static_cast<time_t>(limit_ms.count() / 1000),
                static_cast<suseconds_t>((limit_ms.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const std::string path = socket_path().string();
  // sun_path also needs room for the terminating NUL, hence >= rather than >.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return tl::unexpected(std::string("socket path too long"));
  if (qv_testing::connect_unix(fd.get(), path) != 0)
    return tl::unexpected(std::string("connect: ") + std::strerror(errno));
  if (!send_all(fd.get(), qv_ipc::codec::encode_request_frame(envelope))) return tl::unexpected(std::string("send"));

  unsigned char prefix[4];
  if (!recv_exact(fd.get(), reinterpret_cast<char*>(prefix), 4)) return tl::unexpected(std::string("no reply"));
  // Bytes 00 00 01 02 give a length of 258.
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  std::string body(length, '\0');
  if (!recv_exact(fd.get(), body.data(), length)) return tl::unexpected(std::string("short reply"));
  auto reply = qv_ipc::codec::decode_response(body);
  if (!reply) return tl::unexpected(reply.error().display());
  std::string out;
  protocol::write_json(out, reply->response);
  // This parse throws on invalid text, unlike the non-throwing parse used for log lines.
  return nlohmann::json::parse(out);
}

bool Sandbox::ping() const {
  auto reply = request(R"({"type":"Ping"})");
  return reply && reply->value("type", "") == "Pong";
}

std::vector<std::string> Sandbox::log_lines() const {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing logs directory yields no lines, because the error_code overload reports the error
  // instead of throwing. Only files whose names start with "quelvara-agent." are read, in sorted
  // name order.
  for (const auto& entry : fs::directory_iterator(logs_dir(), ec)) {
    if (entry.path().filename().string().starts_with("quelvara-agent.")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    std::istringstream in(slurp(f));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Sandbox::log_messages() const {
  std::vector<std::string> out;
  for (const auto& line : log_lines()) {
    // Lines that are not JSON or have no "fields" are skipped; a fields object with no "message"
    // adds an empty string.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("fields")) continue;
    out.push_back(j["fields"].value("message", ""));
  }
  return out;
}

std::vector<nlohmann::json> Sandbox::log_events(std::string_view message) const {
  std::vector<nlohmann::json> out;
  for (const auto& line : log_lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("fields")) continue;
    // Keeps the whole event object whenever fields.message matches exactly.
    if (j["fields"].value("message", "") == message) out.push_back(std::move(j));
  }
  return out;
}

std::vector<nlohmann::json> Sandbox::wait_for_log(std::string_view message, std::size_t count,
                                                  std::chrono::milliseconds limit) const {
  std::vector<nlohmann::json> lines;
  (void)eventually(
      [&] {
        lines = log_events(message);
        return lines.size() >= count;
      },
      limit, 50ms);
  return lines;
}

std::string Sandbox::logs_folder_text() const {
  std::string out;
  std::error_code ec;
  // Unlike log_lines, this walks subdirectories and takes every regular file whatever its name.
  for (const auto& entry : fs::recursive_directory_iterator(logs_dir(), ec)) {
    if (entry.is_regular_file()) out += slurp(entry.path());
  }
  return out;
}

// ---- FakeOdoo ----

std::unique_ptr<FakeOdoo> FakeOdoo::start(const std::string& api_key, const fs::path& record_dir) {
  // Spawns the fake server with the API key and a record file, then reads its stdout line by line
  // until READY, allowing kHangLimit for each line. BASE_URL= and CONTROL_PORT= lines set the
  // fields; substr(13) skips the 13-character prefix, so "CONTROL_PORT=41234" gives 41234. A read
  // that fails before READY fails the start, and so does a READY with either value missing.
  std::unique_ptr<FakeOdoo> f(new FakeOdoo());
  auto child = qv_testing::ChildProcess::spawn(
      {fake_odoo_program(), "--api-key", api_key, "--record", (record_dir / "fake-odoo.jsonl").string()});
  if (!child) return nullptr;
  f->process_ = std::make_unique<qv_testing::ChildProcess>(std::move(*child));
  for (;;) {
    auto line = f->process_->read_line(kHangLimit);
    if (!line) return nullptr;
    if (line->starts_with("BASE_URL=")) f->base_url_ = line->substr(9);
    // std::stoul throws if the value is not numeric.
    if (line->starts_with("CONTROL_PORT=")) f->control_port_ = static_cast<unsigned>(std::stoul(line->substr(13)));
    if (*line == "READY") break;
  }
  if (f->base_url_.empty() || f->control_port_ == 0) return nullptr;
  return f;
}

FakeOdoo::~FakeOdoo() {
  if (process_) {
    // Sends SIGTERM and waits for the exit, so the server has stopped before the harness goes
    // away.
    process_->kill(SIGTERM);
    process_->wait();
  }
}

std::optional<std::string> FakeOdoo::control_get(const std::string& path) const {
  // Control endpoints are reached on loopback at control_port_, apart from base_url_.
  return http("http://127.0.0.1:" + std::to_string(control_port_) + path, nullptr);
}

bool FakeOdoo::control_post(const std::string& path, const std::string& body) const {
  return http("http://127.0.0.1:" + std::to_string(control_port_) + path, &body).has_value();
}

nlohmann::json FakeOdoo::requests() const {
  auto text = control_get("/requests");
  // A failed fetch or unparsable text gives an empty array, so callers see no requests rather than
  // an error.
  if (!text) return nlohmann::json::array();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_discarded() ? nlohmann::json::array() : j;
}

nlohmann::json FakeOdoo::stats() const {
  auto text = control_get("/stats");
  // Failures give an empty object, in the same way as requests().
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

std::vector<nlohmann::json> FakeOdoo::answered_events() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : requests()) {
    // Keeps only recorded requests to /api/v1/events that were answered with 200, parses each
    // recorded body and flattens its "events" arrays in order.
    if (r.value("target", "") != "/api/v1/events" || r.value("status", 0) != 200) continue;
    auto body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
    if (body.is_discarded() || !body.contains("events")) continue;
    for (const auto& e : body["events"]) out.push_back(e);
  }
  return out;
}

std::vector<std::string> FakeOdoo::answered_event_ids() const {
  std::vector<std::string> out;
  // Gives one id per answered event, in the same order; an event whose metadata has no event_id
  // gives an empty string.
  for (const auto& e : answered_events()) out.push_back(e["metadata"].value("event_id", ""));
  return out;
}

::testing::AssertionResult stops_in_time(Process& agent, std::chrono::milliseconds limit) {
  // Sends SIGTERM and waits up to 30 s whatever the limit, so a slow stop is reported with its
  // measured time rather than as a hang. Success needs exit code 0 and a time under the limit;
  // with a 2000 ms limit, a stop taking 2300 ms fails with "the stop took 2300 ms".
  const auto started = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  const auto status = agent.wait(30s);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (!status) return ::testing::AssertionFailure() << "no exit within 30 s";
  if (*status != 0) return ::testing::AssertionFailure() << "exit " << *status << ": " << agent.stderr_text();
  if (took >= limit)
    return ::testing::AssertionFailure() << "the stop took " << took.count() << " ms (limit " << limit.count()
                                         << " ms)";
  return ::testing::AssertionSuccess();
}

}  // namespace qv_e2e
