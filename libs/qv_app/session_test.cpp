#include "qv_app/session.hpp"

#include "qv_app/mock_auth.hpp"
#include "qv_app/test_support.hpp"

namespace qv_app::test {
namespace {

using qv_core::event::EventKind;
using session::CurrentSession;

std::string text_of(const work::Outcome& o) { return o ? "ok" : work::display(o.error()); }

qv_core::ports::auth::Credentials credentials(std::string identifier) {
  return {std::move(identifier), qv_core::SecretString(std::string("pw"))};
}

// One run of the agent's services over a database that outlives it, as the
// next start finds it.
struct Run {
  Run(SqliteDb& db, std::shared_ptr<qv_testing::FakeClock> clock, qv_core::DeviceId device)
      : journal(std::make_shared<publishing::AnnouncingJournal>(db.storage(), publisher)),
        auth(std::make_shared<auth::AuthService>(std::make_shared<mock_auth::MockAuthProvider>(), db.storage(),
                                                 db.storage(), journal, clock, device)),
        timer(std::make_shared<timer::TimerService>(db.storage(), journal, clock, device)),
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

struct Device {
  SqliteDb db;
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  Run next_run() { return Run(db, clock, device); }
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

TEST(SessionService, SignOutEmptiesTheSlotWhateverItsOutcome) {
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

  // A session whose row is gone cannot be signed out, and is gone from the slot all the same.
  auto ben = run(r.session->sign_in(credentials("ben")));
  ASSERT_TRUE(ben);
  d.db.exec("DELETE FROM sessions");
  EXPECT_EQ(text_of(run(r.session->sign_out())), "session " + ben->session.session_id.to_string() + " was not found");
  EXPECT_FALSE(r.session->current());
}

}  // namespace
}  // namespace qv_app::test
