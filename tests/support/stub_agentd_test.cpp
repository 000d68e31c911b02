// The agent's IPC server as a process (stub_agentd), reached through
// ipc_probe and raw sockets, each test in a private TMPDIR.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_ipc/socket.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/unix_socket.hpp"

// Process-level tests for stub_agentd, each run as child processes in a private temp folder with
// TMPDIR pointed at it, so the agent's socket lands at sock_ and ipc_probe finds it there without
// --socket. spawn starts a child with output redirected to <name>.out and <name>.err in that
// folder and records its pid; wait reaps it and reads those files into an Outcome; TearDown kills
// whatever is left. start_agent blocks until the agent reports where it listens, so probes that
// follow it find a bound socket.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reads a whole file into a string; a file that cannot be opened yields an empty string rather
// than an error, so polling a file not yet written is harmless.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// status is the exit code, or 128 plus the signal number when the child was killed; -1 means it
// was never set by wait.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class ProcessTest : public ::testing::Test {
 protected:
  // Children still in running_ (a test that failed before waiting on them) are killed and reaped
  // so no agent outlives its test or keeps its folder busy.
  void TearDown() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts argv with TMPDIR set to the private folder, its output in files.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& name) {
    std::vector<std::string> env_text;
    // Any inherited TMPDIR is dropped first (7 is the length of "TMPDIR="), so the child sees
    // exactly one TMPDIR: the private folder.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    env_text.push_back("TMPDIR=" + dir_);
    // env and cargs hold pointers into env_text and args, so those vectors must stay alive until
    // posix_spawn returns; args is a copy because data() on it must give non-const chars.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child never waits on the terminal; ipc_probe run with no
    // REQUEST reads empty text and fails.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/" + name + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/" + name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a full path; rc is the error number
    // itself, not errno.
    const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    running_.push_back(pid);
    return pid;
  }

  Outcome wait(pid_t pid, const std::string& name) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::erase(running_, pid);
    Outcome o;
    // A child killed by SIGKILL (9), for example, gives 128 + 9 = 137.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = slurp(dir_ + "/" + name + ".out");
    o.err = slurp(dir_ + "/" + name + ".err");
    return o;
  }

  Outcome run(const std::vector<std::string>& argv, const std::string& name) { return wait(spawn(argv, name), name); }

  pid_t start_agent(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {STUB_AGENTD_PATH};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // stub_agentd prints its "listening on" line only after bind succeeded, so once it appears the
    // socket file exists.
    const pid_t pid = spawn(argv, name);
    // Ready once it says where it listens.
    if (!qv_testing::eventually(
            [&] { return slurp(dir_ + "/" + name + ".out").find("listening") != std::string::npos; })) {
      ADD_FAILURE() << name << " never said where it listens: " << slurp(dir_ + "/" + name + ".err");
    }
    return pid;
  }

  Outcome probe(std::vector<std::string> args, const std::string& name = "probe") {
    args.insert(args.begin(), IPC_PROBE_PATH);
    return run(args, name);
  }

  // folder_ must be declared before dir_ and sock_, because members are initialised in declaration
  // order and both are built from it.
  const qv_testing::TempDir folder_{"qv-ipc-process"};
  const std::string dir_ = folder_.path().string();
  const std::string sock_ = (folder_ / qv_ipc::socket::kSocketFileName).string();
  std::vector<pid_t> running_;
};

TEST_F(ProcessTest, OneInstanceOwnsAnOwnerOnlySocketAndAKilledOneIsReplacedAtOnce) {
  const pid_t first = start_agent("first");
  ASSERT_TRUE(fs::exists(sock_));
  // stat's %A prints the mode string; "srw-------" is a socket readable and writable by its owner
  // only.
  EXPECT_EQ(run({"/usr/bin/stat", "-c", "%A", sock_}, "stat").out, "srw-------\n");

  const Outcome second = run({STUB_AGENTD_PATH}, "second");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "another quelvara-agentd instance is already running\n");

  const Outcome ping = probe({R"({"type":"Ping"})"});
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(ping.out, "{\"type\":\"Pong\"}\n");

  ::kill(first, SIGKILL);
  wait(first, "first");
  // SIGKILL gives the agent no chance to remove its socket, so the third agent must bind despite
  // the stale file.
  ASSERT_TRUE(fs::exists(sock_));  // left behind

  start_agent("third");
  const Outcome again = probe({R"({"type":"StartTimer","note":null})"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\"type\":\"Ack\"}\n");
}

TEST_F(ProcessTest, AVersionMismatchIsAnsweredAndTheConnectionGoesOn) {
  start_agent("agent");
  // Two envelopes on one connection: the version-2 one gets an Error that still carries id 7, and
  // the same connection then answers id 8 with Pong.
  const Outcome o = probe({"--raw", R"({"id":7,"version":2,"request":{"type":"Ping"}})",
                           R"({"id":8,"version":1,"request":{"type":"Ping"}})"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "{\"id\":7,\"version\":1,\"response\":{\"type\":\"Error\",\"message\":"
            "\"protocol version mismatch: client speaks v2, daemon speaks v1\"}}\n"
            "{\"id\":8,\"version\":1,\"response\":{\"type\":\"Pong\"}}\n");
}

TEST_F(ProcessTest, GarbageClosesTheConnectionWithoutAReply) {
  start_agent("agent");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(qv_testing::connect_unix(fd, sock_), 0);
  const std::string garbage = std::string("\x00\x00\x00\x05", 4) + "hello";
  ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
  // A 10 s receive timeout makes a hung agent fail the test instead of blocking it; recv returning
  // 0 (end of file) or ECONNRESET both mean the agent closed without replying.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  ::close(fd);

  // The agent as a whole must survive the bad connection and keep serving new ones.
  const Outcome ping = probe({R"({"type":"Ping"})"});
  EXPECT_EQ(ping.out, "{\"type\":\"Pong\"}\n");
}

// A program the agent starts (a browser, say) must not inherit its socket,
// its connections or its instance lock.
TEST_F(ProcessTest, TheAgentsSocketsAndLockAreCloseOnExec) {
  const pid_t agent = start_agent("agent");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(qv_testing::connect_unix(fd, sock_), 0);
  const Outcome ping = probe({R"({"type":"Ping"})"});  // by now the first connection is accepted too
  ASSERT_EQ(ping.status, 0);

  const std::string proc = "/proc/" + std::to_string(agent);
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    // Only sockets and the instance lock file are checked; other descriptors such as standard
    // streams are skipped.
    if (target.rfind("socket:", 0) != 0 && target.find(".lock") == std::string::npos) continue;
    const std::string info = slurp(proc + "/fdinfo/" + entry.path().filename().string());
    const auto at = info.find("flags:");
    ASSERT_NE(at, std::string::npos);
    // The "flags:" field in /proc fdinfo is octal, hence base 8 before testing the O_CLOEXEC bit.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_TRUE(flags & O_CLOEXEC) << target;
    ++checked;
  }
  EXPECT_GE(checked, 3);  // the lock, the listener and the accepted connection
  ::close(fd);
}

TEST_F(ProcessTest, AnotherUserGetsNothing) {
  // setpriv can only switch to uid and gid 65534 when run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
  // The folder is opened to others so that the socket file's own mode is what denies the first
  // attempt.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  start_agent("agent");
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              IPC_PROBE_PATH, "--socket", sock_};
  auto nobody = [&](std::vector<std::string> extra, const std::string& name) {
    std::vector<std::string> argv = as_nobody;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, name);
  };

  // The socket's mode keeps the other user out.
  const Outcome denied = nobody({"--once", R"({"type":"Ping"})"}, "denied");
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.out, "");
  EXPECT_EQ(denied.err,
            "could not reach the Quelvara agent \xE2\x80\x94 is it running? (Permission denied (os error 13))\n");

  // With the mode opened up, each side's peer check still refuses.
  ASSERT_EQ(::chmod(sock_.c_str(), 0666), 0);
  const Outcome client = nobody({R"({"type":"Ping"})"}, "client");
  EXPECT_EQ(client.status, 1);
  EXPECT_EQ(client.out, "");
  EXPECT_EQ(client.err,
            "could not reach the Quelvara agent \xE2\x80\x94 is it running? (the agent socket belongs to another user)\n");

  const Outcome raw = nobody({"--raw", R"({"id":1,"version":1,"request":{"type":"Ping"}})"}, "raw");
  EXPECT_EQ(raw.status, 1);
  EXPECT_EQ(raw.out, "");
  // Closed before or after the request was written, never answered.
  EXPECT_THAT(raw.err, ::testing::AnyOf("IPC transport error: unexpected end of file\n",
                                        "IPC transport error: Connection reset by peer (os error 104)\n",
                                        "IPC transport error: Broken pipe (os error 32)\n"));
  // The agent side logs the refused peer's uid, showing its own peer check fired, not only the
  // client's.
  EXPECT_THAT(slurp(dir_ + "/agent.err"), HasSubstr("WARN qv_agentd::ipc_server: IPC connection from another user refused peer_uid=65534"));
}

TEST_F(ProcessTest, SigtermStopsTheServerWhileARequestInFlightGetsItsReply) {
  // A 2000 ms delay keeps TriggerSync unanswered while SIGTERM is sent.
  const pid_t agent = start_agent("agent", {"--slow-ms", "2000"});
  const pid_t slow = spawn({IPC_PROBE_PATH, R"({"type":"TriggerSync"})"}, "slow");
  (void)qv_testing::eventually(
      [&] { return slurp(dir_ + "/agent.err").find("request=TriggerSync") != std::string::npos; });
  ASSERT_THAT(slurp(dir_ + "/agent.err"), HasSubstr("INFO stub_agentd: stub handling request request=TriggerSync"));

  ::kill(agent, SIGTERM);
  // Shutdown removes the socket, so a new connection fails with "No such file or directory" while
  // the request already in flight still gets its Ack below.
  EXPECT_TRUE(qv_testing::eventually([&] { return !fs::exists(sock_); })) << "the socket stayed";
  const Outcome late = probe({"--once", R"({"type":"Ping"})"}, "late");
  EXPECT_EQ(late.err,
            "could not reach the Quelvara agent \xE2\x80\x94 is it running? (No such file or directory (os error 2))\n");

  const Outcome reply = wait(slow, "slow");
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, "{\"type\":\"Ack\"}\n");

  // The stub allows in-flight requests up to 10 s before stopping, so the agent exits 0 after the
  // 2 s reply.
  const Outcome stopped = wait(agent, "agent");
  EXPECT_EQ(stopped.status, 0);
  EXPECT_THAT(stopped.err, HasSubstr("INFO stub_agentd: shutdown signal received; stopping gracefully\n"
                                     "INFO qv_agentd::ipc_server: IPC server shutting down\n"));
}

}  // namespace
