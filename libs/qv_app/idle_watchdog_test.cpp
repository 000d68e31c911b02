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
  // The pause tells of the whole elapsed time, as any pause does; the entry
  // holds the time worked until the user keeps the away time. Both halves
  // go in one commit, in the order of a pause the user asks for.
  EXPECT_EQ(s.entry(id).duration, minutes(10));
  auto envs = s.publisher->envelopes();
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::TimerPaused{id, minutes(20)}));
  EXPECT_EQ(envs[1].event, ev::DomainEvent(ev::TrackingPaused{}));
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, minutes(20)) << "the timer shows the time with the away time";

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

// The discard goes in with the stop, in one commit: the paused timer and
// tracking stop, and the total leaves the away time out.
TEST_P(IdleScenarios, StopWithADecisionPendingDiscardsItInTheStopAndExcludesTheAwayTime) {
  Services s(GetParam());
  begin(s, minutes(20));
  auto id = s.current_entry();
  run(s.watchdog->on_idle(true, minutes(10)));
  s.publisher->clear();

  ASSERT_EQ(outcome_text(run(s.work->stop_timer())), "ok");

  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TimerStopped, EventKind::TrackingStopped}));
  auto stopped = std::get<ev::TimerStopped>(s.publisher->envelopes()[0].event);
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
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, minutes(20));
  EXPECT_TRUE(run(s.tracking->state()).is_active());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_EQ(s.publisher->kinds(), std::vector<EventKind>{EventKind::TrackingResumed});
  // The running timer's next checkpoint stores the time it shows.
  ASSERT_TRUE(run(s.work->record_progress()));
  EXPECT_EQ(s.entry(id).duration, minutes(20));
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
// threshold: the same pause and decision as an idle reading of the stretch
// since the last input would give, with one line that says why. The
// unreadable time the collector counted (from its first unreadable run)
// does not decide it.
TEST(IdleWatchdog, InputLostForTheThresholdPausesAsIdleAndSaysWhy) {
  Services s(Backend::Memory);
  begin(s, minutes(10));
  auto id = s.current_entry();
  run(s.watchdog->on_idle(false, WallDuration()));
  s.clock->advance(minutes(10));
  qv_testing::LogCapture log;
  run(s.watchdog->on_input_lost(WallDuration::from_secs(585)));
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

// Lost input is measured from the last input the watchdog knows, and a step
// the user took to set tracking going again is input: the time tracking
// stood paused or stopped, or a decision stood open, is not in the stretch.
TEST(IdleWatchdog, LostInputCountsFromTheUsersLastStep) {
  enum class Step { ResumeTracking, StartTracking, AnswerADecision };
  for (const Step step : {Step::ResumeTracking, Step::StartTracking, Step::AnswerADecision}) {
    SCOPED_TRACE(static_cast<int>(step));
    Services s(Backend::Memory);
    ASSERT_TRUE(run(s.work->start_tracking()));
    run(s.watchdog->on_idle(false, WallDuration()));
    switch (step) {
      case Step::ResumeTracking:
        ASSERT_TRUE(run(s.work->pause_tracking()));
        s.clock->advance(minutes(60));
        ASSERT_TRUE(run(s.work->resume_tracking()));
        break;
      case Step::StartTracking:
        ASSERT_TRUE(run(s.work->stop_tracking()));
        s.clock->advance(minutes(60));
        ASSERT_TRUE(run(s.work->start_tracking()));
        break;
      case Step::AnswerADecision:
        s.clock->advance(minutes(10));
        run(s.watchdog->on_idle(true, minutes(10)));
        ASSERT_EQ(run(s.watchdog->pending()), minutes(10));
        s.clock->advance(minutes(60));
        ASSERT_TRUE(run(s.watchdog->resolve(false)));
        break;
    }
    s.clock->advance(minutes(10));
    run(s.watchdog->on_input_lost(WallDuration::from_secs(590)));
    EXPECT_EQ(run(s.watchdog->pending()), minutes(10));
    EXPECT_TRUE(run(s.tracking->state()).is_paused());
  }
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

TEST(IdleWatchdog, NothingPendingMeansResolveDoesNothing) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  s.publisher->clear();
  auto writes = s.memory->writes();
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(true))), "ok");
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(s.publisher->envelopes().empty());
  EXPECT_EQ(s.memory->writes(), writes);
}

TEST(IdleWatchdog, FailuresOfThePauseAndOfTheDecision) {
  Services s(Backend::Memory);
  begin(s, minutes(20));
  const auto id = s.current_entry();
  // The automatic pause cannot be stored -- the timer's entry cannot be
  // read, or its write or the commit fails: nothing changed, so no decision
  // opens, tracking stays active and the timer runs on. Logged once while
  // it fails; the next idle reading tries again.
  {
    qv_testing::LogCapture log;
    for (auto* fail : {&s.memory->fail_get, &s.memory->fail_update, &s.memory_journal->fail_commit}) {
      s.publisher->clear();
      fail->once();
      run(s.watchdog->on_idle(true, minutes(10)));
      EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
      EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
      EXPECT_TRUE(run(s.tracking->state()).is_active());
      EXPECT_TRUE(s.publisher->envelopes().empty());
      EXPECT_EQ(s.entry(id).duration, WallDuration());
    }
    EXPECT_EQ(log.find("could not pause the timer for the idle time; trying again", qv_core::log::Level::Warn).size(),
              1u);
  }
  s.clock->advance(minutes(1));
  run(s.watchdog->on_idle(true, minutes(11)));
  EXPECT_EQ(run(s.watchdog->pending()), minutes(11));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
  EXPECT_TRUE(run(s.tracking->state()).is_paused());
  EXPECT_EQ(s.entry(id).duration, minutes(10));
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, minutes(10));
  EXPECT_TRUE(run(s.tracking->state()).is_active());

  // A discard that cannot be stored -- its read or its commit fails -- is
  // the answer, logged; the decision and the paused timer stay as they were
  // (tracking, resumed first, stays resumed), and the next discard does it.
  run(s.watchdog->on_idle(true, minutes(5)));
  ASSERT_TRUE(run(s.timer->snapshot()).state.is_paused());
  const auto paused = run(s.timer->snapshot()).state;
  const auto stored = s.entry(id).duration;
  for (auto* fail : {&s.memory->fail_get, &s.memory_journal->fail_commit}) {
    qv_testing::LogCapture log;
    fail->once();
    EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "dependency 'storage' unavailable: simulated failure");
    EXPECT_EQ(log.find("could not store the decision about the away time; it stays open").size(), 1u);
    EXPECT_EQ(run(s.watchdog->pending()), minutes(5));
    EXPECT_EQ(run(s.timer->snapshot()).state, paused);
    EXPECT_EQ(s.entry(id).duration, stored);
    EXPECT_TRUE(run(s.tracking->state()).is_active());
  }
  EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok");
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, stored);
}

// The idle auto-pause against requested stops (of tracking, then of the
// timer), over and over on several threads over the real database: every
// entry ends up closed and nothing deadlocks.
TEST(IdleRace, AutoPauseAgainstStopsNeverLeavesAnOpenEntry) {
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
        auto tracking_stopped = co_await s.work->stop_tracking();
        EXPECT_TRUE(tracking_stopped) << outcome_text(tracking_stopped);
        co_await yield(yields % 2);
        auto stopped = co_await s.work->stop_timer();
        EXPECT_TRUE(stopped) << outcome_text(stopped);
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
    "the machine slept while the timer ran; paused for the time away, with the sleep and any idle time around it as "
    "the away time";
constexpr std::uint64_t kThreshold = 600;  // s
constexpr std::uint64_t kWorked = 300;     // s of the timer before the change
constexpr std::uint64_t kAfter = 5;        // s awake after the change, before the agent looks
constexpr std::int64_t kNight = 7'200;      // s

enum class TimerWas { Running, Paused, Stopped, RunningTrackingPausedByUser };
enum class Change { Sleep, WallStep };

struct ClockCase {
  const char* name;
  TimerWas timer;
  Change change;
  std::int64_t secs;                 // the sleep's length, or the wall step (signed)
  std::optional<std::uint64_t> idle_before;  // the last idle reading before the change, s; none: no reading
  // Expected after the look:
  const char* state;                 // "running", "paused" or "stopped"
  std::uint64_t elapsed;             // s
  std::optional<std::uint64_t> pending{};  // s
};

std::vector<ClockCase> clock_cases() {
  constexpr auto kTwoHours = 7'200;
  // The look comes kAfter s after the wake; whether input came in between
  // it cannot tell, so those seconds are in the stretch.
  constexpr std::int64_t kAwayAtTheThreshold = kThreshold - kAfter;
  return {
      // Running, with input right before the sleep: the stretch without
      // input -- the sleep and the time until the look -- below the
      // threshold is work; at and above it is time away, paused when the
      // machine wakes.
      {"StretchBelowTheThreshold", TimerWas::Running, Change::Sleep, kAwayAtTheThreshold - 1, 0, "running",
       kWorked + kThreshold - 1},
      {"StretchAtTheThreshold", TimerWas::Running, Change::Sleep, kAwayAtTheThreshold, 0, "paused",
       kWorked + kThreshold, kThreshold},
      {"SleepAboveTheThreshold", TimerWas::Running, Change::Sleep, kTwoHours, 0, "paused",
       kWorked + kTwoHours + kAfter, kTwoHours + kAfter},
      // With no reading before the sleep the last input is unknown: the sleep
      // counts alone.
      {"SleepAtTheThresholdNoReadingBefore", TimerWas::Running, Change::Sleep, kThreshold, std::nullopt, "paused",
       kWorked + kThreshold + kAfter, kThreshold},
      {"SleepBelowTheThresholdNoReadingBefore", TimerWas::Running, Change::Sleep, kThreshold - 1, std::nullopt,
       "running", kWorked + kThreshold - 1 + kAfter},
      // The idle time before a sleep short of the threshold is part of the
      // stretch: together they reach it, and the away time holds both.
      {"IdleBeforeAndAShortSleepReachTheThreshold", TimerWas::Running, Change::Sleep, kThreshold - 30, 40, "paused",
       kWorked + kThreshold - 30 + kAfter, 40 + kThreshold - 30 + kAfter},
      // Short of it together, the stretch waits for the next reading to
      // tell whether input came after the wake.
      {"IdleBeforeAndAShortSleepBelowTheThresholdWait", TimerWas::Running, Change::Sleep, kThreshold - 30, 20,
       "running", kWorked + kThreshold - 30 + kAfter},
      // Tracking the user paused from the tray: the timer still counted the
      // night, so it still pauses; tracking stays paused, and without its
      // readings the night counts alone.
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
  if (c.idle_before) run(s.watchdog->on_idle(false, WallDuration::from_secs(*c.idle_before)));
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
  // the change keep at least what was stored before it, less the idle time
  // before a sleep that the pause takes as time away.
  ASSERT_TRUE(run(s.timer->record_progress()));
  const auto idle_taken = WallDuration::from_secs(c.pending ? c.idle_before.value_or(0) : 0);
  EXPECT_GE(s.entry(id).duration, stored_before.saturating_sub(idle_taken));
  EXPECT_TRUE(run(s.tracking->state()).is_paused() || c.timer != TimerWas::RunningTrackingPausedByUser);

  if (c.pending) {
    // Discarded as any away time: the timer goes on with what was worked
    // before the machine slept, and tracking resumes only if the watchdog
    // paused it.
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

// The user pauses the moment the machine wakes: whether the pause's own
// look or the watch's a moment before found the night, the timer stands
// paused for it with the decision open, which is what the user asked for.
// The pause is done and changes nothing more. Any other pause of a paused
// timer is still refused.
TEST(ClockChanges, APauseThatFindsTheNightPausedIsDone) {
  struct Case {
    const char* name;
    bool watch_first;   // the watch's look paused for the night a moment before
    bool idle_instead;  // an idle decision, not a sleep's, paused the timer
    bool resumed;       // the user resumed the timer since and paused it again
  };
  constexpr std::uint64_t kTwoHours = 7'200;
  for (const Case& c : {Case{"the pause's own look", false, false, false},
                        Case{"the watch a moment before", true, false, false},
                        Case{"an idle decision", false, true, false},
                        Case{"resumed and paused by hand since", true, false, true}}) {
    SCOPED_TRACE(c.name);
    Services s(Backend::Sqlite);
    s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
    begin(s, WallDuration::from_secs(kWorked));
    const auto id = s.current_entry();
    if (c.idle_instead) {
      run(s.watchdog->on_idle(true, minutes(10)));
    } else {
      s.clock->sleep_secs(kTwoHours);
      if (c.watch_first) run(s.watchdog->look_for_sleep());
    }
    if (c.resumed) {
      ASSERT_TRUE(run(s.work->resume_timer()));
      ASSERT_TRUE(run(s.work->pause_timer()));
    }
    const auto pending = run(s.watchdog->pending());
    const auto stored = s.entry(id).duration;
    if (!c.watch_first && !c.idle_instead) s.publisher->clear();

    const auto paused = run(s.work->pause_timer());

    const bool done = !c.idle_instead && !c.resumed;
    EXPECT_EQ(outcome_text(paused), done ? "ok" : "invalid state transition for timer: cannot pause a timer that is not running");
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
    if (c.watch_first || c.idle_instead) {
      EXPECT_EQ(run(s.watchdog->pending()), pending) << "the decision stays";
      EXPECT_EQ(s.entry(id).duration, stored);
    } else {
      EXPECT_EQ(run(s.watchdog->pending()), WallDuration::from_secs(kTwoHours));
      EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(kWorked));
      EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TimerPaused, EventKind::TrackingPaused}));
    }
  }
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
  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TimerPaused, EventKind::TrackingPaused,
                                                          EventKind::TimerStopped, EventKind::TrackingStopped}));
}

// The outbox's rows in the order written: the event types.
std::vector<std::string> outbox_types(const Services& s) {
  return s.db->rows("SELECT json_extract(CAST(envelope AS TEXT), '$.event.type') FROM outbox ORDER BY rowid");
}

// A trigger that refuses, as a full disk or a broken file would.
void refuse(const Services& s, const std::string& when) {
  s.db->exec(fmt::format("CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'disk refused'); END", when));
}

constexpr const char* kRefusedText = "dependency 'storage' unavailable: disk refused";

// What makes a pause for time away fail to be stored.
struct Refusal {
  const char* what;
  const char* trigger;
};
const Refusal kRefusals[] = {
    {"the entry's update refused", "BEFORE UPDATE ON time_entries"},
    {"the timer's pause refused by the outbox",
     "BEFORE INSERT ON outbox WHEN json_extract(CAST(NEW.envelope AS TEXT), '$.event.type') = 'TimerPaused'"},
    {"tracking's pause refused by the outbox",
     "BEFORE INSERT ON outbox WHEN json_extract(CAST(NEW.envelope AS TEXT), '$.event.type') = 'TrackingPaused'"},
};

// A pause for the night that cannot be stored is no pause: the timer's and
// tracking's halves go in one commit, so neither is left behind and no
// event reaches the outbox, however often the looks try. No decision opens,
// and the night stays unsettled -- a checkpoint leaves it out, and a Pause
// or a Stop answers the error rather than store it as work. Once writes go
// through, the next look pauses for it.
TEST(ClockChanges, APauseForTheNightThatCannotBeStoredIsNoPause) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.what);
    Services s(Backend::Sqlite);
    s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
    ASSERT_TRUE(run(s.tracking->start()));
    ASSERT_TRUE(run(s.work->start_timer(s.user, std::nullopt)));
    const auto id = s.current_entry();
    s.clock->advance_secs(kWorked);
    run(s.watchdog->on_idle(false, WallDuration()));
    ASSERT_TRUE(run(s.work->record_progress()));
    s.clock->sleep_secs(kNight);
    refuse(s, c.trigger);
    const auto rows = outbox_types(s);

    qv_testing::LogCapture log;
    for (int look = 0; look < 60; ++look) {
      const auto looked = run(s.watchdog->look_for_sleep());
      EXPECT_FALSE(looked.paused);
      EXPECT_TRUE(looked.running);
      EXPECT_EQ(outcome_text(looked.pause_for_sleep), kRefusedText);
      EXPECT_EQ(looked.unsettled, WallDuration::from_secs(kNight)) << "what a checkpoint leaves out";
      s.clock->advance_secs(1);
    }
    EXPECT_EQ(outbox_types(s), rows) << "a pause that was not stored left events behind";
    EXPECT_EQ(log.find("could not pause the timer for the time the machine slept; trying again").size(), 1u)
        << "once while it keeps failing";
    EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
    EXPECT_TRUE(run(s.tracking->state()).is_active());

    // A checkpoint (where the entry takes writes) stores the time awake: the
    // worked time and the minute of looks since the wake.
    const bool entry_writable = std::string(c.trigger).find("time_entries") == std::string::npos;
    if (entry_writable) {
      ASSERT_TRUE(run(s.work->record_progress()));
    }
    const std::uint64_t stored = entry_writable ? kWorked + 60 : kWorked;
    EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(stored)) << "the checkpoint stored the night";
    EXPECT_EQ(outcome_text(run(s.work->pause_timer())), kRefusedText);
    EXPECT_EQ(outcome_text(run(s.work->stop_timer())), kRefusedText);
    EXPECT_EQ(outcome_text(run(s.work->stop_tracking())), kRefusedText);
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
    EXPECT_EQ(s.db->one("SELECT duration_ms, ended_at_ms FROM time_entries"), fmt::format("{}|NULL", stored * 1'000));
    timer::TimerService restarted(s.db->storage(), s.journal, s.clock, s.device);
    ASSERT_TRUE(run(restarted.restore(s.user)));
    EXPECT_EQ(run(restarted.snapshot()).elapsed, WallDuration::from_secs(stored)) << "what a kill brings back";

    s.db->exec("DROP TRIGGER refuse");
    EXPECT_TRUE(run(s.watchdog->look_for_sleep()).paused);
    EXPECT_EQ(run(s.watchdog->pending()), WallDuration::from_secs(kNight));
    EXPECT_TRUE(run(s.tracking->state()).is_paused());
    ASSERT_TRUE(run(s.watchdog->resolve(false)));
    // The minute of looks after the wake was found is counted as work: the
    // stretch ends where the sleep was found.
    EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(kWorked + 60));
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
    EXPECT_TRUE(run(s.tracking->state()).is_active());
  }
}

// The same for an idle pause: a pause that cannot be stored opens no
// decision and leaves tracking active and the timer running, with no event
// in the outbox from any of the readings that tried. A Discard then finds
// nothing to take off. The first reading once writes go through pauses with
// the whole stretch since the last input.
TEST(IdleWatchdog, AnIdlePauseThatCannotBeStoredIsNoPause) {
  constexpr std::uint64_t kReadingEvery = 15;  // s
  constexpr int kReadings = 60;
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.what);
    Services s(Backend::Sqlite);
    ASSERT_TRUE(run(s.tracking->start()));
    ASSERT_TRUE(run(s.work->start_timer(s.user, std::nullopt)));
    const auto id = s.current_entry();
    s.clock->advance_secs(300);
    run(s.watchdog->on_idle(false, WallDuration()));
    s.clock->advance_secs(600);
    refuse(s, c.trigger);
    const auto rows = outbox_types(s);

    qv_testing::LogCapture log;
    for (int i = 0; i < kReadings; ++i) {
      run(s.watchdog->on_idle(true, WallDuration::from_secs(600 + i * kReadingEvery)));
      s.clock->advance_secs(kReadingEvery);
    }
    EXPECT_EQ(outbox_types(s), rows) << "a pause that was not stored left events behind";
    EXPECT_EQ(log.find("could not pause the timer for the idle time; trying again", qv_core::log::Level::Warn).size(),
              1u)
        << "once while it keeps failing";
    EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
    EXPECT_TRUE(run(s.tracking->state()).is_active());
    const auto running = run(s.timer->snapshot());
    EXPECT_TRUE(running.state.is_running());

    EXPECT_EQ(outcome_text(run(s.watchdog->resolve(false))), "ok") << "nothing to decide";
    EXPECT_EQ(run(s.timer->snapshot()).state, running.state) << "a Discard took off a pause that was not stored";
    EXPECT_EQ(run(s.timer->snapshot()).elapsed, running.elapsed);
    EXPECT_EQ(outbox_types(s), rows);

    s.db->exec("DROP TRIGGER refuse");
    const std::uint64_t stretch = 600 + kReadings * kReadingEvery;
    run(s.watchdog->on_idle(true, WallDuration::from_secs(stretch)));
    EXPECT_EQ(run(s.watchdog->pending()), WallDuration::from_secs(stretch));
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
    EXPECT_TRUE(run(s.tracking->state()).is_paused());
    EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(300));
    auto written = outbox_types(s);
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(rows.size()));
    EXPECT_EQ(written, (std::vector<std::string>{"TimerPaused", "TrackingPaused"}));
    ASSERT_TRUE(run(s.work->stop_timer()));
    EXPECT_EQ(s.db->one("SELECT duration_ms, ended_at_ms IS NOT NULL FROM time_entries"), "300000|1");
  }
}

// StopTracking with a decision open stops tracking and takes the away time
// off the timer the decision paused, in one commit that also clears the
// decision. That timer stays paused with the time worked -- nothing
// resumes it, so it does not grow -- and a Stop then stores only that. A
// timer the decision did not pause (paused by the user, or resumed by the
// user since) is left exactly as it was.
TEST(StopTracking, WithADecisionOpenLeavesTheTimerAsTheUserLeftIt) {
  enum class Open { Idle, Sleep, TimerPausedByTheUser, TimerResumedByTheUser };
  struct Case {
    const char* name;
    Open open;
    bool runs_on;            // the timer after the StopTracking
    std::uint64_t shown;     // its time then, s
    std::uint64_t stopped;   // what a Stop a minute later stores, s
  };
  for (const Case& c : {Case{"an idle decision", Open::Idle, false, 300, 300},
                        Case{"a decision about a night", Open::Sleep, false, 300, 300},
                        Case{"the timer paused by the user before", Open::TimerPausedByTheUser, false, 300, 300},
                        Case{"the timer resumed by the user since", Open::TimerResumedByTheUser, true, 960, 1'020}}) {
    SCOPED_TRACE(c.name);
    Services s(Backend::Sqlite);
    s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
    ASSERT_TRUE(run(s.tracking->start()));
    ASSERT_TRUE(run(s.work->start_timer(s.user, std::nullopt)));
    const auto id = s.current_entry();
    s.clock->advance_secs(300);
    run(s.watchdog->on_idle(false, WallDuration()));
    switch (c.open) {
      case Open::Idle:
        s.clock->advance_secs(600);
        run(s.watchdog->on_idle(true, WallDuration::from_secs(600)));
        break;
      case Open::Sleep:
        s.clock->sleep_secs(kNight);
        ASSERT_TRUE(run(s.watchdog->look_for_sleep()).paused);
        break;
      case Open::TimerPausedByTheUser:
        ASSERT_TRUE(run(s.work->pause_timer()));
        ASSERT_TRUE(run(s.work->resume_tracking()));
        s.clock->advance_secs(600);
        run(s.watchdog->on_idle(true, WallDuration::from_secs(600)));
        break;
      case Open::TimerResumedByTheUser:
        s.clock->advance_secs(600);
        run(s.watchdog->on_idle(true, WallDuration::from_secs(600)));
        ASSERT_TRUE(run(s.work->resume_timer()));
        s.clock->advance_secs(60);
        break;
    }
    ASSERT_TRUE(run(s.watchdog->pending()));
    const auto rows = outbox_types(s);

    ASSERT_EQ(outcome_text(run(s.work->stop_tracking())), "ok");

    EXPECT_TRUE(run(s.tracking->state()).is_stopped());
    EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
    auto written = outbox_types(s);
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(rows.size()));
    EXPECT_EQ(written, std::vector<std::string>{"TrackingStopped"});
    const auto after = run(s.timer->snapshot());
    EXPECT_EQ(after.state.is_running(), c.runs_on);
    EXPECT_EQ(after.elapsed, WallDuration::from_secs(c.shown));
    if (!c.runs_on) {
      EXPECT_TRUE(after.state.is_paused());
      EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(c.shown)) << "what a restart brings back";
    }

    s.clock->advance_secs(60);
    if (!c.runs_on) {
      EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(c.shown)) << "it grew";
    }
    ASSERT_EQ(outcome_text(run(s.work->stop_timer())), "ok");
    EXPECT_EQ(s.db->one("SELECT duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
              fmt::format("{}|1", c.stopped * 1'000));
    written = outbox_types(s);
    EXPECT_EQ(std::count(written.begin() + static_cast<std::ptrdiff_t>(rows.size()), written.end(), "TimerResumed"),
              0);
  }
}

// Short sleeps with the user back after each are work, and an idle decision
// that paused the timer is neither replaced nor extended by a sleep.
TEST(ClockChanges, ShortSleepsAreWorkAndAPendingDecisionStays) {
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  begin(s, WallDuration::from_secs(kWorked));
  for (int i = 0; i < 2; ++i) {
    s.clock->sleep_secs(kThreshold / 2 + 60);
    run(s.watchdog->look_for_sleep());
    s.clock->advance_secs(1);
    run(s.watchdog->on_idle(false, WallDuration()));  // input since waking
  }
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(kWorked + kThreshold + 120 + 2));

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
  EXPECT_TRUE(run(s.watchdog->look_for_sleep()).running) << "the timer runs";
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
}

// Only a sleep inside the running span counts: one that ended before the
// timer started, or before it was resumed, is not the timer's, however late
// the agent looks.
TEST(ClockChanges, ASleepBeforeTheRunningSpanIsNotTheTimers) {
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  EXPECT_FALSE(run(s.watchdog->look_for_sleep()).running) << "no timer runs";
  s.clock->sleep_secs(7'200);
  begin(s, WallDuration::from_secs(5));
  run(s.watchdog->look_for_sleep());
  EXPECT_EQ(run(s.watchdog->pending()), std::nullopt);

  ASSERT_TRUE(run(s.work->pause_timer()));
  s.clock->sleep_secs(7'200);
  ASSERT_TRUE(run(s.work->resume_timer()));
  s.clock->advance_secs(5);
  EXPECT_TRUE(run(s.watchdog->look_for_sleep()).running);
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
  boost::asio::co_spawn(runner.executor(), idle_watchdog::keep_looking_for_sleep(s.watchdog, s.timer),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  EXPECT_TRUE(qv_testing::eventually([&] { return run(s.watchdog->pending()) == WallDuration::from_secs(7'200); }));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
  boost::asio::post(runner.executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(qv_testing::kHangLimit), std::future_status::ready);
}

// ---- what is stored and brought back around sleeps and open decisions ----

// One step of a scripted run, on a fake clock (threshold kThreshold).
struct Step {
  enum Kind {
    Work,        // secs awake
    Sleep,       // secs suspended
    Phantom,     // the microseconds a thread preempted between two clock reads shows
    Reading,     // an idle reading of secs (idle when flag)
    Look,        // the agent's periodic look for sleeps
    Checkpoint,  // the minute's checkpoint, or the orderly stop's
    Pause,       // PauseTimer
    Resume,      // ResumeTimer
    Start,       // StartTimer (the timer stopped before)
    Answer,      // ResolveIdleTime: keep when flag
    InputLost,   // input unreadable for secs of tracked time (sleeps left out)
  } kind;
  std::int64_t secs = 0;
  bool flag = false;
};

Step work(std::int64_t s) { return {Step::Work, s}; }
Step sleep(std::int64_t s) { return {Step::Sleep, s}; }
Step phantom() { return {Step::Phantom}; }
Step reading(std::int64_t s, bool idle = false) { return {Step::Reading, s, idle}; }
Step look() { return {Step::Look}; }
Step checkpoint() { return {Step::Checkpoint}; }
Step pause() { return {Step::Pause}; }
Step resume() { return {Step::Resume}; }
Step start() { return {Step::Start}; }
Step answer(bool keep) { return {Step::Answer, 0, keep}; }
Step input_lost(std::int64_t s) { return {Step::InputLost, s}; }

struct Script {
  const char* name;
  bool timer_started = true;  // else tracking alone is active at first
  std::vector<Step> steps;
  // Expected at the end: the entry's stored time (what a kill, or after a
  // checkpoint an orderly stop, brings back), and the pending away time.
  std::uint64_t stored;
  std::optional<std::uint64_t> pending{};
  bool running = false;
};


std::vector<Script> scripts() {
  return {
      // A decision nobody answered is no work, however the agent ends.
      {"SleepDecisionOpenAtAKill", true, {work(300), sleep(kNight), look()}, 300, kNight},
      {"SleepDecisionOpenAtAnOrderlyStop", true, {work(300), sleep(kNight), look(), checkpoint()}, 300, kNight},
      {"IdleDecisionOpenAtAKill", true, {work(900), reading(600, true)}, 300, 600},
      {"IdleDecisionOpenAtAnOrderlyStop", true, {work(900), reading(600, true), checkpoint()}, 300, 600},
      // Kept, the away time is work and is stored; discarded, it is not.
      {"SleepKept", true, {work(300), sleep(kNight), look(), answer(true), work(5), checkpoint()}, 300 + kNight + 5,
       std::nullopt, true},
      {"SleepDiscarded", true, {work(300), sleep(kNight), look(), answer(false), work(5), checkpoint()}, 305,
       std::nullopt, true},
      // A sleep in the first seconds of a running span, before any periodic
      // look: every step that fixes or stores the time looks first.
      {"SleepRightAfterStartThenPause", true, {work(10), sleep(kNight), pause()}, 10, kNight},
      {"SleepRightAfterStartThenCheckpoint", true, {work(10), sleep(kNight), checkpoint()}, 10, kNight},
      {"SleepRightAfterResumeThenPause", true, {work(100), pause(), resume(), work(10), sleep(kNight), pause()}, 110,
       kNight},
      {"SleepRightAfterAnAnsweredDecisionThenOrderlyStop", true,
       {work(900), reading(600, true), answer(false), work(10), reading(0), sleep(kNight), checkpoint()}, 310,
       kNight},
      // A decision pending while the timer runs again hides no later sleep.
      // Resumed by hand, the first away time counts (the user took the timer
      // back); the night gets a decision of its own, which replaces it.
      {"SleepWhileAnIdleDecisionIsPendingAndTheTimerWasResumed", true,
       {work(900), reading(600, true), resume(), work(60), reading(0), sleep(kNight), look(), answer(false),
        checkpoint()},
       960, std::nullopt, true},
      {"SleepWhileATrackingOnlyDecisionIsPending", false,
       {reading(600, true), start(), work(60), sleep(kNight), look(), answer(false), checkpoint()}, 60, std::nullopt,
       true},
      // The first reading after waking comes before the first look: the X
      // counter stood still through the sleep, which is away time with it.
      {"AnIdleReadingThatStoodStillThroughTheSleep", true,
       {work(900), reading(590), work(5), sleep(kNight), reading(595, true)}, 310, 595 + kNight},
      // The idle time before a short sleep is in the stretch with it: the
      // look after the wake pauses once the two reach the threshold, input
      // right after the wake or not, and the user's return changes nothing.
      {"IdleThenAShortSleepThenATouchAtOnce", true,
       {work(900), reading(400), work(6), sleep(400), look(), work(14), reading(14), checkpoint()}, 500, 806},
      {"IdleThenAShortSleepThenATouchTheReadingFindsFirst", true,
       {work(900), reading(400), work(6), sleep(400), reading(0), look(), checkpoint()}, 500, 806},
      {"IdleThenTwoShortSleepsWithABriefWakeBetween", true,
       {work(900), reading(35), sleep(350), look(), work(2), sleep(350), look(), work(1), reading(0), checkpoint()},
       865, 737},
      // A stretch short of the threshold at the wake that input ends is
      // work.
      {"InputAfterTheLastReading", true,
       {work(900), reading(100), work(5), sleep(300), look(), work(10), reading(8), checkpoint()}, 1'215,
       std::nullopt, true},
      // Until a reading tells, a checkpoint leaves a short sleep out; a step
      // the user asks for is input, so the sleep was work.
      {"ACheckpointLeavesAnUndecidedSleepOut", true, {work(900), reading(100), work(5), sleep(300), checkpoint()},
       905, std::nullopt, true},
      {"APauseTakesAnUndecidedSleepAsWork", true, {work(900), reading(100), work(5), sleep(300), pause()}, 1'205},
      // No reading within a minute of waking (no idle facility): work.
      {"AShortSleepNoReadingTellsOfIsWork", true,
       {work(900), reading(100), work(5), sleep(300), look(), work(61), checkpoint()}, 1'266, std::nullopt, true},
      // Two short sleeps with no input between or after them are one time
      // away with the idle time around them, once a reading tells.
      {"TwoShortSleepsWithoutInputBetween", true,
       {work(900), reading(100), sleep(kThreshold / 2 + 60), look(), sleep(kThreshold / 2 + 60), look(),
        reading(100)},
       800, kThreshold + 220},
      // The first reading after waking comes before the first look: a night
      // is time away whatever input came around it -- the click on
      // "Suspend" after the last look, the key pressed to wake -- and
      // nothing found after it changes that.
      {"ReadingBeforeTheLookWithInputBeforeTheSleep", true,
       {work(300), look(), work(2), sleep(kNight), reading(1), look(), work(5), checkpoint()}, 301, kNight + 1},
      {"ReadingBeforeTheLookWithInputRightAfterWaking", true,
       {work(300), look(), work(1), sleep(kNight), work(2), reading(1), checkpoint()}, 302, kNight + 1},
      {"ReadingBeforeTheLookWithInputAfterWakingThenMoreLooks", true,
       {work(300), look(), work(1), sleep(kNight), work(2), reading(0), look(), work(3), look(), checkpoint()}, 303,
       kNight},
      {"LookBeforeTheReading", true,
       {work(300), look(), work(1), sleep(kNight), look(), work(2), reading(1), checkpoint()}, 301, kNight},
      // A short sleep the reading finds itself waits; input after it makes
      // it work.
      {"AShortSleepFoundByAReadingThenInput", true,
       {work(900), reading(100), work(5), sleep(300), work(1), reading(1), work(10), reading(5), checkpoint()},
       1'216, std::nullopt, true},
      // Without input it stays time away from one reading to the next, and
      // pauses once it and the idle time around it reach the threshold.
      {"AShortSleepWithoutInputStaysAwayUntilTheThreshold", true,
       {work(900), reading(100), work(5), sleep(300), work(1), reading(106), work(200), reading(306), checkpoint()},
       800, 606},
      // Input became unreadable with a decision open and the timer running
      // again, and the machine slept within it: the sleep is time away with
      // the time since the last input, as a reading of that stretch would
      // tell, and its pause replaces the decision.
      {"LostInputWithAShortSleepWhileADecisionIsOpen", true,
       {work(900), reading(600, true), resume(), work(10), reading(0), work(600), look(), sleep(270), look(), work(50),
        input_lost(600)},
       910, 920},
      {"LostInputWithAShortSleepWhileADecisionIsOpenThenDiscarded", true,
       {work(900), reading(600, true), resume(), work(10), reading(0), work(600), look(), sleep(270), look(), work(50),
        input_lost(600), answer(false), checkpoint()},
       910, std::nullopt, true},
      // The display went away 40 s after the last input, and the machine
      // slept 20 s on the way: the stretch since that input, its sleep
      // counted once (the collector's unreadable time has it already),
      // whether the loss is reported while the sleep still waits for a
      // reading or after the look let it go as work.
      {"LostInputWithASleepReportedBeforeTheLookLetsItGo", true,
       {work(900), reading(0), work(560), look(), sleep(20), look(), work(30), input_lost(600)}, 900, 610},
      {"LostInputWithASleepReportedAfterTheLookLetItGo", true,
       {work(900), reading(0), work(40), look(), sleep(20), look(), work(61), look(), work(500), look(),
        input_lost(606)},
       900, 621},
      {"LostInputWithASleepReportedAfterTheLookLetItGoThenDiscarded", true,
       {work(900), reading(0), work(40), look(), sleep(20), look(), work(61), look(), work(500), look(),
        input_lost(606), answer(false), work(5), checkpoint()},
       905, std::nullopt, true},
      // A sleep the user's input came after is not in the stretch.
      {"LostInputAfterASleepTheUserCameBackFrom", true,
       {work(900), reading(0), work(40), look(), sleep(20), look(), work(10), reading(2), work(600), input_lost(600)},
       968, 602},
      // Microseconds between two clock reads are no sleep: an idle reading
      // after them never replaces the decision pending.
      {"APhantomSleepIsNoSleep", true,
       {work(900), reading(600, true), resume(), work(60), phantom(), reading(610, true), checkpoint()}, 960, 600,
       true},
  };
}

void PrintTo(const Script& c, std::ostream* os) { *os << c.name; }

class UnansweredAndUnseen : public ::testing::TestWithParam<Script> {};

TEST_P(UnansweredAndUnseen, WhatIsStoredAndBroughtBackIsTheTimeWorked) {
  const Script& c = GetParam();
  Services s(Backend::Sqlite);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  ASSERT_TRUE(run(s.tracking->start()));
  if (c.timer_started) {
    ASSERT_TRUE(run(s.work->start_timer(s.user, std::nullopt)));
  }
  for (const Step& step : c.steps) {
    const auto secs = static_cast<std::uint64_t>(step.secs);
    switch (step.kind) {
      case Step::Work: s.clock->advance_secs(secs); break;
      case Step::Sleep: s.clock->sleep_secs(secs); break;
      case Step::Phantom: s.clock->sleep(WallDuration::from_nanos(30'000)); break;
      case Step::Reading: run(s.watchdog->on_idle(step.flag, WallDuration::from_secs(secs))); break;
      case Step::Look: run(s.watchdog->look_for_sleep()); break;
      case Step::Checkpoint: ASSERT_TRUE(run(s.work->record_progress())); break;
      case Step::Pause: ASSERT_TRUE(run(s.work->pause_timer())); break;
      case Step::Resume: ASSERT_TRUE(run(s.work->resume_timer())); break;
      case Step::Start: ASSERT_TRUE(run(s.work->start_timer(s.user, std::nullopt))); break;
      case Step::Answer: ASSERT_TRUE(run(s.watchdog->resolve(step.flag))); break;
      case Step::InputLost: run(s.watchdog->on_input_lost(WallDuration::from_secs(secs))); break;
    }
  }
  const auto id = s.current_entry();
  EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(c.stored));
  const auto pending = run(s.watchdog->pending());
  EXPECT_EQ(pending ? std::optional<std::uint64_t>(pending->secs()) : std::nullopt, c.pending);
  EXPECT_EQ(run(s.timer->snapshot()).state.is_running(), c.running);

  // The agent ends here (killed, or after the checkpoint above, stopped):
  // a new one over the same database brings back what was stored.
  timer::TimerService restarted(s.db->storage(), s.journal, s.clock, s.device);
  ASSERT_TRUE(run(restarted.restore(s.user)));
  EXPECT_EQ(run(restarted.snapshot()).state,
            qv_core::model::TimerState(qv_core::model::TimerPaused{id, WallDuration::from_secs(c.stored)}));
}

INSTANTIATE_TEST_SUITE_P(Table, UnansweredAndUnseen, ::testing::ValuesIn(scripts()),
                         [](const ::testing::TestParamInfo<Script>& info) { return info.param.name; });

// The loop looks within its period from the moment the timer runs, however
// long it waited before: a sleep in the first minute is found at once.
TEST(ClockChanges, TheLoopLooksFromTheMomentTheTimerRuns) {
  Services s(Backend::Memory);
  s.watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  ASSERT_TRUE(run(s.tracking->start()));
  qv_testing::Runner runner(1);
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  boost::asio::co_spawn(runner.executor(), idle_watchdog::keep_looking_for_sleep(s.watchdog, s.timer),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after a start" : "after a resume");
    if (round == 0) {
      ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
    } else {
      ASSERT_TRUE(run(s.watchdog->resolve(false)));
      ASSERT_TRUE(run(s.work->pause_timer()));
      ASSERT_TRUE(run(s.work->resume_timer()));
    }
    s.clock->sleep_secs(kNight);
    // Well inside the minute the loop waited for before it heard of starts.
    EXPECT_TRUE(qv_testing::eventually([&] { return run(s.watchdog->pending()).has_value(); },
                                       std::chrono::seconds(30)));
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
  }
  boost::asio::post(runner.executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(ended.get_future().wait_for(qv_testing::kHangLimit), std::future_status::ready);
}

// Asked to stop while a look is pausing for the night, the loop ends once
// that look is done (the look itself runs to its end): the agent's stop
// would otherwise wait on it for ever.
TEST(ClockChanges, TheLoopStoppedDuringALookEndsAfterIt) {
  Services s(Backend::Memory);
  auto held = std::make_shared<qv_testing::HeldJournal>(s.journal);
  auto timer = std::make_shared<timer::TimerService>(s.entries, held, s.clock, s.device);
  auto tracking = std::make_shared<tracking::TrackingService>(held, s.clock, s.device);
  auto work = std::make_shared<work::WorkService>(timer, tracking, nullptr, held, nullptr);
  auto watchdog = work->idle_watchdog();
  watchdog->watch_sleep(std::chrono::seconds(kThreshold));
  ASSERT_TRUE(run(tracking->start()));
  ASSERT_TRUE(run(timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  s.clock->sleep_secs(kNight);
  held->hold_next();  // the look's commit: the pause

  qv_testing::Runner runner(1);
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  boost::asio::co_spawn(runner.executor(), idle_watchdog::keep_looking_for_sleep(watchdog, timer),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  ASSERT_TRUE(held->wait_until_holding(qv_testing::kHangLimit));
  boost::asio::post(runner.executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  held->release();
  EXPECT_EQ(ended.get_future().wait_for(qv_testing::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(run(timer->snapshot()).state.is_paused());
  EXPECT_EQ(run(watchdog->pending()), WallDuration::from_secs(kNight));
}

}  // namespace clock_changes

}  // namespace
}  // namespace qv_app::test
