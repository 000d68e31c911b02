/*
 * Tests the tracking service through its public calls and its CollectionGate face. Each test
 * builds a fresh Fixture whose service writes through an AnnouncingJournal over an in-memory
 * store, so the events it announces can be read back from the recording publisher. Time comes from
 * a fake clock that only moves when a test advances it. The tests cover the gate's open and closed
 * answers, the full table of moves from each state, the start instant, the waking of waiting jobs,
 * and resume_or_start.
 */
#include "qv_app/tracking.hpp"

#include "qv_app/test_support.hpp"

namespace qv_app::test {
namespace {

using qv_core::event::EventKind;
using qv_core::model::TrackingActive;
using qv_core::model::TrackingPaused;
using qv_core::model::TrackingState;

// A fresh one per test or per table case, so no state leaks between checks.
struct Fixture {
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  std::shared_ptr<qv_testing::InMemoryJournal> store = std::make_shared<qv_testing::InMemoryJournal>();
  std::shared_ptr<tracking::TrackingService> tracking = std::make_shared<tracking::TrackingService>(
      std::make_shared<publishing::AnnouncingJournal>(store, publisher), clock, device);
};

TEST(TrackingGate, OpensOnlyWhileActiveAndKeepsTheStartAcrossPauseAndResume) {
  Fixture f;
  qv_core::ports::CollectionGate& gate = *f.tracking;
  std::vector<bool> seen;
  seen.push_back(run(gate.is_open()));
  // The clock has not moved yet, so the start below records exactly this instant.
  auto started_at = f.clock->now();
  ASSERT_TRUE(run(f.tracking->start()));
  seen.push_back(run(gate.is_open()));
  f.clock->advance_secs(60);
  ASSERT_TRUE(run(f.tracking->pause()));
  seen.push_back(run(gate.is_open()));
  // Taken 60 s after the start, yet the paused state still holds the start instant.
  EXPECT_EQ(run(f.tracking->snapshot()).state, TrackingState(TrackingPaused{started_at}));
  f.clock->advance_secs(60);
  ASSERT_TRUE(run(f.tracking->resume()));
  seen.push_back(run(gate.is_open()));
  auto snap = run(f.tracking->snapshot());
  EXPECT_EQ(snap.state, TrackingState(TrackingActive{started_at}));
  // as_of is the clock at the snapshot, 120 s after the start.
  EXPECT_EQ(snap.as_of, f.clock->now());
  ASSERT_TRUE(run(f.tracking->stop()));
  seen.push_back(run(gate.is_open()));
  // One answer after each step: stopped, started, paused, resumed, stopped.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(f.publisher->kinds(), (std::vector<EventKind>{EventKind::TrackingStarted, EventKind::TrackingPaused,
                                                          EventKind::TrackingResumed, EventKind::TrackingStopped}));
  for (const auto& env : f.publisher->envelopes()) {
    EXPECT_EQ(env.device_id, f.device);
    EXPECT_EQ(env.schema_version, 1);
  }
  // The started event carries no fields besides its type.
  EXPECT_EQ(qv_core::event::to_json(f.publisher->envelopes()[0].event), R"({"type":"TrackingStarted"})");
}

// Three states by four operations: five of the twelve cases succeed and the other seven are
// refused.
TEST(TrackingTransitions, EveryOperationInEveryState) {
  enum From { Stopped, Active, Paused };
  enum Op { Start, Pause, Resume, Stop };
  struct Case {
    From from;
    Op op;
    std::string outcome;  // "ok" or the display text
    std::optional<EventKind> event;
    std::string after;  // state name after success
  };
  // An InvalidState error displays as this prefix followed by the reason.
  const std::string prefix = "invalid state transition for tracking: ";
  const std::vector<Case> cases = {
      {Stopped, Start, "ok", EventKind::TrackingStarted, "active"},
      {Stopped, Pause, prefix + "cannot pause tracking that is not active", {}, ""},
      {Stopped, Resume, prefix + "cannot resume tracking that is not paused", {}, ""},
      {Stopped, Stop, prefix + "cannot stop tracking that is not running", {}, ""},
      {Active, Start, prefix + "cannot start tracking that is already active or paused", {}, ""},
      {Active, Pause, "ok", EventKind::TrackingPaused, "paused"},
      {Active, Resume, prefix + "cannot resume tracking that is not paused", {}, ""},
      {Active, Stop, "ok", EventKind::TrackingStopped, "stopped"},
      {Paused, Start, prefix + "cannot start tracking that is already active or paused", {}, ""},
      {Paused, Pause, prefix + "cannot pause tracking that is not active", {}, ""},
      {Paused, Resume, "ok", EventKind::TrackingResumed, "active"},
      {Paused, Stop, "ok", EventKind::TrackingStopped, "stopped"},
  };
  auto name = [](const TrackingState& s) { return s.is_stopped() ? "stopped" : s.is_active() ? "active" : "paused"; };
  for (const auto& c : cases) {
    // The enums print as numbers, so "from 2 op 1" means pausing while paused.
    SCOPED_TRACE(::testing::Message() << "from " << c.from << " op " << c.op);
    Fixture f;
    // Each state is reached only through the service: a start for active, then a pause for paused.
    if (c.from != Stopped) {
      ASSERT_TRUE(run(f.tracking->start()));
    }
    if (c.from == Paused) {
      ASSERT_TRUE(run(f.tracking->pause()));
    }
    auto before = run(f.tracking->state());
    // Drops the setup's events so only the operation under test is checked.
    f.publisher->clear();
    qv_core::Status r;
    switch (c.op) {
      case Start: r = run(f.tracking->start()); break;
      case Pause: r = run(f.tracking->pause()); break;
      case Resume: r = run(f.tracking->resume()); break;
      case Stop: r = run(f.tracking->stop()); break;
    }
    EXPECT_EQ(outcome_text(r), c.outcome);
    auto after = run(f.tracking->state());
    if (c.event) {
      EXPECT_EQ(name(after), c.after);
      EXPECT_EQ(f.publisher->kinds(), std::vector<EventKind>{*c.event});
    } else {
      // A refused operation changes no state and announces nothing.
      EXPECT_EQ(r.error().kind(), qv_core::CoreError::Kind::InvalidState);
      EXPECT_EQ(after, before);
      EXPECT_TRUE(f.publisher->envelopes().empty());
    }
  }
}

TEST(TrackingTransitions, RestartTakesANewStartInstant) {
  Fixture f;
  ASSERT_TRUE(run(f.tracking->start()));
  ASSERT_TRUE(run(f.tracking->stop()));
  // The second start comes 5 s later and must take that instant, not the first start's.
  f.clock->advance_secs(5);
  auto second = f.clock->now();
  ASSERT_TRUE(run(f.tracking->start()));
  EXPECT_EQ(run(f.tracking->state()), TrackingState(TrackingActive{second}));
}

// Jobs that found the gate closed are woken when tracking becomes active
// (by a start or a resume), each once; a waiter asking while it is active is
// woken at once, and one that is gone costs nothing.
TEST(TrackingGate, WakesTheJobsWaitingForItWhenItOpens) {
  Fixture f;
  qv_testing::Runner runner(1);
  auto first = std::make_shared<qv_core::OneSlotNotification>(runner.executor());
  auto second = std::make_shared<qv_core::OneSlotNotification>(runner.executor());
  {
    // Registered and then destroyed at the end of the scope, so its entry is already expired when
    // the next registration erases it.
    auto gone = std::make_shared<qv_core::OneSlotNotification>(runner.executor());
    EXPECT_TRUE(run(f.tracking->wake_when_open(gone)));
  }
  EXPECT_TRUE(run(f.tracking->wake_when_open(first)));
  // The second ask replaces the first entry, so first is woken only once at the start.
  EXPECT_TRUE(run(f.tracking->wake_when_open(first)));  // asked twice, woken once
  EXPECT_TRUE(run(f.tracking->wake_when_open(second)));
  // Tracking is stopped, so nothing has woken yet.
  EXPECT_FALSE(first->try_take());

  // The start wakes both stored waiters and empties the list.
  ASSERT_TRUE(run(f.tracking->start()));
  EXPECT_TRUE(first->try_take());
  EXPECT_TRUE(second->try_take());

  ASSERT_TRUE(run(f.tracking->pause()));
  EXPECT_TRUE(run(f.tracking->wake_when_open(first)));
  // Registered while paused; only the resume that follows makes tracking active.
  EXPECT_FALSE(first->try_take()) << "a pause does not open the gate";
  ASSERT_TRUE(run(f.tracking->resume()));
  EXPECT_TRUE(first->try_take());
  ASSERT_TRUE(run(f.tracking->stop()));
  ASSERT_TRUE(run(f.tracking->start()));
  // The resume used up first's registration, so the later start has nothing to wake.
  EXPECT_FALSE(first->try_take()) << "woken once per question";

  EXPECT_TRUE(run(f.tracking->wake_when_open(second)));
  // Registered while active, so it is woken at once and never stored.
  EXPECT_TRUE(second->try_take()) << "active already: woken at once";
}

// resume_or_start starts tracking that is stopped and resumes tracking that
// is paused.
TEST(TrackingTransitions, ResumeOrStart) {
  Fixture f;
  // Joins a unit the test builds and commits itself, giving "ok" or the display text of whichever
  // step failed.
  auto resume_or_start = [&] {
    publishing::Unit unit(std::make_shared<publishing::AnnouncingJournal>(f.store, f.publisher));
    auto moved = run(f.tracking->resume_or_start(unit));
    if (!moved) return moved.error().display();
    auto committed = run(unit.commit());
    return committed ? std::string("ok") : committed.error().display();
  };
  EXPECT_EQ(resume_or_start(), "ok");
  // Tracking is active now, so the call resolves to a resume and is refused.
  EXPECT_EQ(resume_or_start(), "invalid state transition for tracking: cannot resume tracking that is not paused");
  ASSERT_TRUE(run(f.tracking->pause()));
  EXPECT_EQ(resume_or_start(), "ok");
  // The refused call announced nothing between the start and the pause.
  EXPECT_EQ(f.publisher->kinds(),
            (std::vector<EventKind>{EventKind::TrackingStarted, EventKind::TrackingPaused, EventKind::TrackingResumed}));
  EXPECT_TRUE(run(f.tracking->state()).is_active());
}

}  // namespace
}  // namespace qv_app::test
