#include "qv_collectors/tracked_interval.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qv_core/async/one_slot_notification.hpp"
#include "qv_testing/testing.hpp"

namespace qv_collectors::tracked_interval {
namespace {

using qv_core::Task;
using qv_core::Timestamp;
using qv_testing::FakeClock;
using qv_testing::run_sync;

// The tracking gate as a switch; optionally it answers only after a short
// real wait, so that two callers overlap.
class SwitchGate final : public qv_core::ports::CollectionGate {
 public:
  Task<bool> is_open() override {
    if (suspend) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return open.load();
  }
  Task<bool> wake_when_open(std::weak_ptr<qv_core::OneSlotNotification> w) override {
    waiter = std::move(w);
    co_return true;
  }
  std::atomic<bool> open{true};
  bool suspend = false;
  std::weak_ptr<qv_core::OneSlotNotification> waiter;
};

class TrackedIntervalTest : public ::testing::Test {
 protected:
  std::shared_ptr<SwitchGate> tracking = std::make_shared<SwitchGate>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(*Timestamp::parse_rfc3339("2025-06-02T08:00:00Z"));
  TrackedInterval gate{tracking, clock};

  bool wake_after_secs(std::uint64_t s) {
    clock->advance_secs(s);
    return run_sync(gate.is_open());
  }
  // The step the last wake added, seen through the built-up time.
  std::uint64_t step_of_wake_after(std::uint64_t millis) {
    const std::uint64_t before = gate.accumulated_ms();
    clock->advance_millis(millis);
    EXPECT_FALSE(run_sync(gate.is_open()));
    return gate.accumulated_ms() - before;
  }
};

TEST_F(TrackedIntervalTest, StartsWithTheDefaults) {
  EXPECT_EQ(gate.interval_ms(), 600'000u);
  EXPECT_EQ(gate.max_step_ms(), 90'000u);
  EXPECT_EQ(gate.fallback_step_ms(), 30'000u);
  EXPECT_EQ(gate.accumulated_ms(), 0u);
  EXPECT_FALSE(gate.last_wake());
}

TEST_F(TrackedIntervalTest, WakeEvery31SecondsOpensAtTheTwentiethWake) {
  // First wake: the fallback step (30000), later wakes 31000 each.
  for (int wake = 1; wake <= 19; ++wake) {
    ASSERT_FALSE(wake_after_secs(31)) << "wake " << wake;
  }
  EXPECT_EQ(gate.accumulated_ms(), 30'000u + 18 * 31'000u);
  EXPECT_TRUE(wake_after_secs(31));
  EXPECT_EQ(gate.accumulated_ms(), 19'000u);
  EXPECT_EQ(gate.last_wake(), clock->now());
}

TEST_F(TrackedIntervalTest, StepsFromTheGapBetweenWakes) {
  struct Row {
    std::uint64_t gap_ms;
    std::uint64_t step;
  };
  const Row rows[] = {
      {30'000, 30'000},
      {90'000, 90'000},    // at the cap: counts in full
      {90'999, 90'000},    // fraction dropped, still at the cap
      {91'000, 30'000},    // above the cap: a suspend or a jump adds a normal step
      {120'000, 30'000},
      {3'600'000, 30'000},
      {999, 0},            // less than a second
      {1'500, 1'000},
  };
  ASSERT_FALSE(run_sync(gate.is_open()));  // first wake: 30000
  for (const auto& row : rows) {
    SCOPED_TRACE(row.gap_ms);
    EXPECT_EQ(step_of_wake_after(row.gap_ms), row.step);
  }
}

TEST_F(TrackedIntervalTest, ClockGoingBackwardsAddsNothing) {
  ASSERT_FALSE(run_sync(gate.is_open()));
  clock->set(*Timestamp::parse_rfc3339("2025-06-02T07:00:00Z"));
  ASSERT_FALSE(run_sync(gate.is_open()));
  EXPECT_EQ(gate.accumulated_ms(), 30'000u);
  // The next step counts from the earlier reading.
  EXPECT_EQ(step_of_wake_after(40'000), 40'000u);
}

TEST_F(TrackedIntervalTest, PausedTimeDoesNotCountButEarlierTimeStays) {
  ASSERT_FALSE(wake_after_secs(0));   // 30000
  ASSERT_FALSE(wake_after_secs(60));  // 90000
  tracking->open = false;
  for (int i = 0; i < 120; ++i) ASSERT_FALSE(wake_after_secs(30));  // an hour paused
  EXPECT_EQ(gate.accumulated_ms(), 90'000u);
  EXPECT_FALSE(gate.last_wake());
  tracking->open = true;
  ASSERT_FALSE(wake_after_secs(30));
  EXPECT_EQ(gate.accumulated_ms(), 120'000u);  // the resume wake adds the fallback step
}

TEST_F(TrackedIntervalTest, LoweredIntervalOpensAtTheNextActiveWake) {
  // Build up 400000 ms (fallback 30000, then 37 wakes of 10 s).
  ASSERT_FALSE(wake_after_secs(0));
  for (int i = 0; i < 37; ++i) ASSERT_FALSE(wake_after_secs(10));
  ASSERT_EQ(gate.accumulated_ms(), 400'000u);
  gate.set_interval_secs(300);
  EXPECT_EQ(gate.interval_ms(), 300'000u);
  EXPECT_EQ(gate.accumulated_ms(), 400'000u);  // untouched by the change
  EXPECT_TRUE(wake_after_secs(30));
  EXPECT_EQ(gate.accumulated_ms(), 400'000u + 30'000u - 300'000u);
  // Only one interval is taken per wake, even when more has built up.
  gate.set_interval_ms(50'000);
  EXPECT_TRUE(wake_after_secs(30));
  EXPECT_EQ(gate.accumulated_ms(), 130'000u + 30'000u - 50'000u);
}

TEST_F(TrackedIntervalTest, ZeroIntervalNeverOpensAndHugeValuesSaturate) {
  gate.set_interval_ms(0);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(wake_after_secs(30));
  EXPECT_EQ(gate.accumulated_ms(), 150'000u);

  gate.set_interval_secs(UINT64_MAX / 10);
  EXPECT_EQ(gate.interval_ms(), UINT64_MAX);
  gate.set_interval_secs(18'446'744'073'709'551u);  // exactly fits
  EXPECT_EQ(gate.interval_ms(), 18'446'744'073'709'551'000u);
}

TEST_F(TrackedIntervalTest, ClosedInnerGateAnswersClosedWithoutAStep) {
  tracking->open = false;
  EXPECT_FALSE(wake_after_secs(30));
  EXPECT_EQ(gate.accumulated_ms(), 0u);
}

// Only a job waiting for tracking may sleep: while tracking runs, tracked
// time builds up with every wake, so a closed answer is asked again.
TEST_F(TrackedIntervalTest, AJobSleepsOnlyWhileTrackingIsOff) {
  boost::asio::io_context io;
  auto waiter = std::make_shared<qv_core::OneSlotNotification>(io.get_executor());
  tracking->open = true;
  EXPECT_FALSE(run_sync(gate.wake_when_open(waiter)));
  EXPECT_TRUE(tracking->waiter.expired());
  tracking->open = false;
  EXPECT_TRUE(run_sync(gate.wake_when_open(waiter)));
  EXPECT_EQ(tracking->waiter.lock(), waiter) << "handed on to tracking";
}

TEST_F(TrackedIntervalTest, OverlappingCallersOnOneThreadDoNotBlock) {
  // The inner gate suspends; a lock held across that await would block the
  // only thread as soon as the second caller arrived.
  tracking->suspend = true;
  gate.set_interval_ms(60'000);
  boost::asio::io_context io;
  int opened = 0;
  int done = 0;
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(io, gate.is_open(), [&](std::exception_ptr e, bool open) {
      ASSERT_FALSE(e);
      opened += open ? 1 : 0;
      ++done;
    });
  }
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(done, 4);
  // Four wakes at the same instant: 30000 + 0 + 0 + 0.
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(gate.accumulated_ms(), 30'000u);
}

}  // namespace
}  // namespace qv_collectors::tracked_interval
