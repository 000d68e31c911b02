#include "qv_core/async/async_mutex.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "qv_testing/runner.hpp"

namespace qv_core::async_mutex {
namespace {

using qv_testing::run_threaded;
namespace asio = boost::asio;

// Many coroutines on several threads take turns; each holds the lock across a
// suspension. A plain counter guarded by the lock sees every increment, and
// nobody is ever inside together with somebody else.
TEST(AsyncMutex, ExcludesAcrossThreadsWhileHeldOverAwaits) {
  AsyncMutex mutex;
  constexpr int kWorkers = 16;
  constexpr int kRounds = 300;
  long counter = 0;  // guarded by mutex, deliberately not atomic
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  bool finished = run_threaded(8, std::chrono::seconds(120), [&](asio::io_context& io) -> Task<void> {
    std::atomic<int> done{0};
    asio::thread_pool pool(2);
    auto worker = [&]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) ++overlaps;
        long seen = counter;
        auto ex = co_await asio::this_coro::executor;
        co_await asio::post(ex, asio::use_awaitable);
        counter = seen + 1;
        inside.fetch_sub(1);
      }
      ++done;
    };
    for (int w = 0; w < kWorkers; ++w) {
      // Workers on the io_context, on strands of it, and on another pool.
      if (w % 3 == 0) {
        asio::co_spawn(io, worker(), asio::detached);
      } else if (w % 3 == 1) {
        asio::co_spawn(asio::make_strand(io), worker(), asio::detached);
      } else {
        asio::co_spawn(pool, worker(), asio::detached);
      }
    }
    // Poll until every worker is through.
    asio::steady_timer wait(io);
    while (done.load() < kWorkers) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    pool.join();
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(counter, long{kWorkers} * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(mutex.try_lock().has_value()) << "free again at the end";
}

// Waiters get the lock in the order they asked for it.
TEST(AsyncMutex, HandsTheLockOverFirstComeFirstServed) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          // Give the others a chance to jump the queue; they must not.
          co_await asio::post(io, asio::use_awaitable);
        },
        asio::detached);
    io.poll();  // waiter i is queued before waiter i + 1 asks
  }
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock()) << "held, and waited for";
  holder->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, GuardsReleaseOnceAndMoveOwnership) {
  AsyncMutex mutex;
  auto a = mutex.try_lock();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->owns_lock());
  AsyncMutex::Guard b = std::move(*a);
  EXPECT_FALSE(a->owns_lock());
  EXPECT_TRUE(b.owns_lock());
  a.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(mutex.try_lock());
  b.unlock();
  b.unlock();  // twice is harmless
  EXPECT_FALSE(b.owns_lock());
  auto c = mutex.try_lock();
  EXPECT_TRUE(c);
}

// A cancelled waiter leaves the queue without the lock; the next unlock goes
// to the waiter behind it, so no wake-up is lost.
TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndLosesNothing) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);

  asio::cancellation_signal cancel_first;
  std::vector<std::string> log;
  auto waiter = [&](std::string name) -> Task<void> {
    try {
      auto guard = co_await mutex.lock();
      log.push_back(name + " locked");
    } catch (const boost::system::system_error&) {
      log.push_back(name + " cancelled");
    }
  };
  asio::co_spawn(io, waiter("first"), asio::bind_cancellation_slot(cancel_first.slot(), asio::detached));
  asio::co_spawn(io, waiter("second"), asio::detached);
  io.poll();
  cancel_first.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(log, std::vector<std::string>{"first cancelled"});
  holder->unlock();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first cancelled", "second locked"}));
  EXPECT_TRUE(mutex.try_lock());
}

// Cancelling a waiter that has already been handed the lock (it has not run
// yet) does not take the lock from it: it runs with the lock and releases it.
TEST(AsyncMutex, CancellationAfterTheHandOverKeepsTheLockAccountedFor) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  asio::cancellation_signal signal;
  bool locked = false, cancelled = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        try {
          auto guard = co_await mutex.lock();
          locked = true;
        } catch (const boost::system::system_error&) {
          cancelled = true;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.poll();
  holder->unlock();  // hands over; the waiter's resumption is queued
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(locked);
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(mutex.try_lock()) << "released by the waiter's guard";
}

}  // namespace
}  // namespace qv_core::async_mutex
