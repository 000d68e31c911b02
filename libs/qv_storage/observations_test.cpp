/*
 * Tests the observation operations of Storage against a real database: sealing and opening
 * payloads, reading payloads stored as BLOB or TEXT, the order in which decode failures are
 * reported, batches that stop at the first failing row, filtered and ordered queries, purging, and
 * both decoders on their own. The fixture builds observations with an optional sub-millisecond
 * offset, and truncated makes the same millisecond cut the storage makes, so a value read back
 * equals the original only after truncation. Helpers read columns straight through raw SQL to
 * check what was actually stored.
 */
#include "qv_storage/observations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_storage/test_support.hpp"
#include "qv_testing/samples.hpp"

namespace qv_storage {
namespace {

using qv_core::CoreError;
using qv_core::Timestamp;
using qv_core::Uuid;
using qv_core::WallDuration;
using qv_core::model::Observation;
using qv_core::model::ObservationQuery;
using ::testing::StartsWith;

// Builds a 32-byte key with every byte set to fill; distinct fills such as 7 and 8 give distinct
// keys.
qv_security::SharedKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return *qv_security::crypto::key_from_bytes(raw);
}

class ObservationsTest : public test::StorageTest {
 protected:
  // The instant is ms plus sub_ms_nanos, and the idle duration is ms % 1000 seconds, e.g. ms 4999
  // gives 999 s and ms 1000 gives 0 s.
  Observation obs(std::int64_t ms, std::uint32_t sub_ms_nanos = 0, Uuid collector = qv_testing::samples::kCollectorId) {
    auto t = Timestamp::from_epoch_millis(ms);
    return Observation{
        Uuid::new_v7(), collector, qv_testing::samples::kDevice,
        *Timestamp::from_unix(t.unix_secs(), t.subsec_nanos() + sub_ms_nanos),
        qv_core::model::IdleStatus{true, WallDuration::from_secs(static_cast<std::uint64_t>(ms % 1000))}};
  }
  static Observation truncated(Observation o) {
    o.occurred_at = Timestamp::from_epoch_millis(o.occurred_at.to_epoch_millis());
    return o;
  }
  // Records a failed query as a test failure and returns an empty list, so later expectations
  // still run.
  std::vector<Observation> query(Storage& s, ObservationQuery q) {
    auto r = run(s.query(q));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<Observation>{};
  }
  std::size_t stored_size(const Uuid& id) {
    // The id is pasted into the SQL as text; its UUID form contains no quote, so the literal stays
    // well formed.
    return static_cast<std::size_t>(
        scalar("SELECT length(payload) FROM observations WHERE id = '" + id.to_string() + "'"));
  }
  std::vector<std::uint8_t> stored_payload(const Uuid& id) {
    auto stmt = raw().prepare("SELECT payload FROM observations WHERE id = ?1");
    const std::string key = id.to_string();
    EXPECT_TRUE(stmt && stmt->bind_text(1, key) && *stmt->step());
    auto b = stmt->column_blob(0);
    return {b.begin(), b.end()};
  }
};

// Each sealed row must be exactly 28 bytes longer than its JSON, e.g. 100 bytes of JSON give 128
// stored.
TEST_F(ObservationsTest, SealedPayloadIsJsonPlus28BytesFreshPerRowAndOpensBack) {
  Storage& s = storage(test_key(7));
  const auto payloads = qv_testing::samples::payloads();
  std::vector<Observation> batch;
  for (const auto& p : payloads) {
    Observation o = obs(1'750'000'000'000, 400'000);
    o.payload = p;
    batch.push_back(o);
  }
  // Two rows with the same payload.
  Observation twin = batch.front();
  twin.id = Uuid::new_v7();
  batch.push_back(twin);
  ASSERT_TRUE(run(s.insert(batch)));

  for (const auto& o : batch) {
    EXPECT_EQ(stored_size(o.id), qv_core::model::to_json(o.payload).size() + 28);
    EXPECT_EQ(scalar("SELECT encrypted FROM observations WHERE id = '" + o.id.to_string() + "'"), 1);
    EXPECT_EQ(scalar("SELECT typeof(payload) = 'blob' FROM observations WHERE id = '" + o.id.to_string() + "'"), 1);
    auto back = run(s.get(o.id));
    ASSERT_TRUE(back && *back) << o.id.to_string();
    EXPECT_EQ(**back, truncated(o));
  }
  // The twin has the same payload but different sealed bytes, so sealing gives fresh bytes for
  // each row.
  EXPECT_NE(stored_payload(batch.front().id), stored_payload(twin.id));

  // The same rows through a storage without the key, and with another key.
  auto keyless = reopen();
  // The same file opened without a key must refuse sealed rows instead of returning their bytes.
  auto r = run(keyless->get(twin.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::dependency_unavailable("storage encryption",
                                                         "row is encrypted but no encryption key is configured"));
  auto other = reopen(test_key(8));
  r = run(other->get(twin.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::dependency_unavailable("storage encryption", "decrypt failed"));
  // Nothing was rewritten by the failed reads.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM observations WHERE encrypted = 1"), static_cast<std::int64_t>(batch.size()));
}

TEST_F(ObservationsTest, WithoutKeyThePayloadIsTheJsonText) {
  Storage& s = storage();
  const Observation o = obs(1000);
  ASSERT_TRUE(run(s.insert({o})));
  EXPECT_EQ(text("SELECT CAST(payload AS TEXT) FROM observations"), qv_core::model::to_json(o.payload));
  EXPECT_EQ(scalar("SELECT encrypted FROM observations"), 0);
  // A keyed storage reads plain rows as they are.
  auto keyed = reopen(test_key(1));
  EXPECT_EQ(*run(keyed->get(o.id)), o);
}

// Each change breaks a sealed payload differently: cut to 27 bytes, below the 28-byte overhead;
// one byte in the middle replaced; all 28 bytes zero. Each must fail as "decrypt failed".
TEST_F(ObservationsTest, SealedRowsThatDoNotOpenFail) {
  auto key = test_key(3);
  Storage& s = storage(key);
  const Observation o = obs(1000);
  ASSERT_TRUE(run(s.insert({o})));
  const std::string where = " WHERE id = '" + o.id.to_string() + "'";
  const auto original = stored_payload(o.id);
  for (const std::string& change :
       {std::string("substr(payload, 1, 27)"), std::string("substr(payload, 1, 20) || X'00' || substr(payload, 22)"),
        std::string("zeroblob(28)")}) {
    exec("UPDATE observations SET payload = " + change + where);
    auto r = run(s.get(o.id));
    ASSERT_FALSE(r) << change;
    EXPECT_EQ(r.error(), CoreError::dependency_unavailable("storage encryption", "decrypt failed")) << change;
    auto stmt = raw().prepare("UPDATE observations SET payload = ?1" + where);
    // Restoring the original bytes after each change means every case starts from a row that
    // opens.
    ASSERT_TRUE(stmt && stmt->bind_blob(1, original) && stmt->run());
  }
  // After the last restore the row must read back unchanged, so the failed reads left it intact.
  EXPECT_EQ(*run(s.get(o.id)), o);
}

TEST_F(ObservationsTest, PayloadIsReadFromTextAsWellAsBlob) {
  Storage& s = storage();
  const Observation o = obs(1000);
  ASSERT_TRUE(run(s.insert({o})));
  // Storing the same bytes as TEXT exercises read_payload's text branch, which must give an equal
  // value.
  exec("UPDATE observations SET payload = CAST(payload AS TEXT)");
  ASSERT_EQ(text("SELECT typeof(payload) FROM observations"), "text");
  EXPECT_EQ(*run(s.get(o.id)), o);
  // An integer in the payload column is neither BLOB nor TEXT and fails at the column read.
  exec("UPDATE observations SET payload = 42");
  auto r = run(s.get(o.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            CoreError::dependency_unavailable("storage", "Invalid column type Integer at index: 4, name: payload"));
}

TEST_F(ObservationsTest, DecodingOrderAndMessages) {
  Storage& s = storage();
  const Observation o = obs(1000);
  ASSERT_TRUE(run(s.insert({o})));
  const std::string where = " WHERE id = '" + o.id.to_string() + "'";
  struct Case {
    std::string update;
    CoreError expected;
  };
  // The first two cases show the payload is decoded before the collector; the third shows the
  // collector is checked before the device.
  const std::vector<Case> cases{
      {"payload = CAST('{}' AS BLOB)",
       CoreError::serialization("failed to decode observation payload: missing field `type` at line 1 column 1")},
      {"payload = CAST('{}' AS BLOB), collector_id = 'bad'",
       CoreError::serialization("failed to decode observation payload: missing field `type` at line 1 column 1")},
      {"collector_id = 'bad', device_id = 'bad'", CoreError::serialization("corrupt collector id")},
      {"device_id = 'bad'", CoreError::serialization("corrupt device id")},
      {"collector_id = X'35'",
       CoreError::dependency_unavailable("storage", "Invalid column type Blob at index: 1, name: collector_id")},
      {"encrypted = 'yes'",
       CoreError::dependency_unavailable("storage", "Invalid column type Text at index: 5, name: encrypted")},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM observations");
    ASSERT_TRUE(run(s.insert({o})));
    exec("UPDATE observations SET " + c.update + where);
    auto r = run(s.get(o.id));
    ASSERT_FALSE(r) << c.update;
    EXPECT_EQ(r.error(), c.expected) << c.update << ": " << r.error().display();
  }
  // An id that is not an identifier (found by its text through query).
  exec("DELETE FROM observations");
  ASSERT_TRUE(run(s.insert({o})));
  // A row whose id is "nope" cannot be looked up through get, which takes a Uuid, so query finds
  // it instead.
  exec("UPDATE observations SET id = 'nope'");
  auto r = run(s.query({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::serialization("corrupt observation id"));
}

// The second row clashes with a stored id: the first row stays, and the third is never tried.
TEST_F(ObservationsTest, BatchStopsAtTheFirstFailingRowAndEmptyBatchDoesNothing) {
  Storage& s = storage();
  ASSERT_TRUE(run(s.insert(std::vector<Observation>{})));
  const Observation stored = obs(1000);
  ASSERT_TRUE(run(s.insert({stored})));
  Observation first = obs(2000), clash = obs(3000), third = obs(4000);
  clash.id = stored.id;
  auto r = run(s.insert({first, clash, third}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::dependency_unavailable("storage", "UNIQUE constraint failed: observations.id"));
  EXPECT_EQ(*run(s.get(first.id)), first);
  EXPECT_EQ(*run(s.get(third.id)), std::nullopt);
  EXPECT_EQ(*run(s.get(stored.id)), stored);
}

TEST_F(ObservationsTest, QueryFiltersOrdersAndLimits) {
  Storage& s = storage();
  const Uuid other_collector = Uuid::new_v7();
  // Inserted out of order; two share a millisecond.
  std::vector<Observation> all{obs(5000), obs(1000, 400'000), obs(3000), obs(2000, 0, other_collector), obs(4000)};
  Observation tie_a = obs(3000), tie_b = obs(3000);
  // tie_a is made the smaller id, and tie_b is inserted first, so only ordering by id can put
  // tie_a first.
  if (tie_b.id < tie_a.id) std::swap(tie_a, tie_b);
  all.push_back(tie_b);
  all.push_back(tie_a);
  ASSERT_TRUE(run(s.insert(all)));

  auto times = [](const std::vector<Observation>& v) {
    std::vector<std::int64_t> out;
    for (const auto& o : v) out.push_back(o.occurred_at.to_epoch_millis());
    return out;
  };
  using ::testing::ElementsAre;
  const auto everything = query(s, {});
  EXPECT_THAT(times(everything), ElementsAre(1000, 2000, 3000, 3000, 3000, 4000, 5000));
  // Rows of one millisecond come ordered by id.
  std::vector<Uuid> at_3000;
  for (const auto& o : everything)
    if (o.occurred_at.to_epoch_millis() == 3000) at_3000.push_back(o.id);
  EXPECT_TRUE(std::is_sorted(at_3000.begin(), at_3000.end()));

  const std::nullopt_t none = std::nullopt;
  // Query fields in order: since, until, limit, collector; a limit of 2 keeps the two earliest
  // rows.
  EXPECT_THAT(times(query(s, {none, none, 2, none})), ElementsAre(1000, 2000));
  const Timestamp t3000 = Timestamp::from_epoch_millis(3000);
  EXPECT_THAT(times(query(s, {t3000, none, 0, none})), ElementsAre(3000, 3000, 3000, 4000, 5000));
  EXPECT_THAT(times(query(s, {none, t3000, 0, none})), ElementsAre(1000, 2000));
  EXPECT_TRUE(query(s, {t3000, t3000, 0, none}).empty());
  EXPECT_TRUE(query(s, {Timestamp::from_epoch_millis(4000), t3000, 0, none}).empty());
  EXPECT_THAT(times(query(s, {none, none, 0, other_collector})), ElementsAre(2000));
  // since 1500 drops 1000, the collector filter drops 2000, and limit 1 keeps the first row at
  // 3000.
  EXPECT_THAT(times(query(s, {Timestamp::from_epoch_millis(1500), none, 1, qv_testing::samples::kCollectorId})),
              ElementsAre(3000));
  // Whole milliseconds: a row 0.4 ms past 1000 is found from 0.9 ms past it.
  const Timestamp almost = *Timestamp::from_unix(1, 900'000);
  // almost is 1000.9 ms, which is cut to 1000, so the inclusive since still finds the row stored
  // at 1000.
  EXPECT_THAT(times(query(s, {almost, Timestamp::from_epoch_millis(1001), 0, none})), ElementsAre(1000));
}

TEST_F(ObservationsTest, OneUndecodableRowFailsTheWholeQuery) {
  Storage& s = storage();
  const Observation good = obs(1000), bad = obs(2000);
  ASSERT_TRUE(run(s.insert({good, bad})));
  // A one-byte payload that is not a whole JSON value makes decoding fail.
  exec("UPDATE observations SET payload = X'7B' WHERE id = '" + bad.id.to_string() + "'");
  auto r = run(s.query({}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("failed to decode observation payload: "));
}

TEST_F(ObservationsTest, PurgeBeforeDeletesStrictlyEarlierRows) {
  Storage& s = storage();
  // Purging an empty table deletes nothing and reports 0.
  EXPECT_EQ(*run(s.purge_before(Timestamp::from_epoch_millis(5000))), 0u);
  ASSERT_TRUE(run(s.insert({obs(4999), obs(5000, 400'000), obs(5001)})));
  // The cutoff is compared in whole milliseconds: 0.9 ms past 5000 keeps 5000.4.
  EXPECT_EQ(*run(s.purge_before(*Timestamp::from_unix(5, 900'000))), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM observations"), 2);
  EXPECT_EQ(scalar("SELECT MIN(occurred_at_ms) FROM observations"), 5000);
}

TEST_F(ObservationsTest, InstantBeyondTheCalendarReadsAsEpoch) {
  Storage& s = storage();
  const Observation o = obs(1000);
  ASSERT_TRUE(run(s.insert({o})));
  // The largest 64-bit millisecond count cannot be represented, and it reads back as the default
  // Timestamp instead of an error.
  exec("UPDATE observations SET occurred_at_ms = 9223372036854775807");
  EXPECT_EQ(run(s.get(o.id))->value().occurred_at, Timestamp());
}

TEST(ObservationDecoding, PayloadAndRowDecodersStandAlone) {
  const auto key = test_key(9);
  const std::string json = R"({"type":"idle_status","is_idle":false,"duration_idle":{"secs":3,"nanos":0}})";
  // A payload sealed directly with crypto, with no Storage involved, must open through
  // decode_payload with the same key.
  const auto sealed = *qv_security::crypto::seal(*key, test::as_bytes(json));
  auto p = observations::decode_payload(sealed, true, key.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (qv_core::model::ObservationPayload{qv_core::model::IdleStatus{false, WallDuration::from_secs(3)}}));
  // Whitespace around the JSON is fine; anything after it is not.
  EXPECT_TRUE(observations::decode_payload(test::as_bytes(" \n" + json + " "), false, nullptr));
  // Trailing non-whitespace after the JSON value fails the decode.
  EXPECT_FALSE(observations::decode_payload(test::as_bytes(json + "x"), false, nullptr));

  // The id is valid but both collector and device are bad; the collector is checked first, so its
  // message is the one reported.
  observations::StoredObservation row{"01960000-0000-7000-8000-0000000000b0", "bad", "bad", 1, {}, false};
  row.payload.assign(json.begin(), json.end());
  EXPECT_EQ(observations::decode_row(row, nullptr).error(), CoreError::serialization("corrupt collector id"));
}

}  // namespace
}  // namespace qv_storage
