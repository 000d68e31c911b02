#include "qv_storage/storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qv_core/json.hpp"
#include "qv_core/try.hpp"
#include "qv_storage/schema.hpp"

namespace qv_storage {

namespace {

// read-write | create | URI | no-mutex (0x8046): the storage serialises every
// use of the connection itself.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

constexpr int kBusyTimeoutMs = 5'000;

// SQLite creates a new database file with mode 0644 (less the umask) and
// gives its -wal and -shm files the database file's mode. Creating the file
// first, empty and private, makes all three 0600. A URI or an in-memory
// name is left to SQLite.
void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  // A failure (missing folder, no permission) is reported by SQLite's own
  // open right after, in its words.
  if (fd >= 0) ::close(fd);
}

tl::expected<void, sqlite::Error> set_pragma(sqlite::Connection& conn, const char* sql) {
  QV_TRY(stmt, conn.prepare(sql));
  // The row SQLite answers with (the journal mode it chose) is read and not
  // checked: a file system without WAL support keeps its old mode.
  return stmt.run();
}

}  // namespace

qv_core::CoreError map_sqlite_error(const sqlite::Error& error) {
  return qv_core::error_route::to_core_error(error, "storage");
}

qv_core::CoreError map_join_error(std::string_view what) {
  return qv_core::CoreError::dependency_unavailable("storage", fmt::format("storage task panicked: {}", what));
}

tl::expected<sqlite::Connection, StorageError> open_connection(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const std::string display = qv_core::json::sanitize_utf8(native);
  if (auto nul = native.find('\0'); nul != std::string::npos)
    return tl::unexpected(StorageError::open(
        display, sqlite::Error{0, fmt::format("nul byte found in provided data at position: {}", nul)}));

  create_private_file(native);
  auto conn = sqlite::Connection::open(native.c_str(), kOpenFlags);
  if (!conn) return tl::unexpected(StorageError::open(display, std::move(conn).error()));
  sqlite3_extended_result_codes(conn->handle(), 1);
  sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs);
  // Before any pragma writes to it: a file from a newer agent stays as it is.
  // A version that cannot be read is reported by the steps below, as before.
  if (auto stored = schema::stored_version(*conn)) {
    if (auto checked = schema::refuse_newer(*stored); !checked) return tl::unexpected(std::move(checked).error());
  }

  // Debian builds SQLite to overwrite every freed page with zeros. Delivered
  // screenshots are deleted 200 at a time, sealed, so zeroing them protects
  // nothing and writes their whole size again to the log (80 MB for one
  // batch), while every other statement waits behind it. FAST still clears
  // what is left inside the pages a delete writes anyway.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA secure_delete = FAST"}) {
    if (auto set = set_pragma(*conn, pragma); !set) return tl::unexpected(StorageError::open(display, set.error()));
  }
  if (auto migrated = schema::run_migrations(*conn); !migrated) return tl::unexpected(std::move(migrated).error());
  return std::move(*conn);
}

tl::expected<bool, sqlite::Error> holds_sealed_rows(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  // Opened for writing though it only reads: a write cut short leaves its
  // rollback journal beside the file, and only a connection that may write
  // rolls it back; a read-only one answers "attempt to write a readonly
  // database" at every start. Without SQLITE_OPEN_CREATE a file that went
  // away meanwhile is not made.
  QV_TRY(conn, sqlite::Connection::open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  sqlite3_busy_timeout(conn.handle(), kBusyTimeoutMs);
  // Nothing else is written: a write-ahead log stays as it is for the
  // storage's own open, which may still refuse a file from a newer agent.
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Sealed observations, or outbox envelopes in their sealed form (they
  // start with the byte 0x00). A table that is not there holds nothing.
  struct Check {
    std::string_view table;
    const char* query;
  };
  static constexpr Check kChecks[] = {
      {"observations", "SELECT EXISTS (SELECT 1 FROM observations WHERE encrypted <> 0)"},
      {"outbox", "SELECT EXISTS (SELECT 1 FROM outbox WHERE substr(envelope, 1, 1) = x'00')"},
  };
  for (const auto& [table, sql] : kChecks) {
    QV_TRY(has, conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    if (auto bound = has.bind_text(1, table); !bound) return tl::unexpected(std::move(bound).error());
    QV_TRY(found, has.step());
    if (!found) continue;
    QV_TRY(sealed, conn.prepare(sql));
    QV_TRY_VOID(sealed.step());
    QV_TRY(value, sqlite::read_int(sealed, 0));
    if (value != 0) return true;
  }
  return false;
}

Storage::Storage(boost::asio::thread_pool& pool, sqlite::Connection conn, qv_security::SharedKey key)
    : strand_(boost::asio::make_strand(pool.get_executor())), conn_(std::move(conn)), key_(std::move(key)) {}

qv_core::Task<Storage::OpenResult> Storage::open(boost::asio::thread_pool& blocking_pool, std::filesystem::path path,
                                                 qv_security::SharedKey key) {
  using Opened = tl::expected<sqlite::Connection, StorageError>;
  Opened opened = sqlite::Connection();
  try {
    auto work = [path = std::move(path)] { return open_connection(path); };
    opened = co_await qv_core::run_blocking(blocking_pool.get_executor(), std::move(work));
  } catch (...) {
    throw StorageOpenPanicked();
  }
  if (!opened) co_return tl::unexpected(std::move(opened).error());
  co_return std::shared_ptr<Storage>(new Storage(blocking_pool, std::move(*opened), std::move(key)));
}

Storage::OpenResult Storage::open_blocking(boost::asio::thread_pool& blocking_pool, const std::filesystem::path& path,
                                           qv_security::SharedKey key) {
  QV_TRY(opened, open_connection(path));
  return std::shared_ptr<Storage>(new Storage(blocking_pool, std::move(opened), std::move(key)));
}

}  // namespace qv_storage
