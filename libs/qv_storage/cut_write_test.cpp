// A process that dies inside a transaction in rollback-journal mode leaves
// a hot journal and a database file already holding part of the write.
// Start-up's own steps -- the sealed-rows check, then the storage's open --
// must roll it back as SQLite promises and go on with every committed row.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qv_core/event.hpp"
#include "qv_security/crypto.hpp"
#include "qv_storage/test_support.hpp"

namespace qv_storage {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::set<std::string> event_ids(const fs::path& db) {
  std::set<std::string> ids;
  auto conn = sqlite::Connection::open(db.c_str(), SQLITE_OPEN_READWRITE);
  if (!conn) {
    ADD_FAILURE() << conn.error().message;
    return ids;
  }
  auto stmt = conn->prepare("SELECT event_id FROM outbox");
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return ids;
  }
  while (true) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << row.error().message;
      break;
    }
    if (!*row) break;
    ids.emplace(stmt->column_text(0));
  }
  return ids;
}

TEST(StorageCutWrite, StartUpRollsBackAWriteCutShortAndKeepsEveryCommittedRow) {
  struct Case {
    const char* name;
    const char* death;  // the child's second argument
    bool sealed;        // the committed rows are sealed with a key
  };
  // The cut write holds only sealed rows: after the rollback a plain file
  // holds none, so the check answers from the recovered file.
  const Case cases[] = {
      {"_exit, plain rows", "exit", false},
      {"_exit, sealed rows", "exit", true},
      {"SIGKILL, plain rows", "wait", false},
      {"SIGKILL, sealed rows", "wait", true},
  };
  qv_testing::TempDir dir{"qv-cut-write"};
  boost::asio::thread_pool pool{1};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path db = dir.path() / ("case-" + std::to_string(n++) + ".db");
    const fs::path journal = db.string() + "-journal";
    qv_security::SharedKey key;
    if (c.sealed) key = *qv_security::crypto::generate_key();

    std::set<std::string> committed;
    {
      auto opened = Storage::open_blocking(pool, db, key);
      ASSERT_TRUE(opened) << opened.error().display();
      const auto device = qv_core::DeviceId::new_v7();
      for (int i = 0; i < 20; ++i) {
        auto envelope = qv_core::event::EventEnvelope::make(qv_core::event::SyncRequested{"committed"}, device,
                                                            qv_core::Uuid::new_v7(), qv_core::Timestamp::system_now());
        committed.insert(envelope.event_id.to_string());
        ASSERT_TRUE(qv_testing::run_sync((*opened)->enqueue(std::move(envelope))));
      }
      ASSERT_TRUE(qv_testing::run_sync((*opened)->close()));
    }
    const std::string before = slurp(db);

    auto child = qv_testing::ChildProcess::spawn({QV_CUT_WRITE_CHILD, db.string(), c.death});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->read_line(qv_testing::kHangLimit), std::optional<std::string>("inside"));
    if (std::string(c.death) == "wait") {
      child->kill(SIGKILL);
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
    } else {
      EXPECT_EQ(child->wait(), 0);
    }
    // What the fault needs: a hot journal, and a file that already holds
    // part of the cut write.
    ASSERT_GT(size_or_zero(journal), 0u) << "no journal was left";
    ASSERT_NE(slurp(db), before) << "the cut write never reached the database file";

    // Start-up's order: the check first, which rolls the write back.
    auto sealed = holds_sealed_rows(db);
    ASSERT_TRUE(sealed) << sealed.error().debug();
    EXPECT_EQ(*sealed, c.sealed);
    EXPECT_FALSE(fs::exists(journal)) << "the journal is still there";

    auto opened = Storage::open_blocking(pool, db, key);
    ASSERT_TRUE(opened) << opened.error().display();
    auto due = qv_testing::run_sync(
        (*opened)->due(qv_core::Timestamp::system_now().saturating_add_millis(60'000), 1'000, {}));
    ASSERT_TRUE(due);
    EXPECT_EQ(due->entries.size(), committed.size());
    EXPECT_TRUE(due->undecodable.empty());
    EXPECT_TRUE(due->unnamed.empty()) << "a row of the cut write is left";
    ASSERT_TRUE(qv_testing::run_sync((*opened)->close()));
    EXPECT_EQ(event_ids(db), committed);

    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace
}  // namespace qv_storage
