#include "qv_core/async/owned_task.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "qv_testing/runner.hpp"

namespace qv_core {
namespace {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Waits an hour on a timer unless cancelled; counts how it ended.
Task<void> sleeper(std::atomic<int>& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) ended += 1;
}

TEST(OwnedTask, CancellationEndsATaskThatIsWaitingOrBetweenOperations) {
  qv_testing::Runner runner;
  std::atomic<int> ended{0};
  auto task = OwnedTask::spawn(runner.executor(), sleeper(ended));
  runner.run(task.shutdown());
  EXPECT_EQ(ended.load(), 1);

  // A task that never waits on anything, only hops between operations, ends
  // at the next one: without the stop it would run for ever (and the run's
  // limit would fail the test). How far it got before the ask arrived
  // depends on the threads, so it is not checked.
  std::atomic<int> early{0};
  auto busy = [&early]() -> Task<void> {
    for (;;) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    early = 1;  // never reached
  };
  auto second = OwnedTask::spawn(runner.executor(), busy());
  second.request_stop();
  second.request_stop();  // once is enough; a second ask changes nothing
  runner.run(second.wait_ended());
  EXPECT_EQ(early.load(), 0);
}

TEST(OwnedTask, ATaskWithItsOwnStopIsAskedThatWayAndEndsNormally) {
  qv_testing::Runner runner;
  auto inbox = std::make_shared<Channel>(runner.executor(), 1);
  std::atomic<bool> normal_end{false};
  auto reader = [inbox, &normal_end]() -> Task<void> {
    for (;;) {
      auto [ec, value] = co_await inbox->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // closed: the owner's stop
      (void)value;
    }
    normal_end = true;
  };
  auto task = OwnedTask::spawn(runner.executor(), reader(), [inbox] { inbox->close(); });
  runner.run(task.shutdown());
  EXPECT_TRUE(normal_end.load());
}

TEST(OwnedTask, StopInOrderWaitsForEveryTaskHoweverItEnds) {
  qv_testing::Runner runner;
  std::atomic<int> cancelled{0};
  auto done_already = []() -> Task<void> { co_return; };
  auto throws = []() -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  std::vector<OwnedTask> tasks;
  tasks.push_back(OwnedTask::spawn(runner.executor(), sleeper(cancelled)));
  tasks.push_back(OwnedTask::spawn(runner.executor(), done_already()));
  tasks.push_back(OwnedTask::spawn(runner.executor(), throws()));
  tasks.push_back(OwnedTask::spawn(runner.executor(), sleeper(cancelled)));
  tasks.push_back(OwnedTask{});  // never started: nothing to wait for
  runner.run(stop_in_order(std::move(tasks)));
  EXPECT_EQ(cancelled.load(), 2);
}

}  // namespace
}  // namespace qv_core
