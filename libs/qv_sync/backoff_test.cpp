#include "qv_sync/backoff.hpp"

#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "qv_testing/random_sources.hpp"

namespace qv_sync::backoff {
namespace {

using qv_core::WallDuration;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

using qv_testing::random_sources::failing_source;
using qv_testing::random_sources::last_bound;
using qv_testing::random_sources::never_called;
using qv_testing::random_sources::recording_zero;
using qv_testing::random_sources::top_of_range;

BackoffPolicy agent_policy(WallDuration jitter = WallDuration::from_secs(5)) {
  return BackoffPolicy{WallDuration::from_secs(5), WallDuration::from_secs(300), jitter};
}

TEST(BackoffPolicy, WithoutJitterTheDelaysDoubleUpToTheCap) {
  const auto policy = agent_policy(WallDuration{});
  const std::uint64_t expected[] = {5, 10, 20, 40, 80, 160, 300, 300, 300};
  for (std::uint32_t n = 0; n < std::size(expected); ++n)
    EXPECT_EQ(policy.delay(n, &never_called), WallDuration::from_secs(expected[n])) << "n = " << n;
  // Far past the doubling limit it stays at the cap.
  for (std::uint32_t n : {19u, 20u, 25u, 64u, 1000u, std::numeric_limits<std::uint32_t>::max()})
    EXPECT_EQ(policy.delay(n, &never_called), WallDuration::from_secs(300)) << "n = " << n;
}

TEST(BackoffPolicy, DoublingStopsAtTwentyAndFractionsAreIgnored) {
  // Without a cap in reach, n = 25 gives the same as n = 20.
  BackoffPolicy wide{WallDuration::from_parts_saturating(1, 900'000'000), WallDuration::from_secs(kU64Max),
                     WallDuration{}};
  EXPECT_EQ(wide.delay(20, &never_called), WallDuration::from_secs(1u << 20));
  EXPECT_EQ(wide.delay(25, &never_called), WallDuration::from_secs(1u << 20));
  // The cap's fraction is ignored too.
  BackoffPolicy capped{WallDuration::from_secs(7), WallDuration::from_parts_saturating(30, 999'000'000), {}};
  EXPECT_EQ(capped.delay(3, &never_called), WallDuration::from_secs(30));
}

TEST(BackoffPolicy, HugeValuesSaturateInsteadOfWrapping) {
  // base x 2^20 exceeds 64 bits: the product saturates, then the cap applies.
  BackoffPolicy policy{WallDuration::from_secs(kU64Max / 2), WallDuration::from_secs(300), {}};
  EXPECT_EQ(policy.delay(20, &never_called), WallDuration::from_secs(300));
  // Nothing caps it: the largest seconds, and a maximal jitter on top stays there.
  BackoffPolicy unbounded{WallDuration::from_secs(kU64Max / 2), WallDuration::max(), WallDuration::max()};
  EXPECT_EQ(unbounded.delay(1, &failing_source).secs(), kU64Max - 1);
  EXPECT_EQ(unbounded.delay(2, &failing_source).secs(), kU64Max);
  EXPECT_EQ(unbounded.delay(2, &top_of_range), WallDuration::max());
}

TEST(BackoffPolicy, JitterIsWholeMillisecondsWithinItsBound) {
  const auto policy = agent_policy();
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    for (std::uint32_t n : {1u, 6u, 40u}) {
      const WallDuration d = policy.delay(n);
      const WallDuration floor = WallDuration::from_secs(policy.capped_secs(n));
      ASSERT_GE(d, floor);
      ASSERT_LE(d, floor.saturating_add(WallDuration::from_secs(5)));
      ASSERT_EQ(d.nanos() % 1'000'000, 0u) << d.debug();
      // Never more than max + jitter.
      ASSERT_LE(d, WallDuration::from_secs(305));
      seen.insert(d.saturating_sub(floor).as_millis_saturating());
    }
  }
  // The draws spread over the window rather than sticking to one value.
  EXPECT_GT(seen.size(), 100u);
  EXPECT_EQ(policy.delay(1, &top_of_range), WallDuration::from_secs(15));
}

// The outbox holds a failed entry back no longer than its ladder's longest
// wait for the entry's count: the policy's longest delay must be exactly
// that, or entries would wait longer than the outbox allows (and go out
// early, taken for a clock that was ahead) or the outbox would hold entries
// written by a clock ahead longer than any backoff.
TEST(BackoffPolicy, ItsLongestDelayIsTheLongestWaitOfItsLadder) {
  const BackoffPolicy policies[] = {
      agent_policy(),
      agent_policy(WallDuration{}),
      {WallDuration::from_millis(2'500), WallDuration::from_millis(100'900), WallDuration::from_millis(1'001)},
      {WallDuration::from_secs(kU64Max / 2), WallDuration::max(), WallDuration::max()},
  };
  for (const auto& policy : policies) {
    const auto ladder = policy.ladder();
    EXPECT_EQ(ladder.longest_wait(0), WallDuration{});
    for (std::uint32_t n : {1u, 2u, 5u, 6u, 7u, 20u, 25u, std::numeric_limits<std::uint32_t>::max()}) {
      EXPECT_EQ(policy.delay(n, &top_of_range), ladder.longest_wait(n)) << "n = " << n;
      EXPECT_LE(policy.delay(n), ladder.longest_wait(n)) << "n = " << n;
    }
  }
}

TEST(BackoffPolicy, JitterBoundIsRoundedDownToMilliseconds) {
  struct Case {
    WallDuration jitter;
    std::uint64_t bound_ms;
  };
  const Case cases[] = {
      {WallDuration::from_secs(5), 5000},
      {WallDuration::from_parts_saturating(1, 500'999'999), 1500},
      {WallDuration::from_nanos(500'000), 0},  // half a millisecond: always 0
  };
  for (const auto& c : cases) {
    last_bound = 12345;
    EXPECT_EQ(agent_policy(c.jitter).delay(1, &recording_zero), WallDuration::from_secs(10));
    EXPECT_EQ(last_bound.load(), c.bound_ms) << c.jitter.debug();
    EXPECT_EQ(agent_policy(c.jitter).delay(1, &top_of_range),
              WallDuration::from_secs(10).saturating_add(WallDuration::from_millis(c.bound_ms)));
  }
}

TEST(BackoffPolicy, FailingRandomSourceAddsNothing) {
  EXPECT_EQ(agent_policy().delay(2, &failing_source), WallDuration::from_secs(20));
  EXPECT_EQ(draw_jitter(WallDuration::from_secs(5), &failing_source), WallDuration{});
  EXPECT_EQ(draw_jitter(WallDuration{}, &never_called), WallDuration{});
}

}  // namespace
}  // namespace qv_sync::backoff
