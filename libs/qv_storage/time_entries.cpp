// TimeEntryRepository over the table `time_entries`.

#include <algorithm>
#include <limits>

#include "qv_storage/rows.hpp"
#include "qv_storage/storage.hpp"
#include "qv_storage/writes.hpp"
#include "qv_core/try.hpp"

namespace qv_storage {

using qv_core::Result;
using qv_core::Status;
using qv_core::Timestamp;
using qv_core::WallDuration;
using qv_core::model::TimeEntry;

namespace time_entries {

// All nine columns are bound by position; end, note, project and task go in as NULL when absent.
constexpr std::string_view kInsert =
    "INSERT INTO time_entries (id, user_id, device_id, started_at_ms, ended_at_ms, duration_ms, note, "
    "project_id, task_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// Only end, duration and note are rewritten; id, user, device, start, project and task keep their
// inserted values.
constexpr std::string_view kUpdate =
    "UPDATE time_entries SET ended_at_ms = ?2, duration_ms = ?3, note = ?4 WHERE id = ?1";
constexpr std::string_view kGet =
    "SELECT id, user_id, device_id, started_at_ms, ended_at_ms, duration_ms, note, project_id, task_id "
    "FROM time_entries WHERE id = ?1";
// With several open entries for a user, only the one with the greatest start is returned.
constexpr std::string_view kOpenForUser =
    "SELECT id, user_id, device_id, started_at_ms, ended_at_ms, duration_ms, note, project_id, task_id "
    "FROM time_entries WHERE user_id = ?1 AND ended_at_ms IS NULL ORDER BY started_at_ms DESC LIMIT 1";
// COALESCE makes an empty match return 0, so one row always comes back; an entry counts whole when
// it is closed and started in [from, to), however late it ends.
constexpr std::string_view kTotalClosed =
    "SELECT COALESCE(SUM(duration_ms), 0) FROM time_entries "
    "WHERE user_id = ?1 AND ended_at_ms IS NOT NULL AND started_at_ms >= ?2 AND started_at_ms < ?3";

// Whole seconds times 1000, so every stored duration is a multiple of 1000
// (a span too long for the column saturates instead of wrapping).
std::int64_t duration_column(WallDuration d) {
  // kMaxSecs is 9'223'372'036'854'775, the most whole seconds whose product with 1000 still fits
  // an int64.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  // Fractions are dropped: 59 s 900 ms gives 59'000.
  return static_cast<std::int64_t>(std::min(d.secs(), kMaxSecs)) * 1000;
}

// A stored count of milliseconds; a negative one counts as zero.
WallDuration duration_from_column(std::int64_t ms) {
  // Only nonpositive values are clamped; a planted 1999 ms reads back as 1999 ms, not rounded.
  return ms <= 0 ? WallDuration() : WallDuration::from_millis(static_cast<std::uint64_t>(ms));
}

// An absent timestamp becomes an empty optional, which the optional binds store as NULL.
std::optional<std::int64_t> millis(const std::optional<Timestamp>& t) {
  return t ? std::optional<std::int64_t>(t->to_epoch_millis()) : std::nullopt;
}

// Column indexes must follow the SELECT lists of kGet and kOpenForUser; a wrong-typed column fails
// the whole row with an error naming that index, and NULL in column 4 leaves ended_at unset.
sqlite::Outcome<TimeEntry> read_row(const sqlite::Statement& stmt) {
  TimeEntry e;
  QV_TRY(id, rows::read_id<qv_core::TimeEntryId>(stmt, 0));
  QV_TRY(user_id, rows::read_id<qv_core::UserId>(stmt, 1));
  QV_TRY(device_id, rows::read_id<qv_core::DeviceId>(stmt, 2));
  QV_TRY(started, sqlite::read_int(stmt, 3));
  QV_TRY(ended, sqlite::read_optional_int(stmt, 4));
  QV_TRY(duration, sqlite::read_int(stmt, 5));
  QV_TRY(note, sqlite::read_optional_text(stmt, 6));
  QV_TRY(project, sqlite::read_optional_int(stmt, 7));
  QV_TRY(task, sqlite::read_optional_int(stmt, 8));
  e.id = id;
  e.user_id = user_id;
  e.device_id = device_id;
  e.started_at = Timestamp::from_epoch_millis(started);
  if (ended) e.ended_at = Timestamp::from_epoch_millis(*ended);
  e.duration = duration_from_column(duration);
  e.note = std::move(note);
  e.project_id = project;
  e.task_id = task;
  return e;
}

// The key is bound as text at ?1 and only the first row is read; no row gives an empty optional
// rather than an error.
Result<std::optional<TimeEntry>> query_one(sqlite::Connection& conn, std::string_view sql, std::string_view key) {
  QV_SQL_LET(stmt, conn.cached(sql));
  QV_SQL(stmt.bind_text(1, key));
  QV_SQL_LET(row, stmt.step());
  if (!row) return std::optional<TimeEntry>();
  QV_SQL_LET(entry, read_row(stmt));
  return std::optional<TimeEntry>(std::move(entry));
}

}  // namespace time_entries

namespace writes {

// A repeated id breaks the table's UNIQUE constraint and comes back as an error, leaving the
// existing row as it was.
Status insert_time_entry(sqlite::Connection& conn, const TimeEntry& entry) {
  const rows::IdText id(entry.id), user(entry.user_id), device(entry.device_id);
  QV_SQL_LET(stmt, conn.cached(time_entries::kInsert));
  QV_SQL(stmt.bind_text(1, id));
  QV_SQL(stmt.bind_text(2, user));
  QV_SQL(stmt.bind_text(3, device));
  QV_SQL(stmt.bind_int(4, entry.started_at.to_epoch_millis()));
  QV_SQL(stmt.bind_optional_int(5, time_entries::millis(entry.ended_at)));
  QV_SQL(stmt.bind_int(6, time_entries::duration_column(entry.duration)));
  QV_SQL(stmt.bind_optional_text(7, entry.note));
  QV_SQL(stmt.bind_optional_int(8, entry.project_id));
  QV_SQL(stmt.bind_optional_int(9, entry.task_id));
  QV_SQL(stmt.run());
  return {};
}

Status update_time_entry(sqlite::Connection& conn, const TimeEntry& entry) {
  const rows::IdText id(entry.id);
  QV_SQL_LET(stmt, conn.cached(time_entries::kUpdate));
  QV_SQL(stmt.bind_text(1, id));
  QV_SQL(stmt.bind_optional_int(2, time_entries::millis(entry.ended_at)));
  QV_SQL(stmt.bind_int(3, time_entries::duration_column(entry.duration)));
  QV_SQL(stmt.bind_optional_text(4, entry.note));
  QV_SQL(stmt.run());
  // changes() counts rows the UPDATE touched, so zero means no entry has this id and the call
  // reports NotFound instead of succeeding silently.
  if (conn.changes() == 0) return qv_core::fail(qv_core::CoreError::not_found("time entry", entry.id.to_string()));
  return {};
}

}  // namespace writes

// The entry is moved into the lambda, which owns it until with_connection runs the write.
qv_core::Task<Status> Storage::insert(TimeEntry entry) {
  return with_connection(
      [entry = std::move(entry)](sqlite::Connection& conn) { return writes::insert_time_entry(conn, entry); });
}

qv_core::Task<Status> Storage::update(TimeEntry entry) {
  return with_connection(
      [entry = std::move(entry)](sqlite::Connection& conn) { return writes::update_time_entry(conn, entry); });
}

qv_core::Task<Result<std::optional<TimeEntry>>> Storage::get(qv_core::TimeEntryId id) {
  return with_connection(
      [id](sqlite::Connection& conn) { return time_entries::query_one(conn, time_entries::kGet, rows::IdText(id)); });
}

qv_core::Task<Result<std::optional<TimeEntry>>> Storage::open_for_user(qv_core::UserId user) {
  return with_connection([user](sqlite::Connection& conn) {
    return time_entries::query_one(conn, time_entries::kOpenForUser, rows::IdText(user));
  });
}

qv_core::Task<Result<WallDuration>> Storage::total_closed_duration(qv_core::UserId user, Timestamp from, Timestamp to) {
  // The range is converted to milliseconds before capture, so the lambda holds only plain values.
  return with_connection([user, from_ms = from.to_epoch_millis(),
                          to_ms = to.to_epoch_millis()](sqlite::Connection& conn) -> Result<WallDuration> {
    const rows::IdText text(user);
    QV_SQL_LET(stmt, conn.cached(time_entries::kTotalClosed));
    QV_SQL(stmt.bind_text(1, text));
    QV_SQL(stmt.bind_int(2, from_ms));
    QV_SQL(stmt.bind_int(3, to_ms));
    QV_SQL_LET(row, stmt.step());
    if (!row) return WallDuration();
    QV_SQL_LET(sum, sqlite::read_int(stmt, 0));
    // A negative sum, from planted negative durations, reads as zero.
    return time_entries::duration_from_column(sum);
  });
}

}  // namespace qv_storage
