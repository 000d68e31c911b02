/*
 * Wraps the SQLite C API in move-only Connection and Statement types that return failures as
 * Outcome values instead of result codes. A Connection owns the sqlite3 handle and a bounded cache
 * of idle prepared statements keyed by their SQL text. cached() hands one out as a Statement that,
 * on release, is reset, unbound and returned through give_back, while prepare() gives a Statement
 * that is finalized on release. The read_* helpers check each column's storage type before reading
 * and build the "Invalid column type" messages that callers pass on.
 */
#include "qv_storage/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qv_core/error.hpp"
#include "qv_core/try.hpp"
#include "qv_core/json.hpp"

namespace qv_storage::sqlite {

namespace {

// Uses the extended code so constraint subcodes are kept; a null handle is reported as
// SQLITE_NOMEM.
Error error_of(sqlite3* db) {
  if (db == nullptr) return Error{SQLITE_NOMEM, "out of memory"};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// SQLite takes lengths as int, so longer values are refused here with SQLITE_TOOBIG before SQLite
// is called.
Error range_error(std::size_t size) {
  return Error{SQLITE_TOOBIG, fmt::format("a value of {} bytes is too large to bind", size)};
}

}  // namespace

std::string Error::debug() const {
  return fmt::format("Error {{ code: {}, message: {} }}", code, qv_core::debug_quoted(message));
}

// Float is named "Real" so messages use SQLite's own name for the type.
std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Float:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "?";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A statement with a cache key and a live owner is reset and unbound before going back, so its
// next user starts clean; any other is finalized. The cleared fields make a second release, or the
// destructor after a move, do nothing.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (!cache_key_.empty() && owner_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    owner_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  owner_ = nullptr;
  cache_key_.clear();
}

// Reads the error from the statement's own connection, so it must be called before another call on
// that connection replaces it.
Error Statement::error() const { return error_of(sqlite3_db_handle(stmt_)); }

Outcome<void> Statement::bind_int(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return tl::unexpected(error());
  return {};
}

Outcome<void> Statement::bind_text(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return tl::unexpected(range_error(value.size()));
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_STATIC keeps the pointer without copying, so the caller's bytes must stay alive until
  // the parameter is rebound, cleared or the statement finalized.
  if (sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_STATIC) != SQLITE_OK)
    return tl::unexpected(error());
  return {};
}

Outcome<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return tl::unexpected(range_error(value.size()));
  // sqlite3_bind_blob with a null pointer binds NULL; an empty blob is zeroblob(0).
  const int rc = value.empty()
                     ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) return tl::unexpected(error());
  return {};
}

Outcome<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return tl::unexpected(error());
  return {};
}

Outcome<void> Statement::bind_optional_int(int index, std::optional<std::int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Outcome<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

int Statement::parameter_index(const char* name) const { return sqlite3_bind_parameter_index(stmt_, name); }

// true for each row and false once done; any other code becomes an error.
Outcome<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error();
  // Leave the statement ready for its next use; its error is already taken.
  sqlite3_reset(stmt_);
  return tl::unexpected(std::move(e));
}

// Steps until SQLITE_DONE, discarding any rows, as suits INSERT and UPDATE; an error stops the
// loop with the statement already reset by step.
Outcome<void> Statement::run() {
  for (;;) {
    QV_TRY(row, step());
    if (!row) return {};
  }
}

Outcome<void> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return tl::unexpected(error());
  return {};
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view("?");
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

// Text is fetched before its byte count so the count matches the converted value; a NULL column
// gives an empty view. The view points into SQLite's buffer and lasts only until the next step or
// reset.
std::string_view Statement::column_text(int index) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

// ---- Connection ----

Outcome<Connection> Connection::open(const char* path, int flags) {
  sqlite3* db = nullptr;
  // On failure SQLite may still return a handle carrying the message, which must be closed;
  // without one, the generic text for the code is used.
  const int rc = sqlite3_open_v2(path, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? error_of(db) : Error{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(e));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), idle_(std::move(other.idle_)), index_(std::move(other.index_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    idle_ = std::move(other.idle_);
    index_ = std::move(other.index_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // index_ holds views into idle_'s key strings, so it is cleared first; idle statements are
  // finalized before the handle is closed.
  index_.clear();
  for (auto& [key, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Outcome<void> Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // sqlite3_exec allocates its own message, which is copied into the Error before being freed.
  Error e{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
  sqlite3_free(message);
  return tl::unexpected(std::move(e));
}

Outcome<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return tl::unexpected(range_error(sql.size()));
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return tl::unexpected(error_of(db_));
  // SQL holding only whitespace or comments prepares to a null statement with SQLITE_OK, so it is
  // reported as misuse instead.
  if (stmt == nullptr) return tl::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(this, stmt, {});
}

Outcome<Statement> Connection::cached(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    auto node = it->second;
    // The index entry is erased before the node it points into; after that the key moves into the
    // Statement. A cache hit thus leaves the cache, so two callers never share one prepared
    // statement.
    index_.erase(it);
    Statement s(this, node->second, std::move(node->first));
    idle_.erase(node);
    return s;
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // A miss prepares a new statement and marks it cacheable with a copy of the SQL, so releasing it
  // returns it to the cache.
  fresh->cache_key_ = std::string(sql);
  return fresh;
}

// Returned statements go to the front, so the back is the least recently returned. index_ may hold
// several entries for one SQL text when two statements for it were handed out, so eviction picks
// the entry whose iterator matches before finalizing it.
void Connection::give_back(std::string key, sqlite3_stmt* stmt) noexcept {
  try {
    idle_.emplace_front(std::move(key), stmt);
    index_.emplace(std::string_view(idle_.front().first), idle_.begin());
  } catch (...) {
    sqlite3_finalize(stmt);
    return;
  }
  while (idle_.size() > kCacheCapacity) {
    auto last = std::prev(idle_.end());
    auto [from, to] = index_.equal_range(std::string_view(last->first));
    for (auto it = from; it != to; ++it) {
      if (it->second == last) {
        index_.erase(it);
        break;
      }
    }
    sqlite3_finalize(last->second);
    idle_.erase(last);
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// A connection not in autocommit mode has a transaction open; a closed connection reports none.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Error Connection::last_error() const { return error_of(db_); }

// ---- reading rows ----

Error column_type_error(const Statement& stmt, int index, std::string_view found) {
  return Error{SQLITE_MISMATCH,
               fmt::format("Invalid column type {} at index: {}, name: {}", found, index, stmt.column_name(index))};
}

Outcome<std::string> read_text(const Statement& stmt, int index) {
  const ColumnType t = stmt.column_type(index);
  if (t != ColumnType::Text) return tl::unexpected(column_type_error(stmt, index, type_name(t)));
  std::string_view text = stmt.column_text(index);
  // Text must also be valid UTF-8, since SQLite does not check the bytes it stores.
  if (!qv_core::json::is_valid_utf8(text))
    return tl::unexpected(column_type_error(stmt, index, "Text (not valid UTF-8)"));
  return std::string(text);
}

Outcome<std::optional<std::string>> read_optional_text(const Statement& stmt, int index) {
  // NULL gives an empty optional; any other type must still be Text.
  if (stmt.column_type(index) == ColumnType::Null) return std::optional<std::string>();
  QV_TRY(text, read_text(stmt, index));
  return std::optional<std::string>(std::move(text));
}

Outcome<std::int64_t> read_int(const Statement& stmt, int index) {
  const ColumnType t = stmt.column_type(index);
  // A REAL such as 1.5 is rejected, not truncated to an integer.
  if (t != ColumnType::Integer) return tl::unexpected(column_type_error(stmt, index, type_name(t)));
  return stmt.column_int(index);
}

Outcome<std::optional<std::int64_t>> read_optional_int(const Statement& stmt, int index) {
  if (stmt.column_type(index) == ColumnType::Null) return std::optional<std::int64_t>();
  QV_TRY(value, read_int(stmt, index));
  return std::optional<std::int64_t>(value);
}

}  // namespace qv_storage::sqlite
