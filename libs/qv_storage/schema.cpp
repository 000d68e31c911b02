/*
 * Brings a SQLite database's schema up to the newest of an ordered list of migrations, recording
 * each applied version and its time in schema_migrations. run_migrations reads the highest
 * recorded version and refuses a database newer than any listed migration. It then applies each
 * later migration in list order, each in its own transaction with its bookkeeping row, and stops
 * at the first failure. stored_version reads the version without creating anything, so an
 * untouched database reads as 0.
 */
#include "qv_storage/schema.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "qv_core/log.hpp"
#include "qv_core/try.hpp"
#include "qv_core/error.hpp"

namespace qv_storage::schema {

namespace {

constexpr std::string_view kTarget = "qv_storage::schema";

constexpr const char* kVersion1 = R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  provider TEXT NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  expires_at_ms INTEGER,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_sessions_device ON sessions(device_id, created_at_ms DESC);
CREATE TABLE time_entries (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  duration_ms INTEGER NOT NULL,
  note TEXT
);
CREATE INDEX idx_time_entries_open ON time_entries(user_id) WHERE ended_at_ms IS NULL;
CREATE TABLE observations (
  id TEXT PRIMARY KEY,
  collector_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  occurred_at_ms INTEGER NOT NULL,
  payload BLOB NOT NULL,
  encrypted INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_observations_time ON observations(occurred_at_ms);
CREATE INDEX idx_observations_collector ON observations(collector_id, occurred_at_ms);
CREATE TABLE outbox (
  event_id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  occurred_at_ms INTEGER NOT NULL,
  envelope BLOB NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at_ms INTEGER NOT NULL
);
CREATE INDEX idx_outbox_lease ON outbox(next_attempt_at_ms);
)sql";

constexpr const char* kVersion2 = R"sql(
ALTER TABLE time_entries ADD COLUMN project_id INTEGER;
ALTER TABLE time_entries ADD COLUMN task_id INTEGER;
)sql";

// The outbox index carries the attempt count beside the next attempt time:
// which rows wait out a backoff is then read from the index alone, never
// from rows whose count and time sit behind a large envelope.
constexpr const char* kVersion3 = R"sql(
DROP INDEX IF EXISTS idx_outbox_lease;
CREATE INDEX idx_outbox_lease ON outbox(next_attempt_at_ms, attempts);
)sql";

// run_migrations applies these as listed, skipping only those at or below the version read before
// its loop, so the list is kept ascending; {1, 3, 2} on a version-1 database would run 3 before 2.
constexpr Migration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
};

// A clock before the epoch gives 0, so applied_at_ms is never negative.
std::int64_t now_millis() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Creates the bookkeeping table when absent, so a fresh database reads 0 through COALESCE over no
// rows; recorded versions 1 and 2 read as 2.
tl::expected<std::uint32_t, sqlite::Error> current_version(sqlite::Connection& conn) {
  if (auto created = conn.exec(
          "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL)");
      !created)
    return tl::unexpected(std::move(created).error());
  QV_TRY(stmt, conn.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  QV_TRY_VOID(stmt.step());
  QV_TRY(value, sqlite::read_int(stmt, 0));
  // A stored value outside 0 to 4294967295 is an error with code 0 rather than a truncated
  // version.
  if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return tl::unexpected(sqlite::Error{
        0, fmt::format("stored schema version {} is out of range for an unsigned 32-bit number", value)});
  return static_cast<std::uint32_t>(value);
}

tl::expected<void, sqlite::Error> apply(sqlite::Connection& conn, const Migration& m) {
  // The migration's SQL and its version row commit together, so a failure in either leaves neither
  // recorded.
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return begun;
  if (auto ran = conn.exec(m.sql); !ran) return ran;
  {
    // Scoped so the prepared insert is released before COMMIT runs.
    QV_TRY(insert, conn.prepare("INSERT INTO schema_migrations (version, applied_at_ms) VALUES (?1, ?2)"));
    if (auto b = insert.bind_int(1, static_cast<std::int64_t>(m.version)); !b) return b;
    if (auto b = insert.bind_int(2, now_millis()); !b) return b;
    if (auto r = insert.run(); !r) return r;
  }
  return conn.exec("COMMIT");
}

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

tl::expected<void, StorageError> run_migrations(sqlite::Connection& conn) { return run_migrations(conn, migrations()); }

// Looks the table up in sqlite_master first, so unlike current_version this never creates
// schema_migrations; an absent table reads as 0.
tl::expected<std::uint32_t, sqlite::Error> stored_version(sqlite::Connection& conn) {
  QV_TRY(exists, conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
  QV_TRY(found, exists.step());
  if (!found) return 0u;
  return current_version(conn);
}

// known is the highest version in the list, not the last one: stored 4 against versions 1 to 3
// gives too_new(4, 3). An empty list refuses any stored version above 0.
tl::expected<void, StorageError> refuse_newer(std::uint32_t stored, std::span<const Migration> list) {
  std::uint32_t known = 0;
  for (const Migration& m : list) known = std::max(known, m.version);
  if (stored > known) return tl::unexpected(StorageError::too_new(stored, known));
  return {};
}

tl::expected<void, StorageError> refuse_newer(std::uint32_t stored) { return refuse_newer(stored, migrations()); }

tl::expected<void, StorageError> run_migrations(sqlite::Connection& conn, std::span<const Migration> list) {
  auto current = current_version(conn);
  // A failure to read the version is reported as a failure of migration 0.
  if (!current) return tl::unexpected(StorageError::migration(0, std::move(current).error()));
  if (auto checked = refuse_newer(*current, list); !checked) return checked;

  for (const Migration& m : list) {
    // With current 1, only versions 2 and 3 are applied.
    if (m.version <= *current) continue;
    if (auto applied = apply(conn, m); !applied) {
      // Whatever the batch or its bookkeeping row did is undone with it.
      if (conn.in_transaction())
        qv_core::ignore_status(conn.exec("ROLLBACK"), "the failure above is the one to report");
      // Migrations committed before this one stay applied; a later run resumes from the failed
      // version.
      return tl::unexpected(StorageError::migration(m.version, std::move(applied).error()));
    }
    qv_core::log::info(kTarget, "applied storage migration", {{"version", m.version}});
  }
  return {};
}

}  // namespace qv_storage::schema
