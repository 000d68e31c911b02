#include "qv_storage/schema.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_storage/test_support.hpp"

namespace qv_storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SchemaTest : public test::StorageTest {
 protected:
  // Collects the version field of every "applied storage migration" info line in capture order,
  // checking each came from the schema target; an empty result means the runner applied nothing.
  std::vector<std::string> logged_versions(const qv_testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& line : logs.find("applied storage migration", qv_core::log::Level::Info)) {
      EXPECT_EQ(line.target, "qv_storage::schema");
      out.push_back(line.fields.at("version"));
    }
    return out;
  }
  bool has_column(const std::string& table, const std::string& column) {
    return scalar("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'") == 1;
  }
  // A database brought to version 1 only, through the runner itself.
  void make_version_1_file() {
    auto conn = sqlite::Connection::open(db_path_.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn);
    // first(1) is a span over version 1 alone, so the file ends with one schema_migrations row and
    // none of the later columns; conn closes at the end of this scope, before the test reopens the
    // file.
    ASSERT_TRUE(schema::run_migrations(*conn, schema::migrations().first(1)));
  }
};

TEST_F(SchemaTest, FreshFileGetsEveryMigrationOnceAndStaysThatWayOnReopen) {
  // before and after bound the applied_at_ms stamps: every row must fall between the clock read
  // before the first open and the one after it returns, both in epoch milliseconds.
  const auto before = std::chrono::system_clock::now();
  {
    qv_testing::LogCapture logs;
    ASSERT_NE(reopen(), nullptr);
    // The log order shows each migration applied once, in list order.
    EXPECT_THAT(logged_versions(logs), ElementsAre("1", "2", "3"));
  }
  const auto after_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations"), 3);
  EXPECT_EQ(text("SELECT group_concat(version, ',') FROM (SELECT version FROM schema_migrations ORDER BY version)"),
            "1,2,3");
  EXPECT_GE(scalar("SELECT MIN(applied_at_ms) FROM schema_migrations"), before_ms);
  EXPECT_LE(scalar("SELECT MAX(applied_at_ms) FROM schema_migrations"), after_ms);
  for (const char* table : {"users", "sessions", "time_entries", "observations", "outbox"})
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'"),
              1)
        << table;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 5);
  EXPECT_TRUE(has_column("time_entries", "project_id"));
  EXPECT_TRUE(has_column("time_entries", "task_id"));
  EXPECT_EQ(text("SELECT group_concat(name, ',') FROM pragma_index_info('idx_outbox_lease')"),
            "next_attempt_at_ms,attempts");

  // Reopening applies nothing and says nothing.
  for (int i = 0; i < 2; ++i) {
    qv_testing::LogCapture logs;
    ASSERT_NE(reopen(), nullptr);
    EXPECT_TRUE(logged_versions(logs).empty());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations"), 3);
}

TEST_F(SchemaTest, OpenSwitchesToWriteAheadLogForeignKeysAndFastSecureDelete) {
  Storage& s = storage();
  auto modes = run(s.with_connection([](sqlite::Connection& conn) -> qv_core::Result<std::string> {
    std::string out;
    for (const char* sql : {"PRAGMA journal_mode", "PRAGMA foreign_keys", "PRAGMA secure_delete"}) {
      auto stmt = conn.prepare(sql);
      if (!stmt || !stmt->step()) return qv_core::fail(map_sqlite_error(conn.last_error()));
      out += std::string(stmt->column_text(0)) + ";";
    }
    return out;
  }));
  ASSERT_TRUE(modes);
  EXPECT_EQ(*modes, "wal;1;2;");  // 2: FAST
}

TEST_F(SchemaTest, DatabaseFileAndItsWalAndShmAreCreatedPrivate) {
  // Under umask 022 a new file would get 0644, so finding 0600 below shows the open sets the mode
  // itself; the old umask is restored as soon as storage() has created the file.
  const mode_t old_umask = ::umask(022);
  Storage& s = storage();
  ::umask(old_umask);
  // A write makes sure the -wal file exists.
  ASSERT_TRUE(run(s.upsert({qv_core::UserId::new_v7(), "Ada", "ada@example.com", "mock"})));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const std::string path = db_path_.string() + suffix;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Only permission bits are compared; the file type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(SchemaTest, ExistingFileKeepsItsMode) {
  { std::ofstream(db_path_.string()); }
  ASSERT_EQ(::chmod(db_path_.c_str(), 0640), 0);
  ASSERT_NE(reopen(), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(db_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SchemaTest, VersionOneFileGetsOnlyTheLaterVersions) {
  make_version_1_file();
  // The missing project_id column confirms that the file stops at version 1 before the reopen.
  EXPECT_FALSE(has_column("time_entries", "project_id"));
  qv_testing::LogCapture logs;
  ASSERT_NE(reopen(), nullptr);
  EXPECT_THAT(logged_versions(logs), ElementsAre("2", "3"));
  EXPECT_TRUE(has_column("time_entries", "project_id"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations"), 3);
}

// A file from a newer agent is refused, not opened as if this agent knew it.
TEST_F(SchemaTest, NewerSchemaIsRefusedAndLeftUnchanged) {
  make_version_1_file();
  // Version 7 is above every shipped version, so the open fails with TooNew carrying 7 before any
  // migration runs; the row count of 2 and the absent project_id show nothing was applied or
  // written.
  exec("INSERT INTO schema_migrations (version, applied_at_ms) VALUES (7, 1)");
  qv_testing::LogCapture logs;
  auto opened = Storage::open_blocking(pool_, db_path_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::TooNew);
  EXPECT_EQ(opened.error().version(), 7u);
  EXPECT_TRUE(logged_versions(logs).empty());
  EXPECT_FALSE(has_column("time_entries", "project_id"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations"), 2);
}

TEST_F(SchemaTest, OutOfRangeStoredVersionFailsAsMigrationZero) {
  // -1 is below zero and 4294967296 is 2^32, one past the largest uint32, so neither fits the
  // stored version type; both fail as migration 0 with "out of range" rather than as TooNew.
  for (const char* bad : {"-1", "4294967296"}) {
    // Assigning an empty Connection closes the fixture's raw connection, so the three files can be
    // deleted before this case builds its own schema_migrations table.
    raw_ = sqlite::Connection();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path_.string() + suffix);
    exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL)");
    exec(std::string("INSERT INTO schema_migrations VALUES (") + bad + ", 0)");
    auto opened = Storage::open_blocking(pool_, db_path_);
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error().kind(), StorageError::Kind::Migration);
    EXPECT_EQ(opened.error().version(), 0u);
    EXPECT_THAT(opened.error().display(), StartsWith("migration 0 failed: "));
    EXPECT_THAT(opened.error().display(), HasSubstr("out of range"));
    // No users table shows the failure came before migration 1 ran.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'users'"), 0);
  }
}

TEST_F(SchemaTest, FailingSecondMigrationRollsBackEntirely) {
  // A version 1 file whose time_entries already has task_id: the second
  // statement of migration 2 fails after the first one succeeded.
  make_version_1_file();
  exec("ALTER TABLE time_entries ADD COLUMN task_id INTEGER");
  qv_testing::LogCapture logs;
  auto opened = Storage::open_blocking(pool_, db_path_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::Migration);
  EXPECT_EQ(opened.error().version(), 2u);
  EXPECT_EQ(opened.error().display(), "migration 2 failed: duplicate column name: task_id");
  // source() keeps the raw SQLite message, while display() prefixes it with the migration number.
  EXPECT_EQ(opened.error().source().message, "duplicate column name: task_id");
  // project_id, added by the statement before the failing one, is gone again: the whole migration
  // was rolled back along with its bookkeeping row.
  EXPECT_FALSE(has_column("time_entries", "project_id"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM schema_migrations WHERE version = 2"), 0);
  EXPECT_TRUE(logged_versions(logs).empty());
}

TEST_F(SchemaTest, FailingMigrationOfACustomListKeepsEarlierCommitsOnly) {
  // Version 2 creates b, writes into a, then creates b again, so it fails on its third statement
  // after two have taken effect; version 3 must never run.
  static constexpr schema::Migration kList[] = {
      {1, "CREATE TABLE a (x INTEGER);"},
      {2, "CREATE TABLE b (x INTEGER); INSERT INTO a VALUES (1); CREATE TABLE b (y INTEGER);"},
      {3, "CREATE TABLE c (x INTEGER);"},
  };
  auto conn = sqlite::Connection::open(db_path_.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn);
  auto ran = schema::run_migrations(*conn, kList);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().version(), 2u);
  EXPECT_EQ(ran.error().display(), "migration 2 failed: table b already exists");
  // No transaction is left open after the failure, so the connection remains usable.
  EXPECT_FALSE(conn->in_transaction());
  // Only a survives: b's creation and the insert into a are undone with version 2, c never exists,
  // and schema_migrations holds version 1 alone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('a', 'b', 'c')"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM a"), 0);
  EXPECT_EQ(text("SELECT group_concat(version) FROM schema_migrations"), "1");
}

TEST_F(SchemaTest, LostBookkeepingMakesVersionOneFailAgainstItsOwnTables) {
  ASSERT_NE(reopen(), nullptr);
  // With schema_migrations gone the stored version reads as 0, so version 1 runs again and fails
  // because its users table already exists.
  exec("DROP TABLE schema_migrations");
  auto opened = Storage::open_blocking(pool_, db_path_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "migration 1 failed: table users already exists");
  // debug() renders the error as a nested struct holding the SQLite result code (1, SQLITE_ERROR)
  // and the quoted message.
  EXPECT_EQ(opened.error().debug(),
            "Migration { version: 1, source: Error { code: 1, message: \"table users already exists\" } }");
}

TEST_F(SchemaTest, OpenFailures) {
  // A folder that does not exist.
  const auto missing = dir_.path() / "no-such-folder" / "quelvara.db";
  // Missing parent folders are not created; SQLite's open fails and the error carries the path as
  // given.
  auto opened = Storage::open_blocking(pool_, missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::Open);
  EXPECT_EQ(opened.error().display(),
            "failed to open database at " + missing.string() + ": unable to open database file");
  EXPECT_EQ(opened.error().path(), missing.string());

  // A NUL byte inside the path: refused before anything touches the disk.
  const std::string with_nul = (dir_.path() / "a").string() + std::string(1, '\0') + "b.db";
  opened = Storage::open_blocking(pool_, std::filesystem::path(with_nul));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::Open);
  EXPECT_THAT(opened.error().display(), HasSubstr("nul byte"));
  // The directory stays empty: not even a file named after the part of the path before the NUL was
  // created.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  // A file that is not a database is reported and left exactly as it was.
  const auto garbage = dir_.path() / "garbage.db";
  std::string junk(4096, '\0');
  // Fills the file with a fixed, reproducible pattern that SQLite rejects, so the contents can be
  // compared byte for byte after the failed open.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131 + 7) % 251);
  { std::ofstream(garbage.string(), std::ios::binary) << junk; }
  opened = Storage::open_blocking(pool_, garbage);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::Open);
  EXPECT_EQ(opened.error().display(), "failed to open database at " + garbage.string() + ": file is not a database");
  std::ifstream in(garbage.string(), std::ios::binary);
  // The byte-for-byte match shows the failed open neither truncated nor rewrote the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST_F(SchemaTest, PathWithInvalidUtf8IsShownWithReplacementCharacter) {
  // The byte 0xFF cannot occur in UTF-8, so path() shows it as U+FFFD, whose UTF-8 form is EF BF
  // BD.
  const std::string bad = (dir_.path() / "missing\xff").string() + "/x.db";
  auto opened = Storage::open_blocking(pool_, std::filesystem::path(bad));
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error().path(), HasSubstr("missing\xEF\xBF\xBD"));
  EXPECT_THAT(opened.error().debug(), StartsWith("Open { path: \""));
}

}  // namespace
}  // namespace qv_storage
