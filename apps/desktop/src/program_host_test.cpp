#include "program_host.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"

namespace quelvara_desktop_lib {
namespace {

namespace fs = std::filesystem;
namespace request = qv_ipc::protocol::request;
using namespace std::chrono_literals;
using qv_testing::eventually;
using qv_testing::run_sync;

// Each test has its own TMPDIR, so its own agent socket. The agent program
// is a script that notes each start in a file and exits at once: an agent
// that cannot start.
class ProgramHostTest : public ::testing::Test {
 protected:
  ProgramHostTest() {
    std::ofstream(program_) << "#!/bin/sh\necho started >> '" << starts_file_.string() << "'\n";
    fs::permissions(program_, fs::perms::owner_all);
  }

  std::shared_ptr<const agent_launcher::AgentLauncher> launcher() const {
    agent_launcher::Timing timing;
    timing.poll = 20ms;
    timing.ready_limit = 300ms;
    return std::make_shared<const agent_launcher::AgentLauncher>(client_, program_, timing);
  }

  std::unique_ptr<ProgramHost> host(std::shared_ptr<const agent_launcher::AgentLauncher> launcher,
                                    std::chrono::seconds revival_gap) {
    return std::make_unique<ProgramHost>(
        client_, std::move(launcher), [] {}, [this](std::string_view line) { said_.emplace_back(line); },
        revival_gap);
  }

  // A health read as the page makes it; it finds no agent.
  void read_health(ProgramHost& host) {
    auto reply = run_sync(host.call(request::GetHealth{}));
    EXPECT_FALSE(reply) << "no agent serves in this test";
  }

  // Starts of the agent program so far. run_sync has let every task the
  // host spawned finish, so nothing is still on its way.
  int starts() const {
    std::ifstream in(starts_file_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  qv_testing::SocketFolder dir_{"qv-host"};
  fs::path program_ = dir_ / "quelvara-agentd";
  fs::path starts_file_ = dir_ / "starts";
  std::shared_ptr<const ipc_client::IpcClient> client_ =
      std::make_shared<ipc_client::IpcClient>(ipc_client::Limits{1000ms, 5000ms, 20ms});
  std::vector<std::string> said_;
};

TEST_F(ProgramHostTest, RevivalsLeaveTheLaunchersUseCountAsItWas) {
  auto shared = launcher();
  // More owners than revivals: a revival that dropped a reference would show
  // in the count before it could free the launcher under the host.
  std::vector<std::shared_ptr<const agent_launcher::AgentLauncher>> owners(8, shared);
  auto h = host(shared, 0s);
  const long before = shared.use_count();

  // Two reads without an agent make one revival.
  for (int read = 0; read < 10; ++read) read_health(*h);

  EXPECT_EQ(starts(), 5);
  EXPECT_EQ(shared.use_count(), before);
  EXPECT_TRUE(said_.empty());
}

TEST_F(ProgramHostTest, AStartUpCheckThatBringsNoAgentHoldsTheNextAttemptOffForTheGap) {
  auto h = host(launcher(), 3600s);
  run_sync(h->check_agent());
  ASSERT_EQ(starts(), 1);
  for (int read = 0; read < 6; ++read) read_health(*h);
  EXPECT_EQ(starts(), 1) << "the agent program was started again within the gap";
}

TEST_F(ProgramHostTest, AnAgentThatAnsweredAtStartUpAndThenDiedIsStartedAgainAtOnce) {
  auto agent = qv_testing::ChildProcess::spawn({STUB_AGENTD_PATH});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(eventually([&] { return run_sync(client_->serving_agent()).has_value(); }));
  auto h = host(launcher(), 3600s);
  run_sync(h->check_agent());
  EXPECT_EQ(starts(), 0);

  // Killed: its socket file stays behind, and nobody listens on it.
  agent->kill(SIGKILL);
  agent->wait();
  ASSERT_TRUE(eventually([&] { return !run_sync(client_->serving_agent()).has_value(); }));
  read_health(*h);
  read_health(*h);
  EXPECT_EQ(starts(), 1);
}

}  // namespace
}  // namespace quelvara_desktop_lib
