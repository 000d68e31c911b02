// ObservationRepository over the table `observations`. Payloads are sealed
// with the storage key when the storage holds one.

#include "qv_storage/observations.hpp"

#include <string_view>

#include <fmt/format.h>

#include "qv_storage/rows.hpp"
#include "qv_storage/storage.hpp"
#include "qv_storage/writes.hpp"
#include "qv_core/try.hpp"

namespace qv_storage {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::model::Observation;

namespace observations {

namespace {

// Positional parameters 1 to 6 match the bind order in insert_observation_row; encrypted is
// written as 1 or 0.
constexpr std::string_view kInsert =
    "INSERT INTO observations (id, collector_id, device_id, occurred_at_ms, payload, encrypted)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// The column order here and in query_sql is the order read_row reads by index, 0 to 5.
constexpr std::string_view kGet =
    "SELECT id, collector_id, device_id, occurred_at_ms, payload, encrypted FROM observations WHERE id = ?1";
// Strictly earlier: a row stored at exactly the cutoff millisecond is kept.
constexpr std::string_view kPurge = "DELETE FROM observations WHERE occurred_at_ms < ?1";


// "WHERE 1=1" lets each optional filter be appended with AND. A named placeholder appears only
// when its filter is set, and Storage::query binds by name under the same conditions, so the two
// must change together.
std::string query_sql(const qv_core::model::ObservationQuery& q) {
  std::string sql =
      "SELECT id, collector_id, device_id, occurred_at_ms, payload, encrypted FROM observations WHERE 1=1";
  if (q.since) sql += " AND occurred_at_ms >= :since";
  // since is inclusive and until exclusive, so a query with since equal to until matches nothing.
  if (q.until) sql += " AND occurred_at_ms < :until";
  if (q.collector_id) sql += " AND collector_id = :collector_id";
  // The id breaks ties between rows of the same millisecond, so the order is
  // the same on every call.
  sql += " ORDER BY occurred_at_ms ASC, id ASC LIMIT :limit";
  return sql;
}

// The payload column may hold a BLOB (as written here) or TEXT (as written by
// hand or by other tools); both are the same bytes.
sqlite::Outcome<std::vector<std::uint8_t>> read_payload(const sqlite::Statement& stmt, int index) {
  // Any other storage class is an error naming the type found, e.g. an integer payload gives
  // "Invalid column type Integer at index: 4, name: payload".
  switch (stmt.column_type(index)) {
    case sqlite::ColumnType::Blob: {
      auto bytes = stmt.column_blob(index);
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    case sqlite::ColumnType::Text: {
      auto text = stmt.column_text(index);
      return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    default:
      return tl::unexpected(sqlite::column_type_error(stmt, index, sqlite::type_name(stmt.column_type(index))));
  }
}

sqlite::Outcome<StoredObservation> read_row(const sqlite::Statement& stmt) {
  // Reads all six columns in order; the first column of the wrong type returns its error, and the
  // partly filled row is dropped.
  StoredObservation row;
  QV_TRY(id, sqlite::read_text(stmt, 0));
  QV_TRY(collector, sqlite::read_text(stmt, 1));
  QV_TRY(device, sqlite::read_text(stmt, 2));
  QV_TRY(occurred, sqlite::read_int(stmt, 3));
  QV_TRY(payload, read_payload(stmt, 4));
  QV_TRY(encrypted, sqlite::read_int(stmt, 5));
  row.id = std::move(id);
  row.collector_id = std::move(collector);
  row.device_id = std::move(device);
  row.occurred_at_ms = occurred;
  row.payload = std::move(payload);
  // Any non-zero flag counts as sealed, not just 1.
  row.encrypted = encrypted != 0;
  return row;
}

}  // namespace

// Turns stored bytes into a payload: when sealed, the bytes are opened with the key first, and the
// JSON parse then reads either the stored bytes or the opened ones.
Result<qv_core::model::ObservationPayload> decode_payload(std::span<const std::uint8_t> stored, bool encrypted,
                                                          const qv_security::EncryptionKey* key) {
  std::vector<std::uint8_t> opened;
  if (encrypted) {
    if (key == nullptr)
      return qv_core::fail(CoreError::dependency_unavailable("storage encryption",
                                                             "row is encrypted but no encryption key is configured"));
    auto plain = qv_security::crypto::open(*key, stored);
    if (!plain) return qv_core::fail(CoreError::dependency_unavailable("storage encryption", "decrypt failed"));
    opened = std::move(*plain);
    // stored now views opened, which is declared outside the if so the bytes stay alive through
    // the parse below.
    stored = opened;
  }
  // The bytes are viewed as text with no separate encoding check; the JSON parse alone decides
  // whether they form a payload.
  const std::string_view text(reinterpret_cast<const char*>(stored.data()), stored.size());
  return qv_core::error_route::routed(qv_core::model::observation_payload_from_json(text),
                                      "failed to decode observation payload");
}

// Because the payload is decoded before the identifiers, a row with both a broken payload and a
// bad collector id reports the payload error.
Result<Observation> decode_row(const StoredObservation& row, const qv_security::EncryptionKey* key) {
  QV_TRY(payload, decode_payload(row.payload, row.encrypted, key));
  auto id = qv_core::Uuid::parse(row.id);
  if (!id) return qv_core::fail(CoreError::serialization("corrupt observation id"));
  auto collector = qv_core::Uuid::parse(row.collector_id);
  if (!collector) return qv_core::fail(CoreError::serialization("corrupt collector id"));
  auto device = qv_core::DeviceId::parse(row.device_id);
  if (!device) return qv_core::fail(CoreError::serialization("corrupt device id"));
  // Only whole milliseconds were stored, so any sub-millisecond part of the original instant does
  // not come back.
  return Observation{*id, *collector, *device, qv_core::Timestamp::from_epoch_millis(row.occurred_at_ms),
                     std::move(payload)};
}

}  // namespace observations

// Serializes the payload to JSON and, with a key, seals it; without one the JSON bytes are stored
// as they are. The encrypted flag is set exactly when a key was used, which is what decode_payload
// later reads.
Result<writes::ObservationRow> writes::observation_row(const Observation& o, const qv_security::EncryptionKey* key) {
  const std::string json = qv_core::model::to_json(o.payload);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  std::vector<std::uint8_t> payload;
  if (key) {
    auto sealed = qv_security::crypto::seal(*key, bytes);
    if (!sealed) return qv_core::fail(CoreError::dependency_unavailable("storage encryption", "encrypt failed"));
    payload = std::move(*sealed);
  } else {
    payload.assign(bytes.begin(), bytes.end());
  }
  // occurred_at is cut to whole milliseconds here, e.g. 1000.4 ms is stored as 1000.
  return ObservationRow{rows::IdText(o.id), rows::IdText(o.collector_id), rows::IdText(o.device_id),
                        o.occurred_at.to_epoch_millis(), std::move(payload), key != nullptr};
}

Status writes::insert_observation_row(sqlite::Connection& conn, const ObservationRow& row) {
  QV_SQL_LET(stmt, conn.cached(observations::kInsert));
  QV_SQL(stmt.bind_text(1, row.id));
  QV_SQL(stmt.bind_text(2, row.collector_id));
  QV_SQL(stmt.bind_text(3, row.device_id));
  QV_SQL(stmt.bind_int(4, row.occurred_at_ms));
  // The payload is always bound as a BLOB, sealed or plain.
  QV_SQL(stmt.bind_blob(5, row.payload));
  QV_SQL(stmt.bind_int(6, row.encrypted ? 1 : 0));
  QV_SQL(stmt.run());
  return {};
}

qv_core::Task<Status> Storage::insert(std::vector<Observation> list) {
  // An empty list succeeds without taking the connection.
  if (list.empty()) co_return Status{};
  // JSON and sealing happen here, in the calling task, so the connection's
  // turn covers only SQL; the first failure writes nothing.
  std::vector<writes::ObservationRow> prepared;
  prepared.reserve(list.size());
  for (const Observation& o : list) {
    // key_.get() is null when the storage holds no key, which selects the plain JSON form.
    auto row = writes::observation_row(o, key_.get());
    if (!row) co_return qv_core::fail(std::move(row).error());
    prepared.push_back(std::move(*row));
  }

  // No transaction: each row commits by itself, and the first failing row
  // ends the batch with the rows before it kept.
  auto write = [prepared = std::move(prepared)](sqlite::Connection& conn) -> Status {
    for (const auto& row : prepared) {
      if (auto done = writes::insert_observation_row(conn, row); !done) return done;
    }
    return {};
  };
  co_return co_await with_connection(std::move(write));
}

qv_core::Task<Result<std::vector<Observation>>> Storage::query(qv_core::model::ObservationQuery q) {
  // q is captured by value, so the closure carries its own copy of the filters.
  auto read = [q](sqlite::Connection& conn) -> Result<std::vector<observations::StoredObservation>> {
    const std::string sql = observations::query_sql(q);
    QV_SQL_LET(stmt, conn.cached(sql));
    std::optional<rows::IdText> collector;
    // Each filter is bound through the index of its named placeholder; query_sql added exactly
    // these placeholders for the same set filters.
    if (q.since) QV_SQL(stmt.bind_int(stmt.parameter_index(":since"), q.since->to_epoch_millis()));
    if (q.until) QV_SQL(stmt.bind_int(stmt.parameter_index(":until"), q.until->to_epoch_millis()));
    if (q.collector_id) {
      // collector is declared at the closure's scope, so the bound text lives through every step
      // below.
      collector.emplace(*q.collector_id);
      QV_SQL(stmt.bind_text(stmt.parameter_index(":collector_id"), *collector));
    }
    // A limit of 0 means no limit: limit 2 binds 2, limit 0 binds 9223372036854775807.
    const std::int64_t limit =
        q.limit == 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(q.limit);
    QV_SQL(stmt.bind_int(stmt.parameter_index(":limit"), limit));
    std::vector<observations::StoredObservation> rows_read;
    for (;;) {
      QV_SQL_LET(row, stmt.step());
      // step gives false once no rows remain, which ends the loop.
      if (!row) break;
      QV_SQL_LET(stored_row, observations::read_row(stmt));
      rows_read.push_back(std::move(stored_row));
    }
    return rows_read;
  };
  // Only SQL runs on the connection; decoding happens after it here, and a failed read gets the
  // "while reading observations" context.
  QV_CO_AWAIT_TRY(stored, with_connection(std::move(read)), "while reading observations");

  std::vector<Observation> out;
  out.reserve(stored.size());
  // Decoding stops at the first bad row, so one undecodable row fails the whole query and no
  // partial list is returned.
  for (const auto& row : stored) {
    QV_CO_TRY(decoded, observations::decode_row(row, key_.get()));
    out.push_back(std::move(decoded));
  }
  co_return out;
}

qv_core::Task<Result<std::uint64_t>> Storage::purge_before(qv_core::Timestamp cutoff) {
  // The cutoff is cut to whole milliseconds before capture: a cutoff 0.9 ms past 5000 compares as
  // 5000, so a row at 5000.4 (stored as 5000) is kept.
  return with_connection([ms = cutoff.to_epoch_millis()](sqlite::Connection& conn) -> Result<std::uint64_t> {
    QV_SQL_LET(stmt, conn.cached(observations::kPurge));
    QV_SQL(stmt.bind_int(1, ms));
    QV_SQL(stmt.run());
    // changes() counts the rows removed by the DELETE just run; an empty table gives 0.
    return static_cast<std::uint64_t>(conn.changes());
  });
}

qv_core::Task<Result<std::optional<Observation>>> Storage::get(qv_core::Uuid id) {
  auto read = [id](sqlite::Connection& conn) -> Result<std::optional<observations::StoredObservation>> {
    // The id is matched by the same text form that insert wrote.
    const rows::IdText text(id);
    QV_SQL_LET(stmt, conn.cached(observations::kGet));
    QV_SQL(stmt.bind_text(1, text));
    QV_SQL_LET(row, stmt.step());
    // No matching row is an empty result, not an error.
    if (!row) return std::optional<observations::StoredObservation>();
    QV_SQL_LET(stored_row, observations::read_row(stmt));
    return std::optional<observations::StoredObservation>(std::move(stored_row));
  };
  QV_CO_AWAIT_TRY(stored, with_connection(std::move(read)));
  // Absence passes through unchanged; only a found row is decoded, so a wrong key fails only for
  // rows that exist.
  if (!stored) co_return std::optional<Observation>();
  QV_CO_TRY(decoded, observations::decode_row(*stored, key_.get()));
  co_return std::optional<Observation>(std::move(decoded));
}

}  // namespace qv_storage
