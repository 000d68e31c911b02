// The three one-reading collectors: active window, idle, system information.

#include <condition_variable>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv_collectors/active_window.hpp"
#include "qv_collectors/idle.hpp"
#include "qv_collectors/system_info.hpp"
#include "qv_testing/collectors.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/samples.hpp"
#include "qv_testing/testing.hpp"

namespace qv_collectors {
namespace {

using namespace std::chrono_literals;
using qv_core::ports::collector::Capability;
namespace samples = qv_testing::samples;
namespace model = qv_core::model;

class CollectorsTest : public ::testing::Test {
 protected:
  template <typename C>
  std::vector<model::Observation> collect(C& collector) {
    auto result = runner.run(collector.collect());
    EXPECT_TRUE(result);
    return result ? *result : std::vector<model::Observation>{};
  }
  std::thread::id pool_thread() {
    return boost::asio::post(blocking, boost::asio::use_future([] { return std::this_thread::get_id(); })).get();
  }

  qv_testing::Runner runner{1};
  boost::asio::thread_pool blocking{1};
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>(samples::kWhen);
};

TEST_F(CollectorsTest, ActiveWindowReportsTheFocusedWindowWithValidText) {
  auto probe = std::make_shared<qv_testing::FakeFocusedWindowProbe>();
  active_window::ActiveWindowCollector collector(probe, clock, samples::kDevice, blocking.get_executor());
  const auto& m = collector.manifest();
  EXPECT_EQ(m.name, "Active Window");
  EXPECT_EQ(m.description, "Records the foreground application and window title.");
  EXPECT_EQ(m.version.to_string(), "0.1.0");
  EXPECT_EQ(m.capabilities, std::vector{Capability::ActiveWindowInspection});

  // Nothing focused: no observation.
  EXPECT_TRUE(collect(collector).empty());
  EXPECT_EQ(probe->last_thread, pool_thread());

  // Bytes that are not UTF-8 (a Latin-1 é) become U+FFFD.
  probe->window = qv_platform::FocusedWindow{"edit\xE9r", std::string("Caf\xE9 \xE2\x9C\x93")};
  auto got = collect(collector);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].collector_id, m.id);
  EXPECT_EQ(got[0].device_id, samples::kDevice);
  EXPECT_EQ(got[0].occurred_at, samples::kWhen);
  EXPECT_EQ(got[0].payload, model::ObservationPayload(model::ActiveWindow{
                                "edit\xEF\xBF\xBDr", std::string("Caf\xEF\xBF\xBD \xE2\x9C\x93")}));

  probe->window = qv_platform::FocusedWindow{"xterm", std::nullopt};
  got = collect(collector);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, model::ObservationPayload(model::ActiveWindow{"xterm", std::nullopt}));
}

TEST_F(CollectorsTest, IdleComparesWithTheThresholdInWholeMilliseconds) {
  struct Case {
    std::chrono::milliseconds idle;
    bool is_idle;
    std::uint64_t millis;
  };
  const std::vector<Case> cases = {
      {0ms, false, 0}, {599'999ms, false, 599'999}, {600'000ms, true, 600'000}, {-5ms, false, 0},
      {std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max()), true,
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    const auto status = idle::idle_status(c.idle, idle::kAgentThreshold);
    EXPECT_EQ(status.is_idle, c.is_idle) << c.idle.count();
    EXPECT_EQ(status.duration_idle, qv_core::WallDuration::from_millis(c.millis)) << c.idle.count();
  }

  // A reading, then one that could not be taken (the display went away),
  // then a reading again.
  auto probe = std::make_shared<qv_testing::QueuedInputProbe>(std::vector<qv_testing::QueuedInputProbe::Reading>{
      qv_platform::ActivitySample{720'000ms, 0, 0}, std::nullopt, qv_platform::ActivitySample{3'000ms, 0, 0}});
  idle::IdleCollector collector(probe, clock, samples::kDevice, idle::kAgentThreshold, blocking.get_executor());
  EXPECT_EQ(collector.manifest().name, "Idle Detection");
  EXPECT_EQ(collector.manifest().capabilities, std::vector{Capability::InputActivityDetection});
  auto got = collect(collector);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, model::ObservationPayload(model::IdleStatus{true, qv_core::WallDuration::from_secs(720)}));
  EXPECT_EQ(probe->last_thread(), pool_thread());
  // Unreadable is not "0 s idle": no observation at all.
  EXPECT_TRUE(collect(collector).empty());
  got = collect(collector);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, model::ObservationPayload(model::IdleStatus{false, qv_core::WallDuration::from_secs(3)}));
}

// Input that was readable and then is not (the display went away): the
// tracked time from the first run that could not read it counts as away,
// and is reported once it reaches the threshold, then counted afresh. Runs
// far apart (tracking was paused in between) add nothing for the gap; a
// reading in between starts over; input that was never readable is never
// reported; nothing unread becomes an observation.
TEST_F(CollectorsTest, InputThatStopsBeingReadableCountsAsAwayUpToTheThreshold) {
  using Reading = qv_testing::QueuedInputProbe::Reading;
  const Reading read = qv_platform::ActivitySample{1'000ms, 0, 0};
  const Reading none = std::nullopt;
  struct Run {
    std::chrono::seconds after;  // since the previous run
    Reading reading;
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    std::vector<std::uint64_t> reported_secs;
  };
  const std::vector<Case> cases = {
      {"gone for good: reported at the threshold, then again a threshold later",
       {{0s, read}, {15s, none}, {15s, none}, {15s, none}, {15s, none}, {15s, none},
        {15s, none}, {20s, none}, {20s, none}, {20s, none}},
       {60, 60}},
      {"never readable", {{0s, none}, {15s, none}, {15s, none}, {15s, none}, {15s, none}, {15s, none}}, {}},
      {"readable again before the threshold",
       {{0s, read}, {15s, none}, {15s, none}, {15s, none}, {15s, read}, {15s, none}, {15s, none}, {15s, none},
        {15s, none}},
       {}},
      {"a gap while tracking was paused adds nothing",
       {{0s, read}, {15s, none}, {15s, none}, {600s, none}, {15s, none}, {15s, none}, {15s, none}},
       {60}},
      {"the last step may go past the threshold", {{0s, read}, {15s, none}, {50s, none}, {50s, none}}, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reading> readings;
    for (const auto& r : c.runs) readings.push_back(r.reading);
    auto probe = std::make_shared<qv_testing::QueuedInputProbe>(readings);
    std::vector<std::uint64_t> reported;
    idle::IdleCollector collector(probe, clock, samples::kDevice, 60s, blocking.get_executor(),
                                  [&](qv_core::WallDuration away) -> qv_core::Task<void> {
                                    reported.push_back(away.secs());
                                    co_return;
                                  });
    for (const auto& r : c.runs) {
      clock->advance_secs(static_cast<std::uint64_t>(r.after.count()));
      EXPECT_EQ(collect(collector).size(), r.reading ? 1u : 0u);
    }
    EXPECT_EQ(reported, c.reported_secs);
  }
}

// A probe that does not answer until it is let go, as a frozen X server
// holds a reading for the whole of its round-trip limit.
class StuckProbe final : public qv_platform::IdleTimeProbe, public qv_platform::FocusedWindowProbe {
 public:
  std::optional<std::chrono::milliseconds> idle_time() override {
    hold();
    return 1000ms;
  }
  std::optional<qv_platform::FocusedWindow> focused_window() override {
    hold();
    return qv_platform::FocusedWindow{"late", std::nullopt};
  }
  // Lets every call made so far answer.
  void release() {
    std::lock_guard lock(mu_);
    released_ = calls_;
    cv_.notify_all();
  }
  std::atomic<int> entered{0};

 private:
  void hold() {
    ++entered;
    std::unique_lock lock(mu_);
    const int mine = ++calls_;
    cv_.wait(lock, [&] { return released_ >= mine; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int released_ = 0;
};

TEST_F(CollectorsTest, AStopEndsACollectionWaitingOnAStuckProbe) {
  auto probe = std::make_shared<StuckProbe>();
  idle::IdleCollector idle_collector(probe, clock, samples::kDevice, idle::kAgentThreshold, blocking.get_executor());
  active_window::ActiveWindowCollector window_collector(probe, clock, samples::kDevice, blocking.get_executor());
  for (auto* c : std::initializer_list<qv_core::ports::Collector*>{&idle_collector, &window_collector}) {
    SCOPED_TRACE(c->manifest().name);
    probe->entered = 0;
    auto pending = runner.start(c->collect());
    ASSERT_TRUE(qv_testing::eventually([&] { return probe->entered.load() > 0; }));
    dynamic_cast<qv_collectors::Stoppable&>(*c).request_stop();
    // The probe stays stuck until released below: only the stop can end it.
    ASSERT_EQ(pending.wait_for(qv_testing::kHangLimit), std::future_status::ready);
    auto got = pending.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty()) << "nothing the stop interrupted is published";
    // After a stop, later collections end at once without calling the probe.
    probe->entered = 0;
    auto after = runner.run(c->collect());
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_EQ(probe->entered.load(), 0);
    // The abandoned reading still holds the pool's one thread: let it go.
    probe->release();
    pool_thread();
  }
}

TEST_F(CollectorsTest, SystemInformationOnEveryRunWithFreshIdsAndValidText) {
  qv_platform::system_info::SystemFacts facts{"Debian GNU/Linux", "12", "host-\xFF", 8'000'000'000};
  system_info::SystemInfoCollector collector([&] { return facts; }, clock, samples::kDevice, blocking.get_executor());
  EXPECT_EQ(collector.manifest().name, "System Information");
  EXPECT_EQ(collector.manifest().description, "Records OS name/version, hostname, and total memory.");
  EXPECT_EQ(collector.manifest().capabilities, std::vector{Capability::SystemMetrics});
  const auto first = collect(collector);
  const auto second = collect(collector);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].payload,
            model::ObservationPayload(model::SystemInfo{"Debian GNU/Linux", "12", "host-\xEF\xBF\xBD", 8'000'000'000}));
  EXPECT_NE(first[0].id, second[0].id);
  EXPECT_EQ(first[0].collector_id, second[0].collector_id);

  // Another collector (the next agent start) has another identifier.
  system_info::SystemInfoCollector again([&] { return facts; }, clock, samples::kDevice, blocking.get_executor());
  EXPECT_NE(again.manifest().id, collector.manifest().id);
}

}  // namespace
}  // namespace qv_collectors
