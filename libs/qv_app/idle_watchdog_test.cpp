#include "qv_app/idle_watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_app/test_support.hpp"
#include "qv_testing/runner.hpp"

namespace qv_app::test {
namespace {

using qv_core::WallDuration;
using qv_core::event::EventKind;
namespace ev = qv_core::event;

constexpr std::string_view kInputLost =
    "input activity has been unreadable for the idle threshold; paused as idle, with the time since it stopped as "
    "the away time";

// Tracking active and the timer running for `run_for`.
void begin(Services& s, WallDuration run_for) {
  ASSERT_TRUE(run(s.tracking->start()));
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  s.clock->advance(run_for);
}

class IdleScenarios : public ::testing::TestWithParam<Backend> {};

TEST_P(IdleScenarios, DiscardGivesBackTheAwayTimeAndRunsAgain) {
  Services s(GetParam());
  begin(s, minutes(20));
  auto id = s.current_entry();
  s.publisher->clear();

  run(s.watchdog->on_idle(true, minutes(10)));
  EXPECT_TRUE(run(s.tracking->state()).is_paused());
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
  EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
  EXPECT_EQ(s.entry(id).duration, minutes(20));
  auto envs = s.publisher->envelopes();
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::TrackingPaused{}));
  EXPECT_EQ(envs[1].event, ev::DomainEvent(ev::TimerPaused{id, minutes(20)}));

  s.clock->advance(minutes(3));  // the user takes a while to answer
  s.publisher->clear();
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_EQ(s.entry(id).duration, minutes(10));
  if (s.db) {
    EXPECT_EQ(s.db->one("SELECT duration_ms, ended_at_ms FROM time_entries"), "600000|NULL");
  }
  auto snap = run(s.timer->snapshot());
  EXPECT_TRUE(snap.state.is_running());
  EXPECT_EQ(snap.elapsed, minutes(10));
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TrackingResumed, EventKind::TimerResumed}));
}

TEST_P(IdleScenarios, KeepCountsTheAwayTime) {
  Services s(GetParam());
  begin(s, minutes(20));
  auto id = s.current_entry();
  run(s.watchdog->on_idle(true, minutes(10)));
  s.publisher->clear();
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(true))), "ok");
  EXPECT_EQ(s.entry(id).duration, minutes(20));
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, minutes(20));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TrackingResumed, EventKind::TimerResumed}));
}

TEST_P(IdleScenarios, StopWithADecisionPendingSettlesItFirstAndExcludesTheAwayTime) {
  Services s(GetParam());
  begin(s, minutes(20));
  auto id = s.current_entry();
  run(s.watchdog->on_idle(true, minutes(10)));
  s.publisher->clear();

  ASSERT_EQ(outcome_text(run(s.work->stop_timer())), "ok");

  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TrackingResumed, EventKind::TimerResumed,
                                                          EventKind::TimerStopped, EventKind::TrackingStopped}));
  auto stopped = std::get<ev::TimerStopped>(s.publisher->envelopes()[2].event);
  EXPECT_EQ(stopped.total_elapsed, minutes(10));
  auto e = s.entry(id);
  EXPECT_TRUE(e.ended_at);
  EXPECT_EQ(e.duration, minutes(10));
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
}

// A timer the user paused before going idle is not the watchdog's to touch:
// "discard" leaves its time and its pause alone.
TEST_P(IdleScenarios, TimerPausedByTheUserKeepsItsTimeAndStaysPaused) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep" : "discard");
    Services s(GetParam());
    begin(s, minutes(20));
    auto id = s.current_entry();
    // PauseTimer (which also pauses tracking), then ResumeTracking alone.
    ASSERT_TRUE(run(s.timer->pause()));
    ASSERT_TRUE(run(s.tracking->pause()));
    ASSERT_TRUE(run(s.tracking->resume()));
    s.clock->advance(minutes(15));
    s.publisher->clear();

    run(s.watchdog->on_idle(true, minutes(10)));
    EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
    EXPECT_TRUE(run(s.tracking->state()).is_paused());
    EXPECT_EQ(outcome_text(run(s.watchdog->resolve(keep))), "ok");

    auto snap = run(s.timer->snapshot());
    EXPECT_TRUE(snap.state.is_paused());
    EXPECT_EQ(snap.elapsed, minutes(20));
    EXPECT_EQ(s.entry(id).duration, minutes(20));
    EXPECT_TRUE(run(s.tracking->state()).is_active());
    EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
    EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TrackingPaused, EventKind::TrackingResumed}));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, IdleScenarios, ::testing::Values(Backend::Memory, Backend::Sqlite), backend_name);

TEST(IdleWatchdog, TimerPausedAgainByTheUserAfterTheAutomaticPauseIsLeftAlone) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  run(s.watchdog->on_idle(true, minutes(10)));
  // The user resumes by hand, works 5 minutes and pauses by hand.
  ASSERT_TRUE(run(s.timer->resume()));
  s.clock->advance(minutes(5));
  ASSERT_TRUE(run(s.timer->pause()));
  auto id = s.current_entry();
  s.publisher->clear();

  EXPECT_TRUE(run(s.watchdog->resolve(false)));
  auto snap = run(s.timer->snapshot());
  EXPECT_TRUE(snap.state.is_paused());
  EXPECT_EQ(snap.elapsed, minutes(25));
  EXPECT_EQ(s.entry(id).duration, minutes(25));
  EXPECT_EQ(s.publisher->kinds(), std::vector<EventKind>{EventKind::TrackingResumed});
}

TEST(IdleWatchdog, UserResumedTheTimerMeanwhileSoNothingIsDiscarded) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  auto id = s.current_entry();
  run(s.watchdog->on_idle(true, minutes(10)));
  ASSERT_TRUE(run(s.timer->resume()));
  s.publisher->clear();
  EXPECT_TRUE(run(s.watchdog->resolve(false)));
  EXPECT_EQ(s.entry(id).duration, minutes(20));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_EQ(s.publisher->kinds(), std::vector<EventKind>{EventKind::TrackingResumed});
}

TEST(IdleWatchdog, AwayTimeLongerThanTheTimerDiscardsDownToZero) {
  Services s(Backend::Memory);
  begin(s, minutes(5));
  auto id = s.current_entry();
  run(s.watchdog->on_idle(true, minutes(10)));
  EXPECT_TRUE(run(s.watchdog->resolve(false)));
  EXPECT_TRUE(s.entry(id).duration.is_zero());
  EXPECT_TRUE(run(s.timer->snapshot()).elapsed.is_zero());
}

TEST(IdleWatchdog, ASecondIdleReportChangesNothing) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  run(s.watchdog->on_idle(true, minutes(10)));
  s.publisher->clear();
  ASSERT_TRUE(run(s.tracking->resume()));  // even with tracking active again
  s.publisher->clear();
  qv_testing::LogCapture log;
  run(s.watchdog->on_idle(true, minutes(30)));
  run(s.watchdog->on_input_lost(minutes(30)));  // nor does the display going away
  EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_TRUE(s.publisher->envelopes().empty());
  EXPECT_EQ(log.count(kInputLost), 0u);
}

TEST(IdleWatchdog, ReportsThatDoNotApplyChangeNothing) {
  struct Case {
    const char* name;
    bool is_idle;
    bool tracking_paused;
    bool tracking_stopped;
    bool input_lost = false;  // the report is unreadable input, not an idle reading
  };
  for (auto c : {Case{"not idle", false, false, false}, Case{"tracking paused", true, true, false},
                 Case{"tracking stopped", true, false, true},
                 Case{"input lost, tracking paused", true, true, false, true},
                 Case{"input lost, tracking stopped", true, false, true, true}}) {
    SCOPED_TRACE(c.name);
    Services s(Backend::Memory);
    begin(s, minutes(20));
    if (c.tracking_paused) {
      ASSERT_TRUE(run(s.tracking->pause()));
    }
    if (c.tracking_stopped) {
      ASSERT_TRUE(run(s.tracking->stop()));
    }
    s.publisher->clear();
    qv_testing::LogCapture log;
    if (c.input_lost) {
      run(s.watchdog->on_input_lost(minutes(10)));
    } else {
      run(s.watchdog->on_idle(c.is_idle, minutes(10)));
    }
    EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
    EXPECT_TRUE(s.publisher->envelopes().empty());
    EXPECT_EQ(log.count(kInputLost), 0u);
  }
}

// Input that could be read stopped (the display went away) for the idle
// threshold: the same pause and decision as an idle reading of that length,
// with one line that says why.
TEST(IdleWatchdog, InputLostForTheThresholdPausesAsIdleAndSaysWhy) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  auto id = s.current_entry();
  qv_testing::LogCapture log;
  run(s.watchdog->on_input_lost(minutes(10)));
  EXPECT_TRUE(run(s.tracking->state()).is_paused());
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
  EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
  const auto lines = log.find(kInputLost, qv_core::log::Level::Warn);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qv_app::idle_watchdog");
  EXPECT_EQ(lines[0].fields.at("away_secs"), "600");
  // The user's decision works as after any idle pause.
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_EQ(s.entry(id).duration, minutes(10));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
}

TEST(IdleWatchdog, TrackingWithoutATimerIsPausedAndResumedAlone) {
  Services s(Backend::Memory);
  ASSERT_TRUE(run(s.tracking->start()));
  s.publisher->clear();
  run(s.watchdog->on_idle(true, minutes(10)));
  EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
  EXPECT_TRUE(run(s.tracking->state()).is_paused());
  EXPECT_TRUE(run(s.watchdog->resolve(false)));
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_stopped());
  EXPECT_TRUE(s.memory->all().empty());
  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TrackingPaused, EventKind::TrackingResumed}));
}

TEST(IdleWatchdog, NothingPendingMeansResolveAndSettleDoNothing) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  s.publisher->clear();
  auto writes = s.memory->writes();
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(true))), "ok");
  run(s.watchdog->settle());
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(s.publisher->envelopes().empty());
  EXPECT_EQ(s.memory->writes(), writes);
}

TEST(IdleWatchdog, FailuresInsideAreSwallowed) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  // The automatic pause's write fails: the timer keeps running (a pause that
  // is not durable is not made), and the decision is still recorded.
  s.memory->fail_update.once();
  run(s.watchdog->on_idle(true, minutes(10)));
  EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(run(s.tracking->state()).is_paused());
  // Resolving resumes tracking and clears; the timer was never the
  // watchdog's to resume.
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);

  // The discard's read fails: resolving still resumes both and clears.
  run(s.watchdog->on_idle(true, minutes(5)));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
  s.memory->fail_get.once();
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
}

// The idle auto-pause against a requested stop (settle, stop the timer, stop
// tracking), over and over on several threads over the real database: every
// entry ends up closed and nothing deadlocks.
TEST(IdleRace, AutoPauseAgainstSettleAndStopNeverLeavesAnOpenEntry) {
  Services s(Backend::Sqlite);
  constexpr int kIterations = 500;
  std::atomic<int> open_entries{0}, decisions_left{0};
  bool finished = run_threaded(4, std::chrono::seconds(240), [&](boost::asio::io_context& io) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::optional<std::string> no_note;
    for (int i = 0; i < kIterations; ++i) {
      auto tracking_started = co_await s.tracking->start();
      EXPECT_TRUE(tracking_started) << outcome_text(tracking_started);
      auto started = co_await s.timer->start(s.user, no_note, std::nullopt, std::nullopt);
      EXPECT_TRUE(started) << outcome_text(started);
      auto snap = co_await s.timer->snapshot();
      auto id = *snap.state.time_entry_id();
      s.clock->advance_secs(5);

      // A few yields first, varied per round, so that the auto-pause lands
      // before the settle, between the settle and the stop, or after it.
      auto idle = [&](int yields) -> Task<void> {
        co_await yield(yields);
        co_await s.watchdog->on_idle(true, WallDuration::from_secs(2));
      };
      auto request_stop = [&](int yields) -> Task<void> {
        co_await yield(yields);
        co_await s.watchdog->settle();
        co_await yield(yields % 2);
        auto stopped = co_await s.timer->stop();
        EXPECT_TRUE(stopped) << outcome_text(stopped);
        (void)co_await s.tracking->stop();
      };
      auto a = boost::asio::co_spawn(boost::asio::make_strand(io), idle(i % 4), boost::asio::use_awaitable);
      auto b = boost::asio::co_spawn(boost::asio::make_strand(io), request_stop((i / 4) % 4),
                                     boost::asio::use_awaitable);
      if (i % 2 == 0) {
        // Named first: g++ 12 may destroy a temporary inside co_await twice.
        auto both = std::move(a) && std::move(b);
        co_await std::move(both);
      } else {
        auto both = std::move(b) && std::move(a);
        co_await std::move(both);
      }

      auto entry = co_await s.entries->get(id);
      if (!entry || !*entry || !(*entry)->ended_at) ++open_entries;
      // An auto-pause that came after the stop leaves a decision (and maybe
      // paused tracking); clear both for the next round.
      auto left = co_await s.watchdog->pending();
      if (left) {
        ++decisions_left;
        (void)co_await s.watchdog->resolve(true);
      }
      (void)co_await s.tracking->stop();
      auto timer_state = co_await s.timer->snapshot();
      EXPECT_TRUE(timer_state.state.is_stopped());
    }
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(open_entries.load(), 0);
  EXPECT_EQ(s.db->one("SELECT count(*) FROM time_entries WHERE ended_at_ms IS NULL"), "0");
  EXPECT_EQ(s.db->one("SELECT count(*) FROM time_entries"), std::to_string(kIterations));
  auto kinds = s.publisher->kinds();
  std::cout << "decisions left after the stop: " << decisions_left << ", automatic timer pauses: "
            << std::count(kinds.begin(), kinds.end(), EventKind::TimerPaused) << "\n";
}


// ---- the machine's sleep and steps of the wall clock ----

namespace clock_changes {

using qv_core::Timestamp;

constexpr std::string_view kSlept =
    "the machine slept while the timer ran; paused as idle, with the sleep and the idle time before it as the away "
    "time";
constexpr std::uint64_t kThreshold = 600;  // s
constexpr std::uint64_t kWorked = 300;     // s of the timer before the change
constexpr std::uint64_t kAfter = 5;        // s awake after the change, before the agent looks

enum class TimerWas { Running, Paused, Stopped, RunningTrackingPausedByUser };
enum class Change { Sleep, WallStep };

struct ClockCase {
  const char* name;
  TimerWas timer;
  Change change;
  std::int64_t secs;                 // the sleep's length, or the wall step (signed)
  std::uint64_t idle_before = 0;     // the last idle reading before the change, s
  // Expected after the look:
  const char* state;                 // "running", "paused" or "stopped"
  std::uint64_t elapsed;             // s
  std::optional<std::uint64_t> pending{};  // s
};

std::vector<ClockCase> clock_cases() {
  constexpr auto kTwoHours = 7'200;
  return {
      // Running: a sleep below the threshold is work; at and above it is
      // time away, paused when the machine wakes.
      {"SleepBelowTheThreshold", TimerWas::Running, Change::Sleep, kThreshold - 1, 0, "running",
       kWorked + kThreshold - 1 + kAfter},
      {"SleepAtTheThreshold", TimerWas::Running, Change::Sleep, kThreshold, 0, "paused",
       kWorked + kThreshold + kAfter, kThreshold},
      {"SleepAboveTheThreshold", TimerWas::Running, Change::Sleep, kTwoHours, 0, "paused",
       kWorked + kTwoHours + kAfter, kTwoHours},
      // The idle time before the sleep counts with it.
      {"SleepAndTheIdleTimeBeforeItReachTheThreshold", TimerWas::Running, Change::Sleep, kThreshold - 30, 40,
       "paused", kWorked + kThreshold - 30 + kAfter, kThreshold + 10},
      // Tracking the user paused from the tray: the timer still counted the
      // night, so it still pauses; tracking stays paused.
      {"SleepWithTrackingPausedByTheUser", TimerWas::RunningTrackingPausedByUser, Change::Sleep, kTwoHours, 0,
       "paused", kWorked + kTwoHours + kAfter, kTwoHours},
      // Nothing counted during the sleep: nothing to decide.
      {"SleepWithThePausedTimer", TimerWas::Paused, Change::Sleep, kTwoHours, 0, "paused", kWorked},
      {"SleepWithTheStoppedTimer", TimerWas::Stopped, Change::Sleep, kTwoHours, 0, "stopped", 0},
      // A step of the wall clock moves no duration.
      {"WallTwoHoursForwardWhileRunning", TimerWas::Running, Change::WallStep, kTwoHours, 0, "running",
       kWorked + kAfter},
      {"WallTwoHoursBackWhileRunning", TimerWas::Running, Change::WallStep, -kTwoHours, 0, "running",
       kWorked + kAfter},
      {"WallTwoHoursForwardWhilePaused", TimerWas::Paused, Change::WallStep, kTwoHours, 0, "paused", kWorked},
      {"WallTwoHoursBackWhilePaused", TimerWas::Paused, Change::WallStep, -kTwoHours, 0, "paused", kWorked},
      {"WallTwoHoursBackWhileStopped", TimerWas::Stopped, Change::WallStep, -kTwoHours, 0, "stopped", 0},
  };
}

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class ClockChanges : public ::testing::TestWithParam<ClockCase> {};

std::string state_of(const qv_core::model::TimerState& s) {
  return s.is_stopped() ? "stopped" : s.is_running() ? "running" : "paused";
}

TEST_P(ClockChanges, CountOnlyTheTimeThatPassedAwakeOrAsDecided) {
  const ClockCase& c = GetParam();
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  ASSERT_TRUE(run(s.tracking->start()));
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  const auto id = s.current_entry();
  s.clock->advance_secs(kWorked);
  if (c.timer == TimerWas::Paused) {
    ASSERT_TRUE(run(s.work->pause_timer()));
  } else if (c.timer == TimerWas::Stopped) {
    ASSERT_TRUE(run(s.work->stop_timer()));
  } else if (c.timer == TimerWas::RunningTrackingPausedByUser) {
    ASSERT_TRUE(run(s.work->pause_tracking()));
  }
  run(s.watchdog->on_idle(false, WallDuration::from_secs(c.idle_before)));
  ASSERT_TRUE(run(s.timer->record_progress()));
  const auto stored_before = s.entry(id).duration;

  qv_testing::LogCapture log;
  if (c.change == Change::Sleep) {
    s.clock->sleep_secs(static_cast<std::uint64_t>(c.secs));
  } else {
    s.clock->set(Timestamp::from_epoch_millis(s.clock->now().to_epoch_millis() + c.secs * 1'000));
  }
  s.clock->advance_secs(kAfter);
  run(s.watchdog->look_for_sleep());

  const auto snap = run(s.timer->snapshot());
  EXPECT_EQ(state_of(snap.state), c.state);
  EXPECT_EQ(snap.elapsed, WallDuration::from_secs(c.elapsed));
  const auto pending = run(s.watchdog->pending());
  if (c.pending) {
    EXPECT_EQ(pending, WallDuration::from_secs(*c.pending));
    EXPECT_EQ(log.find(kSlept, qv_core::log::Level::Info).size(), 1u);
  } else {
    EXPECT_EQ(pending, std::nullopt);
    EXPECT_TRUE(log.find(kSlept).empty());
  }
  // What is stored never shrinks by itself: a checkpoint, and a stop, after
  // the change keep at least what was stored before it.
  ASSERT_TRUE(run(s.timer->record_progress()));
  EXPECT_GE(s.entry(id).duration, stored_before);
  EXPECT_TRUE(run(s.tracking->state()).is_paused() || c.timer != TimerWas::RunningTrackingPausedByUser);

  if (c.pending) {
    // Discarded as any away time: the timer goes on with what was worked
    // before the machine slept (less the idle time before it), and tracking
    // resumes only if the watchdog paused it.
    ASSERT_TRUE(run(s.watchdog->resolve(false)));
    const auto after = run(s.timer->snapshot());
    EXPECT_TRUE(after.state.is_running());
    EXPECT_EQ(after.elapsed, WallDuration::from_secs(c.elapsed - *c.pending));
    EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(c.elapsed - *c.pending));
    EXPECT_EQ(run(s.tracking->state()).is_active(), c.timer != TimerWas::RunningTrackingPausedByUser);
  }
  if (c.state != std::string("stopped")) {
    const auto total = run(s.timer->snapshot()).elapsed;
    ASSERT_TRUE(run(s.work->stop_timer()));
    EXPECT_EQ(s.entry(id).duration, total) << "the stop stores what the timer showed";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ClockChanges, ::testing::ValuesIn(clock_cases()),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return info.param.name; });

TEST(ClockChanges, KeepingASleepCountsItAsWork) {
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  begin(s, WallDuration::from_secs(kWorked));
  const auto id = s.current_entry();
  s.clock->sleep_secs(3'600);
  run(s.watchdog->look_for_sleep());
  ASSERT_EQ(run(s.watchdog->pending()), WallDuration::from_secs(3'600));
  ASSERT_TRUE(run(s.watchdog->resolve(true)));
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(kWorked + 3'600));
  EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(kWorked + 3'600));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
}

// The user stops the timer the moment the machine wakes, before the agent's
// next look: the stop looks first, so the sleep is settled (as a discard,
// as any pending away time at a stop) and not stored as work.
TEST(ClockChanges, AStopRightAfterWakingDoesNotStoreTheSleep) {
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  begin(s, WallDuration::from_secs(kWorked));
  const auto id = s.current_entry();
  s.clock->sleep_secs(8 * 3'600);
  s.publisher->clear();
  ASSERT_TRUE(run(s.work->stop_timer()));
  EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(kWorked));
  EXPECT_EQ(s.publisher->kinds(),
            (std::vector<EventKind>{EventKind::TrackingPaused, EventKind::TimerPaused, EventKind::TrackingResumed,
                                    EventKind::TimerResumed, EventKind::TimerStopped, EventKind::TrackingStopped}));
}

// A sleep is looked for once: two short sleeps are each work, and an idle
// decision already pending is neither replaced nor extended by a sleep.
TEST(ClockChanges, ShortSleepsAreWorkAndAPendingDecisionStays) {
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  begin(s, WallDuration::from_secs(kWorked));
  for (int i = 0; i < 2; ++i) {
    s.clock->sleep_secs(kThreshold / 2 + 60);
    run(s.watchdog->look_for_sleep());
  }
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(kWorked + kThreshold + 120));

  run(s.watchdog->on_idle(true, minutes(10)));
  ASSERT_EQ(run(s.watchdog->pending()), minutes(10));
  s.clock->sleep_secs(7'200);
  run(s.watchdog->look_for_sleep());
  EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
}

// Without watch_sleep nothing is looked for.
TEST(ClockChanges, SleepsAreLookedForOnlyOnceWatched) {
  Services s(Backend::Memory);
  begin(s, WallDuration::from_secs(kWorked));
  s.clock->sleep_secs(7'200);
  EXPECT_TRUE(run(s.watchdog->look_for_sleep())) << "the timer runs";
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
}

// Only a sleep inside the running span counts: one that ended before the
// timer started, or before it was resumed, is not the timer's, however late
// the agent looks.
TEST(ClockChanges, ASleepBeforeTheRunningSpanIsNotTheTimers) {
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  EXPECT_FALSE(run(s.watchdog->look_for_sleep())) << "no timer runs";
  s.clock->sleep_secs(7'200);
  begin(s, WallDuration::from_secs(5));
  run(s.watchdog->look_for_sleep());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);

  ASSERT_TRUE(run(s.work->pause_timer()));
  s.clock->sleep_secs(7'200);
  ASSERT_TRUE(run(s.work->resume_timer()));
  s.clock->advance_secs(5);
  EXPECT_TRUE(run(s.watchdog->look_for_sleep()));
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(10));
}

// The agent's loop finds the sleep of a machine that woke with the timer
// running, and ends when it is cancelled.
TEST(ClockChanges, TheLoopLooksUntilCancelled) {
  Services s(Backend::Memory);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  begin(s, WallDuration::from_secs(kWorked));
  s.clock->sleep_secs(7'200);
  qv_testing::Runner runner(1);
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  boost::asio::co_spawn(runner.executor(), idle_watchdog::keep_looking_for_sleep(s.watchdog),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  EXPECT_TRUE(qv_testing::eventually([&] { return run(s.watchdog->pending()) == WallDuration::from_secs(7'200); }));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
  boost::asio::post(runner.executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(qv_testing::kHangLimit), std::future_status::ready);
}

}  // namespace clock_changes

}  // namespace
}  // namespace qv_app::test
