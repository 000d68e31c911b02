#include "qv_app/session.hpp"

#include <future>
#include <map>

#include <boost/asio/io_context.hpp>

#include "qv_app/mock_auth.hpp"
#include "qv_app/test_support.hpp"
#include "qv_core/async/one_slot_notification.hpp"
#include "qv_testing/samples.hpp"

namespace qv_app::test {
namespace {

using qv_core::event::EventKind;
using session::CurrentSession;

std::string text_of(const work::Outcome& o) { return o ? "ok" : work::display(o.error()); }

qv_core::ports::auth::Credentials credentials(std::string identifier) {
  return {std::move(identifier), qv_core::SecretString(std::string("pw"))};
}

// The services of one run of the agent over the given repositories, every
// change committed through `store` and announced to a recording publisher.
struct Wiring {
  Wiring(std::shared_ptr<qv_core::ports::UserRepository> users,
         std::shared_ptr<qv_core::ports::SessionRepository> sessions,
         std::shared_ptr<qv_core::ports::TimeEntryRepository> entries,
         std::shared_ptr<qv_core::ports::ChangeJournal> store, std::shared_ptr<qv_testing::FakeClock> clock,
         qv_core::DeviceId device,
         std::shared_ptr<qv_core::ports::AuthProvider> provider = std::make_shared<mock_auth::MockAuthProvider>())
      : journal(std::make_shared<publishing::AnnouncingJournal>(std::move(store), publisher)),
        auth(std::make_shared<auth::AuthService>(std::move(provider), std::move(users), std::move(sessions), journal,
                                                 clock, device)),
        timer(std::make_shared<timer::TimerService>(std::move(entries), journal, clock, device)),
        tracking(std::make_shared<tracking::TrackingService>(journal, clock, device)),
        work(std::make_shared<work::WorkService>(timer, tracking, auth, journal, nullptr)),
        session(std::make_shared<session::SessionService>(auth, work)) {}

  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  std::shared_ptr<publishing::AnnouncingJournal> journal;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<timer::TimerService> timer;
  std::shared_ptr<tracking::TrackingService> tracking;
  std::shared_ptr<work::WorkService> work;
  std::shared_ptr<session::SessionService> session;
};

// One run over a database that outlives it, as the next start finds it.
struct Run : Wiring {
  Run(SqliteDb& db, std::shared_ptr<qv_testing::FakeClock> clock, qv_core::DeviceId device,
      std::shared_ptr<qv_core::ports::AuthProvider> provider)
      : Wiring(db.storage(), db.storage(), db.storage(), db.storage(), std::move(clock), device, std::move(provider)) {}
};

struct Device {
  SqliteDb db;
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  std::shared_ptr<qv_core::ports::AuthProvider> provider = std::make_shared<mock_auth::MockAuthProvider>();
  Run next_run() { return Run(db, clock, device, provider); }
};

// A provider that knows its users, as a company server does: the same
// identifier is the same user at every sign-in.
class Directory final : public qv_core::ports::AuthProvider {
 public:
  std::string_view name() const override { return "directory"; }
  Task<qv_core::Result<qv_core::ports::auth::AuthOutcome>> authenticate(
      qv_core::ports::auth::Credentials credentials) override {
    auto [known, added] = ids_.try_emplace(credentials.identifier, qv_core::UserId::new_v7());
    qv_core::model::User user;
    user.id = known->second;
    user.display_name = credentials.identifier;
    user.email = credentials.identifier;
    user.provider = "directory";
    co_return qv_core::ports::auth::AuthOutcome{std::move(user), qv_core::SessionId::new_v7()};
  }
  Task<qv_core::Status> revoke(qv_core::SessionId) override { co_return qv_core::Status{}; }

 private:
  std::map<std::string, qv_core::UserId> ids_;
};

TEST(SessionService, SignInTakesTheSlotAndAFailedOneLeavesItAsItWas) {
  Device d;
  auto run1 = d.next_run();
  EXPECT_FALSE(run1.session->current());
  auto ann = run(run1.session->sign_in(credentials("ann")));
  ASSERT_TRUE(ann) << ann.error().display();
  EXPECT_TRUE(ann->timer_restored);
  EXPECT_EQ(run1.session->current(), ann->session);
  EXPECT_EQ(ann->session.display_name, "ann");

  auto refused = run(run1.session->sign_in(credentials("")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(run1.session->current(), ann->session);

  // A second sign-in replaces the first in memory only.
  auto ben = run(run1.session->sign_in(credentials("ben")));
  ASSERT_TRUE(ben);
  EXPECT_EQ(run1.session->current(), ben->session);
  EXPECT_EQ(d.db.rows("SELECT revoked FROM sessions"), (std::vector<std::string>{"0", "0"}));
}

// The next start signs the user in again only with a session that is still
// good: not revoked, not expired, its user known. Anything else leaves
// nobody signed in, and nothing is written.
TEST(SessionService, RestoresOnlyAStillGoodSessionWithAKnownUser) {
  struct Row {
    const char* what;
    const char* change;  // SQL run between the two runs; empty: none
    bool restored;
  };
  const Row rows[] = {
      {"no expiry", "", true},
      {"expiring a second from now", "UPDATE sessions SET expires_at_ms = {now} + 1000", true},
      {"expired a second ago", "UPDATE sessions SET expires_at_ms = {now} - 1000", false},
      {"revoked", "UPDATE sessions SET revoked = 1", false},
      {"its user gone", "DELETE FROM users", false},
      {"no session at all", "DELETE FROM sessions", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Device d;
    std::optional<CurrentSession> before;
    {
      auto first = d.next_run();
      auto signed_in = run(first.session->sign_in(credentials("ann")));
      ASSERT_TRUE(signed_in);
      before = signed_in->session;
    }
    if (*row.change != '\0') {
      d.db.exec(fmt::format(fmt::runtime(row.change), fmt::arg("now", d.clock->now().to_epoch_millis())));
    }
    const auto stored = d.db.rows("SELECT * FROM sessions");

    auto second = d.next_run();
    auto restored = run(second.session->restore());
    EXPECT_EQ(restored.has_value(), row.restored);
    if (row.restored) {
      ASSERT_TRUE(restored);
      EXPECT_EQ(restored->session, *before);
      EXPECT_TRUE(restored->timer_restored);
      EXPECT_EQ(second.session->current(), before);
    } else {
      EXPECT_FALSE(second.session->current());
    }
    EXPECT_TRUE(second.publisher->envelopes().empty());
    EXPECT_EQ(d.db.rows("SELECT * FROM sessions"), stored);
  }
}

// A restored sign-in brings the user's open entry back as a paused timer,
// just as a login does.
TEST(SessionService, RestoreBringsBackTheOpenEntryAsAPausedTimer) {
  Device d;
  {
    auto first = d.next_run();
    auto signed_in = run(first.session->sign_in(credentials("ann")));
    ASSERT_TRUE(signed_in);
    ASSERT_EQ(text_of(run(first.work->start_timer(signed_in->session.user_id, std::nullopt))), "ok");
    d.clock->advance(minutes(3));
    ASSERT_TRUE(run(first.timer->record_progress()));
  }
  auto second = d.next_run();
  ASSERT_TRUE(run(second.timer->snapshot()).state.is_stopped());
  auto restored = run(second.session->restore());
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->timer_restored);
  EXPECT_TRUE(run(second.timer->snapshot()).state.is_paused());
}

// A sign-out empties the slot once the work has stopped, also when the
// provider or the database then cannot sign the session out.
TEST(SessionService, SignOutEmptiesTheSlotOnceTheWorkHasStopped) {
  Device d;
  auto r = d.next_run();
  EXPECT_EQ(text_of(run(r.session->sign_out())), "no user is currently logged in");

  auto ann = run(r.session->sign_in(credentials("ann")));
  ASSERT_TRUE(ann);
  r.publisher->clear();
  EXPECT_EQ(text_of(run(r.session->sign_out())), "ok");
  EXPECT_FALSE(r.session->current());
  EXPECT_EQ(r.publisher->kinds(), std::vector<EventKind>{EventKind::UserLoggedOut});
  EXPECT_EQ(text_of(run(r.session->sign_out())), "no user is currently logged in");

  // A session whose row is gone cannot be signed out, and is gone from the
  // slot all the same: its work has stopped.
  auto ben = run(r.session->sign_in(credentials("ben")));
  ASSERT_TRUE(ben);
  d.db.exec("DELETE FROM sessions");
  EXPECT_EQ(text_of(run(r.session->sign_out())), "session " + ben->session.session_id.to_string() + " was not found");
  EXPECT_FALSE(r.session->current());
}


// The outbox's envelopes in the order a sync run hands them out.
std::vector<EventKind> queued_kinds(const SqliteDb& db) {
  auto due = run(db.storage()->due(qv_core::Timestamp::from_epoch_millis(4'000'000'000'000), 1000, {}));
  EXPECT_TRUE(due) << due.error().display();
  std::vector<EventKind> kinds;
  if (due)
    for (const auto& entry : due->entries) kinds.push_back(entry.envelope.kind());
  return kinds;
}

// Ann signed in on a fresh device with her timer running for three seconds;
// nothing announced since.
void sign_in_ann_at_work(Device& d, test::Run& r, std::optional<CurrentSession>& ann) {
  auto signed_in = run(r.session->sign_in(credentials("ann")));
  ASSERT_TRUE(signed_in);
  ann = signed_in->session;
  ASSERT_EQ(text_of(run(r.session->start_timer(std::nullopt))), "ok");
  d.clock->advance_secs(3);
  r.publisher->clear();
}

// A sign-in over another ends the other's work first: their timer and
// tracking stop with the time they worked, and the new user's timer is their
// own (here: none), not the one left running.
TEST(SessionService, ASignInOverAnotherStopsTheirWorkWithTheirTimeFirst) {
  Device d;
  auto r = d.next_run();
  std::optional<CurrentSession> ann;
  ASSERT_NO_FATAL_FAILURE(sign_in_ann_at_work(d, r, ann));

  auto ben = run(r.session->sign_in(credentials("ben")));
  ASSERT_TRUE(ben) << ben.error().display();
  EXPECT_TRUE(ben->timer_restored);
  EXPECT_EQ(r.session->current(), ben->session);
  EXPECT_TRUE(run(r.timer->snapshot()).state.is_stopped());
  EXPECT_TRUE(run(r.tracking->state()).is_stopped());
  // Ann's stops are queued before Ben's sign-in, so the server hears her
  // work end before he signs in.
  EXPECT_EQ(r.publisher->kinds(),
            (std::vector<EventKind>{EventKind::TimerStopped, EventKind::TrackingStopped, EventKind::UserLoggedIn}));
  EXPECT_EQ(queued_kinds(d.db), (std::vector<EventKind>{EventKind::UserLoggedIn, EventKind::TimerStarted,
                                                        EventKind::TrackingStarted, EventKind::TimerStopped,
                                                        EventKind::TrackingStopped, EventKind::UserLoggedIn}));
  EXPECT_EQ(d.db.rows("SELECT user_id, duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
            (std::vector<std::string>{ann->user_id.to_string() + "|3000|1"}));

  // What ben does from here on is his own.
  d.clock->advance_secs(3);
  EXPECT_EQ(outcome_text(run(r.work->stop_timer())), "invalid state transition for timer: no active timer");
  ASSERT_EQ(text_of(run(r.session->start_timer(std::nullopt))), "ok");
  d.clock->advance_secs(2);
  ASSERT_TRUE(run(r.work->stop_timer()));
  EXPECT_EQ(d.db.rows("SELECT user_id, duration_ms FROM time_entries ORDER BY started_at_ms"),
            (std::vector<std::string>{ann->user_id.to_string() + "|3000",
                                      ben->session.user_id.to_string() + "|2000"}));
  // Both sessions stay active: a sign-in replaces the first only in memory.
  EXPECT_EQ(d.db.rows("SELECT revoked FROM sessions"), (std::vector<std::string>{"0", "0"}));
}

// The next start signs in whoever signed in last on this device -- in the
// order of the sign-ins, whatever the wall clock said at each -- and nobody
// once that user signed out, though an earlier user's session is still
// active.
TEST(SessionService, ARestartSignsInWhoSignedInLastAndNobodyAfterTheirSignOut) {
  struct Row {
    const char* what;
    std::vector<std::string> steps;  // a name signs in; "out", "restart", or the clock moved ("+1h", "-1h")
    const char* restored;            // empty: nobody
  };
  const Row rows[] = {
      {"ann, then ben", {"ann", "ben"}, "ben"},
      {"ann, then ben, who signs out", {"ann", "ben", "out"}, ""},
      {"ann with the clock an hour ahead, then ben", {"+1h", "ann", "-1h", "ben"}, "ben"},
      {"ann with the clock an hour ahead, then ben, who signs out", {"+1h", "ann", "-1h", "ben", "out"}, ""},
      {"ann signs out, then ben", {"ann", "out", "ben"}, "ben"},
      {"ben signs out, then ann signs in again", {"ann", "ben", "out", "ann"}, "ann"},
      {"ben, restored after a restart, signs out", {"ann", "ben", "restart", "out"}, ""},
      {"a sign-in refused after ben's", {"ann", "ben", ""}, "ben"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Device d;
    std::optional<test::Run> now;
    now.emplace(d.next_run());
    for (const auto& step : row.steps) {
      if (step == "out") {
        ASSERT_EQ(text_of(run(now->session->sign_out())), "ok");
      } else if (step == "restart") {
        now.reset();
        now.emplace(d.next_run());
        ASSERT_TRUE(run(now->session->restore()));
      } else if (step == "+1h") {
        d.clock->advance(minutes(60));
      } else if (step == "-1h") {
        d.clock->set(qv_core::Timestamp::from_epoch_millis(d.clock->now().to_epoch_millis() - 3'600'000));
      } else {
        auto signed_in = run(now->session->sign_in(credentials(step)));
        ASSERT_EQ(signed_in.has_value(), !step.empty());
      }
    }
    now.reset();
    d.clock->advance_secs(1);

    auto next = d.next_run();
    auto restored = run(next.session->restore());
    const auto who = next.session->current();
    EXPECT_EQ(restored ? restored->session.display_name : "", row.restored);
    EXPECT_EQ(who ? who->display_name : "", row.restored);
  }
}

// The state of the timer and tracking, as "timer/tracking".
std::string work_state(test::Run& r) {
  auto timer_state = run(r.timer->snapshot()).state;
  auto tracking_state = run(r.tracking->state());
  std::string out = timer_state.is_running() ? "running" : timer_state.is_paused() ? "paused" : "stopped";
  out += tracking_state.is_active() ? "/active" : tracking_state.is_paused() ? "/paused" : "/stopped";
  return out;
}

// A sign-in over another that fails on the way writes and announces nothing
// of the new user. Failing at the first user's stop, it leaves that user
// signed in -- the same sign-in -- with their work going on and their entry
// open; failing at recording the new sign-in once that stop is in, it leaves
// nobody signed in and nothing running.
TEST(SessionService, ASignInOverAnotherThatFailsWritesNothingOfTheNewUser) {
  struct Row {
    const char* what;
    const char* failing_trigger;
    std::vector<EventKind> announced;
    bool ann_stays;
    const char* work;
    const char* ann_entry;  // duration_ms|ended
  };
  const Row rows[] = {
      {"the stop of ann's timer", "BEFORE UPDATE ON time_entries", {}, true, "running/active", "0|0"},
      {"recording ben's sign-in",
       "BEFORE INSERT ON sessions",
       {EventKind::TimerStopped, EventKind::TrackingStopped},
       false,
       "stopped/stopped",
       "3000|1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Device d;
    auto r = d.next_run();
    std::optional<CurrentSession> ann;
    ASSERT_NO_FATAL_FAILURE(sign_in_ann_at_work(d, r, ann));
    const auto ann_mark = r.session->sign_in_mark();
    d.db.exec(fmt::format("CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'disk refused'); END", row.failing_trigger));

    auto ben = run(r.session->sign_in(credentials("ben")));
    ASSERT_FALSE(ben);
    EXPECT_EQ(ben.error().display(), "dependency 'storage' unavailable: disk refused");
    EXPECT_EQ(r.session->current(), row.ann_stays ? ann : std::nullopt);
    EXPECT_EQ(r.session->sign_in_mark(), row.ann_stays ? ann_mark : std::nullopt);
    EXPECT_EQ(work_state(r), row.work);
    EXPECT_EQ(d.db.rows("SELECT duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
              std::vector<std::string>{row.ann_entry});
    EXPECT_EQ(r.publisher->kinds(), row.announced);
    auto queued = std::vector<EventKind>{EventKind::UserLoggedIn, EventKind::TimerStarted, EventKind::TrackingStarted};
    queued.insert(queued.end(), row.announced.begin(), row.announced.end());
    EXPECT_EQ(queued_kinds(d.db), queued);
    EXPECT_EQ(d.db.rows("SELECT display_name FROM users"), std::vector<std::string>{"ann"});
    EXPECT_EQ(d.db.rows("SELECT user_id FROM sessions"), std::vector<std::string>{ann->user_id.to_string()});
  }
}

// A sign-in that failed at the first user's stop leaves them at work, and
// the next sign-in that goes through -- the same user trying again, or
// another -- stops that work with all the time it ran, then behaves as any
// sign-in over another: the new user does not inherit the timer, and their
// Stop has nothing to stop.
TEST(SessionService, AfterASignInFailedAtTheFirstUsersStopTheNextOneStopsTheirWorkAsUsual) {
  for (const char* next : {"ben", "carl"}) {
    SCOPED_TRACE(next);
    Device d;
    auto r = d.next_run();
    std::optional<CurrentSession> ann;
    ASSERT_NO_FATAL_FAILURE(sign_in_ann_at_work(d, r, ann));
    d.db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON time_entries BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
    ASSERT_FALSE(run(r.session->sign_in(credentials("ben"))));
    d.clock->advance_secs(2);
    d.db.exec("DROP TRIGGER refuse");

    auto signed_in = run(r.session->sign_in(credentials(next)));
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    EXPECT_TRUE(signed_in->timer_restored);
    EXPECT_EQ(r.session->current(), signed_in->session);
    EXPECT_EQ(work_state(r), "stopped/stopped");
    EXPECT_EQ(r.publisher->kinds(),
              (std::vector<EventKind>{EventKind::TimerStopped, EventKind::TrackingStopped, EventKind::UserLoggedIn}));
    EXPECT_EQ(d.db.rows("SELECT user_id, duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
              (std::vector<std::string>{ann->user_id.to_string() + "|5000|1"}));
    EXPECT_EQ(d.db.rows("SELECT display_name FROM users ORDER BY rowid"), (std::vector<std::string>{"ann", next}));
    EXPECT_EQ(d.db.rows("SELECT user_id FROM sessions ORDER BY rowid"),
              (std::vector<std::string>{ann->user_id.to_string(), signed_in->session.user_id.to_string()}));

    d.clock->advance_secs(1);
    EXPECT_EQ(outcome_text(run(r.work->stop_timer())), "invalid state transition for timer: no active timer");
    EXPECT_EQ(d.db.rows("SELECT user_id, duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
              (std::vector<std::string>{ann->user_id.to_string() + "|5000|1"}));
  }
}

// A sign-out whose stop cannot be committed is the answer and leaves the
// user signed in -- the same sign-in -- with their timer and tracking as
// they were: nothing runs for nobody, and whoever comes next finds the work
// theirs to stop, not to take over.
TEST(SessionService, ASignOutWhoseStopFailsKeepsTheUserAndTheirWork) {
  for (const std::string next : {"ann signs out again", "ben signs in"}) {
    SCOPED_TRACE(next);
    Device d;
    auto r = d.next_run();
    std::optional<CurrentSession> ann;
    ASSERT_NO_FATAL_FAILURE(sign_in_ann_at_work(d, r, ann));
    const auto ann_mark = r.session->sign_in_mark();
    d.db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON time_entries BEGIN SELECT RAISE(ABORT, 'disk refused'); END");

    EXPECT_EQ(text_of(run(r.session->sign_out())), "dependency 'storage' unavailable: disk refused");
    EXPECT_EQ(r.session->current(), ann);
    EXPECT_EQ(r.session->sign_in_mark(), ann_mark);
    EXPECT_EQ(work_state(r), "running/active");
    EXPECT_TRUE(r.publisher->kinds().empty());
    EXPECT_EQ(d.db.rows("SELECT revoked FROM sessions"), std::vector<std::string>{"0"});
    // The minute's checkpoint goes on writing her entry while she is here.
    d.db.exec("DROP TRIGGER refuse");
    d.clock->advance_secs(2);
    ASSERT_TRUE(run(r.work->record_progress()));
    EXPECT_EQ(d.db.rows("SELECT duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
              std::vector<std::string>{"5000|0"});

    if (next == "ben signs in") {
      auto ben = run(r.session->sign_in(credentials("ben")));
      ASSERT_TRUE(ben) << ben.error().display();
      EXPECT_EQ(work_state(r), "stopped/stopped");
      d.clock->advance_secs(1);
      EXPECT_EQ(outcome_text(run(r.work->stop_timer())), "invalid state transition for timer: no active timer");
    } else {
      ASSERT_EQ(text_of(run(r.session->sign_out())), "ok");
      EXPECT_FALSE(r.session->current());
      EXPECT_EQ(work_state(r), "stopped/stopped");
    }
    EXPECT_EQ(d.db.rows("SELECT user_id, duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
              (std::vector<std::string>{ann->user_id.to_string() + "|5000|1"}));
  }
}

// The timer stands paused for a night with the decision about it open: a
// Discard, a Stop, a Stop of tracking, a sign-in over the user or a sign-out
// whose commit fails answers the error and changes nothing -- the decision
// stays open, the timer paused with the time worked, the user signed in --
// and a restart
// then brings back only the time worked. Once writes go through again, a
// Discard and a Stop store only that.
TEST(SessionService, ADecisionAboutANightSurvivesAStepWhoseCommitFails) {
  constexpr std::uint64_t kNight = 7'200;
  struct Failure {
    const char* what;
    const char* trigger;
  };
  const Failure failures[] = {
      {"the entry's write refused", "BEFORE UPDATE ON time_entries"},
      {"the outbox refusing every event", "BEFORE INSERT ON outbox"},
  };
  const std::string refused = "dependency 'storage' unavailable: disk refused";
  for (const Failure& failure : failures) {
    for (const std::string step : {"discard", "stop", "stop tracking", "sign-in over", "sign-out"}) {
      SCOPED_TRACE(step + ", " + failure.what);
      Device d;
      auto r = d.next_run();
      r.work->idle_watchdog()->watch_sleep(std::chrono::minutes(10));
      std::optional<CurrentSession> ann;
      ASSERT_NO_FATAL_FAILURE(sign_in_ann_at_work(d, r, ann));
      d.clock->sleep_secs(kNight);
      ASSERT_TRUE(run(r.work->idle_watchdog()->look_for_sleep()).paused);
      ASSERT_EQ(run(r.work->idle_watchdog()->pending()), qv_core::WallDuration::from_secs(kNight));
      const auto id = *run(r.timer->snapshot()).state.time_entry_id();
      const auto paused = qv_core::model::TimerState(qv_core::model::TimerPaused{id, qv_core::WallDuration::from_secs(3 + kNight)});
      ASSERT_EQ(run(r.timer->snapshot()).state, paused);
      d.db.exec(fmt::format("CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'disk refused'); END", failure.trigger));

      std::string answer;
      if (step == "discard") answer = outcome_text(run(r.work->resolve_idle(false)));
      if (step == "stop") answer = outcome_text(run(r.work->stop_timer()));
      if (step == "stop tracking") answer = outcome_text(run(r.work->stop_tracking()));
      if (step == "sign-in over") {
        auto ben = run(r.session->sign_in(credentials("ben")));
        answer = ben ? "ok" : ben.error().display();
      }
      if (step == "sign-out") answer = text_of(run(r.session->sign_out()));

      EXPECT_EQ(answer, refused);
      EXPECT_EQ(run(r.work->idle_watchdog()->pending()), qv_core::WallDuration::from_secs(kNight));
      EXPECT_EQ(run(r.timer->snapshot()).state, paused);
      // A Discard resumes tracking first, in a commit of its own, which only
      // the refusing outbox turns down.
      const bool tracking_resumed =
          step == "discard" && std::string(failure.trigger).find("time_entries") != std::string::npos;
      EXPECT_EQ(work_state(r), tracking_resumed ? "paused/active" : "paused/paused");
      EXPECT_EQ(r.session->current(), ann);
      EXPECT_EQ(d.db.rows("SELECT duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
                std::vector<std::string>{"3000|0"});
      timer::TimerService restarted(d.db.storage(), r.journal, d.clock, d.device);
      ASSERT_TRUE(run(restarted.restore(ann->user_id)));
      EXPECT_EQ(run(restarted.snapshot()).elapsed, qv_core::WallDuration::from_secs(3)) << "what a kill brings back";

      d.db.exec("DROP TRIGGER refuse");
      ASSERT_EQ(outcome_text(run(r.work->resolve_idle(false))), "ok");
      EXPECT_EQ(work_state(r), "running/active");
      d.clock->advance_secs(2);
      ASSERT_EQ(outcome_text(run(r.work->stop_timer())), "ok");
      EXPECT_EQ(d.db.rows("SELECT duration_ms, ended_at_ms IS NOT NULL FROM time_entries"),
                std::vector<std::string>{"5000|1"});
    }
  }
}

// With users a server knows, the new user may have an open entry of their
// own from an earlier run: it comes back paused, with their time, and the
// user signed in before keeps exactly theirs.
TEST(SessionService, ASignInOverAnotherBringsBackTheNewUsersOwnTimer) {
  Device d;
  d.provider = std::make_shared<Directory>();
  {
    auto first = d.next_run();
    ASSERT_TRUE(run(first.session->sign_in(credentials("ben"))));
    ASSERT_EQ(text_of(run(first.session->start_timer(std::nullopt))), "ok");
    d.clock->advance(minutes(2));
    ASSERT_TRUE(run(first.timer->record_progress()));
  }  // the agent went away with ben's timer running
  auto r = d.next_run();
  auto ann = run(r.session->sign_in(credentials("ann")));
  ASSERT_TRUE(ann);
  ASSERT_EQ(text_of(run(r.session->start_timer(std::nullopt))), "ok");
  d.clock->advance(minutes(3));

  auto ben = run(r.session->sign_in(credentials("ben")));
  ASSERT_TRUE(ben);
  auto snap = run(r.timer->snapshot());
  EXPECT_TRUE(snap.state.is_paused());
  EXPECT_EQ(snap.elapsed, minutes(2));
  ASSERT_EQ(text_of(run(r.session->resume_timer())), "ok");
  d.clock->advance(minutes(1));
  ASSERT_TRUE(run(r.work->stop_timer()));
  EXPECT_EQ(d.db.rows("SELECT user_id, duration_ms, ended_at_ms IS NOT NULL FROM time_entries ORDER BY started_at_ms"),
            (std::vector<std::string>{ben->session.user_id.to_string() + "|180000|1",
                                      ann->session.user_id.to_string() + "|180000|1"}));
}

// In-memory repositories behind a journal that can hold a commit.
struct MemoryStore {
  std::shared_ptr<qv_testing::InMemoryTimeEntryRepository> entries =
      std::make_shared<qv_testing::InMemoryTimeEntryRepository>();
  std::shared_ptr<qv_testing::InMemoryUserRepository> users = std::make_shared<qv_testing::InMemoryUserRepository>();
  std::shared_ptr<qv_testing::InMemorySessionRepository> sessions =
      std::make_shared<qv_testing::InMemorySessionRepository>();
  std::shared_ptr<qv_testing::HeldJournal> held = std::make_shared<qv_testing::HeldJournal>(
      std::make_shared<qv_testing::InMemoryJournal>(entries, users, sessions));
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
};

// The services over the memory store, all on one thread that the test
// turns: settle() runs whatever is ready until nothing is, so what is left
// waits on something (a lock, a held commit) rather than merely being slow.
struct Desk : MemoryStore, Wiring {
  Desk() : Wiring(users, sessions, entries, held, clock, device) {}

  template <typename T>
  std::future<T> start(Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  }
  void settle() {
    io.restart();
    io.poll();
  }
  template <typename T>
  T finish(Task<T> task) {
    auto done = start(std::move(task));
    settle();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "still waiting";
    return done.get();
  }
  std::string text(Task<work::Outcome> task) { return text_of(finish(std::move(task))); }
  std::string state() {
    auto timer_state = finish(timer->snapshot()).state;
    auto tracking_state = finish(tracking->state());
    std::string out = timer_state.is_running() ? "running" : timer_state.is_paused() ? "paused" : "stopped";
    out += tracking_state.is_active() ? "/active" : tracking_state.is_paused() ? "/paused" : "/stopped";
    return out;
  }

  boost::asio::io_context io;
};

// A sign-out whose timer cannot be stopped because its entry cannot be
// read fails as one whose commit fails: the user stays signed in, their
// timer and tracking running, and nothing was written or announced.
TEST(SessionDoor, ASignOutWhoseTimerEntryCannotBeReadKeepsTheUser) {
  Desk desk;
  auto ann = desk.finish(desk.session->sign_in(credentials("ann")));
  ASSERT_TRUE(ann);
  ASSERT_EQ(desk.text(desk.session->start_timer(std::nullopt)), "ok");
  desk.clock->advance_secs(3);
  desk.publisher->clear();

  desk.entries->fail_get.once();
  EXPECT_EQ(desk.text(desk.session->sign_out()), "dependency 'storage' unavailable: simulated failure");
  EXPECT_EQ(desk.session->current(), ann->session);
  EXPECT_EQ(desk.state(), "running/active");
  EXPECT_TRUE(desk.publisher->kinds().empty());

  EXPECT_EQ(desk.text(desk.session->sign_out()), "ok");
  EXPECT_FALSE(desk.session->current());
  EXPECT_EQ(desk.state(), "stopped/stopped");
}

// The requests that set work going, each with what it answers while nobody
// is signed in and what must hold before it can succeed.
struct WorkRequest {
  const char* what;
  std::function<void(Desk&)> before;  // signed in
  std::function<Task<work::Outcome>(session::SessionService&)> call;
  std::string signed_out;
};

std::vector<WorkRequest> work_requests() {
  auto ok = [](Desk& d, Task<work::Outcome> t) { ASSERT_EQ(d.text(std::move(t)), "ok"); };
  return {
      {"start the timer", [](Desk&) {}, [](auto& s) { return s.start_timer(std::nullopt); },
       "cannot start a timer while logged out"},
      {"resume the timer",
       [ok](Desk& d) {
         ok(d, d.session->start_timer(std::nullopt));
         ASSERT_TRUE(d.finish(d.work->pause_timer()));
       },
       [](auto& s) { return s.resume_timer(); }, "invalid state transition for timer: no active timer"},
      {"start tracking", [](Desk&) {}, [](auto& s) { return s.start_tracking(); },
       "cannot start tracking while logged out"},
      {"resume tracking",
       [ok](Desk& d) {
         ok(d, d.session->start_tracking());
         ASSERT_TRUE(d.finish(d.work->pause_tracking()));
       },
       [](auto& s) { return s.resume_tracking(); },
       "invalid state transition for tracking: cannot resume tracking that is not paused"},
  };
}

// Whether somebody is signed in is the session's question, asked with the
// change: nobody signed in, nothing starts or resumes -- not even a timer or
// tracking left paused behind the session's back -- and nothing is written.
TEST(SessionDoor, NothingStartsOrResumesForNobody) {
  for (const auto& request : work_requests()) {
    SCOPED_TRACE(request.what);
    Desk d;
    // Paused, with nobody signed in: only the services themselves can do that.
    const qv_core::UserId someone = qv_core::UserId::new_v7();
    ASSERT_TRUE(d.finish(d.timer->start(someone, std::nullopt, std::nullopt, std::nullopt)));
    ASSERT_TRUE(d.finish(d.timer->pause()));
    ASSERT_TRUE(d.finish(d.tracking->start()));
    ASSERT_TRUE(d.finish(d.tracking->pause()));
    d.publisher->clear();

    EXPECT_EQ(d.text(request.call(*d.session)), request.signed_out);
    EXPECT_EQ(d.state(), "paused/paused");
    EXPECT_TRUE(d.publisher->envelopes().empty());
  }
}

// A request that sets work going and a sign-out, whichever comes first, held
// at its commit (every lock taken, nothing written) while the other arrives:
// the work lands before the sign-out, which waits for it and then stops it,
// or it is refused. It never runs for nobody.
TEST(SessionDoor, WorkAndASignOutHeldAtTheirCommitsEndStoppedOrRefused) {
  for (const auto& request : work_requests()) {
    for (const bool work_first : {true, false}) {
      SCOPED_TRACE(std::string(request.what) + (work_first ? ", work first" : ", sign-out first"));
      Desk d;
      ASSERT_TRUE(d.finish(d.session->sign_in(credentials("ann"))));
      request.before(d);
      d.publisher->clear();

      d.held->hold_next();
      auto work_call = [&] { return d.start(request.call(*d.session)); };
      auto sign_out = [&] { return d.start(d.session->sign_out()); };
      std::future<work::Outcome> work_done;
      std::future<work::Outcome> signed_out;
      if (work_first) {
        work_done = work_call();
        d.settle();
        ASSERT_TRUE(d.held->holding());
        signed_out = sign_out();
        d.settle();
        EXPECT_NE(signed_out.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the sign-out went ahead of a change about to land";
      } else {
        signed_out = sign_out();
        d.settle();
        ASSERT_TRUE(d.held->holding());
        work_done = work_call();
        d.settle();
      }
      d.held->release();
      d.settle();
      ASSERT_EQ(work_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      ASSERT_EQ(signed_out.wait_for(std::chrono::seconds(0)), std::future_status::ready);

      EXPECT_EQ(text_of(work_done.get()), work_first ? "ok" : request.signed_out);
      EXPECT_EQ(text_of(signed_out.get()), "ok");
      EXPECT_EQ(d.state(), "stopped/stopped");
      EXPECT_FALSE(d.finish(d.tracking->is_open()));
      // The sign-out is the last word: nothing was set going after it.
      auto kinds = d.publisher->kinds();
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(kinds.back(), EventKind::UserLoggedOut);
    }
  }
}

// Background work is done for one sign-in: every sign-in and sign-out ends
// the one before, wakes what waits on it, and refuses what it would land.
TEST(SessionDoor, EachSignInHasItsOwnMarkAndItsEndWakesItsWaiters) {
  Desk d;
  EXPECT_EQ(d.session->sign_in_mark(), std::nullopt);
  auto waiter_for = [&](std::optional<qv_core::ports::SignInScope::Mark> mark) {
    auto waiter = std::make_shared<qv_core::OneSlotNotification>(d.io.get_executor());
    d.session->wake_when_ended(mark.value_or(0), waiter);
    return waiter;
  };

  ASSERT_TRUE(d.finish(d.session->sign_in(credentials("ann"))));
  const auto ann = d.session->sign_in_mark();
  ASSERT_TRUE(ann);
  auto ann_ended = waiter_for(ann);
  EXPECT_FALSE(ann_ended->try_take());

  int landed = 0;
  auto land = [&]() -> Task<void> {
    ++landed;
    co_return;
  };
  EXPECT_TRUE(d.finish(d.session->while_signed_in(*ann, land)));
  EXPECT_EQ(landed, 1);

  // Another sign-in ends ann's, though nobody signed out in between.
  ASSERT_TRUE(d.finish(d.session->sign_in(credentials("ben"))));
  const auto ben = d.session->sign_in_mark();
  ASSERT_TRUE(ben);
  EXPECT_NE(ben, ann);
  EXPECT_TRUE(ann_ended->try_take());
  EXPECT_TRUE(waiter_for(ann)->try_take()) << "an ended sign-in wakes at once";
  EXPECT_FALSE(d.finish(d.session->while_signed_in(*ann, land)));
  EXPECT_EQ(landed, 1);

  auto ben_ended = waiter_for(ben);
  ASSERT_EQ(d.text(d.session->sign_out()), "ok");
  EXPECT_EQ(d.session->sign_in_mark(), std::nullopt);
  EXPECT_TRUE(ben_ended->try_take());
  EXPECT_FALSE(d.finish(d.session->while_signed_in(*ben, land)));
  EXPECT_EQ(landed, 1);
}

// What background work lands goes through the same door: a sign-out that
// arrives while it lands waits for it, then stops the work; what tries to
// land after the sign-out is refused.
TEST(SessionDoor, ASignOutWaitsForWhatIsLandingAndRefusesWhatComesAfter) {
  Desk d;
  ASSERT_TRUE(d.finish(d.session->sign_in(credentials("ann"))));
  ASSERT_EQ(d.text(d.session->start_timer(std::nullopt)), "ok");
  const auto mark = d.session->sign_in_mark().value();
  publishing::JournalPublisher collected(d.journal);
  auto land = [&]() -> Task<void> {
    auto published = co_await collected.publish(
        qv_testing::samples::envelope(qv_testing::samples::events().at(12)));  // ObservationRecorded
    EXPECT_TRUE(published);
  };
  d.publisher->clear();

  d.held->hold_next();
  auto landing = d.start(d.session->while_signed_in(mark, land));
  d.settle();
  ASSERT_TRUE(d.held->holding());
  auto signed_out = d.start(d.session->sign_out());
  d.settle();
  EXPECT_NE(signed_out.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  d.held->release();
  d.settle();
  ASSERT_EQ(landing.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(landing.get());
  ASSERT_EQ(signed_out.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(text_of(signed_out.get()), "ok");
  EXPECT_EQ(d.publisher->kinds(), (std::vector<EventKind>{EventKind::ObservationRecorded, EventKind::TimerStopped,
                                                          EventKind::TrackingStopped, EventKind::UserLoggedOut}));

  d.publisher->clear();
  EXPECT_FALSE(d.finish(d.session->while_signed_in(mark, land)));
  EXPECT_TRUE(d.publisher->envelopes().empty());
}

}  // namespace
}  // namespace qv_app::test
