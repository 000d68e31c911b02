// The real quelvara-agentd, started as a process in a sandbox of its own
// (HOME, XDG folders, TMPDIR, D-Bus session with an unlocked gnome-keyring),
// driven over its socket and read back through its files and log.

#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "qv_core/identity.hpp"

namespace qv_e2e {
namespace {

constexpr const char* kApiKeyCanary = "canary-api-key-7f3a9c0e";
constexpr const char* kSecretCanary = "canary-login-secret-51d2e8b4";
constexpr auto kStopLimit = 30s;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string login_request(const std::string& who) {
  return R"({"type":"Login","identifier":")" + who + R"(","secret":")" + kSecretCanary + R"("})";
}

// Index of the first message equal to `message` at or after `from`; npos when none.
std::size_t find_message(const std::vector<std::string>& messages, std::string_view message, std::size_t from = 0) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i] == message) return i;
  }
  return std::string::npos;
}

// A process stopped (SIGSTOP) for a scope and thawed again whatever
// happens, so the sandbox can stop it.
struct Frozen {
  pid_t pid;
  explicit Frozen(pid_t p) : pid(p) { EXPECT_EQ(::kill(pid, SIGSTOP), 0); }
  ~Frozen() { ::kill(pid, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
};

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox = Sandbox::create();
    ASSERT_TRUE(sandbox) << "could not start a private keyring";
  }

  // Whatever a test did: every log line is a JSON object with the four keys,
  // nothing ever reached standard output, and neither secret is anywhere in
  // the logs folder or on standard error.
  void TearDown() override {
    if (!sandbox) return;
    for (const auto& line : sandbox->log_lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line;
      ASSERT_TRUE(j.is_object()) << line;
      for (const char* key : {"timestamp", "level", "fields", "target"}) EXPECT_TRUE(j.contains(key)) << key << ": " << line;
      EXPECT_TRUE(j["fields"].is_object() && j["fields"].contains("message")) << line;
    }
    EXPECT_EQ(sandbox->all_stdout(), "");
    const std::string logs = sandbox->logs_folder_text();
    const std::string err = sandbox->all_stderr();
    for (const char* canary : {kApiKeyCanary, kSecretCanary}) {
      EXPECT_EQ(logs.find(canary), std::string::npos) << canary << " in the logs folder";
      EXPECT_EQ(err.find(canary), std::string::npos) << canary << " on standard error";
    }
  }

  std::unique_ptr<Process> serving_agent() {
    std::string why;
    auto agent = sandbox->start_serving_agent(&why);
    EXPECT_TRUE(agent) << why;
    return agent;
  }

  nlohmann::json ask(const std::string& request) {
    auto reply = sandbox->request(request);
    EXPECT_TRUE(reply) << request << ": " << (reply ? "" : reply.error());
    return reply ? *reply : nlohmann::json::object();
  }

  void expect_ack(const std::string& request) { EXPECT_EQ(ask(request).value("type", ""), "Ack") << request; }

  // SIGTERM (or SIGINT) and the orderly end: status 0, the closing lines in
  // order at the end of the log, no socket file.
  void stop_in_order(Process& agent, int signal_number = SIGTERM) {
    agent.signal(signal_number);
    const auto status = agent.wait(kStopLimit);
    ASSERT_TRUE(status) << "the agent did not stop";
    EXPECT_EQ(*status, 0) << agent.stderr_text();
    const auto messages = sandbox->log_messages();
    ASSERT_GE(messages.size(), 3u);
    const std::vector<std::string> tail(messages.end() - 3, messages.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"shutdown signal received; stopping gracefully", "IPC server shutting down",
                                              "quelvara-agentd stopped"}));
    EXPECT_FALSE(fs::exists(sandbox->socket_path()));
    EXPECT_EQ(agent.stderr_text(), "");
  }

  std::unique_ptr<Sandbox> sandbox;
};

TEST_F(AgentE2E, FreshStartCreatesItsFilesServesAndStopsInOrder) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);

  // The desktop's own client (through the probe program) gets Pong too.
  if (const std::string probe = ipc_probe_program(); !probe.empty()) {
    auto r = qv_testing::run_command({probe, "--socket", sandbox->socket_path().string(), R"({"type":"Ping"})"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"type\":\"Pong\"}\n");
  }

  for (const fs::path& dir : {sandbox->data_dir(), sandbox->config_dir(), sandbox->logs_dir(), sandbox->cache_dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(fs::is_regular_file(sandbox->data_dir() / "quelvara.db"));

  const std::string device_id = slurp(sandbox->data_dir() / "device-id");
  ASSERT_EQ(device_id.size(), 36u) << device_id;
  auto parsed = qv_core::Uuid::parse(device_id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), device_id) << "canonical form";
  EXPECT_EQ(device_id[14], '7') << "a version 7 identifier";

  // The entry is written after the socket is served, while the agent answers.
  EXPECT_TRUE(eventually([&] { return fs::exists(sandbox->autostart_entry()); }, 10s));
  const std::string entry = slurp(sandbox->autostart_entry());
  EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=Quelvara Stintdesk\nExec=" +
                       fs::canonical(agent_program()).string() + "\nHidden=false\nX-GNOME-Autostart-enabled=true\n");

  struct stat st {};
  ASSERT_EQ(::lstat(sandbox->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  stop_in_order(*agent);
  // The first lines follow the start-up order. Read once stopped: while the
  // agent runs, its log may trail its replies.
  const auto messages = sandbox->log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "starting quelvara-agentd");
  const auto started = sandbox->log_events("starting quelvara-agentd");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"].value("device_id", ""), device_id);
  EXPECT_EQ(started[0].value("target", ""), "qv_agentd::composition");
  const std::size_t key =
      find_message(messages, "generated a new local storage encryption key and stored it in the OS credential store");
  const std::size_t transport =
      find_message(messages, "QUELVARA_ODOO_BASE_URL/QUELVARA_ODOO_API_KEY not set; using in-memory mock sync transport");
  ASSERT_NE(key, std::string::npos);
  ASSERT_NE(transport, std::string::npos);
  EXPECT_LT(key, transport);
  EXPECT_EQ(find_message(messages, "restored session from prior daemon run"), std::string::npos);
}

TEST_F(AgentE2E, ASecondStartIsRefusedAndAKilledAgentDoesNotBlockTheNext) {
  auto first = serving_agent();
  ASSERT_TRUE(first);

  auto second = sandbox->start_agent();
  ASSERT_TRUE(second);
  const auto status = second->wait(kStopLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string message = "quelvara-agentd failed to start: another quelvara-agentd instance is already running";
  EXPECT_EQ(second->stderr_text(), message + "\n");
  EXPECT_EQ(second->stdout_text(), "");

  const std::string failures = slurp(sandbox->logs_dir() / "startup-failure.log");
  const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d\] )" + message + "\n");
  EXPECT_TRUE(std::regex_match(failures, line)) << failures;
  const auto refused = sandbox->log_events("another quelvara-agentd instance is already running; exiting");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value("level", ""), "ERROR");

  // The first one is undisturbed.
  EXPECT_TRUE(sandbox->ping());
  EXPECT_TRUE(fs::exists(sandbox->socket_path()));

  // Killed without a chance to clean up: its socket file stays behind, and
  // the next start takes over all the same.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait(kStopLimit));
  EXPECT_TRUE(fs::exists(sandbox->socket_path()));
  auto third = serving_agent();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->stderr_text(), "");
  // SIGINT stops it exactly as SIGTERM does.
  stop_in_order(*third, SIGINT);
}

TEST_F(AgentE2E, SignalsWhileStoppingOrWindingDownChangeNothing) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(ask(login_request("ada@example.com")).value("type", ""), "LoggedIn");

  // One signal starts the stop; more of both kinds keep arriving until the
  // process is gone. None of them may cut the orderly end short.
  agent->signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  for (int n = 0; agent->running() && std::chrono::steady_clock::now() < deadline; ++n) {
    agent->signal(n % 2 == 0 ? SIGINT : SIGTERM);
    std::this_thread::sleep_for(1ms);
  }
  const auto status = agent->wait(0ms);
  ASSERT_TRUE(status) << "the agent did not stop";
  EXPECT_EQ(*status, 0) << agent->stderr_text();
  EXPECT_EQ(sandbox->log_events("shutdown signal received; stopping gracefully").size(), 1u);
  const auto messages = sandbox->log_messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.back(), "quelvara-agentd stopped");
  EXPECT_FALSE(fs::exists(sandbox->socket_path()));
  EXPECT_EQ(agent->stderr_text(), "");
}

// A Secret Service that stops answering holds start-up at the storage key
// for as long as it hangs. A session that ends meanwhile must not keep the
// agent and its socket: nothing has been acknowledged before the agent is
// built, so SIGTERM, SIGINT or SIGHUP (its terminal closed) ends it within
// seconds, the socket file removed and the instance lock released, with the
// signal's own exit status.
TEST_F(AgentE2E, ASignalWhileTheKeyringHangsEndsStartUpAtOnce) {
  const pid_t keyring = sandbox->keyring().daemon_pid();
  ASSERT_GT(keyring, 0);
  const fs::path lock_file = sandbox->socket_path().string() + ".lock";
  std::size_t starts = 0;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    Frozen frozen(keyring);
    const auto started = std::chrono::steady_clock::now();
    auto agent = sandbox->start_agent();
    ASSERT_TRUE(agent);
    ++starts;
    // Serving, and past its device identity: the keyring is next.
    ASSERT_TRUE(eventually([&] { return sandbox->ping() || !agent->running(); }, kHangLimit));
    ASSERT_TRUE(
        eventually([&] { return sandbox->log_events("starting quelvara-agentd").size() == starts; }, kHangLimit));
    std::this_thread::sleep_until(started + 1500ms);
    ASSERT_TRUE(agent->running()) << agent->stderr_text();

    const auto signalled = std::chrono::steady_clock::now();
    agent->signal(signal_number);
    const auto status = agent->wait(30s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << "still running 30 s after the signal";
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(*status, 128 + signal_number) << "not ended by the signal: " << agent->stderr_text();
    EXPECT_EQ(agent->stderr_text(), "");

    EXPECT_FALSE(fs::exists(sandbox->socket_path()));
    const int lock = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0) << lock_file;
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the instance lock is still held";
    ::close(lock);

    const auto messages = sandbox->log_messages();
    ASSERT_GE(messages.size(), 2u);
    const std::vector<std::string> tail(messages.end() - 2, messages.end());
    const std::vector<std::string> leaving{"shutdown signal received while starting; leaving without an orderly stop",
                                           "IPC server shutting down"};
    EXPECT_EQ(tail, leaving);
    EXPECT_EQ(find_message(messages, "shutdown signal received; stopping gracefully"), std::string::npos);
  }

  // With the keyring answering again the next start is not refused, and
  // once built the agent stops in order as always.
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  stop_in_order(*agent);
}

// Started under nohup, the agent was asked to outlive its terminal: SIGHUP
// stays ignored while it starts (held at the storage key by a frozen
// keyring) and once it serves. SIGTERM still stops it in order.
TEST_F(AgentE2E, StartedWithHangupIgnoredItKeepsIgnoringHangups) {
  const std::string nohup = "/usr/bin/nohup";
  ASSERT_TRUE(fs::exists(nohup)) << "coreutils' nohup is missing";
  const pid_t keyring = sandbox->keyring().daemon_pid();
  ASSERT_GT(keyring, 0);
  sandbox->launch_through({nohup});

  std::unique_ptr<Process> agent;
  {
    Frozen frozen(keyring);
    agent = sandbox->start_agent();
    ASSERT_TRUE(agent);
    // Past its device identity: the keyring is next, and holds start-up.
    ASSERT_TRUE(eventually(
        [&] { return !sandbox->log_events("starting quelvara-agentd").empty() || !agent->running(); }, kHangLimit));
    ASSERT_TRUE(agent->running()) << agent->stderr_text();
    agent->signal(SIGHUP);
  }
  // Built once the keyring answers: a request that needs the whole agent is answered.
  ASSERT_TRUE(eventually([&] {
    auto who = sandbox->request(R"({"type":"WhoAmI"})", 2s);
    return (who && who->value("type", "") == "CurrentUser") || !agent->running();
  }, kHangLimit));
  ASSERT_TRUE(agent->running()) << "ended by a SIGHUP while starting, status " << agent->wait(0ms).value_or(-1);

  ASSERT_EQ(ask(login_request("ada@example.com")).value("type", ""), "LoggedIn");
  agent->signal(SIGHUP);
  // An ignored signal is dropped when it is sent: nothing is left to arrive.
  EXPECT_TRUE(sandbox->ping());
  EXPECT_EQ(ask(R"({"type":"WhoAmI"})").value("display_name", ""), "ada@example.com");
  ASSERT_TRUE(agent->running());
  // Left as nohup set it: ignored, not caught.
  std::ifstream status("/proc/" + std::to_string(agent->pid()) + "/status");
  std::string line;
  const unsigned long long hangup_bit = 1ULL << (SIGHUP - 1);
  unsigned long long ignored = 0, caught = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(ignored & hangup_bit, 0u) << std::hex << ignored;
  EXPECT_EQ(caught & hangup_bit, 0u) << std::hex << caught;

  stop_in_order(*agent);
  // Neither hangup was taken for a stop: the whole log, read once the agent
  // has stopped, tells of the SIGTERM alone.
  const auto messages = sandbox->log_messages();
  EXPECT_EQ(find_message(messages, "shutdown signal received while starting; leaving without an orderly stop"),
            std::string::npos);
  EXPECT_EQ(sandbox->log_events("shutdown signal received; stopping gracefully").size(), 1u);
}

TEST_F(AgentE2E, AStorageKeyOfTheWrongLengthStopsStartUpAndIsLeftAlone) {
  const std::vector<std::pair<std::string, std::string>> entry{{"service", "com.quelvara.stintdesk"},
                                                               {"username", "local-storage-key"}};
  const std::string sixteen_bytes = "AAECAwQFBgcICQoLDA0ODw==";  // 0..15 as padded Base64
  ASSERT_TRUE(sandbox->keyring().plant(entry, sixteen_bytes));

  auto agent = sandbox->start_agent();
  ASSERT_TRUE(agent);
  const auto status = agent->wait(kStopLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string message =
      "quelvara-agentd failed to start: dependency 'storage encryption' unavailable: the OS credential store holds 16 "
      "bytes under 'local-storage-key', but a key is 32. Refusing to continue: something else wrote that entry, and "
      "overwriting it would make every already-encrypted row unreadable.";
  EXPECT_EQ(agent->stderr_text(), message + "\n");
  const std::string failures = slurp(sandbox->logs_dir() / "startup-failure.log");
  EXPECT_TRUE(failures.ends_with("] " + message + "\n")) << failures;

  EXPECT_EQ(sandbox->keyring().secrets_of(entry), std::vector<std::string>{sixteen_bytes});
  EXPECT_FALSE(fs::exists(sandbox->socket_path()));
  EXPECT_FALSE(fs::exists(sandbox->data_dir() / "quelvara.db")) << "storage comes after the key";
}

TEST_F(AgentE2E, TheSessionAndTheTimerComeBackAfterARestart) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  const auto logged_in = ask(login_request("ana"));
  ASSERT_EQ(logged_in.value("type", ""), "LoggedIn") << logged_in.dump();
  const std::string name = logged_in.value("display_name", "");
  expect_ack(R"({"type":"StartTimer","note":null})");
  EXPECT_EQ(ask(R"({"type":"GetHealth"})")["timer"]["state"].value("status", ""), "running");
  stop_in_order(*agent);

  auto again = serving_agent();
  ASSERT_TRUE(again);
  const auto restored = sandbox->wait_for_log("restored session from prior daemon run");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["fields"].value("display_name", ""), name);
  EXPECT_EQ(restored[0].value("target", ""), "qv_agentd::services");

  const auto who = ask(R"({"type":"WhoAmI"})");
  EXPECT_EQ(who.value("type", ""), "CurrentUser");
  EXPECT_EQ(who.value("display_name", ""), name);
  // The open entry comes back as a paused timer; tracking starts stopped.
  const auto health = ask(R"({"type":"GetHealth"})");
  EXPECT_EQ(health["timer"]["state"].value("status", ""), "paused") << health.dump();
  EXPECT_EQ(health["tracking"]["state"].value("status", ""), "stopped") << health.dump();
  // Resuming it starts tracking too: a running timer always means tracking.
  expect_ack(R"({"type":"ResumeTimer"})");
  const auto resumed = ask(R"({"type":"GetHealth"})");
  EXPECT_EQ(resumed["timer"]["state"].value("status", ""), "running") << resumed.dump();
  EXPECT_EQ(resumed["tracking"]["state"].value("status", ""), "active") << resumed.dump();
  expect_ack(R"({"type":"StopTimer"})");
  const auto stopped = ask(R"({"type":"GetHealth"})");
  EXPECT_EQ(stopped["tracking"]["state"].value("status", ""), "stopped") << stopped.dump();
  stop_in_order(*again);
}

// Runs SQL on the database of a stopped agent.
void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

// A session that was revoked, or that has expired, is not restored: the
// agent starts signed out and says nothing about a restore.
TEST_F(AgentE2E, ARevokedOrExpiredSessionIsNotRestored) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"revoked", "UPDATE sessions SET revoked = 1"},
      {"expired", "UPDATE sessions SET expires_at_ms = 1000"},
  };
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    sandbox = Sandbox::create();
    ASSERT_TRUE(sandbox);
    auto agent = serving_agent();
    ASSERT_TRUE(agent);
    ASSERT_EQ(ask(login_request("ana")).value("type", ""), "LoggedIn");
    stop_in_order(*agent);
    exec_sql(sandbox->data_dir() / "quelvara.db", sql);

    auto again = serving_agent();
    ASSERT_TRUE(again);
    const auto who = ask(R"({"type":"WhoAmI"})");
    EXPECT_EQ(who.value("type", ""), "CurrentUser");
    EXPECT_TRUE(who["display_name"].is_null()) << who.dump();
    stop_in_order(*again);
    // Once stopped, the log holds all the start-up said.
    EXPECT_TRUE(sandbox->log_events("restored session from prior daemon run").empty());
  }
}

TEST_F(AgentE2E, ADeviceIdThatIsNotTextStopsStartUpAndIsLeftAlone) {
  fs::create_directories(sandbox->data_dir());
  const std::string garbage = "\xff\xfe\x00\x81 not an identifier";
  std::ofstream(sandbox->data_dir() / "device-id", std::ios::binary) << garbage;

  auto agent = sandbox->start_agent();
  ASSERT_TRUE(agent);
  const auto status = agent->wait(kStopLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(agent->stderr_text(),
            "quelvara-agentd failed to start: the device-id file does not hold valid UTF-8 text\n");
  EXPECT_EQ(slurp(sandbox->data_dir() / "device-id"), garbage);
  EXPECT_FALSE(fs::exists(sandbox->socket_path()));
}

// A config.toml that cannot be parsed may hide a configured server: the mock
// transport then starts offline, and what was queued stays queued.
TEST_F(AgentE2E, AnUnreadableConfigKeepsQueuedEventsInTheOutbox) {
  fs::create_directories(sandbox->config_dir());
  std::ofstream(sandbox->config_dir() / "config.toml") << "[odoo]\nbase_url = \"https://unterminated\n";
  const std::string offline_message =
      "the stored Odoo settings could not be read; the mock sync transport starts offline so queued events stay in "
      "the outbox until the next start";
  const std::string unparsed_message = "failed to parse config.toml; ignoring its contents";
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  const auto offline = sandbox->wait_for_log(offline_message);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].value("level", ""), "WARN");
  EXPECT_EQ(offline[0]["fields"].value("reason", ""), "config.toml could not be read or parsed");
  // Read twice at start-up: for the sync transport, and afresh for the
  // screenshot fidelity.
  EXPECT_EQ(sandbox->wait_for_log(unparsed_message, 2).size(), 2u);

  ASSERT_EQ(ask(login_request("dora")).value("type", ""), "LoggedIn");
  expect_ack(R"({"type":"TriggerSync"})");
  EXPECT_TRUE(eventually([&] { return ask(R"({"type":"GetHealth"})").value("pending_sync_entries", 0) >= 1; }, 10s));
  expect_ack(R"({"type":"TriggerSync"})");
  EXPECT_GE(ask(R"({"type":"GetHealth"})").value("pending_sync_entries", 0), 1);
  stop_in_order(*agent);
  // Only at start-up: the whole log, once stopped, has no more of either.
  EXPECT_EQ(sandbox->log_events(offline_message).size(), 1u);
  EXPECT_EQ(sandbox->log_events(unparsed_message).size(), 2u);
}

// Without stored settings at all the mock accepts everything: the outbox
// drains.
TEST_F(AgentE2E, WithoutAServerTheMockTransportDrainsTheOutbox) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(ask(login_request("eli")).value("type", ""), "LoggedIn");
  EXPECT_TRUE(eventually(
      [&] {
        (void)sandbox->request(R"({"type":"TriggerSync"})");
        return ask(R"({"type":"GetHealth"})").value("pending_sync_entries", -1) == 0;
      },
      10s, 50ms));
  stop_in_order(*agent);
}

// Packaging tools read a program's dependencies from its dynamic section:
// libcurl must be named there like every other library the agent uses.
TEST(AgentProgram, NamesLibcurlAmongTheLibrariesItNeeds) {
  const auto dynamic = qv_testing::run_command({"readelf", "--dynamic", agent_program()});
  ASSERT_EQ(dynamic.status, 0) << dynamic.err;
  std::istringstream lines(dynamic.out);
  std::vector<std::string> needed;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const auto open = line.find('['), close = line.find(']');
    if (open != std::string::npos && close > open) needed.push_back(line.substr(open + 1, close - open - 1));
  }
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libcurl.so.4"), needed.end()) << dynamic.out;
}

class AgentWithOdooE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (!sandbox) return;
    odoo = FakeOdoo::start(kApiKeyCanary, sandbox->root());
    ASSERT_TRUE(odoo) << "could not start fake_odoo";
    sandbox->set_env("QUELVARA_ODOO_BASE_URL", odoo->base_url());
    sandbox->set_env("QUELVARA_ODOO_API_KEY", kApiKeyCanary);
  }

  void TearDown() override {
    if (odoo) {
      EXPECT_EQ(odoo->stats().value("violations", -1), 0) << odoo->control_get("/violations").value_or("");
    }
    AgentE2E::TearDown();
  }

  bool seen(const std::string& method, const std::string& target_prefix) const {
    for (const auto& r : odoo->requests()) {
      if (r.value("method", "") == method && r.value("target", "").starts_with(target_prefix)) return true;
    }
    return false;
  }

  std::unique_ptr<FakeOdoo> odoo;
};

TEST_F(AgentWithOdooE2E, RegistersReadsTodayAndDeliversTheTimerWithItsProject) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);

  // Registration goes on in the background while the agent answers.
  nlohmann::json registration;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : odoo->requests()) {
          if (r.value("target", "") == "/api/v1/devices/register") registration = r;
        }
        return !registration.is_null() && !sandbox->log_events("registered with Odoo backend").empty();
      },
      20s));
  EXPECT_EQ(registration.value("method", ""), "POST");
  EXPECT_EQ(registration.value("status", 0) / 100, 2);
  for (const auto& header : registration["headers"]) EXPECT_NE(header[0], "authorization");
  EXPECT_EQ(sandbox->log_events("registered with Odoo backend").size(), 1u);
  const auto messages = sandbox->log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "starting quelvara-agentd");
  const std::size_t key =
      find_message(messages, "generated a new local storage encryption key and stored it in the OS credential store");
  const std::size_t registered = find_message(messages, "registered with Odoo backend");
  EXPECT_LT(key, registered);
  EXPECT_EQ(find_message(messages, "QUELVARA_ODOO_BASE_URL/QUELVARA_ODOO_API_KEY not set; using in-memory mock sync "
                                   "transport"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return seen("POST", "/api/v1/auth/token") && seen("GET", "/api/v1/time/today"); },
                         20s, 50ms));

  ASSERT_EQ(ask(login_request("ben")).value("type", ""), "LoggedIn");
  expect_ack(R"({"type":"SetActiveProject","project_id":7,"task_id":3})");
  expect_ack(R"({"type":"StartTimer","note":"e2e"})");

  auto delivered = [&] {
    for (const auto& e : odoo->answered_events()) {
      if (e.value("event_type", "") == "timer_started" && e["metadata"].value("project_id", 0) == 7 &&
          e["metadata"].value("task_id", 0) == 3)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(delivered, 20s, 20ms)) << odoo->requests().dump();

  stop_in_order(*agent);
}

// A server that refuses every delivery for three minutes, with runs failing
// all along (driven by timer changes and TriggerSync), and then takes them
// again: the log tells the outage once when it starts, with the server's
// error, and once when delivery works again.
TEST_F(AgentWithOdooE2E, ASyncOutageIsWarnedOnceAndItsEndToldOnce) {
  constexpr std::string_view kWarn = "sync run failed; queued events stay in the outbox and are retried";
  constexpr std::string_view kBack = "sync delivers again";
  // Nine rounds 20 s apart: the outage lasts three minutes however long each
  // round's requests take on a busy machine.
  constexpr int kRounds = 9;
  auto refused = [&] {
    int n = 0;
    for (const auto& r : odoo->requests())
      if (r.value("target", "") == "/api/v1/events" && r.value("status", 0) == 500) ++n;
    return n;
  };
  ASSERT_TRUE(odoo->control_post("/set_reply", R"({"endpoint":"events","status":500,"body":"database is down"})"));
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(ask(login_request("gus")).value("type", ""), "LoggedIn");
  expect_ack(R"({"type":"SetActiveProject","project_id":7,"task_id":null})");
  expect_ack(R"({"type":"StartTimer","note":null})");
  ASSERT_TRUE(eventually([&] { return refused() > 0; }, 20s, 50ms));

  // A fresh event and a run about every 20 s: each run offers it and fails.
  bool paused = false;
  int runs = 0;
  for (; runs < kRounds; ++runs) {
    std::this_thread::sleep_for(20s);
    expect_ack(paused ? R"({"type":"ResumeTimer"})" : R"({"type":"PauseTimer"})");
    paused = !paused;
    expect_ack(R"({"type":"TriggerSync"})");
  }
  // Each round's event is refused by whichever run offers it first.
  EXPECT_GE(refused(), runs / 2);
  ASSERT_FALSE(sandbox->wait_for_log(kWarn).empty());
  EXPECT_TRUE(sandbox->log_events(kBack).empty());

  ASSERT_TRUE(odoo->control_post("/clear_reply", R"({"endpoint":"events"})"));
  expect_ack(paused ? R"({"type":"ResumeTimer"})" : R"({"type":"PauseTimer"})");
  expect_ack(R"({"type":"TriggerSync"})");
  ASSERT_FALSE(sandbox->wait_for_log(kBack).empty());
  expect_ack(R"({"type":"TriggerSync"})");
  stop_in_order(*agent);

  const auto warned = sandbox->log_events(kWarn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].value("level", ""), "WARN");
  EXPECT_EQ(warned[0].value("target", ""), "qv_sync::engine");
  EXPECT_EQ(warned[0]["fields"].value("error", ""),
            "dependency 'odoo sync transport' unavailable: HTTP 500: database is down");
  const auto back = sandbox->log_events(kBack);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].value("level", ""), "INFO");
  EXPECT_GE(back[0]["fields"].value("failed_runs", 0), runs / 2);
}

// A restored session reads the company's device policy while starting, as a
// sign-in does.
TEST_F(AgentWithOdooE2E, ARestoredSessionReadsTheDevicePolicy) {
  auto config_reads = [&] {
    int n = 0;
    for (const auto& r : odoo->requests()) {
      if (r.value("method", "") == "GET" && r.value("target", "").starts_with("/api/v1/config")) ++n;
    }
    return n;
  };
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  const int before_login = config_reads();
  ASSERT_EQ(ask(login_request("ana")).value("type", ""), "LoggedIn");
  EXPECT_EQ(config_reads(), before_login + 1);
  stop_in_order(*agent);

  auto again = serving_agent();
  ASSERT_TRUE(again);
  // The restore is part of start-up; the policy is read in the background.
  EXPECT_EQ(sandbox->wait_for_log("restored session from prior daemon run").size(), 1u);
  EXPECT_TRUE(eventually([&] { return config_reads() == before_login + 2; }, 20s));
  stop_in_order(*again);
}

// A server that accepts the connection and never answers keeps nothing of
// start-up waiting: Ping is answered within a second, the restored session
// and the health report come at once, and the registration and the device
// policy give up in the background after their bound. The agent still stops
// in order while they hang.
TEST_F(AgentWithOdooE2E, AServerThatNeverAnswersDelaysNothingOfStartUp) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(ask(login_request("finn")).value("type", ""), "LoggedIn");
  stop_in_order(*agent);

  ASSERT_TRUE(odoo->control_post("/hang_next", R"({"count":1,"endpoint":"register"})"));
  ASSERT_TRUE(odoo->control_post("/hang_next", R"({"count":1,"endpoint":"config"})"));
  // The server holds the registration until the agent gives up on it and says
  // so: everything answered before that line did not wait for the server.
  const std::string failed_message =
      "failed to self-register with Odoo at startup; the sync engine's own health check and backoff will keep "
      "retrying";
  auto again = sandbox->start_agent();
  ASSERT_TRUE(again);
  ASSERT_TRUE(eventually([&] { return sandbox->ping() || !again->running(); }, kHangLimit, 5ms));
  EXPECT_TRUE(sandbox->log_events(failed_message).empty()) << "the first Pong waited";
  const auto who = sandbox->request(R"({"type":"WhoAmI"})", kHangLimit);
  ASSERT_TRUE(who) << who.error();
  EXPECT_EQ(who->value("display_name", ""), "finn");
  EXPECT_EQ(ask(R"({"type":"GetHealth"})").value("type", ""), "Health");
  EXPECT_TRUE(sandbox->log_events(failed_message).empty()) << "start-up waited on the server";
  EXPECT_EQ(sandbox->wait_for_log("restored session from prior daemon run").size(), 1u);

  const auto failed = sandbox->wait_for_log(failed_message);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("level", ""), "WARN");
  EXPECT_EQ(failed[0]["fields"].value("error", ""), "no reply within 10 s");
  stop_in_order(*again);
}

// A libcurl that cannot keep requests to http and https would send the API
// key wherever a URL points. The agent refuses to run with it, as an
// internal fault that says why, and sends nothing to the server.
TEST_F(AgentWithOdooE2E, ALibcurlThatCannotLimitProtocolsIsAnInternalFaultThatSaysSo) {
  sandbox->preload(QV_LIBCURL_WITHOUT_PROTOCOL_LIMITS);
  auto agent = sandbox->start_agent();
  ASSERT_TRUE(agent);
  const auto status = agent->wait(30s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 101);
  const std::string unknown = "An unknown option was passed in to libcurl";
  EXPECT_EQ(agent->stderr_text(),
            "quelvara-agentd: internal fault: could not create the HTTP client: libcurl cannot limit requests to "
            "http and https: CURLOPT_PROTOCOLS_STR was refused (" + unknown + "), and so was CURLOPT_PROTOCOLS (" +
                unknown + ")\n");
  EXPECT_FALSE(fs::exists(sandbox->logs_dir() / "startup-failure.log"));
  EXPECT_TRUE(odoo->requests().empty()) << odoo->requests().dump();
}

// Ids of every entry left in the outbox of a stopped agent's database.
std::vector<std::string> outbox_ids(const fs::path& db) {
  std::vector<std::string> ids;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return ids;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, "SELECT event_id FROM outbox", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return ids;
}

TEST_F(AgentWithOdooE2E, EveryQueuedEventArrivesAfterAKillInTheMiddleOfDelivering) {
  // One event goes through; the next delivery then hangs unanswered.
  ASSERT_TRUE(odoo->control_post("/pause_after_events", R"({"count":1})"));
  auto agent = serving_agent();
  ASSERT_TRUE(agent);

  ASSERT_EQ(ask(login_request("cleo")).value("type", ""), "LoggedIn");
  expect_ack(R"({"type":"SetActiveProject","project_id":11,"task_id":null})");
  expect_ack(R"({"type":"StartTimer","note":null})");
  expect_ack(R"({"type":"PauseTimer"})");
  expect_ack(R"({"type":"ResumeTimer"})");
  expect_ack(R"({"type":"StopTimer"})");
  // Nine events in all (sign-in, four timer and four tracking changes): the
  // sign-in delivered, eight waiting in the outbox behind the hanging
  // delivery -- or nine, when the sign-in went in the same batch as the
  // hanging one, whose delivered entries are removed only at its end.
  auto hanging = [&] {
    bool unanswered = false;
    for (const auto& r : odoo->requests()) {
      if (r.value("target", "") == "/api/v1/events" && r.value("status", 0) == 0) unanswered = true;
    }
    return unanswered && ask(R"({"type":"GetHealth"})").value("pending_sync_entries", 0) >= 8;
  };
  ASSERT_TRUE(eventually(hanging, 30s, 50ms)) << odoo->requests().dump();

  agent->signal(SIGKILL);
  ASSERT_TRUE(agent->wait(kStopLimit));
  const auto before = odoo->answered_event_ids();
  const auto queued = outbox_ids(sandbox->data_dir() / "quelvara.db");
  std::set<std::string> enqueued(before.begin(), before.end());
  enqueued.insert(queued.begin(), queued.end());
  ASSERT_EQ(enqueued.size(), 9u);

  ASSERT_TRUE(odoo->control_post("/reset_script"));
  ASSERT_TRUE(odoo->control_post("/resume"));
  auto restarted = serving_agent();
  ASSERT_TRUE(restarted);

  auto all_arrived = [&] {
    const auto ids = odoo->answered_event_ids();
    const std::set<std::string> got(ids.begin(), ids.end());
    return std::includes(got.begin(), got.end(), enqueued.begin(), enqueued.end());
  };
  EXPECT_TRUE(eventually(all_arrived, 60s, 100ms)) << odoo->requests().dump();

  std::multiset<std::string> kinds;
  std::set<std::string> counted;
  for (const auto& e : odoo->answered_events()) {
    if (counted.insert(e["metadata"].value("event_id", "")).second) kinds.insert(e.value("event_type", ""));
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"user_logged_in", "timer_started", "tracking_started", "timer_paused",
                                               "tracking_paused", "timer_resumed", "tracking_resumed", "timer_stopped",
                                               "tracking_stopped"}));
  stop_in_order(*restarted);
}

}  // namespace
}  // namespace qv_e2e
