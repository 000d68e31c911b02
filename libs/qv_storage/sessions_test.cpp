/*
 * Exercises the session methods of Storage against a real database file: round trips with and
 * without expiry, choosing a device's latest session by insertion order, revocation, and how
 * columns corrupted through raw SQL surface as errors. The session helper fixes the user and
 * device, so only the id, creation instant, revoked flag and expiry vary between rows.
 */
#include <gtest/gtest.h>

#include "qv_storage/test_support.hpp"

namespace qv_storage {
namespace {

using qv_core::CoreError;
using qv_core::DeviceId;
using qv_core::SessionId;
using qv_core::Timestamp;
using qv_core::UserId;
using qv_core::model::Session;

class SessionsTest : public test::StorageTest {
 protected:
  Session session(DeviceId device, std::int64_t created_ms, bool revoked = false,
                  std::optional<Timestamp> expires = std::nullopt) {
    return Session{SessionId::new_v7(), user_, device, Timestamp::from_epoch_millis(created_ms), expires, revoked};
  }
  UserId user_ = UserId::new_v7();
  DeviceId device_ = DeviceId::new_v7();
};

TEST_F(SessionsTest, InsertAndGetRoundTripWithAndWithoutExpiry) {
  Storage& s = storage();
  const Session plain = session(device_, 1'750'000'000'123);
  // expiring is both revoked and given an expiry of 1 ms, so the flag and the optional timestamp
  // are each checked through the round trip.
  const Session expiring = session(device_, 1'750'000'000'000, true, Timestamp::from_epoch_millis(1));
  ASSERT_TRUE(run(s.insert(plain)));
  ASSERT_TRUE(run(s.insert(expiring)));
  EXPECT_EQ(*run(s.get(plain.id)), plain);
  EXPECT_EQ(*run(s.get(expiring.id)), expiring);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE expires_at_ms IS NULL"), 1);
  // An unknown id reads back as an empty optional, not as an error.
  EXPECT_EQ(run(s.get(SessionId::new_v7()))->has_value(), false);
}

// The order of insertion is the order of the sign-ins, whatever created_at
// says: a wall clock set back makes a later sign-in look older.
TEST_F(SessionsTest, LatestInsertedIsTheDevicesLastInsertRevokedOrNotWhateverItsCreation) {
  Storage& s = storage();
  EXPECT_EQ(*run(s.latest_inserted_for_device(device_)), std::nullopt);
  const Session ahead = session(device_, 9000);
  // behind is inserted after ahead but with an earlier created_at, so ordering by creation would
  // pick ahead; other_device is inserted last but excluded by its device_id.
  const Session behind = session(device_, 1000);
  const Session other_device = session(DeviceId::new_v7(), 500);
  for (const auto& x : {ahead, behind, other_device}) ASSERT_TRUE(run(s.insert(x)));
  EXPECT_EQ(*run(s.latest_inserted_for_device(device_)), behind);

  // Revoked, it is still the last: an earlier active session does not stand in.
  ASSERT_TRUE(run(s.revoke(behind.id)));
  auto last = run(s.latest_inserted_for_device(device_));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->id, behind.id);
  EXPECT_TRUE((*last)->revoked);

  // The order holds in the file, for the next start; a row deleted leaves
  // the one inserted before it last, and one inserted after comes after all.
  auto again = reopen();
  ASSERT_TRUE(again);
  EXPECT_EQ(run(again->latest_inserted_for_device(device_))->value().id, behind.id);
  // Once behind is deleted, ahead holds the highest rowid among this device's rows; next is
  // inserted afterwards and comes last even with created_at at 1 ms.
  exec("DELETE FROM sessions WHERE id = '" + behind.id.to_string() + "'");
  EXPECT_EQ(*run(again->latest_inserted_for_device(device_)), ahead);
  const Session next = session(device_, 1);
  ASSERT_TRUE(run(again->insert(next)));
  EXPECT_EQ(*run(again->latest_inserted_for_device(device_)), next);
}

TEST_F(SessionsTest, RevokeIsIdempotentAndIgnoresUnknownIds) {
  Storage& s = storage();
  const Session x = session(device_, 1000);
  ASSERT_TRUE(run(s.insert(x)));
  ASSERT_TRUE(run(s.revoke(x.id)));
  ASSERT_TRUE(run(s.revoke(x.id)));
  ASSERT_TRUE(run(s.revoke(SessionId::new_v7())));
  // Revoking twice and revoking an unknown id still leave exactly one row, revoked.
  EXPECT_EQ(scalar("SELECT revoked FROM sessions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(SessionsTest, RevokedAnyNonZeroValueCountsAsRevoked) {
  Storage& s = storage();
  const Session x = session(device_, 1000);
  ASSERT_TRUE(run(s.insert(x)));
  // Stores 2, a value insert never writes, to show read_row treats any nonzero value as revoked.
  exec("UPDATE sessions SET revoked = 2");
  EXPECT_TRUE(run(s.get(x.id))->value().revoked);
  EXPECT_TRUE(run(s.latest_inserted_for_device(device_))->value().revoked);
}

TEST_F(SessionsTest, DuplicateInsertFailsAndKeepsTheFirstRow) {
  Storage& s = storage();
  Session x = session(device_, 1000);
  ASSERT_TRUE(run(s.insert(x)));
  Session again = x;
  again.created_at = Timestamp::from_epoch_millis(9999);
  auto failed = run(s.insert(again));
  ASSERT_FALSE(failed);
  // The unique-key failure reaches the caller as dependency_unavailable with SQLite's message, and
  // the stored row keeps its original created_at.
  EXPECT_EQ(failed.error(), CoreError::dependency_unavailable("storage", "UNIQUE constraint failed: sessions.id"));
  EXPECT_EQ(*run(s.get(x.id)), x);
}

TEST_F(SessionsTest, BadColumnsFailTheCallNamingTheColumn) {
  Storage& s = storage();
  const Session x = session(device_, 1000);
  ASSERT_TRUE(run(s.insert(x)));
  const std::string id = x.id.to_string();
  struct Case {
    std::string update;
    std::string reason;
  };
  // Each case corrupts one column's type; the error names the type found, the column index in the
  // SELECT and the column name. The last case shows that a REAL in the nullable expiry column is
  // rejected, not truncated.
  const std::vector<Case> cases{
      {"user_id = 'not-a-uuid'", "Invalid column type Text (not an identifier) at index: 1, name: user_id"},
      {"device_id = X'00'", "Invalid column type Blob at index: 2, name: device_id"},
      {"created_at_ms = 'soon'", "Invalid column type Text at index: 3, name: created_at_ms"},
      {"revoked = 'yes'", "Invalid column type Text at index: 5, name: revoked"},
      {"expires_at_ms = 1.5", "Invalid column type Real at index: 4, name: expires_at_ms"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM sessions");
    ASSERT_TRUE(run(s.insert(x)));
    exec("UPDATE sessions SET " + c.update);
    auto got = run(s.get(x.id));
    ASSERT_FALSE(got) << c.update;
    EXPECT_EQ(got.error(), CoreError::dependency_unavailable("storage", c.reason));
  }
  // An unparsable id is found by its text and fails the same way.
  exec("DELETE FROM sessions");
  // The lookup by device finds the row by its text, then fails parsing the id in column 0.
  exec("INSERT INTO sessions VALUES ('garbage', '" + user_.to_string() + "', '" + device_.to_string() +
       "', 1, NULL, 0)");
  auto latest = run(s.latest_inserted_for_device(device_));
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().text(), "Invalid column type Text (not an identifier) at index: 0, name: id");
}

TEST_F(SessionsTest, InstantsOutsideTheCalendarReadAsTheEpoch) {
  Storage& s = storage();
  const Session x = session(device_, 1000);
  ASSERT_TRUE(run(s.insert(x)));
  // The largest and smallest int64 millisecond values both read back as a default Timestamp rather
  // than failing the call.
  exec("UPDATE sessions SET created_at_ms = 9223372036854775807, expires_at_ms = -9223372036854775808");
  auto got = run(s.get(x.id));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->created_at, Timestamp());
  EXPECT_EQ((*got)->expires_at, Timestamp());
}

}  // namespace
}  // namespace qv_storage
