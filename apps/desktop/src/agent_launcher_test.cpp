/*
 * Tests the launcher with real processes. Shell scripts written into a per-test socket folder
 * stand in for the agent, a stub agent binary answers Pings, and an IpcClient probes the socket.
 * The tests cover how spawned agents are detached, when ensure_running starts or waits, which
 * agents restart will stop, how missing or unusable programs are reported, and Revival's counting
 * of misses. TearDown kills every recorded pid and whatever serves the socket.
 */
#include "agent_launcher.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_ipc/socket.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"
#include "qv_testing/unix_socket.hpp"

namespace quelvara_desktop_lib::agent_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv_testing::eventually;
using qv_testing::run_sync;
using ::testing::HasSubstr;

// Returns empty when the file cannot be opened, which the polling checks rely on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds a sh shebang and gives the owner read, write and execute, so spawn_agent can run the file.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

bool alive(pid_t pid) {
  // A zombie counts as gone: its executable can no longer be read.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && !exe.empty();
}

// Each test has its own TMPDIR, so its own agent socket; every process the
// launcher started is stopped by its pid at the end.
class AgentLauncherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // SIGKILL for each recorded pid and for the serving agent, which covers agents started by
    // scripts whose pid was never recorded.
    for (pid_t pid : pids_to_stop_) ::kill(pid, SIGKILL);
    if (auto pid = serving_pid()) ::kill(*pid, SIGKILL);
  }

  // A shorter ready limit, poll and restart pause than the defaults, to keep failing tests quick.
  AgentLauncher launcher(tl::expected<fs::path, std::string> program) const {
    Timing t;
    t.ready_limit = 3000ms;
    t.restart_pause = 50ms;
    t.poll = 50ms;
    return AgentLauncher(client_, std::move(program), t);
  }

  std::optional<pid_t> serving_pid() const {
    // Pings through call_once_with_peer; the pid comes from the reply's peer, and nullopt means no
    // reply.
    auto reply = run_sync(client_->call_once_with_peer(qv_ipc::protocol::request::Ping{}));
    if (!reply) return std::nullopt;
    return reply->peer.pid;
  }

  // A stand-in agent program: the stub agent under the name of the real one.
  fs::path stub_as_agent() const {
    // A symlink under the agent's name. restart resolves it with weakly_canonical to the stub's
    // path, which matches the stub's exe link, so the launcher treats the stub as its own program.
    const fs::path p = dir_ / "quelvara-agentd";
    fs::create_symlink(STUB_AGENTD_PATH, p);
    return p;
  }

  qv_testing::SocketFolder dir_{"qv-launch"};
  std::shared_ptr<const ipc_client::IpcClient> client_ =
      std::make_shared<ipc_client::IpcClient>(ipc_client::Limits{1000ms, 5000ms, 20ms});
  std::vector<pid_t> pids_to_stop_;
};

TEST_F(AgentLauncherTest, AMissingProgramIsReportedOnceAndNotWaitedFor) {
  std::vector<std::string> said;
  // Nothing exists at this path, so the exec fails and the pipe reports ENOENT.
  auto missing = launcher(dir_ / "quelvara-agentd");
  run_sync(missing.ensure_running([&](std::string_view line) { said.emplace_back(line); }));
  EXPECT_EQ(said, std::vector<std::string>{
                      "could not launch the Quelvara agent automatically: No such file or directory (os error 2)"});

  // restart fails in check_program before it asks for the serving agent.
  auto restarted = run_sync(missing.restart());
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "could not relaunch the Quelvara agent: No such file or directory (os error 2)");

  said.clear();
  auto orphan = launcher(tl::unexpected(std::string("desktop executable has no parent directory")));
  run_sync(orphan.ensure_running([&](std::string_view line) { said.emplace_back(line); }));
  EXPECT_EQ(said, std::vector<std::string>{
                      "could not launch the Quelvara agent automatically: desktop executable has no parent directory"});

  const fs::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "data";
  // Written without an execute bit, so execve fails with EACCES.
  auto refused = launcher(not_executable).spawn_agent();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("(os error 13)"));
}

TEST_F(AgentLauncherTest, TheAgentRunsDetachedWithTheDesktopsEnvironmentAndNoArguments) {
  const fs::path report = dir_ / "report";
  // The script records its pid, session id (field 6 of /proc stat), parent pid, argument count and
  // the marker variable. The temp file and mv keep the reader from seeing a half-written report,
  // and exec sleep keeps the pid alive.
  write_script(dir_ / "quelvara-agentd",
               "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $PPID $# ${QV_LAUNCH_MARK:-unset}\" > " + report.string() +
                   ".tmp\nmv " + report.string() + ".tmp " + report.string() + "\nexec sleep 30\n");
  ::setenv("QV_LAUNCH_MARK", "carried", 1);
  // The variable is set only around the spawn, so finding it in the report shows the agent got the
  // environment at start.
  ASSERT_TRUE(launcher(dir_ / "quelvara-agentd").spawn_agent());
  ::unsetenv("QV_LAUNCH_MARK");
  ASSERT_TRUE(eventually([&] { return fs::exists(report); }));

  std::istringstream fields(slurp(report));
  pid_t pid = 0, session = 0, parent = 0;
  int args = -1;
  std::string mark;
  fields >> pid >> session >> parent >> args >> mark;
  pids_to_stop_.push_back(pid);
  EXPECT_EQ(session, pid) << "the agent leads a session of its own";
  EXPECT_NE(parent, ::getpid()) << "the agent is not the desktop's child";
  EXPECT_EQ(args, 0);
  EXPECT_EQ(mark, "carried");
  // The intermediate process was reaped: nothing is left to wait for.
  errno = 0;
  // With no children left, waitpid fails with ECHILD, which shows spawn_agent reaped the
  // intermediate process.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(AgentLauncherTest, EnsureRunningWaitsForASlowAgentAndGivesUpSilentlyOnAMuteOne) {
  // This agent answers only after about a second, well within the 3000 ms ready limit.
  write_script(dir_ / "quelvara-agentd", "sleep 1\nexec " + std::string(STUB_AGENTD_PATH) + " >/dev/null 2>&1\n");
  std::vector<std::string> said;
  run_sync(launcher(dir_ / "quelvara-agentd").ensure_running([&](std::string_view l) { said.emplace_back(l); }));
  EXPECT_TRUE(said.empty());
  EXPECT_TRUE(serving_pid().has_value()) << "ensure_running returned before the agent answered";
  ::kill(*serving_pid(), SIGKILL);

  const fs::path pid_file = dir_ / "mute.pid";
  // The mute agent never opens the socket. With a 400 ms ready limit, ensure_running gives up
  // without writing a line, since the spawn itself succeeded.
  write_script(dir_ / "mute", "echo $$ > " + pid_file.string() + "\nexec sleep 30\n");
  Timing t;
  t.ready_limit = 400ms;
  t.poll = 50ms;
  AgentLauncher mute(client_, dir_ / "mute", t);
  run_sync(mute.ensure_running([&](std::string_view l) { said.emplace_back(l); }));
  EXPECT_TRUE(said.empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && !slurp(pid_file).empty(); }));
  // Recorded so that TearDown kills the mute process.
  pids_to_stop_.push_back(std::stoi(slurp(pid_file)));
}

TEST_F(AgentLauncherTest, EnsureRunningStartsNothingWhenAnAgentAnswers) {
  auto agent = qv_testing::ChildProcess::spawn({STUB_AGENTD_PATH});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(eventually([&] { return serving_pid().has_value(); }));
  const fs::path marker = dir_ / "started";
  write_script(dir_ / "quelvara-agentd", "touch " + marker.string() + "\n");
  // The Pong ends ensure_running before any spawn, so the marker script never runs.
  run_sync(launcher(dir_ / "quelvara-agentd").ensure_running([](std::string_view) {}));
  // Gives a wrongly started script time to create the marker.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(AgentLauncherTest, RestartReplacesItsOwnAgentButLeavesAnyOtherServing) {
  const fs::path program = stub_as_agent();
  auto own = launcher(program);
  ASSERT_TRUE(own.spawn_agent());
  ASSERT_TRUE(eventually([&] { return serving_pid().has_value(); }));
  const pid_t first = *serving_pid();

  // The stub's exe matches the resolved symlink, so restart stops the stub and waits for a new
  // pid.
  auto restarted = run_sync(own.restart());
  ASSERT_TRUE(restarted) << restarted.error();
  auto second = serving_pid();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first) << "a new agent serves after the restart";
  EXPECT_TRUE(eventually([&] { return !alive(first); })) << "the old agent ended";

  // A program that is not this desktop's agent is never signalled, and a
  // restart that leaves it serving is no success.
  write_script(dir_ / "other-agentd", "exec " + std::string(STUB_AGENTD_PATH) + " >/dev/null 2>&1\n");
  // This script execs the stub, so the serving agent's exe is the stub while the program resolves
  // to the script itself. The paths differ and nothing is signalled.
  auto beside = run_sync(launcher(dir_ / "other-agentd").restart());
  ASSERT_FALSE(beside);
  EXPECT_THAT(beside.error(), HasSubstr("the running Quelvara agent is another program than this desktop's ("));
  EXPECT_THAT(beside.error(), HasSubstr("); it was not restarted"));
  EXPECT_EQ(serving_pid(), second);
}

TEST_F(AgentLauncherTest, RestartLeavesTheRunningAgentAloneWhenNothingCouldReplaceIt) {
  const fs::path program = stub_as_agent();
  ASSERT_TRUE(launcher(program).spawn_agent());
  ASSERT_TRUE(eventually([&] { return serving_pid().has_value(); }));
  const pid_t serving = *serving_pid();

  const fs::path folder = dir_ / "folder";
  // A directory under the agent's name passes stat but fails the regular-file check.
  fs::create_directories(folder / "quelvara-agentd");
  const fs::path not_executable = dir_ / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  // Readable but not executable, so access with X_OK fails with EACCES.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    std::string error;
  };
  const Case cases[] = {
      {dir_ / "gone", "could not relaunch the Quelvara agent: No such file or directory (os error 2)"},
      {not_executable, "could not relaunch the Quelvara agent: Permission denied (os error 13)"},
      {folder / "quelvara-agentd", "could not relaunch the Quelvara agent: Permission denied (os error 13)"},
  };
  // Each case fails in check_program before serving_agent or stop is reached, so the same pid
  // keeps serving.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto restarted = run_sync(launcher(c.program).restart());
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), c.error);
    EXPECT_EQ(serving_pid(), serving) << "the agent that served keeps serving";
  }
}

TEST_F(AgentLauncherTest, AnAgentThatHoldsTheSocketButNeverAnswersIsNotWaitedForLong) {
  // Accepts connections (the kernel's backlog does) and never answers.
  auto socket_path = qv_ipc::socket::socket_name();
  ASSERT_TRUE(socket_path);
  // Bound and listening but never accepting: the kernel completes connections into the backlog, so
  // a Ping is sent but never answered.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  ASSERT_EQ(qv_testing::bind_unix(silent, *socket_path), 0);
  ASSERT_EQ(::listen(silent, 16), 0);

  const fs::path marker = dir_ / "started";
  write_script(dir_ / "quelvara-agentd", "touch " + marker.string() + "\n");
  // kProbeLimits caps each wait at 2 s. A listening socket means an agent is there, so
  // ensure_running returns without spawning.
  AgentLauncher probing(std::make_shared<ipc_client::IpcClient>(kProbeLimits), dir_ / "quelvara-agentd");
  const auto began = std::chrono::steady_clock::now();
  run_sync(probing.ensure_running([](std::string_view) {}));
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(silent);
  // One Ping and its one resend, each given up after 2 s; nothing is started
  // that could not take the socket anyway.
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(AgentRevival, TwoMissingHealthReadsInARowStartTheAgentAtMostOnceIn30Seconds) {
  using Clock = Revival::Clock;
  // A default time point is the steady clock's epoch; only differences matter to Revival.
  const Clock::time_point t0{};
  struct Step {
    int at_s;
    bool absent;
    bool starts;
  };
  const Step steps[] = {
      {0, true, false},   // one miss is not enough
      {3, false, false},  // an answer (or a silent agent) resets the count
      {6, true, false},
      {9, true, true},    // second miss in a row
      {12, true, false},
      {15, true, false},  // still missing, but within 30 s of the last start
      {36, true, false},  // 27 s after the last start
      {39, true, true},   // 30 s after it
      {42, false, false},
      {45, true, false},
      {48, true, false},  // two in a row again, but only 9 s after the start
      {72, true, true},
  };
  Revival revival;
  // A fresh Revival has no last start, so the first pair of misses, at 6 and 9 s, starts at once.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_s);
    EXPECT_EQ(revival.note(step.absent, t0 + std::chrono::seconds(step.at_s)), step.starts);
  }
}

TEST_F(AgentLauncherTest, TheAgentProgramLiesBesideTheExecutable) {
  // Resolved from the test binary's own /proc/self/exe, so the expected folder is the test's own.
  auto program = agent_beside_executable();
  ASSERT_TRUE(program);
  EXPECT_EQ(program->filename(), "quelvara-agentd");
  EXPECT_EQ(program->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace quelvara_desktop_lib::agent_launcher
