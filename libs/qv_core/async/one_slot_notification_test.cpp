#include "qv_core/async/one_slot_notification.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/runner.hpp"

namespace qv_core {
namespace {

using namespace std::chrono_literals;

TEST(OneSlotNotification, StoresAtMostOneWakeUp) {
  qv_testing::Runner runner;
  OneSlotNotification notification(runner.executor());
  EXPECT_FALSE(notification.try_take());
  notification.wake();
  notification.wake();
  notification.wake();
  EXPECT_TRUE(notification.try_take());
  EXPECT_FALSE(notification.try_take());

  // A stored wake-up lets the next wait through at once.
  notification.wake();
  EXPECT_TRUE(runner.run(notification.wait()));
  EXPECT_FALSE(notification.try_take());

  // A waiter is released by a wake from another thread, and that wake-up is
  // not also stored.
  auto waiting = runner.start(notification.wait());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  std::thread([&] { notification.wake(); }).join();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(notification.try_take());
}

// A consumer that takes all the work there is and then waits must never sleep
// through a wake-up given between its look and its wait: producers on other
// threads add work and wake it, and it must see every item without a hang.
TEST(OneSlotNotification, NoWakeUpIsLostBetweenTheCheckAndTheWait) {
  constexpr int kProducers = 4;
  constexpr int kItemsEach = 5'000;
  qv_testing::Runner runner(4);
  OneSlotNotification notification(runner.executor());
  std::atomic<int> produced{0};

  auto consumer = [&]() -> Task<int> {
    int seen = 0;
    while (seen < kProducers * kItemsEach) {
      seen = produced.load();
      if (seen == kProducers * kItemsEach) break;
      if (!co_await notification.wait()) co_return -1;
    }
    co_return seen;
  };
  auto done = runner.start(consumer());
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kItemsEach; ++i) {
        produced.fetch_add(1);
        notification.wake();
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), kProducers * kItemsEach);
}

TEST(OneSlotNotification, CloseReleasesTheWaiterAndLaterWakeUpsAreIgnored) {
  qv_testing::Runner runner;
  OneSlotNotification notification(runner.executor());
  auto waiting = runner.start(notification.wait());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  notification.close();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(notification.closed());
  notification.wake();
  EXPECT_FALSE(notification.try_take());
  EXPECT_FALSE(runner.run(notification.wait()));
}

}  // namespace
}  // namespace qv_core
