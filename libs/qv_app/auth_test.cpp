/*
 * Tests the authentication service's sign-in and sign-out. The first group runs over a real SQLite
 * store with the mock provider and checks the users and sessions rows and the announced events.
 * The second uses in-memory repositories whose steps can be made to fail once. The last uses a
 * provider that refuses revocation. The sign_in helper chains authenticate then record_sign_in as
 * a session would; the tests that call the two apart check that only the record writes. Each test
 * builds its own fixture, so the clock, publisher and store start empty.
 */
#include "qv_app/auth.hpp"

#include "qv_app/mock_auth.hpp"
#include "qv_app/test_support.hpp"
#include "qv_core/try.hpp"

namespace qv_app::test {
namespace {

using qv_core::event::EventKind;
using qv_core::ports::auth::AuthOutcome;
using qv_core::ports::auth::Credentials;
namespace ev = qv_core::event;

// The message every refused credential pair in RefusedCredentialsLeaveNoRowAndNoEvent is expected
// to display, whatever identifier or secret was given.
const char* const kRefused = "no active session for device 00000000-0000-0000-0000-000000000000";

// Moves both strings in and wraps the secret in SecretString, giving the shape authenticate takes.
Credentials credentials(std::string identifier, std::string secret) {
  return Credentials{std::move(identifier), qv_core::SecretString(std::move(secret))};
}

// A sign-in as the session makes one, with nobody to stop in between: the
// check, then the record.
Task<qv_core::Result<AuthOutcome>> sign_in(auth::AuthService& auth, Credentials credentials) {
  // A refused check ends the coroutine here with its error, so record_sign_in is never reached;
  // the refused-credentials test relies on this to find no rows and no event.
  QV_CO_AWAIT_TRY(outcome, auth.authenticate(std::move(credentials)));
  QV_CO_AWAIT_TRY_VOID(auth.record_sign_in(outcome));
  co_return outcome;
}

// The authentication service with the mock provider over the real database.
struct OverSqlite {
  // Declared first so it is constructed before journal and auth, which call db.storage() in their
  // initializers; members are built in declaration order.
  SqliteDb db;
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  // The device every session row and envelope in these tests is expected to carry.
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  std::shared_ptr<publishing::AnnouncingJournal> journal =
      std::make_shared<publishing::AnnouncingJournal>(db.storage(), publisher);
  // The same storage object is passed for both the user and the session repository.
  auth::AuthService auth{std::make_shared<mock_auth::MockAuthProvider>(), db.storage(), db.storage(), journal,
                         clock, device};

  std::vector<std::string> users() const {
    // Rows come back as pipe-joined text, as the expected strings show, and ORDER BY id keeps
    // comparisons stable.
    return db.rows("SELECT id, display_name, email, provider FROM users ORDER BY id");
  }
  std::vector<std::string> sessions() const {
    // For a fresh sign-in the first test expects expires_at_ms to read NULL and revoked to read 0.
    return db.rows("SELECT id, user_id, device_id, created_at_ms, expires_at_ms, revoked FROM sessions ORDER BY id");
  }
};

TEST(AuthOverSqlite, SignInKeepsTheIdentifierAsTypedAndRecordsAnActiveSession) {
  OverSqlite t;
  // Surrounding spaces are kept as typed: the outcome and the stored user both carry "  ann  " as
  // display name and email.
  auto outcome = run(t.auth.authenticate(credentials("  ann  ", "pw")));
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_EQ(outcome_text(run(t.auth.record_sign_in(*outcome))), "ok");
  EXPECT_EQ(outcome->user.display_name, "  ann  ");
  EXPECT_EQ(outcome->user.email, "  ann  ");
  EXPECT_EQ(outcome->user.provider, "mock");

  const auto user = outcome->user.id.to_string();
  const auto session = outcome->session_id.to_string();
  EXPECT_EQ(t.users(), std::vector<std::string>{user + "|  ann  |  ann  |mock"});
  // The session row's creation time must equal the fake clock's now in milliseconds, with no
  // expiry and not revoked.
  EXPECT_EQ(t.sessions(), std::vector<std::string>{fmt::format("{}|{}|{}|{}|NULL|0", session, user,
                                                               t.device.to_string(),
                                                               t.clock->now().to_epoch_millis())});

  auto envs = t.publisher->envelopes();
  ASSERT_EQ(envs.size(), 1u);
  // Exactly one envelope: a UserLoggedIn naming the mock provider, stamped with this device and
  // the clock's now.
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::UserLoggedIn{outcome->user.id, outcome->session_id, "mock"}));
  EXPECT_EQ(envs[0].device_id, t.device);
  EXPECT_EQ(envs[0].occurred_at, t.clock->now());
  // The secret goes nowhere.
  EXPECT_EQ(ev::to_json(envs[0]).find("pw"), std::string::npos);
}

// The check and the record are apart, so a sign-in can stop the work of
// whoever was signed in between them: the check writes nothing, and the
// session and UserLoggedIn are made when recorded.
TEST(AuthOverSqlite, TheCheckWritesNothingAndTheRecordIsMadeWhenRecorded) {
  OverSqlite t;
  auto checked = run(t.auth.authenticate(credentials("ann", "pw")));
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_TRUE(t.users().empty());
  EXPECT_TRUE(t.sessions().empty());
  EXPECT_TRUE(t.publisher->envelopes().empty());

  // The 5 seconds between check and record show that the session time and event time come from the
  // record call, not from the check.
  t.clock->advance_secs(5);
  ASSERT_EQ(outcome_text(run(t.auth.record_sign_in(*checked))), "ok");
  EXPECT_EQ(t.users().size(), 1u);
  EXPECT_EQ(t.db.one("SELECT created_at_ms FROM sessions"), std::to_string(t.clock->now().to_epoch_millis()));
  auto envs = t.publisher->envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::UserLoggedIn{checked->user.id, checked->session_id, "mock"}));
  EXPECT_EQ(envs[0].occurred_at, t.clock->now());
}

// Refused by the check: the sign-in ends there.
TEST(AuthOverSqlite, RefusedCredentialsLeaveNoRowAndNoEvent) {
  // Blank identifiers of ASCII and Unicode whitespace, including ideographic and no-break spaces,
  // and empty secrets; each pair is expected to be refused.
  const std::pair<std::string, std::string> refused[] = {
      {"", "pw"}, {"   ", "pw"}, {"\t\n ", "pw"}, {"\u3000\u00a0", "pw"}, {"ann", ""}, {"  ", ""},
  };
  // One fixture serves all six cases, so the final checks prove that none of the attempts left a
  // row or an event.
  OverSqlite t;
  for (const auto& [identifier, secret] : refused) {
    // The trace shows the secret's length rather than the secret itself.
    SCOPED_TRACE("identifier [" + identifier + "] secret length " + std::to_string(secret.size()));
    auto outcome = run(sign_in(t.auth, credentials(identifier, secret)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), kRefused);
    EXPECT_EQ(outcome.error().kind(), qv_core::CoreError::Kind::NotAuthenticated);
  }
  EXPECT_TRUE(t.users().empty());
  EXPECT_TRUE(t.sessions().empty());
  EXPECT_TRUE(t.publisher->envelopes().empty());
}

// The same identifier signed in twice gives two distinct users and two active sessions; the
// identifier does not merge them.
TEST(AuthOverSqlite, TwoSignInsWithOneIdentifierAreTwoUsersWithActiveSessions) {
  OverSqlite t;
  auto first = run(sign_in(t.auth, credentials("ann", "a")));
  t.clock->advance_secs(1);
  auto second = run(sign_in(t.auth, credentials("ann", "b")));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->user.id, second->user.id);
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_EQ(t.users().size(), 2u);
  EXPECT_EQ(t.db.one("SELECT count(*) FROM sessions WHERE revoked = 0"), "2");
  // latest_inserted_for_device is expected to return the second sign-in's session, the one
  // inserted last.
  auto latest = run(t.db.storage()->latest_inserted_for_device(t.device));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->id, second->session_id);
}

TEST(AuthOverSqlite, SignOutRevokesTheSessionAndAnnouncesIt) {
  OverSqlite t;
  auto in = run(sign_in(t.auth, credentials("ann", "pw")));
  ASSERT_TRUE(in);
  // Drops the sign-in's UserLoggedIn so only the sign-out's events are counted.
  t.publisher->clear();
  // The reason string is expected to pass through unchanged into UserLoggedOut.
  ASSERT_EQ(outcome_text(run(t.auth.logout(in->session_id, in->user.id, "user_initiated"))), "ok");
  EXPECT_EQ(t.db.one("SELECT revoked FROM sessions"), "1");
  auto envs = t.publisher->envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::UserLoggedOut{in->user.id, in->session_id, "user_initiated"}));
  auto latest = run(t.db.storage()->latest_inserted_for_device(t.device));
  ASSERT_TRUE(latest && *latest);
  // Revoking keeps the row: it is still the latest for the device, now flagged revoked.
  EXPECT_TRUE((*latest)->revoked);
}

TEST(AuthOverSqlite, SignOutOfADeletedSessionIsNotFoundAndSilent) {
  OverSqlite t;
  auto in = run(sign_in(t.auth, credentials("ann", "pw")));
  ASSERT_TRUE(in);
  // Deleting the row behind the service makes logout find nothing to revoke.
  t.db.exec("DELETE FROM sessions");
  t.publisher->clear();
  auto r = run(t.auth.logout(in->session_id, in->user.id, "user_initiated"));
  // A missing session gives NotFound with the session id in the message, and no event is
  // published.
  EXPECT_EQ(outcome_text(r), "session " + in->session_id.to_string() + " was not found");
  EXPECT_EQ(r.error().kind(), qv_core::CoreError::Kind::NotFound);
  EXPECT_TRUE(t.publisher->envelopes().empty());
}

// ---- failing steps, with the in-memory repositories ----

struct InMemory {
  // Separate in-memory repositories whose fail_* switches let one step fail once; the journal's
  // in-memory store is handed these same users and sessions objects.
  std::shared_ptr<qv_testing::InMemoryUserRepository> users = std::make_shared<qv_testing::InMemoryUserRepository>();
  std::shared_ptr<qv_testing::InMemorySessionRepository> sessions =
      std::make_shared<qv_testing::InMemorySessionRepository>();
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  std::shared_ptr<publishing::AnnouncingJournal> journal = std::make_shared<publishing::AnnouncingJournal>(
      std::make_shared<qv_testing::InMemoryJournal>(nullptr, users, sessions), publisher);
  auth::AuthService auth{std::make_shared<mock_auth::MockAuthProvider>(), users, sessions, journal, clock,
                         qv_core::DeviceId::new_v7()};
};

// The record's writes fail: the check went through, and nothing is written
// or announced.
TEST(AuthFailures, EachFailingSignInStepEndsItWithoutAnEvent) {
  {
    InMemory t;
    // The next user upsert fails; the check writes no user, so the failure lands in
    // record_sign_in.
    t.users->fail_upsert.once();
    auto checked = run(t.auth.authenticate(credentials("ann", "pw")));
    ASSERT_TRUE(checked);
    auto r = run(t.auth.record_sign_in(*checked));
    EXPECT_EQ(outcome_text(r), "dependency 'storage' unavailable: simulated failure");
    EXPECT_TRUE(t.users->all().empty());
    EXPECT_TRUE(t.sessions->all().empty());
    EXPECT_TRUE(t.publisher->envelopes().empty());
  }
  {
    InMemory t;
    // The session insert fails instead; the test expects no session and no event, and does not
    // look at the user row.
    t.sessions->fail_insert.once();
    auto checked = run(t.auth.authenticate(credentials("ann", "pw")));
    ASSERT_TRUE(checked);
    auto r = run(t.auth.record_sign_in(*checked));
    EXPECT_FALSE(r);
    EXPECT_TRUE(t.sessions->all().empty());
    EXPECT_TRUE(t.publisher->envelopes().empty());
  }
}

TEST(AuthFailures, AFailingSignOutStepLeavesTheSessionActiveAndSilent) {
  // Step 0 fails the session lookup and step 1 the revocation; each run builds a fresh fixture so
  // one failure cannot leak into the next.
  for (int step = 0; step < 2; ++step) {
    InMemory t;
    auto in = run(sign_in(t.auth, credentials("ann", "pw")));
    ASSERT_TRUE(in);
    t.publisher->clear();
    if (step == 0) t.sessions->fail_get.once();
    if (step == 1) t.sessions->fail_revoke.once();
    EXPECT_FALSE(run(t.auth.logout(in->session_id, in->user.id, "user_initiated")));
    // The session stays unrevoked and no UserLoggedOut is published.
    ASSERT_EQ(t.sessions->all().size(), 1u);
    EXPECT_FALSE(t.sessions->all()[0].revoked);
    EXPECT_TRUE(t.publisher->envelopes().empty());
  }
}

// A provider that refuses revocation: the sign-out stops there.
class NoRevoke final : public qv_core::ports::AuthProvider {
 public:
  // This name is what UserLoggedIn carries as provider, as the test below the class checks.
  std::string_view name() const override { return "strict"; }
  Task<qv_core::Result<qv_core::ports::auth::AuthOutcome>> authenticate(Credentials c) override {
    // Checking is delegated to a mock provider, so sign-in behaves as it does with the mock.
    co_return co_await inner_.authenticate(std::move(c));
  }
  Task<qv_core::Status> revoke(qv_core::SessionId) override {
    // Every revocation fails with permission denied, whatever the session.
    co_return qv_core::fail(qv_core::CoreError::permission_denied("revocation refused"));
  }

 private:
  mock_auth::MockAuthProvider inner_;
};

TEST(AuthFailures, ProviderRefusingRevocationFailsTheSignOutAndItsNameIsAnnounced) {
  InMemory t;
  // A second service over the fixture's repositories and journal, but with the refusing provider.
  auth::AuthService strict(std::make_shared<NoRevoke>(), t.users, t.sessions, t.journal, t.clock,
                           qv_core::DeviceId::new_v7());
  auto in = run(sign_in(strict, credentials("ann", "pw")));
  ASSERT_TRUE(in);
  EXPECT_EQ(std::get<ev::UserLoggedIn>(t.publisher->envelopes().at(0).event).provider, "strict");
  t.publisher->clear();
  EXPECT_EQ(outcome_text(run(strict.logout(in->session_id, in->user.id, "user_initiated"))),
            "permission denied: revocation refused");
  // The provider's refusal comes before the session is marked revoked, so the stored session stays
  // active.
  EXPECT_FALSE(t.sessions->all().at(0).revoked);
  EXPECT_TRUE(t.publisher->envelopes().empty());
}

}  // namespace
}  // namespace qv_app::test
