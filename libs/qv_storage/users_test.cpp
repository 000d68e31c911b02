/*
 * Runs the user repository against a real database file: upserts and lookups go through the
 * storage, while the fixture's plain connection plants malformed rows, reads the stored id text
 * and installs a trigger, showing how bad rows and failed writes surface as storage errors.
 */
#include <gtest/gtest.h>

#include "qv_storage/test_support.hpp"

namespace qv_storage {
namespace {

using qv_core::CoreError;
using qv_core::UserId;
using qv_core::model::User;

class UsersTest : public test::StorageTest {};

TEST_F(UsersTest, UpsertInsertsThenReplacesAllThreeValues) {
  Storage& s = storage();
  const UserId id = UserId::new_v7();
  ASSERT_TRUE(run(s.upsert({id, "Ada", "ada@example.com", "mock"})));
  EXPECT_EQ(*run(s.get(id)), (User{id, "Ada", "ada@example.com", "mock"}));

  // Empty strings are valid values and come back empty, not missing.
  ASSERT_TRUE(run(s.upsert({id, "", "", ""})));
  EXPECT_EQ(*run(s.get(id)), (User{id, "", "", ""}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(UsersTest, StoresTheLowerCaseTextFormAndMissesUnknownIds) {
  Storage& s = storage();
  // Parsed from an upper-case braced form, the id is still stored lower case without braces.
  const UserId id = *UserId::parse("{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}");
  ASSERT_TRUE(run(s.upsert({id, "Grace", "g@example.com", "mock"})));
  EXPECT_EQ(text("SELECT id FROM users"), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  auto missing = run(s.get(UserId::new_v7()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(UsersTest, UnreadableRowsAreStorageErrorsNamingTheColumn) {
  Storage& s = storage();
  const UserId id = UserId::new_v7();
  const std::string key = id.to_string();
  struct Case {
    std::string row;  // VALUES of id, display_name, email, provider
    std::string reason;
  };
  // Each case breaks exactly one column, so the error must name that column's index.
  const std::vector<Case> cases{
      {"'" + key + "', X'41', 'e', 'p'", "Invalid column type Blob at index: 1, name: display_name"},
      {"'" + key + "', 'n', CAST(X'FF' AS TEXT), 'p'",
       "Invalid column type Text (not valid UTF-8) at index: 2, name: email"},
      {"'" + key + "', 'n', 'e', X'70'", "Invalid column type Blob at index: 3, name: provider"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM users");
    exec("INSERT INTO users (id, display_name, email, provider) VALUES (" + c.row + ")");
    auto got = run(s.get(id));
    ASSERT_FALSE(got) << c.row;
    EXPECT_EQ(got.error(), CoreError::dependency_unavailable("storage", c.reason));
  }
}

TEST_F(UsersTest, FailedUpsertLeavesTheRowAsItWas) {
  Storage& s = storage();
  const UserId id = UserId::new_v7();
  ASSERT_TRUE(run(s.upsert({id, "Ada", "a", "mock"})));
  // The trigger aborts any UPDATE, so the upsert's conflict branch fails with the trigger's
  // message.
  exec("CREATE TRIGGER no_updates BEFORE UPDATE ON users BEGIN SELECT RAISE(ABORT, 'read-only for the test'); END");
  auto failed = run(s.upsert({id, "Changed", "c", "mock"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::dependency_unavailable("storage", "read-only for the test"));
  // The aborted upsert changed nothing: the name is still Ada.
  EXPECT_EQ(run(s.get(id))->value().display_name, "Ada");
}

}  // namespace
}  // namespace qv_storage
