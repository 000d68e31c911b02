#pragma once

// Helpers shared by the repositories: identifiers as bound text, identifier
// columns read back, and early returns that turn SQLite failures into the
// storage's CoreError.

#include <optional>
#include <string_view>

#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_storage/sqlite.hpp"
#include "qv_storage/storage.hpp"

// Evaluates a sqlite::Outcome<void>; on failure returns map_sqlite_error of it.
#define QV_SQL(expr)                                                                           \
  do {                                                                                         \
    auto qv_sql_r_ = (expr);                                                                   \
    if (!qv_sql_r_) return ::qv_core::fail(::qv_storage::map_sqlite_error(qv_sql_r_.error())); \
  } while (0)

// Declares var from a successful sqlite::Outcome<T>; on failure returns as above.
#define QV_SQL_LET(var, expr)                                                                          \
  auto var##_qv_sql_r = (expr);                                                                        \
  if (!var##_qv_sql_r) return ::qv_core::fail(::qv_storage::map_sqlite_error(var##_qv_sql_r.error())); \
  auto var = std::move(*var##_qv_sql_r)

namespace qv_storage::rows {

// Runs body(conn) inside one BEGIN IMMEDIATE ... COMMIT: all of it or, when
// body or the commit fails, none of it. IMMEDIATE takes the write lock at
// once, so a busy file fails before any row rather than half way through.
template <typename Body>
qv_core::Status transaction(sqlite::Connection& conn, Body&& body) {
  QV_SQL(conn.exec("BEGIN IMMEDIATE"));
  qv_core::Status done = body(conn);
  if (done) {
    auto committed = conn.exec("COMMIT");
    if (committed) return {};
    done = ::qv_core::fail(::qv_storage::map_sqlite_error(committed.error()));
  }
  if (conn.in_transaction()) qv_core::ignore_status(conn.exec("ROLLBACK"), "the failure above is the one to report");
  return done;
}

// The 36-character text form of an identifier, without an allocation.
class IdText {
 public:
  explicit IdText(const qv_core::Uuid& id) { id.write_to(text_); }
  template <typename Tag>
  explicit IdText(const qv_core::TypedId<Tag>& id) : IdText(id.uuid()) {}
  std::string_view view() const { return {text_, sizeof text_}; }
  operator std::string_view() const { return view(); }  // NOLINT

 private:
  char text_[36];
};

// A required TEXT column holding an identifier. A value of another storage
// class, or a text that is not an identifier, is the column-type error naming
// the column's index and name.
template <typename Id>
sqlite::Outcome<Id> read_id(const sqlite::Statement& stmt, int index) {
  const sqlite::ColumnType t = stmt.column_type(index);
  if (t != sqlite::ColumnType::Text)
    return tl::unexpected(sqlite::column_type_error(stmt, index, sqlite::type_name(t)));
  std::optional<Id> id = Id::parse(stmt.column_text(index));
  if (!id) return tl::unexpected(sqlite::column_type_error(stmt, index, "Text (not an identifier)"));
  return *id;
}

}  // namespace qv_storage::rows
