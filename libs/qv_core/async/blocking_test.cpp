#include "qv_core/async/blocking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "qv_testing/runner.hpp"

namespace qv_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunBlocking, ResultsAndExceptionsReachTheAwaiterOnItsOwnExecutor) {
  // The pool is joined before the io_context goes: its threads post the
  // completions there and may still be inside that post when the awaiter
  // has already resumed.
  qv_testing::Runner runner(1);
  asio::thread_pool pool(2);
  auto current_thread = []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); };
  const auto io_thread = runner.run(current_thread());

  auto work = [&pool]() -> Task<std::string> {
    const int answer = co_await run_blocking(pool.get_executor(), [] { return 42; });
    try {
      co_await run_blocking(pool.get_executor(), []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      co_return std::to_string(answer) + " " + e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(runner.run(work()), "42 boom");

  auto thread_after = [&pool]() -> Task<std::thread::id> {
    co_await run_blocking(pool.get_executor(), [] { return 0; });
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ(runner.run(thread_after()), io_thread);
}

// A coroutine that itself runs on the pool and awaits work on a strand over
// that pool must not resume inside the strand: if it then blocks (as a
// request to a server that does not answer does), the strand's later work
// would wait behind it for as long.
TEST(RunBlocking, AnAwaiterOnThePoolDoesNotKeepTheStrandBusy) {
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool.get_executor());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> resumed;

  auto blocker = [&]() -> Task<void> {
    co_await run_blocking(strand, [] { return 0; });
    resumed.set_value();
    released.wait();  // stands for a blocking call made after the strand's work
  };
  auto blocked = asio::co_spawn(pool.get_executor(), blocker(), asio::use_future);
  ASSERT_EQ(resumed.get_future().wait_for(10s), std::future_status::ready);

  auto on_strand = [&]() -> Task<int> { co_return co_await run_blocking(strand, [] { return 7; }); };
  auto second = asio::co_spawn(pool.get_executor(), on_strand(), asio::use_future);
  const bool strand_free = second.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(strand_free) << "the strand stayed busy while its awaiter blocked";
  blocked.get();
  if (strand_free) {
    EXPECT_EQ(second.get(), 7);
  }
  pool.join();
}

}  // namespace
}  // namespace qv_core
