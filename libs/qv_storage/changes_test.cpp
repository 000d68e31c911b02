/*
 * Tests Storage's commit, close and open paths and holds_sealed_rows against a real SQLite file in
 * the fixture's directory. Each test builds Change values of time-entry writes and event
 * envelopes, commits them through the storage, and then reads the tables back with SQL to see what
 * was written, rolled back or queued in the outbox. Some checks look at the file system as well:
 * the -wal file that close must remove, and a newer-schema file that open must leave exactly as it
 * was.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_storage/schema.hpp"
#include "qv_storage/test_support.hpp"
#include "qv_testing/samples.hpp"

namespace qv_storage {
namespace {

using qv_core::Timestamp;
using qv_core::Uuid;
using qv_core::WallDuration;
using qv_core::event::EventEnvelope;
using qv_core::ports::Change;
using qv_core::ports::TimeEntryWrite;
namespace ev = qv_core::event;
namespace samples = qv_testing::samples;

// Reads in binary mode, so comparing two reads sees every byte of the file unchanged.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs sql on a connection of its own (beside the storage's).
int exec_on(const std::filesystem::path& db, const char* sql) {
  // Opens a connection separate from the storage's, so the SQL runs outside any of its
  // transactions.
  sqlite3* conn = nullptr;
  int rc = sqlite3_open(db.c_str(), &conn);
  if (rc == SQLITE_OK) rc = sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
  // Closes even when the open failed, because sqlite3_open can return a handle together with an
  // error. The first failing code is returned, so SQLITE_OK means both the open and the SQL
  // succeeded.
  sqlite3_close(conn);
  return rc;
}

class ChangesTest : public test::StorageTest {
 protected:
  // Every envelope shares the sample device and one fixed time. Only the event and a fresh v7 id
  // differ between calls.
  static EventEnvelope envelope(ev::DomainEvent event) {
    return EventEnvelope::make(std::move(event), samples::kDevice, Uuid::new_v7(),
                               Timestamp::from_epoch_millis(1'750'000'000'000));
  }
  // Each call gives new entry and user ids and only a start time, so the entry is still open. The
  // first test later closes it with an update.
  static qv_core::model::TimeEntry entry() {
    qv_core::model::TimeEntry e;
    e.id = qv_core::TimeEntryId::new_v7();
    e.user_id = qv_core::UserId::new_v7();
    e.device_id = samples::kDevice;
    e.started_at = Timestamp::from_epoch_millis(1'750'000'000'000);
    return e;
  }
  // The table name is pasted into the SQL as is; the tests pass only fixed literals.
  std::int64_t rows(const char* table) { return scalar(std::string("SELECT COUNT(*) FROM ") + table); }
};

TEST_F(ChangesTest, TheRowsAndEventsOfAChangeAreCommittedTogetherInOrder) {
  Storage& s = storage();
  auto e = entry();
  Change change;
  change.time_entries.push_back({TimeEntryWrite::Op::Insert, e});
  change.events.push_back(envelope(ev::TimerStarted{e.id, 7, std::nullopt}));
  change.events.push_back(envelope(ev::TrackingStarted{}));
  // The sync run's own kinds never go into the outbox.
  change.events.push_back(envelope(ev::SyncCompleted{1}));
  ASSERT_TRUE(run(s.commit(change)));

  EXPECT_EQ(rows("time_entries"), 1);
  // The outbox's rowid order must follow change.events: the first two ids, comma-joined.
  // SyncCompleted is left out, so a third id would show it was queued.
  EXPECT_EQ(text("SELECT group_concat(event_id, ',') FROM (SELECT event_id FROM outbox ORDER BY rowid)"),
            change.events[0].event_id.to_string() + "," + change.events[1].event_id.to_string());

  // A closing update with its event.
  e.ended_at = Timestamp::from_epoch_millis(1'750'000'060'000);
  e.duration = WallDuration::from_secs(60);
  Change stop;
  stop.time_entries.push_back({TimeEntryWrite::Op::Update, e});
  stop.events.push_back(envelope(ev::TimerStopped{e.id, e.duration, 7, std::nullopt}));
  ASSERT_TRUE(run(s.commit(stop)));
  EXPECT_EQ(scalar("SELECT duration_ms FROM time_entries"), 60'000);
  // Three rows: the two queued by the first commit plus TimerStopped.
  EXPECT_EQ(rows("outbox"), 3);

  // Nothing to write touches nothing (not even a transaction).
  Change nothing;
  ASSERT_TRUE(run(s.commit(nothing)));
}

// Any failing write -- the entry's, or an event's at the very end -- takes
// the whole change back with it.
TEST_F(ChangesTest, AFailingWriteLeavesNothingOfTheChange) {
  Storage& s = storage();
  const auto queued = envelope(ev::TrackingPaused{});
  // Queued before the cases, so each failing case must leave the outbox at exactly this one row.
  ASSERT_TRUE(run(s.enqueue(queued)));

  struct Case {
    const char* name;
    std::function<Change()> make;
  };
  const std::vector<Case> cases = {
      {"event id already queued",
       [&] {
         Change c;
         auto e = entry();
         c.time_entries.push_back({TimeEntryWrite::Op::Insert, e});
         c.events.push_back(envelope(ev::TimerStarted{e.id, std::nullopt, std::nullopt}));
         c.events.push_back(queued);  // UNIQUE violation on the last statement
         return c;
       }},
      {"update of a missing entry",
       [&] {
         Change c;
         c.events.push_back(envelope(ev::TrackingStopped{}));
         // write_all writes time entries before outbox rows, so the failing update is reached
         // first. The event pushed above it must still not remain.
         c.time_entries.push_back({TimeEntryWrite::Op::Update, entry()});
         return c;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = c.make();
    auto r = run(s.commit(change));
    ASSERT_FALSE(r);
    // These counts are the same after every case: the row queued beforehand stays, and nothing of
    // the change does.
    EXPECT_EQ(rows("time_entries"), 0);
    EXPECT_EQ(rows("outbox"), 1);
  }
  // The connection is usable afterwards: no transaction was left open.
  Change after;
  after.events.push_back(envelope(ev::TrackingStopped{}));
  ASSERT_TRUE(run(s.commit(after)));
  EXPECT_EQ(rows("outbox"), 2);
}

TEST_F(ChangesTest, AnObservationIsStoredSealedAndQueuedInOneCommit) {
  // With a key the storage seals observations, which the encrypted column then shows as 1.
  auto key = *qv_security::crypto::generate_key();
  Storage& s = storage(key);
  qv_core::model::Observation observation{Uuid::new_v7(), samples::kCollectorId, samples::kDevice, samples::kWhen,
                                          qv_core::model::IdleStatus{true, WallDuration::from_secs(90)}};
  Change c;
  c.events.push_back(envelope(ev::ObservationRecorded{observation}));
  // Copied before the commit, because an observation makes commit move the events to the pool and
  // back.
  const auto queued = c.events;
  ASSERT_TRUE(run(s.commit(c)));
  // The envelopes come back unchanged, for the caller to announce.
  EXPECT_EQ(c.events, queued);
  EXPECT_EQ(scalar("SELECT encrypted FROM observations"), 1);
  EXPECT_EQ(rows("outbox"), 1);
  auto got = run(s.get(observation.id));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, observation);

  // The same observation again: its row exists, so neither is written twice.
  Change again;
  again.events.push_back(envelope(ev::ObservationRecorded{observation}));
  // The duplicate observation row fails the transaction, so its outbox row is rolled back with it,
  // while the envelope still comes back to the change.
  EXPECT_FALSE(run(s.commit(again)));
  EXPECT_EQ(again.events.size(), 1u);
  EXPECT_EQ(rows("observations"), 1);
  EXPECT_EQ(rows("outbox"), 1);
}

TEST_F(ChangesTest, CloseLeavesEveryRowInTheFileAloneAndRefusesLaterCalls) {
  Storage& s = storage();
  // Enough rows that the log holds them until the checkpoint.
  for (int i = 0; i < 50; ++i) {
    Change c;
    c.time_entries.push_back({TimeEntryWrite::Op::Insert, entry()});
    c.events.push_back(envelope(ev::TrackingStarted{}));
    ASSERT_TRUE(run(s.commit(c)));
  }
  // The log must exist before close, so its absence afterward shows the TRUNCATE checkpoint ran
  // and the connection was closed.
  ASSERT_TRUE(std::filesystem::exists(db_path_.string() + "-wal"));
  ASSERT_TRUE(run(s.close()));
  EXPECT_FALSE(std::filesystem::exists(db_path_.string() + "-wal"));
  const auto closed = run(s.count());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "dependency 'storage' unavailable: the database is closed");
  EXPECT_TRUE(run(s.close())) << "a second close does nothing";

  // The file alone, copied away from any -wal or -shm, has every row.
  const auto copy = dir_.path() / "copy.db";
  std::filesystem::copy_file(db_path_, copy);
  auto c = sqlite::Connection::open(copy.c_str(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(c);
  auto stmt = c->prepare("SELECT (SELECT COUNT(*) FROM time_entries) || '/' || (SELECT COUNT(*) FROM outbox)");
  ASSERT_TRUE(stmt && stmt->step() && true);
  EXPECT_EQ(std::string(stmt->column_text(0)), "50/50");
}

// A file written by a newer agent: refused before any pragma or migration,
// byte for byte as it was, with no -wal left beside it.
TEST_F(ChangesTest, ANewerSchemaIsRefusedAndTheFileIsLeftUntouched) {
  // Version 99 is above every known migration; the extra table stands for what that newer schema
  // wrote.
  exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL);"
       "INSERT INTO schema_migrations VALUES (1, 0), (99, 0);"
       "CREATE TABLE future_things (x);");
  // Replacing the raw connection with an empty one closes it, so the file is settled before its
  // bytes are taken.
  raw() = sqlite::Connection();
  const std::string before = slurp(db_path_);
  struct stat st_before {};
  ASSERT_EQ(::stat(db_path_.c_str(), &st_before), 0);

  auto opened = Storage::open_blocking(pool_, db_path_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::TooNew);
  EXPECT_EQ(opened.error().display(),
            "the database's schema version 99 is newer than this agent supports: this agent knows schema versions "
            "up to " +
                std::to_string(schema::migrations().back().version) +
                "; it was written by a newer quelvara-agentd, so the file is left as it is -- install that version "
                "again");
  EXPECT_EQ(slurp(db_path_), before);
  EXPECT_FALSE(std::filesystem::exists(db_path_.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db_path_.string() + "-journal"));
}

TEST_F(ChangesTest, SealedRowsAreFoundWithoutWritingAnything) {
  // A path with no file answers false and must not be created by the check.
  EXPECT_EQ(holds_sealed_rows(dir_.path() / "missing.db"), false);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing.db"));

  Storage& plain = storage();
  qv_core::model::Observation o{Uuid::new_v7(), samples::kCollectorId, samples::kDevice, samples::kWhen,
                                qv_core::model::IdleStatus{false, WallDuration::from_secs(1)}};
  ASSERT_TRUE(run(plain.insert(std::vector{o})));
  EXPECT_EQ(holds_sealed_rows(db_path_), false) << "plain rows are not sealed";

  // The same file reopened with a key, so rows written from here on are sealed.
  auto sealed = reopen(*qv_security::crypto::generate_key());
  o.id = Uuid::new_v7();
  ASSERT_TRUE(run(sealed->insert(std::vector{o})));
  EXPECT_EQ(holds_sealed_rows(db_path_), true);

  // A sealed outbox envelope alone counts too.
  ASSERT_EQ(exec_on(db_path_, "DELETE FROM observations"), SQLITE_OK);
  EXPECT_EQ(holds_sealed_rows(db_path_), false);
  ASSERT_TRUE(run(sealed->enqueue(envelope(ev::TrackingStarted{}))));
  EXPECT_EQ(holds_sealed_rows(db_path_), true);

  // A file of another kind is an error, never "no sealed rows".
  std::ofstream(dir_.path() / "junk.db") << "this is not a database, not even close to one, really not";
  EXPECT_FALSE(holds_sealed_rows(dir_.path() / "junk.db"));
}

}  // namespace
}  // namespace qv_storage
