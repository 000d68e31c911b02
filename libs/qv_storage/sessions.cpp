// SessionRepository over the table `sessions`.

#include "qv_storage/rows.hpp"
#include "qv_storage/storage.hpp"
#include "qv_storage/writes.hpp"
#include "qv_core/try.hpp"

namespace qv_storage {

using qv_core::Result;
using qv_core::Status;
using qv_core::Timestamp;
using qv_core::model::Session;

namespace sessions {

// Parameters ?1 to ?6 follow the column order, matching the bind indexes used in insert_session.
constexpr std::string_view kInsert =
    "INSERT INTO sessions (id, user_id, device_id, created_at_ms, expires_at_ms, revoked) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kGet =
    "SELECT id, user_id, device_id, created_at_ms, expires_at_ms, revoked FROM sessions WHERE id = ?1";
// A new row's rowid is above every rowid in the table, so the largest is the
// row inserted last: the order of the sign-ins, which created_at_ms is not
// once the wall clock was set back between two of them.
constexpr std::string_view kLatestInserted =
    "SELECT id, user_id, device_id, created_at_ms, expires_at_ms, revoked FROM sessions "
    "WHERE device_id = ?1 ORDER BY rowid DESC LIMIT 1";
// Only a matching id is changed; an unknown id changes no row and still succeeds, and repeating
// the call just writes 1 again.
constexpr std::string_view kRevoke = "UPDATE sessions SET revoked = 1 WHERE id = ?1";

// The row of the queries above, columns in statement order.
sqlite::Outcome<Session> read_row(const sqlite::Statement& stmt) {
  // Each QV_TRY returns at the first column that fails to read, with an error naming that column's
  // index and name.
  QV_TRY(id, rows::read_id<qv_core::SessionId>(stmt, 0));
  QV_TRY(user_id, rows::read_id<qv_core::UserId>(stmt, 1));
  QV_TRY(device_id, rows::read_id<qv_core::DeviceId>(stmt, 2));
  QV_TRY(created, sqlite::read_int(stmt, 3));
  // A NULL expires_at_ms leaves expires_at empty; any nonzero revoked value reads as true, not
  // only 1.
  QV_TRY(expires, sqlite::read_optional_int(stmt, 4));
  QV_TRY(revoked, sqlite::read_int(stmt, 5));
  Session s;
  s.id = id;
  s.user_id = user_id;
  s.device_id = device_id;
  s.created_at = Timestamp::from_epoch_millis(created);
  if (expires) s.expires_at = Timestamp::from_epoch_millis(*expires);
  s.revoked = revoked != 0;
  return s;
}

// Binds key as text to ?1 and reads at most the first row; no row yields an empty optional rather
// than an error. The cached statement is handed back to the connection when stmt leaves scope.
Result<std::optional<Session>> query_one(sqlite::Connection& conn, std::string_view sql, std::string_view key) {
  QV_SQL_LET(stmt, conn.cached(sql));
  QV_SQL(stmt.bind_text(1, key));
  QV_SQL_LET(row, stmt.step());
  if (!row) return std::optional<Session>();
  QV_SQL_LET(session, read_row(stmt));
  return std::optional<Session>(std::move(session));
}

}  // namespace sessions

Status writes::insert_session(sqlite::Connection& conn, const Session& session) {
  // The id texts are declared before stmt, so they outlive it; bind_text binds with SQLITE_STATIC,
  // which keeps a pointer to these bytes instead of copying them.
  const rows::IdText id(session.id), user(session.user_id), device(session.device_id);
  QV_SQL_LET(stmt, conn.cached(sessions::kInsert));
  QV_SQL(stmt.bind_text(1, id));
  QV_SQL(stmt.bind_text(2, user));
  QV_SQL(stmt.bind_text(3, device));
  QV_SQL(stmt.bind_int(4, session.created_at.to_epoch_millis()));
  // A session without an expiry binds NULL rather than a number.
  QV_SQL(stmt.bind_optional_int(
      5, session.expires_at ? std::optional<std::int64_t>(session.expires_at->to_epoch_millis()) : std::nullopt));
  QV_SQL(stmt.bind_int(6, session.revoked ? 1 : 0));
  QV_SQL(stmt.run());
  return {};
}

Status writes::revoke_session(sqlite::Connection& conn, qv_core::SessionId id) {
  const rows::IdText text(id);
  QV_SQL_LET(stmt, conn.cached(sessions::kRevoke));
  QV_SQL(stmt.bind_text(1, text));
  QV_SQL(stmt.run());
  return {};
}

qv_core::Task<Status> Storage::insert(Session session) {
  // The lambda captures the session by value, so the task keeps its own copy, independent of the
  // caller's.
  return with_connection([session](sqlite::Connection& conn) { return writes::insert_session(conn, session); });
}

qv_core::Task<Result<std::optional<Session>>> Storage::get(qv_core::SessionId id) {
  return with_connection(
      [id](sqlite::Connection& conn) { return sessions::query_one(conn, sessions::kGet, rows::IdText(id)); });
}

qv_core::Task<Result<std::optional<Session>>> Storage::latest_inserted_for_device(qv_core::DeviceId device) {
  return with_connection([device](sqlite::Connection& conn) {
    return sessions::query_one(conn, sessions::kLatestInserted, rows::IdText(device));
  });
}

qv_core::Task<Status> Storage::revoke(qv_core::SessionId id) {
  return with_connection([id](sqlite::Connection& conn) { return writes::revoke_session(conn, id); });
}

}  // namespace qv_storage
