/*
 * Tests the SQLite wrapper against a real database file in a temporary folder. Each fixture test
 * opens a fresh connection and creates table t, whose columns a and b have no declared type, so
 * every value keeps the storage class it was bound with. The tests cover binding, reuse and
 * eviction of cached statements, SQLite's error codes and texts, the column errors of the row
 * readers, named parameters with transaction state, and a failed open.
 */
#include "qv_storage/sqlite.hpp"

#include <sqlite3.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_storage::sqlite {
namespace {

using ::testing::HasSubstr;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open((dir_.path() / "t.db").c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    // Untyped columns apply no conversion, so typeof(a) later reports exactly what each bind call
    // stored.
    ASSERT_TRUE(conn_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)"));
  }
  qv_testing::TempDir dir_{"qv-sqlite"};
  Connection conn_;
};

TEST_F(SqliteTest, BoundValuesKeepTheirStorageClass) {
  {
    auto ins = conn_.prepare("INSERT INTO t (id, a, b) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(ins);
    // Stored as 21 bytes of plain text. The sqlite_master count at the end shows that table t
    // still exists.
    const std::string_view quote = "x'); DROP TABLE t; --";
    // Named and held in this scope because the statement keeps only a view of the bound text.
    const std::optional<std::string> kept("t");  // bound texts must outlive the step
    struct Row {
      std::int64_t id;
      std::function<Outcome<void>(Statement&)> bind_a;
    };
    std::vector<Row> rows{
        {1, [](Statement& s) { return s.bind_text(2, std::string_view()); }},
        {2, [](Statement& s) { return s.bind_blob(2, std::span<const std::uint8_t>()); }},
        {3, [](Statement& s) { return s.bind_null(2); }},
        {4, [&](Statement& s) { return s.bind_text(2, quote); }},
        {5, [](Statement& s) { return s.bind_optional_int(2, std::nullopt); }},
        {6, [&](Statement& s) { return s.bind_optional_text(2, kept); }},
        {7, [](Statement& s) { return s.bind_int(2, INT64_MIN); }},
    };
    for (auto& r : rows) {
      ASSERT_TRUE(ins->bind_int(1, r.id));
      ASSERT_TRUE(r.bind_a(*ins));
      ASSERT_TRUE(ins->bind_null(3));
      ASSERT_TRUE(ins->run());
      // Reset lets the statement run again. Every parameter is rebound on the next pass, so no
      // value carries over between rows.
      ASSERT_TRUE(ins->reset());
    }
  }
  auto sel = conn_.prepare("SELECT typeof(a), length(a) FROM t ORDER BY id");
  ASSERT_TRUE(sel);
  std::vector<std::string> seen;
  while (*sel->step()) seen.push_back(std::string(sel->column_text(0)) + ":" + std::string(sel->column_text(1)));
  // Row 7 binds INT64_MIN, whose text "-9223372036854775808" has 20 characters. The NULL rows have
  // a NULL length, which column_text reads as empty.
  EXPECT_THAT(seen, ::testing::ElementsAre("text:0", "blob:0", "null:", "text:21", "null:", "text:1", "integer:20"));
  auto count = conn_.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(count->column_int(0), 1);
}

TEST_F(SqliteTest, CachedStatementsAreReusedAndBoundedAndComeBackClean) {
  sqlite3_stmt* first = nullptr;
  {
    auto s = conn_.cached("SELECT ?1");
    ASSERT_TRUE(s);
    first = s->handle();
    ASSERT_TRUE(s->bind_int(1, 42));
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(s->column_int(0), 42);
    // A second borrower of the same text while the first still holds it.
    auto t = conn_.cached("SELECT ?1");
    ASSERT_TRUE(t);
    // The first borrower still holds its statement, so the cache prepares a second one. Both
    // become idle at the end of the scope, which is why the count below is 2.
    EXPECT_NE(t->handle(), first);
  }
  EXPECT_EQ(conn_.cached_count(), 2u);
  {
    auto s = conn_.cached("SELECT ?1");
    ASSERT_TRUE(s);
    // Bindings were cleared when it was given back.
    ASSERT_TRUE(*s->step());
    // After give_back no value is bound to ?1, so SELECT ?1 yields NULL.
    EXPECT_EQ(s->column_type(0), ColumnType::Null);
  }
  // Each of the 200 distinct texts is prepared and given back at once. Least recently used
  // statements are finalised until only kCacheCapacity (64) are idle.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(conn_.cached("SELECT " + std::to_string(i)));
  EXPECT_EQ(conn_.cached_count(), Connection::kCacheCapacity);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesCodeAndText) {
  auto bad = conn_.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("syntax error"));
  // A syntax error gives the plain SQLITE_ERROR, not an extended code.
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);

  ASSERT_TRUE(conn_.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  auto ins = conn_.cached("INSERT INTO u (k) VALUES (?1)");
  ASSERT_TRUE(ins && ins->bind_text(1, "k") && ins->run());
  // The right side runs while ins still holds the first borrowed statement.
  ins = conn_.cached("INSERT INTO u (k) VALUES (?1)");
  ASSERT_TRUE(ins && ins->bind_text(1, "k"));
  auto dup = ins->run();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");
  // The extended code names the primary-key constraint, not just SQLITE_CONSTRAINT.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  // The statement is usable again after its failure.
  ASSERT_TRUE(ins->bind_text(1, "other"));
  EXPECT_TRUE(ins->run());

  auto exec = conn_.exec("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message, "no such table: nowhere");
}

TEST_F(SqliteTest, RowReadersNameTheColumnOfAWrongValue) {
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (1, 'ok', NULL), (2, 5, X'FF')"));
  auto stmt = conn_.prepare("SELECT a AS alpha, b AS beta FROM t ORDER BY id");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(*read_text(*stmt, 0), "ok");
  EXPECT_EQ(*read_optional_text(*stmt, 1), std::nullopt);
  auto wrong = read_int(*stmt, 0);
  ASSERT_FALSE(wrong);
  // The message names the storage class found, the index and the column's alias from the SELECT.
  EXPECT_EQ(wrong.error().message, "Invalid column type Text at index: 0, name: alpha");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*read_int(*stmt, 0), 5);
  EXPECT_EQ(read_text(*stmt, 0).error().message, "Invalid column type Integer at index: 0, name: alpha");
  EXPECT_EQ(read_optional_int(*stmt, 1).error().message, "Invalid column type Blob at index: 1, name: beta");

  // CAST keeps the blob's bytes unchanged as TEXT, so this row holds text that read_text rejects
  // as not valid UTF-8.
  ASSERT_TRUE(conn_.exec("INSERT INTO t VALUES (3, CAST(X'C328' AS TEXT), NULL)"));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(read_text(*stmt, 0).error().message, "Invalid column type Text (not valid UTF-8) at index: 0, name: alpha");
}

TEST_F(SqliteTest, NamedParametersAndTransactions) {
  auto s = conn_.prepare("SELECT :x + :y");
  ASSERT_TRUE(s);
  // Named parameters are numbered in order of appearance, so :x is 1 and :y is 2.
  EXPECT_EQ(s->parameter_index(":y"), 2);
  EXPECT_EQ(s->parameter_index(":z"), 0);
  EXPECT_FALSE(conn_.in_transaction());
  ASSERT_TRUE(conn_.exec("BEGIN"));
  EXPECT_TRUE(conn_.in_transaction());
  ASSERT_TRUE(conn_.exec("ROLLBACK"));
  EXPECT_FALSE(conn_.in_transaction());
}

TEST(SqliteOpen, FailureGivesSqlitesTextAndNoHandle) {
  // The folder does not exist, so the open fails with SQLITE_CANTOPEN and open closes the handle
  // SQLite returned.
  auto c = Connection::open("/nonexistent-folder-for-sure/x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "unable to open database file");
  EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
}

}  // namespace
}  // namespace qv_storage::sqlite
