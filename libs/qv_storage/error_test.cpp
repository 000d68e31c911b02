/*
 * Checks the exact text each StorageError form produces, and the dependency-unavailable form that
 * repository failures take.
 */
#include "qv_storage/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_storage/storage.hpp"

namespace qv_storage {
namespace {

TEST(StorageErrorTest, DisplayDebugAndCause) {
  const auto open = StorageError::open("/data/quelvara.db", sqlite::Error{14, "unable to open database file"});
  EXPECT_EQ(open.display(), "failed to open database at /data/quelvara.db: unable to open database file");
  // The fmt formatter delegates to display, so formatting with "{}" must give the same string.
  EXPECT_EQ(fmt::format("{}", open), open.display());
  EXPECT_EQ(
      open.debug(),
      "Open { path: \"/data/quelvara.db\", source: Error { code: 14, message: \"unable to open database file\" } }");
  EXPECT_EQ(open.source().message, "unable to open database file");

  const auto migration = StorageError::migration(2, sqlite::Error{1, "duplicate column name: task_id"});
  EXPECT_EQ(migration.display(), "migration 2 failed: duplicate column name: task_id");
  EXPECT_EQ(migration.version(), 2u);
}

TEST(StorageErrorTest, RepositoryFailuresBecomeStorageDependencyErrors) {
  // Only the message of the SQLite error reaches the text; the numeric code does not appear in
  // display.
  const auto e = map_sqlite_error(sqlite::Error{1555, "UNIQUE constraint failed: outbox.event_id"});
  EXPECT_EQ(e.display(), "dependency 'storage' unavailable: UNIQUE constraint failed: outbox.event_id");
  // A join failure gets "storage task panicked: " before its message, inside the same storage
  // dependency form.
  EXPECT_EQ(map_join_error("boom").display(), "dependency 'storage' unavailable: storage task panicked: boom");
}

}  // namespace
}  // namespace qv_storage
