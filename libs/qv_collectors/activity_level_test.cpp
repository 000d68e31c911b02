#include "qv_collectors/activity_level.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qv_testing/collectors.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/samples.hpp"
#include "qv_testing/testing.hpp"

namespace qv_collectors::activity_level {
namespace {

using namespace std::chrono_literals;
using qv_core::model::Engagement;
using qv_platform::ActivitySample;
namespace samples = qv_testing::samples;

qv_core::model::ActivityLevel tally(const std::vector<ActivitySample>& input, std::chrono::milliseconds interval = 2s) {
  ActivityTally t(interval);
  for (const auto& s : input) t.add(s);
  return t.payload();
}

std::vector<ActivitySample> repeat(std::size_t n, ActivitySample s) { return std::vector<ActivitySample>(n, s); }

TEST(ActivityLevel, SampleCountIsTheWindowOverTheIntervalWithinItsBounds) {
  EXPECT_EQ(sample_count(30s, 2s), 15u);
  EXPECT_EQ(sample_count(5s, 2s), 2u);
  EXPECT_EQ(sample_count(1s, 2s), 1u);
  EXPECT_EQ(sample_count(0s, 2s), 1u);
  // No division by zero and no endless window without waits.
  EXPECT_EQ(sample_count(30s, 0s), 1u);
  EXPECT_EQ(sample_count(30s, -2s), 1u);
  EXPECT_EQ(sample_count(std::chrono::milliseconds::max(), 1ms), std::numeric_limits<std::uint32_t>::max());
}

TEST(ActivityLevel, ScoresBurstsAndEngagement) {
  struct Case {
    const char* name;
    std::vector<ActivitySample> input;
    std::uint8_t score;
    std::uint32_t active;
    std::uint32_t bursts;
    Engagement engagement;
    std::uint32_t gap;
  };
  std::vector<ActivitySample> three_of_fifteen = repeat(15, {5s, 0, 0});
  for (int i : {0, 5, 10}) three_of_fifteen[i] = {0ms, 0, 0};
  std::vector<ActivitySample> two_of_fifteen = repeat(15, {5s, 0, 0});
  for (int i : {0, 5}) two_of_fifteen[i] = {0ms, 0, 0};
  const std::vector<Case> cases = {
      {"all active", repeat(15, {500ms, 7, 7}), 100, 15, 1, Engagement::Active, 0},
      {"active idle active", {{0ms, 0, 0}, {5s, 0, 0}, {0ms, 0, 0}}, 67, 2, 2, Engagement::Active, 5},
      {"exactly the interval is not active", {{2s, 0, 0}}, 0, 0, 0, Engagement::Passive, 2},
      {"180.9 s gap is away", {{180'900ms, 0, 0}}, 0, 0, 0, Engagement::Away, 180},
      {"away wins over a full ratio", {{0ms, 0, 0}, {180s, 0, 0}}, 50, 1, 1, Engagement::Away, 180},
      {"179.9 s is not away", {{179'900ms, 0, 0}}, 0, 0, 0, Engagement::Passive, 179},
      {"3 of 15 is active", three_of_fifteen, 20, 3, 3, Engagement::Active, 5},
      {"2 of 15 is passive", two_of_fifteen, 13, 2, 2, Engagement::Passive, 5},
      {"no samples", {}, 0, 0, 0, Engagement::Passive, 0},
      {"an idle time beyond 32-bit seconds saturates",
       {{std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max()), 0, 0}}, 0, 0, 0, Engagement::Away,
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = tally(c.input);
    EXPECT_EQ(p.score_percent, c.score);
    EXPECT_EQ(p.active_samples, c.active);
    EXPECT_EQ(p.total_samples, c.input.size());
    EXPECT_EQ(p.input_bursts, c.bursts);
    EXPECT_EQ(p.engagement, c.engagement);
    EXPECT_EQ(p.longest_gap_secs, c.gap);
  }
}

TEST(ActivityLevel, PointerTravelAndSyntheticInput) {
  // 5000 px of travel in 15 inactive samples: suspicious.
  std::vector<ActivitySample> moving = repeat(15, {5s, 0, 0});
  for (std::size_t i = 0; i < moving.size(); ++i) moving[i].x = static_cast<std::int32_t>(i * 5000 / 14);
  auto p = tally(moving);
  EXPECT_EQ(p.mouse_distance_px, 5000u);
  EXPECT_TRUE(p.synthetic_input_suspected);

  // The same travel with 3 of 15 active: not suspicious (ratio 0.2).
  for (int i : {1, 6, 11}) moving[i].idle = 0ms;
  EXPECT_FALSE(tally(moving).synthetic_input_suspected);

  // Two bursts among 2 active samples: not suspicious either.
  for (auto& s : moving) s.idle = 5s;
  moving[1].idle = 0ms;
  moving[6].idle = 0ms;
  p = tally(moving);
  EXPECT_EQ(p.input_bursts, 2u);
  EXPECT_FALSE(p.synthetic_input_suspected);

  // Still pointer: no travel; a 3-4-5 step: 5 px.
  p = tally({{0ms, 0, 0}, {0ms, 0, 0}});
  EXPECT_EQ(p.mouse_distance_px, 0u);
  ActivityTally half(2s);
  half.add({0ms, 0, 0});
  half.add({0ms, 3, 4});
  EXPECT_EQ(half.payload().mouse_distance_px, 5u);

  // Coordinates at the ends of the 32-bit range: the difference is taken in
  // 64 bits, never overflowing.
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  p = tally({{0ms, lo, lo}, {0ms, hi, lo}, {0ms, lo, lo}});
  EXPECT_EQ(p.mouse_distance_px, 2ull * 4294967295ull);
}

TEST(ActivityLevel, ACollectionSamplesTheWholeWindowOnTheBlockingPool) {
  qv_testing::Runner runner{1};
  boost::asio::thread_pool blocking{1};
  auto clock = std::make_shared<qv_testing::FakeClock>(samples::kWhen);
  auto probe = std::make_shared<qv_testing::QueuedInputProbe>(std::vector<ActivitySample>{{0ms, 0, 0}});
  ActivityLevelCollector collector(probe, clock, samples::kDevice, 100ms, 20ms, blocking.get_executor());
  EXPECT_EQ(collector.manifest().name, "Activity Level");
  EXPECT_EQ(collector.manifest().capabilities,
            std::vector{qv_core::ports::collector::Capability::InputActivityDetection});
  const auto started = std::chrono::steady_clock::now();
  auto got = runner.run(collector.collect());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(probe->calls(), 5);
  // Four waits between five samples (a lower bound only; never a timing goal).
  EXPECT_GE(took, 80ms);
  const auto& p = std::get<qv_core::model::ActivityLevel>((*got)[0].payload);
  EXPECT_EQ(p.total_samples, 5u);
  EXPECT_EQ(p.score_percent, 100);
  EXPECT_EQ(p.input_bursts, 1u);
  EXPECT_EQ(p.engagement, Engagement::Active);
  EXPECT_EQ(p.mouse_distance_px, 0u);
  EXPECT_NE(probe->last_thread(), std::thread::id{});
}

TEST(ActivityLevel, SamplesThatCannotBeReadAreNotCounted) {
  qv_testing::Runner runner{1};
  boost::asio::thread_pool blocking{1};
  auto clock = std::make_shared<qv_testing::FakeClock>(samples::kWhen);
  using Reading = qv_testing::QueuedInputProbe::Reading;
  // The display goes away in the middle of the window: two of five samples
  // are read, both active, so the score is 100 over 2 samples, not 100 over
  // 5 nor 40 with three "idle" zeros.
  auto some = std::make_shared<qv_testing::QueuedInputProbe>(std::vector<Reading>{
      ActivitySample{0ms, 10, 10}, std::nullopt, ActivitySample{0ms, 13, 14}, std::nullopt, std::nullopt});
  ActivityLevelCollector partly(some, clock, samples::kDevice, 100ms, 10ms, blocking.get_executor());
  auto got = runner.run(partly.collect());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& p = std::get<qv_core::model::ActivityLevel>((*got)[0].payload);
  EXPECT_EQ(p.total_samples, 2u);
  EXPECT_EQ(p.active_samples, 2u);
  EXPECT_EQ(p.score_percent, 100);
  EXPECT_EQ(p.input_bursts, 1u);
  EXPECT_EQ(p.mouse_distance_px, 5u);

  // No display at all: no sample, no observation.
  auto none = std::make_shared<qv_testing::QueuedInputProbe>();
  ActivityLevelCollector unread(none, clock, samples::kDevice, 100ms, 10ms, blocking.get_executor());
  got = runner.run(unread.collect());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(none->calls(), 10);
}

TEST(ActivityLevel, AStopEndsTheWindowWithoutAnObservation) {
  qv_testing::Runner runner{1};
  boost::asio::thread_pool blocking{1};
  auto clock = std::make_shared<qv_testing::FakeClock>(samples::kWhen);
  auto probe = std::make_shared<qv_testing::QueuedInputProbe>();
  // A window of an hour: one that ran to its end would never end in the wait.
  ActivityLevelCollector collector(probe, clock, samples::kDevice, 1h, 50ms, blocking.get_executor());
  auto pending = runner.start(collector.collect());
  ASSERT_TRUE(qv_testing::eventually([&] { return probe->calls() >= 2; }));
  collector.request_stop();
  ASSERT_EQ(pending.wait_for(qv_testing::kHangLimit), std::future_status::ready)
      << "the window did not end after the stop";
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace qv_collectors::activity_level
