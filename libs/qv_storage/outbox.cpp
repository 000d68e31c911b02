// OutboxRepository over the table `outbox`: the persistent queue of envelopes
// waiting for delivery.

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "qv_core/json.hpp"
#include "qv_core/try.hpp"
#include "qv_storage/outbox.hpp"
#include "qv_storage/rows.hpp"
#include "qv_storage/storage.hpp"
#include "qv_storage/writes.hpp"

namespace qv_storage {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::Timestamp;
using qv_core::Uuid;

namespace outbox {

namespace {

constexpr std::string_view kEnqueue =
    "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, attempts, next_attempt_at_ms)\n"
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";
// A row is due unless it waits out a backoff: its next attempt lies ahead,
// but no further than the longest wait its attempt count allows (none before
// the first failure). A time further ahead can only have been written while
// the clock was ahead (by this agent, or by an older one that queued new rows
// at the event's own time), so it holds the row back no longer.
//
// Due rows come in the order they were queued (rowid): the times and the
// version 7 event ids carry the wall clock, which may have been anywhere.
// The rows that wait are few (those backing off) and are found in the index
// on (next_attempt_at_ms, attempts) alone, never in the rows themselves,
// whose attempts and time sit behind a possibly large envelope. The table
// is then walked in rowid order up to the limit.
//
// ?1 now and ?2 the limit; the ladder (Waits below): ?3 the longest wait,
// ?4 the attempt count from which every wait is that long, ?5 the base and
// ?6 the jitter, times in milliseconds; ?7 the rowid a turn goes on after
// (the smallest integer for the first turn).
constexpr std::string_view kDue =
    "SELECT event_id, envelope, attempts, next_attempt_at_ms, rowid FROM outbox\n"
    "WHERE rowid NOT IN (SELECT rowid FROM outbox\n"
    "  WHERE next_attempt_at_ms > ?1 AND next_attempt_at_ms <= ?1 + ?3\n"
    "  AND next_attempt_at_ms <= ?1 + CASE WHEN attempts < 1 THEN 0\n"
    "    WHEN attempts < ?4 THEN (?5 << attempts) + ?6 ELSE ?3 END)\n"
    "AND rowid > ?7\n"
    "ORDER BY rowid\n"
    "LIMIT ?2";

// The ladder's waits as the due statements take them. Below `doublings`
// attempts a wait is (base_ms << attempts) + jitter_ms exactly, well inside
// 64 bits; from there on every wait is `longest_ms` (a cap reached, or
// milliseconds saturated).
struct Waits {
  std::int64_t longest_ms = 0;
  std::int64_t doublings = 1;
  std::int64_t base_ms = 0;
  std::int64_t jitter_ms = 0;
};

std::int64_t millis(qv_core::WallDuration d) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(d.as_millis_saturating(), std::numeric_limits<std::int64_t>::max()));
}

Waits waits_of(const qv_core::ports::RetryLadder& ladder) {
  constexpr std::uint32_t kMaxDoublings = qv_core::ports::RetryLadder::kMaxDoublings;
  Waits w;
  w.longest_ms = millis(ladder.longest_wait(kMaxDoublings));
  for (std::uint32_t n = 1; n < kMaxDoublings && millis(ladder.longest_wait(n)) < w.longest_ms; ++n)
    w.doublings = n + 1;
  // Only used below `doublings`, where base x 2 x 1000 already fits.
  w.base_ms = w.doublings > 1 ? static_cast<std::int64_t>(ladder.base.secs()) * 1000 : 0;
  w.jitter_ms = millis(ladder.jitter);
  return w;
}

constexpr std::string_view kRecordRetry =
    "UPDATE outbox SET attempts = attempts + 1, next_attempt_at_ms = ?2 WHERE event_id = ?1";
constexpr std::string_view kRecordRetryOfRow =
    "UPDATE outbox SET attempts = attempts + 1, next_attempt_at_ms = ?2 WHERE rowid = ?1";

// Enough of an unusable event_id to recognise it in a report.
constexpr std::size_t kUnnamedTextLimit = 64;

std::string unnamed_text(const sqlite::Statement& stmt, int index) {
  const auto type = stmt.column_type(index);
  if (type != sqlite::ColumnType::Text) return std::string("<") + std::string(sqlite::type_name(type)) + ">";
  std::string text(stmt.column_text(index));
  if (text.size() > kUnnamedTextLimit) text.resize(kUnnamedTextLimit);
  return qv_core::json::sanitize_utf8(text);
}
constexpr std::string_view kCount = "SELECT COUNT(*) FROM outbox";

// A due row as read under the connection's turn. A row whose columns do not
// read as their types is kept only by its id, as undecodable.
struct RawRow {
  Uuid event_id;
  // The envelope's JSON text, opened straight from the column when it is
  // sealed (else copied from it): no copy of the stored bytes is made on the
  // way. Its own allocation, freed as soon as it is decoded, so a batch never
  // holds all of its texts and all of its envelopes at once.
  std::vector<std::uint8_t> text;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at_ms = 0;
  bool readable = false;
};

struct RawRows {
  std::size_t total_bytes = 0;
  std::vector<RawRow> rows;
  std::vector<qv_core::ports::DueEntries::Unnamed> unnamed;
  // The rowid of the last row read, when a turn ended at its byte bound with
  // rows possibly left.
  std::optional<std::int64_t> resume_after;

  std::size_t count() const { return rows.size() + unnamed.size(); }
};

// Ids per DELETE statement: well below SQLite's limit on bound variables
// (999 in older builds), whatever the caller passes.
constexpr std::size_t kDeleteChunk = 500;

std::string delete_sql(std::size_t n) {
  std::string sql = "DELETE FROM outbox WHERE event_id IN (";
  for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return sql;
}

Status delete_chunk(sqlite::Connection& conn, std::span<const rows::IdText> ids) {
  QV_SQL_LET(stmt, conn.cached(delete_sql(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i) QV_SQL(stmt.bind_text(static_cast<int>(i + 1), ids[i]));
  QV_SQL(stmt.run());
  return {};
}

// The JSON text of a stored envelope: opened when sealed, copied when plain;
// none when a sealed row cannot be opened (no key, or not sealed by it).
std::optional<std::vector<std::uint8_t>> row_text(std::span<const std::uint8_t> stored,
                                                  const qv_security::EncryptionKey* key) {
  if (stored.empty() || stored.front() != static_cast<std::uint8_t>(kSealedMark))
    return std::vector<std::uint8_t>(stored.begin(), stored.end());
  if (key == nullptr) return std::nullopt;
  auto opened = qv_security::crypto::open(*key, stored.subspan(1));
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// The attempts column of the row, when it holds what an entry can carry.
std::optional<std::uint32_t> read_attempts(const sqlite::Statement& stmt, int index) {
  const auto attempts = sqlite::read_int(stmt, index);
  if (!attempts || *attempts < 0 || *attempts > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::nullopt;
  return static_cast<std::uint32_t>(*attempts);
}

// One turn of `due`: appends to `out` the due rows after rowid `after` (from
// the start without it), up to `limit` rows in all and the byte bounds.
Status read_due_turn(sqlite::Connection& conn, std::int64_t now_ms, const Waits& waits, std::uint32_t limit,
                     std::optional<std::int64_t> after, const qv_security::EncryptionKey* key, RawRows& out) {
  out.resume_after.reset();
  const std::size_t wanted = limit - out.count();
  QV_SQL_LET(stmt, conn.cached(kDue));
  QV_SQL(stmt.bind_int(1, now_ms));
  QV_SQL(stmt.bind_int(2, static_cast<std::int64_t>(wanted)));
  QV_SQL(stmt.bind_int(3, waits.longest_ms));
  QV_SQL(stmt.bind_int(4, waits.doublings));
  QV_SQL(stmt.bind_int(5, waits.base_ms));
  QV_SQL(stmt.bind_int(6, waits.jitter_ms));
  QV_SQL(stmt.bind_int(7, after.value_or(std::numeric_limits<std::int64_t>::min())));
  std::size_t turn_bytes = 0;
  for (;;) {
    QV_SQL_LET(more, stmt.step());
    if (!more) break;
    const std::int64_t rowid = stmt.column_int(4);
    const auto attempts = read_attempts(stmt, 2);
    // A row that cannot be named by its event id is handed back by its row
    // number, so the caller can park it: left due, a batch of them would
    // fill every batch and hold back the deliveries behind them.
    auto id = rows::read_id<Uuid>(stmt, 0);
    if (!id) {
      out.unnamed.push_back(qv_core::ports::DueEntries::Unnamed{rowid, unnamed_text(stmt, 0), attempts.value_or(0)});
      continue;
    }
    RawRow row;
    row.event_id = *id;
    row.attempts = attempts.value_or(0);
    const auto next = sqlite::read_int(stmt, 3);
    if (stmt.column_type(1) == sqlite::ColumnType::Blob && attempts && next) {
      const auto bytes = stmt.column_blob(1);
      // The rest waits for the next call, in the same order.
      if (out.total_bytes > 0 &&
          (out.total_bytes >= kDueByteLimit || bytes.size() > kDueByteLimit - out.total_bytes))
        break;
      out.total_bytes += bytes.size();
      turn_bytes += bytes.size();
      if (auto text = row_text(bytes, key)) {
        row.text = std::move(*text);
        row.next_attempt_at_ms = *next;
        row.readable = true;
      }
      out.rows.push_back(std::move(row));
      if (turn_bytes >= kDueTurnBytes && out.count() < limit) {
        out.resume_after = rowid;
        break;
      }
      continue;
    }
    out.rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

namespace {

// The column's bytes in the vector they are bound from: the sealed form is
// written once behind its mark, not built as text and copied again.
qv_core::Result<std::vector<std::uint8_t>> encode_row_bytes(const qv_core::event::EventEnvelope& envelope,
                                                            const qv_security::EncryptionKey* key) {
  std::string json = qv_core::event::to_json(envelope);
  const auto* text = reinterpret_cast<const std::uint8_t*>(json.data());
  if (key == nullptr) return std::vector<std::uint8_t>(text, text + json.size());
  auto sealed = qv_security::crypto::seal(*key, std::span<const std::uint8_t>(text, json.size()));
  if (!sealed) return qv_core::fail(CoreError::dependency_unavailable("storage encryption", "encrypt failed"));
  std::vector<std::uint8_t> out;
  out.reserve(sealed->size() + 1);
  out.push_back(static_cast<std::uint8_t>(kSealedMark));
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

}  // namespace

qv_core::Result<std::string> encode_row(const qv_core::event::EventEnvelope& envelope,
                                        const qv_security::EncryptionKey* key) {
  QV_TRY(bytes, encode_row_bytes(envelope, key));
  return std::string(bytes.begin(), bytes.end());
}

tl::expected<qv_core::event::EventEnvelope, DecodeFailure> decode_row(std::string_view stored,
                                                                      const qv_security::EncryptionKey* key) {
  const auto read = [](std::string_view text) {
    return qv_core::event::envelope_from_json(text).map_error(
        [](const qv_core::json::Error& e) { return DecodeFailure{e.to_string()}; });
  };
  if (stored.empty() || stored.front() != kSealedMark) return read(stored);
  if (key == nullptr) return tl::unexpected(DecodeFailure{"row is sealed but no storage key is configured"});
  stored.remove_prefix(1);
  auto opened = qv_security::crypto::open(
      *key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
  if (!opened) return tl::unexpected(DecodeFailure{"decrypt failed"});
  return read(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

}  // namespace outbox

Result<writes::OutboxRow> writes::outbox_row(const qv_core::event::EventEnvelope& envelope,
                                             const qv_security::EncryptionKey* key) {
  QV_TRY(stored, outbox::encode_row_bytes(envelope, key));
  return OutboxRow{rows::IdText(envelope.event_id), rows::IdText(envelope.device_id),
                   envelope.occurred_at.to_epoch_millis(), std::move(stored)};
}

Status writes::insert_outbox_row(sqlite::Connection& conn, const OutboxRow& row) {
  QV_SQL_LET(stmt, conn.cached(outbox::kEnqueue));
  QV_SQL(stmt.bind_text(1, row.event_id));
  QV_SQL(stmt.bind_text(2, row.device_id));
  QV_SQL(stmt.bind_int(3, row.occurred_at_ms));
  // The envelope is stored as a BLOB (its JSON or sealed bytes), never as TEXT.
  QV_SQL(stmt.bind_blob(4, row.envelope));
  // The next attempt starts out at the event's own time, which holds nothing
  // back: with no failed attempt the row waits out no backoff (kDue), so it
  // is due at once and goes out in the order queued. A failure sets it.
  QV_SQL(stmt.bind_int(5, row.occurred_at_ms));
  QV_SQL(stmt.run());
  return {};
}

qv_core::Task<Status> Storage::enqueue(qv_core::event::EventEnvelope envelope) {
  // JSON and sealing happen here, in the calling task, outside the
  // connection's turn.
  QV_CO_TRY(row, writes::outbox_row(envelope, key_.get()));
  // A named task, not a temporary inside the co_await: g++ 12 can destroy
  // such a temporary's captures twice.
  auto write = [row = std::move(row)](sqlite::Connection& conn) { return writes::insert_outbox_row(conn, row); };
  co_return co_await with_connection(std::move(write));
}

qv_core::Task<Result<qv_core::ports::DueEntries>> Storage::due(Timestamp now, std::uint32_t limit,
                                                                qv_core::ports::RetryLadder ladder) {
  const qv_security::EncryptionKey* key = key_.get();
  const outbox::Waits waits = outbox::waits_of(ladder);
  outbox::RawRows raw;
  if (limit > 0) raw.rows.reserve(std::min<std::uint32_t>(limit, 256));
  std::optional<std::int64_t> after;
  // Each turn is a task of its own in the connection's order: whatever was
  // asked for while one turn ran goes before the next.
  do {
    auto turn = [now_ms = now.to_epoch_millis(), waits, limit, key, after,
                 rows = std::move(raw)](sqlite::Connection& conn) mutable -> Result<outbox::RawRows> {
      if (rows.count() < limit) QV_TRY_VOID(outbox::read_due_turn(conn, now_ms, waits, limit, after, key, rows));
      return std::move(rows);
    };
    QV_CO_AWAIT_TRY(read, with_connection(std::move(turn)));
    raw = std::move(read);
    after = raw.resume_after;
  } while (after);

  // Parsing happens after the connection's turns. A row that does not decode
  // is left as it is and reported by id, so one bad row never holds back the
  // deliveries behind it.
  qv_core::ports::DueEntries result;
  result.unnamed = std::move(raw.unnamed);
  result.entries.reserve(raw.rows.size());
  for (auto& row : raw.rows) {
    if (!row.readable) {
      result.undecodable.push_back({row.event_id, row.attempts});
      continue;
    }
    auto envelope = qv_core::event::envelope_from_json(
        std::string_view(reinterpret_cast<const char*>(row.text.data()), row.text.size()));
    std::vector<std::uint8_t>().swap(row.text);
    if (!envelope) {
      result.undecodable.push_back({row.event_id, row.attempts});
      continue;
    }
    result.entries.push_back(qv_core::model::OutboxEntry{
        std::move(*envelope), Timestamp::from_epoch_millis(row.next_attempt_at_ms), row.attempts});
  }
  co_return result;
}

qv_core::Task<Status> Storage::remove(std::vector<Uuid> event_ids) {
  if (event_ids.empty()) co_return Status{};
  std::vector<rows::IdText> ids;
  ids.reserve(event_ids.size());
  for (const Uuid& id : event_ids) ids.emplace_back(id);
  auto write = [ids = std::move(ids)](sqlite::Connection& conn) -> Status {
    const std::span<const rows::IdText> all(ids);
    if (all.size() <= outbox::kDeleteChunk) return outbox::delete_chunk(conn, all);
    // Several statements: one transaction keeps the removal all or nothing.
    return rows::transaction(conn, [&](sqlite::Connection& c) -> Status {
      for (std::size_t at = 0; at < all.size(); at += outbox::kDeleteChunk) {
        auto done = outbox::delete_chunk(c, all.subspan(at, std::min(outbox::kDeleteChunk, all.size() - at)));
        if (!done) return done;
      }
      return {};
    });
  };
  co_return co_await with_connection(std::move(write));
}

qv_core::Task<Status> Storage::record_retry(Uuid event_id, Timestamp next_attempt_at) {
  return with_connection(
      [id = rows::IdText(event_id), next_ms = next_attempt_at.to_epoch_millis()](sqlite::Connection& conn) -> Status {
        QV_SQL_LET(stmt, conn.cached(outbox::kRecordRetry));
        QV_SQL(stmt.bind_text(1, id));
        QV_SQL(stmt.bind_int(2, next_ms));
        QV_SQL(stmt.run());
        return {};
      });
}

qv_core::Task<Status> Storage::record_retries(std::vector<Retry> retries) {
  if (retries.empty()) co_return Status{};
  struct Bound {
    rows::IdText id;
    std::int64_t next_ms;
  };
  std::vector<Bound> bound;
  bound.reserve(retries.size());
  for (const Retry& r : retries) bound.push_back({rows::IdText(r.event_id), r.next_attempt_at.to_epoch_millis()});
  auto write = [bound = std::move(bound)](sqlite::Connection& conn) -> Status {
    auto each = [&](sqlite::Connection& c) -> Status {
      QV_SQL_LET(stmt, c.cached(outbox::kRecordRetry));
      for (const Bound& b : bound) {
        QV_SQL(stmt.bind_text(1, b.id));
        QV_SQL(stmt.bind_int(2, b.next_ms));
        QV_SQL(stmt.run());
        QV_SQL(stmt.reset());
      }
      return {};
    };
    if (bound.size() == 1) return each(conn);
    // One commit for the whole batch, and all of it or none.
    return rows::transaction(conn, each);
  };
  co_return co_await with_connection(std::move(write));
}

qv_core::Task<Status> Storage::record_retry_of_row(std::int64_t row, Timestamp next_attempt_at) {
  return with_connection([row, next_ms = next_attempt_at.to_epoch_millis()](sqlite::Connection& conn) -> Status {
    QV_SQL_LET(stmt, conn.cached(outbox::kRecordRetryOfRow));
    QV_SQL(stmt.bind_int(1, row));
    QV_SQL(stmt.bind_int(2, next_ms));
    QV_SQL(stmt.run());
    return {};
  });
}

qv_core::Task<Result<std::uint64_t>> Storage::count() {
  return with_connection([](sqlite::Connection& conn) -> Result<std::uint64_t> {
    QV_SQL_LET(stmt, conn.cached(outbox::kCount));
    QV_SQL_LET(row, stmt.step());
    if (!row) return std::uint64_t{0};
    QV_SQL_LET(n, sqlite::read_int(stmt, 0));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  });
}

}  // namespace qv_storage
