// UserRepository over the table `users`.

#include "qv_storage/rows.hpp"
#include "qv_storage/storage.hpp"
#include "qv_storage/writes.hpp"

namespace qv_storage {

using qv_core::Result;
using qv_core::Status;
using qv_core::model::User;

namespace users {

// A second upsert for the same id replaces all three values, so the table keeps one row per id.
constexpr std::string_view kUpsert =
    "INSERT INTO users (id, display_name, email, provider) VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "  display_name = excluded.display_name,\n"
    "  email        = excluded.email,\n"
    "  provider     = excluded.provider";
constexpr std::string_view kGet = "SELECT id, display_name, email, provider FROM users WHERE id = ?1";

}  // namespace users

Status writes::upsert_user(sqlite::Connection& conn, const User& user) {
  const rows::IdText id(user.id);
  QV_SQL_LET(stmt, conn.cached(users::kUpsert));
  // The id is stored in its text form; the tests show that form is lower case whatever case it was
  // parsed from.
  QV_SQL(stmt.bind_text(1, id.view()));
  QV_SQL(stmt.bind_text(2, user.display_name));
  QV_SQL(stmt.bind_text(3, user.email));
  QV_SQL(stmt.bind_text(4, user.provider));
  QV_SQL(stmt.run());
  return {};
}

qv_core::Task<Status> Storage::upsert(User user) {
  return with_connection([user = std::move(user)](sqlite::Connection& conn) { return writes::upsert_user(conn, user); });
}

// Each column is read as text: a blob or invalid UTF-8 fails the lookup with the column named, and
// an unknown id gives an empty optional.
qv_core::Task<Result<std::optional<User>>> Storage::get(qv_core::UserId id) {
  return with_connection([id](sqlite::Connection& conn) -> Result<std::optional<User>> {
    const rows::IdText text(id);
    QV_SQL_LET(stmt, conn.cached(users::kGet));
    QV_SQL(stmt.bind_text(1, text.view()));
    QV_SQL_LET(row, stmt.step());
    if (!row) return std::optional<User>();
    QV_SQL_LET(user_id, rows::read_id<qv_core::UserId>(stmt, 0));
    QV_SQL_LET(display_name, sqlite::read_text(stmt, 1));
    QV_SQL_LET(email, sqlite::read_text(stmt, 2));
    QV_SQL_LET(provider, sqlite::read_text(stmt, 3));
    return User{user_id, std::move(display_name), std::move(email), std::move(provider)};
  });
}

}  // namespace qv_storage
