/*
 * Tests StartupGate against Started, a handler that counts its calls and answers Pong to Ping and
 * Ack to everything else. One test parks requests, opens the gate, and checks that they reach the
 * handler. The other fails the gate and checks that waiting and later requests, Ping included, get
 * the Error, and that a later open changes nothing.
 */
#include "startup_gate.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "qv_testing/runner.hpp"

namespace qv_agentd::startup_gate {
namespace {

using namespace std::chrono_literals;
namespace rq = qv_ipc::protocol::request;
namespace rs = qv_ipc::protocol::response;
using qv_ipc::protocol::IpcResponse;

// The agent as it will be once started: Ack for everything, counting.
class Started final : public ipc_server::RequestHandler {
 public:
  qv_core::Task<IpcResponse> handle(qv_ipc::protocol::IpcRequest request) override {
    ++asked;
    if (std::holds_alternative<rq::Ping>(request)) co_return rs::Pong{};
    co_return rs::Ack{};
  }
  std::atomic<int> asked{0};
};

// Reduces a response to a string that can be compared; an Error includes its message so the reason
// can be checked.
std::string type_of(const IpcResponse& r) {
  if (std::holds_alternative<rs::Pong>(r)) return "Pong";
  if (std::holds_alternative<rs::Ack>(r)) return "Ack";
  if (auto* e = std::get_if<rs::Error>(&r)) return "Error: " + e->message;
  return "other";
}

TEST(StartupGate, PingIsAnsweredWhileOtherRequestsWaitForTheAgent) {
  qv_testing::Runner runner(2);
  StartupGate gate;
  auto started = std::make_shared<Started>();

  EXPECT_EQ(type_of(runner.run(gate.handle(rq::Ping{}))), "Pong");
  std::vector<std::future<IpcResponse>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(runner.start(gate.handle(rq::GetHealth{})));
  // Ping still goes through while they wait.
  EXPECT_EQ(type_of(runner.run(gate.handle(rq::Ping{}))), "Pong");
  // A 100 ms timeout shows the parked request got no answer before open.
  EXPECT_EQ(waiting[0].wait_for(100ms), std::future_status::timeout) << "answered before the agent was built";

  gate.open(started);
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(type_of(w.get()), "Ack");
  }
  // From now on everything goes to the agent, Ping included.
  EXPECT_EQ(type_of(runner.run(gate.handle(rq::StopTimer{}))), "Ack");
  EXPECT_EQ(type_of(runner.run(gate.handle(rq::Ping{}))), "Pong");
  // Five calls: the three parked GetHealth, plus StopTimer and Ping after open; the two earlier
  // Pings were answered by the gate itself.
  EXPECT_EQ(started->asked, 5);
  // The gate is already open, so fail returns without effect and WhoAmI still gets Ack.
  gate.fail("too late");  // the first outcome stands
  EXPECT_EQ(type_of(runner.run(gate.handle(rq::WhoAmI{}))), "Ack");
}

TEST(StartupGate, AFailedStartAnswersWaitingAndLaterRequestsWithItsReason) {
  qv_testing::Runner runner(2);
  StartupGate gate;
  auto waiting = runner.start(gate.handle(rq::StartTimer{}));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  gate.fail("quelvara-agentd failed to start: the database is damaged");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(type_of(waiting.get()), "Error: quelvara-agentd failed to start: the database is damaged");
  EXPECT_EQ(type_of(runner.run(gate.handle(rq::Ping{}))), "Error: quelvara-agentd failed to start: the database is damaged");
  auto started = std::make_shared<Started>();
  gate.open(started);
  EXPECT_EQ(type_of(runner.run(gate.handle(rq::GetHealth{}))),
            "Error: quelvara-agentd failed to start: the database is damaged");
  // Zero calls, because open after fail returns at once.
  EXPECT_EQ(started->asked, 0);
}

}  // namespace
}  // namespace qv_agentd::startup_gate
