/*
 * Checks within from the awaiting side: a task that ends at once yields its value, a task held on
 * a gate yields nothing at the 20 ms limit yet still finishes once the gate opens, and a task that
 * throws yields nothing, as a time-out would.
 */
#include "qv_core/async/deadline.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qv_testing/eventually.hpp"
#include "qv_testing/runner.hpp"

namespace qv_core::deadline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends on a timer of the calling coroutine's executor, so the throwing task below fails only
// after a real wait rather than at once.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Within, AResultInTimeNothingAtTheLimitAndTheLateTaskGoesOnAlone) {
  qv_testing::Runner runner;
  auto quick = []() -> Task<int> { co_return 7; };
  // The limit is only room for a task that ends at once.
  EXPECT_EQ(runner.run(within<int>(qv_testing::kHangLimit, quick)), 7);

  // A task that waits until the test lets it go: the limit comes first.
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto gate = std::make_shared<Gate>(runner.executor(), 1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Captures gate and finished by shared_ptr, so both stay valid after within has returned nothing
  // and the abandoned task is still waiting.
  auto slow = [gate, finished]() -> Task<int> {
    co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    *finished = true;
    co_return 8;
  };
  EXPECT_EQ(runner.run(within<int>(20ms, slow)), std::nullopt);
  EXPECT_FALSE(finished->load());
  gate->try_send(boost::system::error_code{});
  EXPECT_TRUE(qv_testing::eventually([&] { return finished->load(); }));
}

TEST(Within, AnExceptionCountsAsNotFinished) {
  qv_testing::Runner runner;
  auto throws = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(runner.run(within<int>(qv_testing::kHangLimit, throws)), std::nullopt);
}

}  // namespace
}  // namespace qv_core::deadline
