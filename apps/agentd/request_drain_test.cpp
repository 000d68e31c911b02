/*
 * Tests DrainingHandler against an inner handler that blocks its worker until the test fulfils a
 * promise, so a request can be held in flight at will. The first test holds one request and checks
 * that the drain waits for it, that a later request is refused without reaching the inner handler,
 * and that releasing it completes both. The second checks that a drain with nothing in flight ends
 * at once.
 */
#include "request_drain.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "qv_testing/runner.hpp"

namespace qv_agentd::request_drain {
namespace {

using namespace std::chrono_literals;
namespace rq = qv_ipc::protocol::request;
using qv_ipc::protocol::IpcResponse;

// Answers Ack once released; counts what it was asked.
class HeldHandler final : public ipc_server::RequestHandler {
 public:
  qv_core::Task<IpcResponse> handle(qv_ipc::protocol::IpcRequest) override {
    ++asked;
    // Each HeldHandler can be asked only once: a second set_value on started throws
    // std::future_error, so every later request must be refused before reaching it.
    started.set_value();
    released.get();  // blocks this worker only; the test releases it
    co_return qv_ipc::protocol::response::Ack{};
  }
  std::atomic<int> asked{0};
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

std::string type_of(const IpcResponse& r) {
  if (std::holds_alternative<qv_ipc::protocol::response::Ack>(r)) return "Ack";
  if (auto* e = std::get_if<qv_ipc::protocol::response::Error>(&r)) return "Error: " + e->message;
  return "other";
}

TEST(DrainingHandler, WaitsForTheRequestInFlightThenRefusesNewOnes) {
  qv_testing::Runner runner(3);
  auto inner = std::make_shared<HeldHandler>();
  auto started = inner->started.get_future();
  auto draining = std::make_shared<DrainingHandler>(inner, runner.executor());

  auto in_flight = runner.start(draining->handle(rq::StartTimer{}));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(draining->in_flight(), 1u);

  auto drained = runner.start(draining->close_and_drain());
  // 200ms without completion is taken as evidence the drain is waiting; it cannot prove it never
  // finishes early.
  EXPECT_EQ(drained.wait_for(200ms), std::future_status::timeout) << "drained with a request still in flight";
  // A request after the close is answered at once and never started.
  EXPECT_EQ(type_of(runner.run(draining->handle(rq::StopTimer{}))), "Error: the agent is shutting down");
  EXPECT_EQ(inner->asked, 1);

  inner->release.set_value();
  EXPECT_EQ(type_of(in_flight.get()), "Ack");
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(draining->in_flight(), 0u);
}

TEST(DrainingHandler, WithNothingInFlightTheDrainIsImmediate) {
  // One thread is enough here: release is set before the only request reaches HeldHandler, so it
  // never blocks.
  qv_testing::Runner runner(1);
  auto inner = std::make_shared<HeldHandler>();
  inner->release.set_value();
  auto draining = std::make_shared<DrainingHandler>(inner, runner.executor());
  EXPECT_EQ(type_of(runner.run(draining->handle(rq::Ping{}))), "Ack");
  runner.run(draining->close_and_drain());
  EXPECT_EQ(type_of(runner.run(draining->handle(rq::Ping{}))), "Error: the agent is shutting down");
}

}  // namespace
}  // namespace qv_agentd::request_drain
