#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_storage/outbox.hpp"
#include "qv_storage/test_support.hpp"
#include "qv_testing/samples.hpp"

namespace qv_storage {
namespace {

using qv_core::CoreError;
using qv_core::Timestamp;
using qv_core::Uuid;
using qv_core::WallDuration;
using qv_core::event::EventEnvelope;
using qv_core::ports::RetryLadder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The waits the agent's sync engine gives failed deliveries.
const RetryLadder kLadder{WallDuration::from_secs(5), WallDuration::from_secs(300), WallDuration::from_secs(5)};
constexpr std::int64_t kYearMs = std::int64_t{365} * 24 * 3600 * 1000;

class OutboxTest : public test::StorageTest {
 protected:
  // An envelope at ms (plus sub-millisecond nanos), with a fresh event id.
  EventEnvelope envelope(std::int64_t ms, std::uint32_t extra_nanos = 0) {
    const auto t = Timestamp::from_epoch_millis(ms);
    return EventEnvelope::make(qv_core::event::TimerResumed{qv_core::TimeEntryId::new_v7()},
                               qv_testing::samples::kDevice, Uuid::new_v7(),
                               *Timestamp::from_unix(t.unix_secs(), t.subsec_nanos() + extra_nanos));
  }
  qv_core::ports::DueEntries due(Storage& s, std::int64_t now_ms, std::uint32_t limit = 200,
                                const RetryLadder& ladder = kLadder) {
    auto r = run(s.due(Timestamp::from_epoch_millis(now_ms), limit, ladder));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? std::move(*r) : qv_core::ports::DueEntries{};
  }
  // An envelope carrying `image_bytes` of screenshot, with a fresh event id.
  EventEnvelope screenshot(std::int64_t ms, std::size_t image_bytes) {
    const auto t = Timestamp::from_epoch_millis(ms);
    qv_core::model::Observation observation{Uuid::new_v7(), Uuid::new_v7(), qv_testing::samples::kDevice, t,
                                            qv_core::model::Screenshot{std::string(image_bytes, 'Q'), 640, 360, false}};
    return EventEnvelope::make(qv_core::event::ObservationRecorded{std::move(observation)},
                               qv_testing::samples::kDevice, Uuid::new_v7(), t);
  }
  static std::vector<Uuid> ids(const qv_core::ports::DueEntries& d) {
    std::vector<Uuid> out;
    for (const auto& e : d.entries) out.push_back(e.envelope.event_id);
    return out;
  }
  static std::vector<Uuid> undecodable_ids(const qv_core::ports::DueEntries& d) {
    std::vector<Uuid> out;
    for (const auto& u : d.undecodable) out.push_back(u.event_id);
    return out;
  }
  void set_row(const Uuid& id, std::int64_t attempts, std::int64_t next_ms) {
    exec("UPDATE outbox SET attempts = " + std::to_string(attempts) + ", next_attempt_at_ms = " +
         std::to_string(next_ms) + " WHERE event_id = '" + id.to_string() + "'");
  }
};

// A new row is due at once, whatever the clock says later: queued while the
// clock was ahead (here by a millisecond or a year), it goes out as soon as
// the clock is set right.
TEST_F(OutboxTest, EnqueuedEnvelopeIsDueAtOnceAsCompactJsonBlob) {
  Storage& s = storage();
  const EventEnvelope e = envelope(1'750'000'000'123, 456'789);
  ASSERT_TRUE(run(s.enqueue(e)));

  for (const std::int64_t now : {1'750'000'000'123 - kYearMs, std::int64_t{1'750'000'000'122},
                                 std::int64_t{1'750'000'000'123}, 1'750'000'000'123 + kYearMs}) {
    SCOPED_TRACE(now);
    const auto d = due(s, now);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_THAT(d.undecodable, IsEmpty());
    EXPECT_EQ(d.entries[0].envelope, e);
    EXPECT_EQ(d.entries[0].attempts, 0u);
    EXPECT_EQ(d.entries[0].next_attempt_at, Timestamp::from_epoch_millis(1'750'000'000'123));
  }

  EXPECT_EQ(text("SELECT typeof(envelope) FROM outbox"), "blob");
  EXPECT_EQ(text("SELECT CAST(envelope AS TEXT) FROM outbox"), qv_core::event::to_json(e));
  EXPECT_EQ(text("SELECT device_id FROM outbox"), qv_testing::samples::kDevice.to_string());
  EXPECT_EQ(scalar("SELECT occurred_at_ms = next_attempt_at_ms FROM outbox"), 1);
}

// Due rows come in the order they were queued: neither the times (which a
// clock that was ahead or behind wrote) nor the version 7 ids (minted from
// that clock too) reorder them, and a retried row keeps its place.
TEST_F(OutboxTest, DueRowsComeInTheOrderQueuedWhateverTheirTimesAndIds) {
  Storage& s = storage();
  std::vector<EventEnvelope> minted;
  const std::int64_t times[] = {5000, 5000, 1000 + kYearMs, 3000, 1000, 2000};
  for (const std::int64_t ms : times) minted.push_back(envelope(ms));
  // Queued in reverse mint order.
  std::vector<EventEnvelope> queued(minted.rbegin(), minted.rend());
  for (const auto& e : queued) ASSERT_TRUE(run(s.enqueue(e)));
  ASSERT_TRUE(run(s.record_retry(queued[1].event_id, Timestamp::from_epoch_millis(4000))));
  std::vector<Uuid> in_order;
  for (const auto& e : queued) in_order.push_back(e.event_id);

  EXPECT_EQ(ids(due(s, 6000)), in_order);
  EXPECT_THAT(ids(due(s, 6000, 2)), ElementsAre(in_order[0], in_order[1]));
  EXPECT_THAT(due(s, 6000, 0).entries, IsEmpty());
}

// Which rows wait: those whose next attempt lies ahead by no more than the
// longest wait their attempt count allows. Each case plants rows just inside
// and just outside that wait, for ladders that reach their cap, never reach
// it, saturate, or wait not at all.
TEST_F(OutboxTest, ARowWaitsNoLongerThanTheLadderAllowsForItsAttempts) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  struct Ladder {
    const char* name;
    RetryLadder ladder;
  };
  const Ladder ladders[] = {
      {"agent", kLadder},
      {"no jitter", {WallDuration::from_secs(5), WallDuration::from_secs(300), {}}},
      {"fractions", {WallDuration::from_millis(2'500), WallDuration::from_millis(100'900), WallDuration::from_millis(1'001)}},
      {"base past the cap", {WallDuration::from_secs(500), WallDuration::from_secs(300), {}}},
      {"no cap in reach", {WallDuration::from_secs(1), WallDuration::from_secs(kU64Max), {}}},
      {"saturating", {WallDuration::from_secs(kU64Max / 2), WallDuration::max(), WallDuration::max()}},
      {"no waits", {}},
  };
  const std::uint32_t counts[] = {0, 1, 2, 3, 5, 6, 7, 19, 20, 21, 1000, std::numeric_limits<std::uint32_t>::max()};
  const std::int64_t now = 1'750'000'000'000;
  Storage& s = storage();
  for (const auto& [name, ladder] : ladders) {
    SCOPED_TRACE(name);
    exec("DELETE FROM outbox");
    std::vector<Uuid> expected;
    std::string cases;
    for (const std::uint32_t n : counts) {
      const std::int64_t wait = static_cast<std::int64_t>(
          std::min<std::uint64_t>(ladder.longest_wait(n).as_millis_saturating(), kI64Max));
      const std::int64_t edge = wait > kI64Max - now ? kI64Max : now + wait;
      struct Row {
        std::int64_t next;
        bool due;
      };
      std::vector<Row> rows = {{now - 1, true}, {now, true}, {now + 1, wait == 0}, {edge, wait == 0}};
      if (edge < kI64Max) rows.push_back({edge + 1, true});
      for (const Row& r : rows) {
        const EventEnvelope e = envelope(now);
        ASSERT_TRUE(run(s.enqueue(e)));
        set_row(e.event_id, n, r.next);
        if (r.due) expected.push_back(e.event_id);
        cases += fmt::format("{}: {} {} {}\n", e.event_id.to_string(), n, r.next - now, r.due ? "due" : "waits");
      }
    }
    const auto d = due(s, now, 10'000, ladder);
    EXPECT_THAT(d.undecodable, IsEmpty());
    EXPECT_EQ(ids(d), expected) << "event: attempts, next attempt - now, expected\n" << cases;
  }
}

// Large rows are read over several turns of the connection; each turn goes
// on exactly after the last row of the one before, whatever sits between.
TEST_F(OutboxTest, LargeRowsAreReadOverSeveralTurnsInTheSameOrder) {
  Storage& s = storage();
  const std::size_t big = outbox::kDueTurnBytes * 2 / 3;  // two of them end a turn
  // Small and large rows by turns, times out of order; right where the first
  // turn ends, two rows that cannot be read: one without a usable id and one
  // that does not decode.
  std::vector<EventEnvelope> expected;
  EventEnvelope broken;
  for (std::int64_t ms : {1003, 1000, 1002, 1000, 1001, 1000, 1002, 1000, 1002}) {
    expected.push_back(envelope(ms));
    expected.push_back(screenshot(ms, big));
    for (const auto& e : {expected[expected.size() - 2], expected.back()}) ASSERT_TRUE(run(s.enqueue(e)));
    if (expected.size() == 4) {
      exec("INSERT INTO outbox VALUES ('not-an-id', 'd', 1002, X'00', 0, 1002)");
      broken = envelope(1002);
      ASSERT_TRUE(run(s.enqueue(broken)));
      exec("UPDATE outbox SET envelope = CAST('not json' AS BLOB) WHERE event_id = '" + broken.event_id.to_string() +
           "'");
    }
  }

  std::vector<Uuid> in_order;
  for (const auto& e : expected) in_order.push_back(e.event_id);
  const auto all = due(s, 5000);
  EXPECT_EQ(ids(all), in_order);
  EXPECT_THAT(undecodable_ids(all), ElementsAre(broken.event_id));
  ASSERT_EQ(all.unnamed.size(), 1u);
  for (std::size_t i = 0; i < all.entries.size(); ++i) EXPECT_EQ(all.entries[i].envelope, expected[i]) << i;

  // The limit counts across turns, the unreadable rows too.
  const auto first_seven = due(s, 5000, 7);
  EXPECT_THAT(ids(first_seven), ElementsAre(in_order[0], in_order[1], in_order[2], in_order[3], in_order[4]));
  EXPECT_THAT(undecodable_ids(first_seven), ElementsAre(broken.event_id));
  EXPECT_EQ(first_seven.unnamed.size(), 1u);
}

// A statement asked for while a due of large rows is under way runs between
// its turns, not after all of them.
TEST_F(OutboxTest, AStatementAskedForDuringALargeDueRunsBetweenItsTurns) {
  Storage& s = storage();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(run(s.enqueue(screenshot(1000 + i, outbox::kDueTurnBytes))));
  boost::asio::io_context io;
  std::vector<std::string> finished;
  boost::asio::co_spawn(
      io,
      [&]() -> qv_core::Task<void> {
        auto d = co_await s.due(Timestamp::from_epoch_millis(5000), 200, kLadder);
        EXPECT_TRUE(d && d->entries.size() == 8u);
        finished.push_back("due");
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> qv_core::Task<void> {
        EXPECT_TRUE(co_await s.count());
        finished.push_back("count");
      },
      boost::asio::detached);
  io.run();
  EXPECT_THAT(finished, ElementsAre("count", "due"));
}

TEST_F(OutboxTest, DuplicateEventIdFailsAndKeepsTheStoredRow) {
  Storage& s = storage();
  const EventEnvelope e = envelope(1000);
  ASSERT_TRUE(run(s.enqueue(e)));
  ASSERT_TRUE(run(s.record_retry(e.event_id, Timestamp::from_epoch_millis(1500))));
  EventEnvelope again = e;
  again.occurred_at = Timestamp::from_epoch_millis(1);
  auto r = run(s.enqueue(again));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::dependency_unavailable("storage", "UNIQUE constraint failed: outbox.event_id"));
  const auto d = due(s, 2000);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].envelope, e);
  EXPECT_EQ(d.entries[0].attempts, 1u);
}

TEST_F(OutboxTest, RecordRetryCountsAndMovesTheTimeEitherWay) {
  Storage& s = storage();
  const EventEnvelope e = envelope(1000);
  ASSERT_TRUE(run(s.enqueue(e)));
  ASSERT_TRUE(run(s.record_retry(e.event_id, Timestamp::from_epoch_millis(9000))));
  EXPECT_THAT(due(s, 8999).entries, IsEmpty());
  ASSERT_TRUE(run(s.record_retry(e.event_id, Timestamp::from_epoch_millis(500))));
  const auto d = due(s, 500);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].attempts, 2u);
  EXPECT_EQ(d.entries[0].next_attempt_at, Timestamp::from_epoch_millis(500));
  ASSERT_TRUE(run(s.record_retry(Uuid::new_v7(), Timestamp::from_epoch_millis(1))));
  EXPECT_EQ(*run(s.count()), 1u);
}

TEST_F(OutboxTest, RecordRetriesRecordsEachOrNone) {
  Storage& s = storage();
  std::vector<EventEnvelope> all;
  for (int i = 0; i < 3; ++i) {
    all.push_back(envelope(1000 + i));
    ASSERT_TRUE(run(s.enqueue(all.back())));
  }
  using Retry = qv_core::ports::OutboxRepository::Retry;
  ASSERT_TRUE(run(s.record_retries({})));
  ASSERT_TRUE(run(s.record_retries({Retry{all[2].event_id, Timestamp::from_epoch_millis(700)},
                                    Retry{Uuid::new_v7(), Timestamp::from_epoch_millis(1)},
                                    Retry{all[0].event_id, Timestamp::from_epoch_millis(5000)}})));
  auto d = due(s, 1001);
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0].envelope.event_id, all[1].event_id);
  EXPECT_EQ(d.entries[0].attempts, 0u);
  EXPECT_EQ(d.entries[1].envelope.event_id, all[2].event_id);
  EXPECT_EQ(d.entries[1].attempts, 1u);
  EXPECT_EQ(d.entries[1].next_attempt_at, Timestamp::from_epoch_millis(700));
  d = due(s, 5000);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].attempts, 1u);

  // A failure part way leaves every row as it was.
  auto refused = run(s.with_connection([](sqlite::Connection& conn) -> qv_core::Status {
    const std::string sql = "CREATE TRIGGER refuse_late BEFORE UPDATE ON outbox WHEN NEW.next_attempt_at_ms > 8000 "
                            "BEGIN SELECT RAISE(ABORT, 'refused'); END";
    if (!conn.exec(sql.c_str())) return qv_core::fail(map_sqlite_error(conn.last_error()));
    return {};
  }));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(run(s.record_retries({Retry{all[1].event_id, Timestamp::from_epoch_millis(6000)},
                                     Retry{all[2].event_id, Timestamp::from_epoch_millis(9000)}})));
  d = due(s, 5000);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[1].envelope.event_id, all[1].event_id);
  EXPECT_EQ(d.entries[1].attempts, 0u);
}

TEST_F(OutboxTest, RemoveDeletesListedRowsAndIgnoresTheRest) {
  Storage& s = storage();
  std::vector<EventEnvelope> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(envelope(1000 + i));
    ASSERT_TRUE(run(s.enqueue(all.back())));
  }
  ASSERT_TRUE(run(s.remove({})));
  EXPECT_EQ(*run(s.count()), 5u);
  ASSERT_TRUE(run(s.remove({all[1].event_id, all[3].event_id, all[3].event_id, Uuid::new_v7()})));
  EXPECT_THAT(ids(due(s, 9000)), ElementsAre(all[0].event_id, all[2].event_id, all[4].event_id));
}

TEST_F(OutboxTest, RemoveOfMoreIdsThanOneStatementMayBindSplitsIntoChunks) {
  Storage& s = storage();
  // Far beyond the 999 variables older SQLite builds allow in one statement.
  constexpr int kRows = 2'345;
  std::vector<Uuid> all;
  auto filled = run(s.with_connection([&](sqlite::Connection& conn) -> qv_core::Status {
    if (!conn.exec("BEGIN")) return qv_core::fail(map_sqlite_error(conn.last_error()));
    for (int i = 0; i < kRows; ++i) {
      const Uuid id = Uuid::new_v7();
      all.push_back(id);
      auto stmt = conn.cached(
          "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, next_attempt_at_ms) "
          "VALUES (?1, 'd', 1, X'00', 1)");
      const std::string text = id.to_string();
      if (!stmt || !stmt->bind_text(1, text) || !stmt->run()) return qv_core::fail(map_sqlite_error(conn.last_error()));
    }
    if (!conn.exec("COMMIT")) return qv_core::fail(map_sqlite_error(conn.last_error()));
    return {};
  }));
  ASSERT_TRUE(filled);
  std::vector<Uuid> doomed(all.begin(), all.end() - 5);
  doomed.insert(doomed.end(), 3'000, Uuid::new_v7());  // unknown ids, repeated
  ASSERT_TRUE(run(s.remove(doomed)));
  EXPECT_EQ(*run(s.count()), 5u);
}

TEST_F(OutboxTest, UndecodableRowsAreReportedLeftInPlaceAndDoNotBlockTheRest) {
  Storage& s = storage();
  const EventEnvelope first = envelope(1000), bad_json = envelope(1001), wrong_shape = envelope(1002),
                      as_text = envelope(1003), bad_attempts = envelope(1004), last = envelope(1005);
  for (const auto& e : {first, bad_json, wrong_shape, as_text, bad_attempts, last}) ASSERT_TRUE(run(s.enqueue(e)));
  auto where = [](const EventEnvelope& e) { return " WHERE event_id = '" + e.event_id.to_string() + "'"; };
  exec("UPDATE outbox SET envelope = CAST('not json' AS BLOB)" + where(bad_json));
  exec("UPDATE outbox SET envelope = CAST('{\"event_id\":1}' AS BLOB)" + where(wrong_shape));
  exec("UPDATE outbox SET envelope = CAST(envelope AS TEXT)" + where(as_text));
  exec("UPDATE outbox SET attempts = -1" + where(bad_attempts));
  exec("UPDATE outbox SET attempts = 4" + where(wrong_shape));
  // A row that cannot even be named is handed back by its row number.
  exec("INSERT INTO outbox VALUES ('not-an-id', 'd', 1, X'00', 2, 1)");
  const std::string before =
      text("SELECT group_concat(hex(envelope) || attempts || next_attempt_at_ms, ',') FROM outbox");

  for (int round = 0; round < 2; ++round) {
    const auto d = due(s, 5000);
    EXPECT_THAT(ids(d), ElementsAre(first.event_id, last.event_id));
    // With their attempts, so that they can be given a later attempt as any
    // failed entry (0 where that column is unusable too).
    using U = qv_core::ports::DueEntries::Undecodable;
    EXPECT_THAT(d.undecodable, ElementsAre(U{bad_json.event_id, 0}, U{wrong_shape.event_id, 4},
                                           U{as_text.event_id, 0}, U{bad_attempts.event_id, 0}));
    ASSERT_EQ(d.unnamed.size(), 1u);
    EXPECT_EQ(d.unnamed[0].event_id_text, "not-an-id");
    EXPECT_EQ(d.unnamed[0].attempts, 2u);
    EXPECT_EQ(d.unnamed[0].row, scalar("SELECT rowid FROM outbox WHERE event_id = 'not-an-id'"));
  }
  EXPECT_EQ(text("SELECT group_concat(hex(envelope) || attempts || next_attempt_at_ms, ',') FROM outbox"), before);
  EXPECT_EQ(*run(s.count()), 7u);

  // The sync engine can remove the ones it parks.
  ASSERT_TRUE(run(s.remove({bad_json.event_id, wrong_shape.event_id})));
  EXPECT_EQ(due(s, 5000).undecodable.size(), 2u);
}

TEST_F(OutboxTest, AttemptsAboveThirtyTwoBitsAreUndecodableToo) {
  Storage& s = storage();
  const EventEnvelope e = envelope(1000);
  ASSERT_TRUE(run(s.enqueue(e)));
  exec("UPDATE outbox SET attempts = 4294967296");
  auto d = due(s, 2000);
  EXPECT_THAT(d.entries, IsEmpty());
  EXPECT_THAT(undecodable_ids(d), ElementsAre(e.event_id));
  exec("UPDATE outbox SET attempts = 4294967295");
  d = due(s, 2000);
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].attempts, 4'294'967'295u);
}

TEST_F(OutboxTest, CountIncludesFutureRows) {
  Storage& s = storage();
  EXPECT_EQ(*run(s.count()), 0u);
  ASSERT_TRUE(run(s.enqueue(envelope(1000))));
  const EventEnvelope future = envelope(1001);
  ASSERT_TRUE(run(s.enqueue(future)));
  ASSERT_TRUE(run(s.record_retry(future.event_id, Timestamp::from_epoch_millis(12'000))));
  EXPECT_EQ(due(s, 2000).entries.size(), 1u);
  EXPECT_EQ(*run(s.count()), 2u);
}

TEST_F(OutboxTest, EveryEventKindRoundTrips) {
  Storage& s = storage();
  std::vector<EventEnvelope> all;
  std::int64_t ms = 1000;
  for (auto& ev : qv_testing::samples::events()) {
    all.push_back(EventEnvelope::make(std::move(ev), qv_testing::samples::kDevice, Uuid::new_v7(),
                                      Timestamp::from_epoch_millis(ms++)));
    ASSERT_TRUE(run(s.enqueue(all.back())));
  }
  const auto d = due(s, ms);
  ASSERT_EQ(d.entries.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(d.entries[i].envelope, all[i]);
}


// With a storage key the envelope is sealed at rest behind a 0x00 mark; plain
// rows written before (or without a key) still read, and a sealed row that
// cannot be opened is reported, left in place, and holds nothing back.
TEST_F(OutboxTest, EnvelopesAreSealedWithTheStorageKeyAndOldPlainRowsStillDrain) {
  // A row from a build that stored plain JSON.
  const EventEnvelope old_row = envelope(1000);
  {
    auto plain = reopen();
    ASSERT_TRUE(plain);
    ASSERT_TRUE(run(plain->enqueue(old_row)));
  }
  auto key = qv_security::crypto::generate_key();
  ASSERT_TRUE(key);
  Storage& s = storage(*key);
  auto observed = qv_testing::samples::observation(
      qv_core::model::ActiveWindow{"editor", std::string("Salary review \xE2\x80\x94 confidential")});
  const EventEnvelope sealed = EventEnvelope::make(qv_core::event::ObservationRecorded{observed},
                                                   qv_testing::samples::kDevice, Uuid::new_v7(),
                                                   Timestamp::from_epoch_millis(1001));
  ASSERT_TRUE(run(s.enqueue(sealed)));

  const std::string id = sealed.event_id.to_string();
  EXPECT_EQ(text("SELECT hex(substr(envelope, 1, 1)) FROM outbox WHERE event_id = '" + id + "'"), "00");
  EXPECT_EQ(scalar("SELECT length(envelope) FROM outbox WHERE event_id = '" + id + "'"),
            static_cast<std::int64_t>(qv_core::event::to_json(sealed).size() + 29));
  EXPECT_EQ(scalar("SELECT instr(envelope, CAST('Salary review' AS BLOB)) FROM outbox WHERE event_id = '" + id + "'"),
            0);
  EXPECT_EQ(scalar("SELECT instr(envelope, CAST('editor' AS BLOB)) FROM outbox WHERE event_id = '" + id + "'"), 0);

  auto d = due(s, 2000);
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_THAT(d.undecodable, IsEmpty());
  EXPECT_EQ(d.entries[0].envelope, old_row);
  EXPECT_EQ(d.entries[1].envelope, sealed);

  // Without the key, or under another one, the sealed row is undecodable
  // and the plain row still comes through.
  auto other_key = qv_security::crypto::generate_key();
  ASSERT_TRUE(other_key);
  for (auto& reader : {reopen(), reopen(*other_key)}) {
    ASSERT_TRUE(reader);
    d = due(*reader, 2000);
    ASSERT_EQ(d.entries.size(), 1u);
    EXPECT_EQ(d.entries[0].envelope, old_row);
    EXPECT_THAT(undecodable_ids(d), ElementsAre(sealed.event_id));
  }
  EXPECT_EQ(*run(s.count()), 2u);
}

TEST(OutboxRow, SealedAndPlainFormsAndDamage) {
  auto key = qv_security::crypto::generate_key();
  ASSERT_TRUE(key);
  const EventEnvelope e = EventEnvelope::make(qv_core::event::TimerResumed{qv_core::TimeEntryId::new_v7()},
                                              qv_testing::samples::kDevice, Uuid::new_v7(),
                                              Timestamp::from_epoch_millis(5));
  const auto plain = outbox::encode_row(e, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, qv_core::event::to_json(e));
  auto sealed = outbox::encode_row(e, key->get());
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->front(), '\0');
  EXPECT_NE(*outbox::encode_row(e, key->get()), *sealed);  // a fresh nonce every time

  EXPECT_EQ(outbox::decode_row(*sealed, key->get()), e);
  EXPECT_EQ(outbox::decode_row(*plain, key->get()), e);
  EXPECT_EQ(outbox::decode_row(*plain, nullptr), e);
  // White space before JSON is still JSON, not a sealed row.
  EXPECT_EQ(outbox::decode_row(" " + *plain, key->get()), e);

  EXPECT_EQ(outbox::decode_row(*sealed, nullptr).error().reason, "row is sealed but no storage key is configured");
  std::string flipped = *sealed;
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_EQ(outbox::decode_row(flipped, key->get()).error().reason, "decrypt failed");
  EXPECT_EQ(outbox::decode_row(std::string(1, '\0'), key->get()).error().reason, "decrypt failed");
  EXPECT_FALSE(outbox::decode_row("", key->get()));
}

}  // namespace
}  // namespace qv_storage
