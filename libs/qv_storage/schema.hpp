#pragma once

// The database schema as an ordered list of migrations, and the runner that
// brings a connection to the newest version.

#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "qv_storage/error.hpp"
#include "qv_storage/sqlite.hpp"

namespace qv_storage::schema {

struct Migration {
  std::uint32_t version;
  // One batch of statements, run inside the migration's transaction.
  const char* sql;
};

// Version 1 (the five tables and their indexes), then versions 2 and 3. A
// new migration is appended with the next version; applied ones never change.
std::span<const Migration> migrations();

// Applies, in list order, every migration newer than the version recorded in
// schema_migrations, each in a transaction of its own together with its
// bookkeeping row: a migration that fails leaves neither its changes nor its
// row behind, and the ones committed before it stay. Logs "applied storage
// migration" with the version after each commit.
tl::expected<void, StorageError> run_migrations(sqlite::Connection& conn);
// The schema version stored in the file (0 for a file without
// schema_migrations), read without writing anything.
tl::expected<std::uint32_t, sqlite::Error> stored_version(sqlite::Connection& conn);
// StorageError::too_new when the stored version is above every one in list.
tl::expected<void, StorageError> refuse_newer(std::uint32_t stored, std::span<const Migration> list);
tl::expected<void, StorageError> refuse_newer(std::uint32_t stored);
// The same over another list (tests prove the rollback with a list of their own).
tl::expected<void, StorageError> run_migrations(sqlite::Connection& conn, std::span<const Migration> list);

}  // namespace qv_storage::schema
