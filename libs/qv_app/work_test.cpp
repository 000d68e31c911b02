/*
 * Tests the service that moves the timer and tracking together and can require a chosen project
 * before the timer starts. Each test builds services over a test backend and drives work
 * operations through run(). It then checks the published event kinds, the memory journal's commit
 * count, and the timer and tracking states. The Work fixture hands the service a ProjectChoice and
 * no auth service, so a project must be set first. A plain Services instance starts without one.
 * Sign-out is driven through SessionService, and a freshly built timer and tracking pair shows how
 * a restored paused timer is resumed.
 */
#include "qv_app/work.hpp"

#include "qv_app/mock_auth.hpp"
#include "qv_app/session.hpp"
#include "qv_app/test_support.hpp"

namespace qv_app::test {
namespace {

using qv_core::event::EventKind;
namespace ev = qv_core::event;

// Gives the assertions one comparable text: "ok" on success, otherwise the displayed error.
std::string text_of(const work::Outcome& o) { return o ? "ok" : work::display(o.error()); }

// The service over the memory backend with a backend's project choice.
struct Work : Services {
  Work() : Services(Backend::Memory) {
    // With a null auth service and the fixture's choice, starting is refused until a project is
    // set.
    work = std::make_shared<work::WorkService>(timer, tracking, nullptr, journal, choice);
    watchdog = work->idle_watchdog();
  }
  // Default member initializers run before the constructor body, so the service above already
  // receives this live choice.
  std::shared_ptr<project_choice::ProjectChoice> choice = std::make_shared<project_choice::ProjectChoice>();
};

TEST(WorkService, StartIsRefusedWithoutAProjectAndChangesNothing) {
  Work w;
  // The refusal happens before anything is touched: no envelope, nothing stored, and tracking is
  // still stopped.
  EXPECT_EQ(text_of(run(w.work->start_timer(w.user, "note"))), "choose a project before starting the timer");
  EXPECT_TRUE(w.publisher->envelopes().empty());
  EXPECT_TRUE(w.dump().empty());
  EXPECT_TRUE(run(w.tracking->state()).is_stopped());
}

TEST(WorkService, TheTimerCarriesTrackingAlongOneCommitPerChange) {
  Work w;
  // Project 7 with task 70; the new entry must carry both ids.
  ASSERT_TRUE(w.work->set_active_project(7, 70));
  ASSERT_EQ(text_of(run(w.work->start_timer(w.user, std::nullopt))), "ok");
  // A single start publishes the timer event before the tracking event and adds exactly one
  // journal commit.
  EXPECT_EQ(w.publisher->kinds(), (std::vector<EventKind>{EventKind::TimerStarted, EventKind::TrackingStarted}));
  EXPECT_EQ(w.memory_journal->commits(), 1u);
  auto e = w.entry(w.current_entry());
  EXPECT_EQ(e.project_id, 7);
  EXPECT_EQ(e.task_id, 70);

  struct Step {
    const char* what;
    std::function<qv_core::Task<qv_core::Status>()> call;
    std::vector<EventKind> events;
  } steps[] = {
      {"pause", [&] { return w.work->pause_timer(); }, {EventKind::TimerPaused, EventKind::TrackingPaused}},
      {"resume", [&] { return w.work->resume_timer(); }, {EventKind::TimerResumed, EventKind::TrackingResumed}},
      {"stop", [&] { return w.work->stop_timer(); }, {EventKind::TimerStopped, EventKind::TrackingStopped}},
  };
  // Baseline for the loop: every step must add exactly one commit on top of the previous step.
  std::uint64_t commits = w.memory_journal->commits();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Cleared so each step is checked only against its own pair of events.
    w.publisher->clear();
    EXPECT_EQ(outcome_text(run(step.call())), "ok");
    EXPECT_EQ(w.publisher->kinds(), step.events);
    EXPECT_EQ(w.memory_journal->commits(), ++commits);
  }
}

TEST(WorkService, WithoutABackendNoProjectIsAskedForAndNoneCanBeChosen) {
  Services s(Backend::Memory);
  // This Services instance has no auth service behind the work service, so the choice is refused
  // and nothing is remembered.
  EXPECT_EQ(text_of(s.work->set_active_project(7, std::nullopt)), "no Odoo backend is configured");
  EXPECT_EQ(s.work->active_project(), std::nullopt);
  // With no project choice at all, the timer starts without one and tracking follows.
  EXPECT_EQ(text_of(run(s.work->start_timer(s.user, std::nullopt))), "ok");
  EXPECT_TRUE(run(s.tracking->state()).is_active());
}

// The stops come first, in one commit that also discards the away time,
// then the sign-out in one of its own.
TEST(WorkService, SignOutSettlesTheAwayTimeStopsBothThenSignsOutAndForgetsTheProject) {
  Services s(Backend::Sqlite);
  auto auth = std::make_shared<auth::AuthService>(std::make_shared<mock_auth::MockAuthProvider>(), s.db->storage(),
                                                  s.db->storage(), s.journal, s.clock, s.device);
  auto choice = std::make_shared<project_choice::ProjectChoice>();
  auto work = std::make_shared<work::WorkService>(s.timer, s.tracking, auth, s.journal, choice);
  session::SessionService sessions(auth, work);
  // Signs in through the mock provider with username "ann".
  auto signed_in = run(sessions.sign_in({"ann", qv_core::SecretString(std::string("pw"))}));
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  EXPECT_TRUE(signed_in->timer_restored);
  const session::CurrentSession& ann = signed_in->session;
  ASSERT_TRUE(work->set_active_project(7, std::nullopt));
  ASSERT_TRUE(run(work->start_timer(ann.user_id, std::nullopt)));
  // The entry runs for 20 minutes, then 5 of them are reported as away time and left pending on
  // the watchdog.
  s.clock->advance(minutes(20));
  run(work->idle_watchdog()->on_idle(true, minutes(5)));
  s.publisher->clear();

  ASSERT_EQ(text_of(run(sessions.sign_out())), "ok");
  EXPECT_EQ(s.publisher->kinds(),
            (std::vector<EventKind>{EventKind::TimerStopped, EventKind::TrackingStopped, EventKind::UserLoggedOut}));
  // 20 minutes minus the 5 away minutes leaves 15 minutes, which is 900000 ms. The entry is also
  // closed.
  EXPECT_EQ(s.db->one("SELECT duration_ms, ended_at_ms IS NOT NULL FROM time_entries"), "900000|1");
  EXPECT_EQ(s.db->one("SELECT revoked FROM sessions"), "1");
  EXPECT_EQ(choice->active_project(), std::nullopt);
  // Signing out leaves no away time pending.
  EXPECT_EQ(run(work->idle_watchdog()->pending()), std::nullopt);
}

// After a restart the open entry comes back as a paused timer while tracking
// starts stopped: resuming the timer starts tracking in the same commit, so a
// running timer always means tracking. Tracking that is active already (or
// paused) keeps the usual pairing.
TEST(WorkService, ResumingARestoredTimerStartsTrackingInTheSameCommit) {
  Services s(Backend::Memory);
  ASSERT_TRUE(run(s.work->start_timer(s.user, std::nullopt)));
  s.clock->advance(minutes(3));
  // Paused so the entry stays open for the fresh timer to restore.
  ASSERT_TRUE(run(s.timer->pause()));
  // A fresh agent over the same entries.
  auto timer = std::make_shared<timer::TimerService>(s.entries, s.journal, s.clock, s.device);
  auto tracking = std::make_shared<tracking::TrackingService>(s.journal, s.clock, s.device);
  // A null choice means no project is needed to resume.
  auto work = std::make_shared<work::WorkService>(timer, tracking, nullptr, s.journal, nullptr);
  ASSERT_TRUE(run(timer->restore(s.user)));
  ASSERT_TRUE(run(tracking->state()).is_stopped());
  s.publisher->clear();
  // Baseline so the resume below must add exactly one commit.
  const auto commits = s.memory_journal->commits();

  ASSERT_EQ(outcome_text(run(work->resume_timer())), "ok");
  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TimerResumed, EventKind::TrackingStarted}));
  EXPECT_EQ(s.memory_journal->commits(), commits + 1);
  EXPECT_TRUE(run(timer->snapshot()).state.is_running());
  EXPECT_TRUE(run(tracking->state()).is_active());
  EXPECT_TRUE(run(tracking->is_open()));

  // A resume that the timer refuses leaves tracking alone.
  s.publisher->clear();
  // The timer is already running, so the second resume is refused before tracking is asked to
  // change.
  EXPECT_EQ(outcome_text(run(work->resume_timer())),
            "invalid state transition for timer: cannot resume a timer that is not paused");
  EXPECT_TRUE(s.publisher->kinds().empty());
  EXPECT_TRUE(run(tracking->state()).is_active());
}

// Starting tracking alone: the sign-in is the session's question (the
// session's tests); a start of active tracking is the state error.
TEST(WorkService, TrackingStartsAloneAndOnlyOnce) {
  Work w;
  EXPECT_EQ(outcome_text(run(w.work->start_tracking())), "ok");
  EXPECT_EQ(w.publisher->kinds(), (std::vector<EventKind>{EventKind::TrackingStarted}));
  EXPECT_TRUE(run(w.tracking->state()).is_active());
  // A second start is refused because tracking is already active.
  EXPECT_EQ(outcome_text(run(w.work->start_tracking())),
            "invalid state transition for tracking: cannot start tracking that is already active or paused");
}

}  // namespace
}  // namespace qv_app::test
