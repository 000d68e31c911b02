// Test helper: a write cut short. Opens the database named by argv[1] in
// rollback-journal mode with a page cache of a few pages, and inside one
// transaction deletes every outbox row and inserts hundreds of large ones in
// the sealed form, so SQLite must spill pages into the database file itself
// before the commit. Then it writes "inside" to standard output and, as
// argv[2] says, leaves at once without committing ("exit") or waits to be
// killed ("wait").

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sqlite3.h>

#include "qv_storage/sqlite.hpp"

namespace {

int fail(const char* step, const qv_storage::sqlite::Error& error) {
  std::fprintf(stderr, "%s: %s\n", step, error.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "exit") != 0 && std::strcmp(argv[2], "wait") != 0)) {
    std::fprintf(stderr, "usage: %s DATABASE exit|wait\n", argv[0]);
    return 2;
  }
  auto conn = qv_storage::sqlite::Connection::open(argv[1], SQLITE_OPEN_READWRITE);
  if (!conn) return fail("open", conn.error());
  const char* steps[] = {
      "PRAGMA journal_mode = DELETE",
      "PRAGMA cache_size = 4",
      "BEGIN IMMEDIATE",
      "DELETE FROM outbox",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, next_attempt_at_ms) "
      "SELECT 'cut-' || i, 'cut', i, x'00' || randomblob(4000), 0 FROM n",
  };
  for (const char* sql : steps) {
    if (auto done = conn->exec(sql); !done) return fail(sql, done.error());
  }
  const std::string line = "inside\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  if (std::strcmp(argv[2], "exit") == 0) ::_exit(0);
  for (;;) ::pause();
}
