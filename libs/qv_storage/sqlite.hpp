#pragma once

// A small RAII layer over the SQLite C API. It is the only code of the
// program that prepares or executes SQL: every value reaches a statement as a
// bound parameter, never as text spliced into the SQL.
//
// A Connection is not thread-safe (it is opened without SQLite's own mutex);
// its owner serialises every use of it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

#include "qv_core/error_route.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qv_storage::sqlite {

// A failure reported by SQLite (code is the extended result code) or met while
// handing values to it (code 0, e.g. a path that cannot be a C string).
// The database's seam error (routed to CoreError in qv_core/error_route.hpp).
struct Error {
  static constexpr qv_core::error_route::Seam kSeam = qv_core::error_route::Seam::Storage;

  int code = 0;
  std::string message;
  const std::string& seam_text() const { return message; }

  // Error { code: 1555, message: "UNIQUE constraint failed: outbox.event_id" }
  std::string debug() const;
};

template <typename T>
using Outcome = tl::expected<T, Error>;

enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };
std::string_view type_name(ColumnType type);  // "Integer", "Real", "Text", "Blob", "Null"

class Connection;

// One prepared statement. Bound texts and blobs are not copied: they must
// stay alive until the statement has been stepped for the last time.
// A statement borrowed from the connection's cache goes back to it (reset,
// bindings cleared) when this value is destroyed; any other is finalised.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Outcome<void> bind_int(int index, std::int64_t value);
  Outcome<void> bind_text(int index, std::string_view value);
  Outcome<void> bind_blob(int index, std::span<const std::uint8_t> value);
  Outcome<void> bind_null(int index);
  Outcome<void> bind_optional_int(int index, std::optional<std::int64_t> value);
  Outcome<void> bind_optional_text(int index, const std::optional<std::string>& value);
  // A temporary would be gone before the statement is stepped.
  Outcome<void> bind_optional_text(int index, std::optional<std::string>&& value) = delete;
  // The number of a named parameter (":since"), or 0 when the statement has none of that name.
  int parameter_index(const char* name) const;

  // true: a row is ready; false: the statement has run to completion.
  Outcome<bool> step();
  // Steps to completion, ignoring any rows.
  Outcome<void> run();
  Outcome<void> reset();

  ColumnType column_type(int index) const;
  std::string_view column_name(int index) const;
  std::int64_t column_int(int index) const;
  std::string_view column_text(int index) const;  // the bytes as stored, not checked for UTF-8
  std::span<const std::uint8_t> column_blob(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, std::string cache_key)
      : owner_(owner), stmt_(stmt), cache_key_(std::move(cache_key)) {}
  Error error() const;
  void release() noexcept;

  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cache_key_;  // empty: not from the cache
};

class Connection {
 public:
  // Statements kept prepared by the cache; the least recently used one is
  // finalised when more than this many are idle.
  static constexpr std::size_t kCacheCapacity = 64;

  // flags: SQLITE_OPEN_* bits. The handle SQLite gives back on a failed open
  // is closed here.
  static Outcome<Connection> open(const char* path, int flags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements that take no parameters (schema changes,
  // transaction control).
  Outcome<void> exec(const char* sql);
  // A fresh statement, finalised when it goes out of scope.
  Outcome<Statement> prepare(std::string_view sql);
  // A statement from the cache (prepared on first use). Borrowing the same
  // text twice at once gives the second borrower a fresh statement.
  Outcome<Statement> cached(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  Error last_error() const;
  std::size_t cached_count() const { return idle_.size(); }
  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string key, sqlite3_stmt* stmt) noexcept;
  void close() noexcept;

  sqlite3* db_ = nullptr;
  // Idle cached statements, most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;
  std::unordered_multimap<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> index_;
};

// ---- reading rows ----

// The error of a column that holds a value of another storage class than the
// one read, or one that does not convert: names the column's index and name.
Error column_type_error(const Statement& stmt, int index, std::string_view found);

// Required TEXT holding valid UTF-8.
Outcome<std::string> read_text(const Statement& stmt, int index);
// TEXT or NULL.
Outcome<std::optional<std::string>> read_optional_text(const Statement& stmt, int index);
// Required INTEGER.
Outcome<std::int64_t> read_int(const Statement& stmt, int index);
// INTEGER or NULL.
Outcome<std::optional<std::int64_t>> read_optional_int(const Statement& stmt, int index);

}  // namespace qv_storage::sqlite
