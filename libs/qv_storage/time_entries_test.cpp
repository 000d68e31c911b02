/*
 * Exercises the time-entry repository against a real database file: each test opens the storage
 * through the fixture, writes and reads entries through it, and uses the fixture's second plain
 * connection to check stored columns or plant rows the repository would never write. The entry
 * helper fills in the fixture's user and device unless a test names another user, so queries
 * scoped to user_ see only the rows meant for them.
 */
#include <gtest/gtest.h>

#include "qv_storage/test_support.hpp"

namespace qv_storage {
namespace {

using qv_core::CoreError;
using qv_core::DeviceId;
using qv_core::TimeEntryId;
using qv_core::Timestamp;
using qv_core::UserId;
using qv_core::WallDuration;
using qv_core::model::TimeEntry;

class TimeEntriesTest : public test::StorageTest {
 protected:
  // A nil user means the fixture's own user_; the id is a fresh v7 each call, so entries never
  // collide unless a test copies one.
  TimeEntry entry(std::int64_t started_ms, std::optional<std::int64_t> ended_ms, std::uint64_t secs,
                  UserId user = UserId()) {
    TimeEntry e;
    e.id = TimeEntryId::new_v7();
    e.user_id = user.uuid().is_nil() ? user_ : user;
    e.device_id = device_;
    e.started_at = Timestamp::from_epoch_millis(started_ms);
    if (ended_ms) e.ended_at = Timestamp::from_epoch_millis(*ended_ms);
    e.duration = WallDuration::from_secs(secs);
    return e;
  }
  // A failed query is flagged through EXPECT_TRUE and returns WallDuration::max(), so any later
  // equality check also fails.
  WallDuration total(Storage& s, std::int64_t from, std::int64_t to, UserId user = UserId()) {
    auto r = run(s.total_closed_duration(user.uuid().is_nil() ? user_ : user, Timestamp::from_epoch_millis(from),
                                         Timestamp::from_epoch_millis(to)));
    EXPECT_TRUE(r);
    return r ? *r : WallDuration::max();
  }
  UserId user_ = UserId::new_v7();
  DeviceId device_ = DeviceId::new_v7();
};

TEST_F(TimeEntriesTest, InsertGetRoundTripKeepsEveryField) {
  Storage& s = storage();
  TimeEntry e = entry(1'750'000'000'123, 1'750'000'100'456, 100);
  e.note = "writing \"specs\"";
  e.project_id = -7;
  // The largest int64, to show project and task ids round-trip at the column's limit; -7 shows
  // negatives do too.
  e.task_id = 9'223'372'036'854'775'807;
  ASSERT_TRUE(run(s.insert(e)));
  EXPECT_EQ(*run(s.get(e.id)), e);
  EXPECT_EQ(run(s.get(TimeEntryId::new_v7()))->has_value(), false);
}

TEST_F(TimeEntriesTest, DurationIsStoredInWholeSeconds) {
  Storage& s = storage();
  TimeEntry e = entry(1000, 60'900, 0);
  // 59 s and 900 ms: the write keeps whole seconds only, so 59'000 is stored and 59 s is read
  // back.
  e.duration = *WallDuration::from_parts(59, 900'000'000);
  ASSERT_TRUE(run(s.insert(e)));
  EXPECT_EQ(scalar("SELECT duration_ms FROM time_entries"), 59'000);
  EXPECT_EQ(run(s.get(e.id))->value().duration, WallDuration::from_secs(59));

  exec("UPDATE time_entries SET duration_ms = -5");
  EXPECT_EQ(run(s.get(e.id))->value().duration, WallDuration());
  // Reading does not round: 1999 planted milliseconds come back as 1999. The test expects a start
  // far beyond the usual range to read as a default Timestamp.
  exec("UPDATE time_entries SET duration_ms = 1999, started_at_ms = 9223372036854775807");
  EXPECT_EQ(run(s.get(e.id))->value().duration, WallDuration::from_millis(1999));
  EXPECT_EQ(run(s.get(e.id))->value().started_at, Timestamp());
}

TEST_F(TimeEntriesTest, UpdateRewritesOnlyEndDurationAndNote) {
  Storage& s = storage();
  TimeEntry e = entry(1000, std::nullopt, 0);
  e.note = "draft";
  e.project_id = 3;
  e.task_id = 4;
  ASSERT_TRUE(run(s.insert(e)));

  TimeEntry changed = e;
  changed.ended_at = Timestamp::from_epoch_millis(61'000);
  changed.duration = WallDuration::from_secs(60);
  changed.note = std::nullopt;
  changed.project_id = 99;
  changed.task_id = std::nullopt;
  // The user and start changes must be ignored by update, because its statement sets only end,
  // duration and note.
  changed.user_id = UserId::new_v7();
  changed.started_at = Timestamp::from_epoch_millis(5);
  ASSERT_TRUE(run(s.update(changed)));

  TimeEntry expected = e;
  expected.ended_at = changed.ended_at;
  expected.duration = changed.duration;
  expected.note = std::nullopt;
  // project_id and task_id keep their inserted values 3 and 4 even though changed carried 99 and
  // none.
  EXPECT_EQ(*run(s.get(e.id)), expected);
}

TEST_F(TimeEntriesTest, UpdateOfAnUnknownIdIsNotFound) {
  Storage& s = storage();
  const TimeEntry e = entry(1000, 2000, 1);
  auto r = run(s.update(e));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::not_found("time entry", e.id.to_string()));
  // The failed update must not create a row, so the table stays empty.
  EXPECT_EQ(r.error().display(), "time entry " + e.id.to_string() + " was not found");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM time_entries"), 0);
}

TEST_F(TimeEntriesTest, OpenForUserIsTheLatestStartedOpenEntry) {
  Storage& s = storage();
  ASSERT_TRUE(run(s.insert(entry(1000, 2000, 1))));
  // A closed entry alone gives no open entry.
  EXPECT_EQ(*run(s.open_for_user(user_)), std::nullopt);
  const TimeEntry first = entry(3000, std::nullopt, 0);
  const TimeEntry second = entry(4000, std::nullopt, 0);
  const TimeEntry someone_else = entry(5000, std::nullopt, 0, UserId::new_v7());
  for (const auto& e : {first, second, someone_else}) ASSERT_TRUE(run(s.insert(e)));
  // second started at 4000, later than first at 3000; someone_else started even later but belongs
  // to another user.
  EXPECT_EQ(*run(s.open_for_user(user_)), second);
}

TEST_F(TimeEntriesTest, TotalCountsClosedEntriesStartingInsideTheHalfOpenRange) {
  Storage& s = storage();
  EXPECT_EQ(total(s, 0, 1'000'000), WallDuration());
  for (const auto& e : {
           entry(999, 5000, 1),           // started before `from`
           entry(1000, 2000, 10),         // exactly at `from`: counts
           entry(1500, 900'000, 100),     // ends after `to`: counts whole
           entry(2000, std::nullopt, 7),  // open: never counts
           entry(3000, 3500, 1000),       // exactly at `to`: does not count
           entry(1200, 1300, 5, UserId::new_v7()),
       })
    ASSERT_TRUE(run(s.insert(e)));
  // Only the entries at 1000 (10 s) and 1500 (100 s) qualify, so the sum is 110 s.
  EXPECT_EQ(total(s, 1000, 3000), WallDuration::from_secs(110));
  // An empty range [3000, 3000) matches nothing; a reversed one likewise gives zero rather than an
  // error.
  EXPECT_EQ(total(s, 3000, 3000), WallDuration());
  EXPECT_EQ(total(s, 5000, 1000), WallDuration());
  exec("UPDATE time_entries SET duration_ms = -1000000 WHERE started_at_ms = 1500");
  // The sum becomes 10'000 - 1'000'000 = -990'000 ms, and a negative total reads as zero.
  EXPECT_EQ(total(s, 1000, 3000), WallDuration());
}

TEST_F(TimeEntriesTest, SumOverflowIsAStorageError) {
  Storage& s = storage();
  ASSERT_TRUE(run(s.insert(entry(1000, 2000, 1))));
  ASSERT_TRUE(run(s.insert(entry(1001, 2000, 1))));
  // Two such values overflow the 64-bit SUM, and the test expects that failure to surface as a
  // storage error rather than a wrapped number.
  exec("UPDATE time_entries SET duration_ms = 9223372036854775000");
  auto r = run(s.total_closed_duration(user_, Timestamp::from_epoch_millis(0), Timestamp::from_epoch_millis(5000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::dependency_unavailable("storage", "integer overflow"));
}

TEST_F(TimeEntriesTest, DuplicateIdAndBadRowsAreStorageErrors) {
  Storage& s = storage();
  const TimeEntry e = entry(1000, 2000, 1);
  ASSERT_TRUE(run(s.insert(e)));
  TimeEntry again = e;
  again.duration = WallDuration::from_secs(50);
  auto dup = run(s.insert(again));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), CoreError::dependency_unavailable("storage", "UNIQUE constraint failed: time_entries.id"));
  // The rejected duplicate leaves the first row, with its 1 s duration, untouched.
  EXPECT_EQ(*run(s.get(e.id)), e);

  // A blob in the note column is rejected even though its bytes would be readable as text.
  exec("UPDATE time_entries SET note = X'6E6F7465'");
  auto bad_note = run(s.get(e.id));
  ASSERT_FALSE(bad_note);
  EXPECT_EQ(bad_note.error().text(), "Invalid column type Blob at index: 6, name: note");

  exec("UPDATE time_entries SET note = NULL, project_id = 'seven'");
  EXPECT_EQ(run(s.get(e.id)).error().text(), "Invalid column type Text at index: 7, name: project_id");

  // A row whose id is not an identifier: found by its text, fails naming column 0.
  exec("UPDATE time_entries SET project_id = NULL");
  // Left open with no end, this row matches open_for_user and starts later than nothing else, so
  // reading its text id fails at column 0.
  exec("INSERT INTO time_entries (id, user_id, device_id, started_at_ms, duration_ms) VALUES ('x', '" +
       user_.to_string() + "', '" + device_.to_string() + "', 1, 0)");
  auto open = run(s.open_for_user(user_));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().name(), "storage");
  EXPECT_EQ(open.error().text(), "Invalid column type Text (not an identifier) at index: 0, name: id");
}

}  // namespace
}  // namespace qv_storage
