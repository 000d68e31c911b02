// Kills a process that is enqueueing into the outbox at random moments and
// checks that the database stays sound and keeps every acknowledged entry.

#include <signal.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qv_storage/test_support.hpp"
#include "qv_testing/eventually.hpp"

namespace qv_storage {
namespace {

class OutboxCrashTest : public test::StorageTest {};

TEST_F(OutboxCrashTest, SigkillDuringEnqueueLosesNothingAcknowledged) {
  constexpr int kKills = 20;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 150);
  std::set<std::string> acknowledged;

  for (int round = 0; round < kKills; ++round) {
    auto child = qv_testing::ChildProcess::spawn({QV_OUTBOX_CRASH_CHILD, db_path_.string()});
    ASSERT_TRUE(child) << "round " << round;
    // Wait until it is really writing (two acknowledged events, so every
    // round adds to the tally however slow the machine), then kill it at a
    // random moment.
    for (int line = 0; line < 2; ++line) {
      auto written = child->read_line(qv_testing::kHangLimit);
      ASSERT_TRUE(written) << "round " << round << ": the child wrote " << line << " lines";
      acknowledged.insert(*written);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    child->kill(SIGKILL);
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    // Only complete lines count: a line cut by the kill was never acknowledged.
    for (auto& line : child->drain_lines()) acknowledged.insert(std::move(line));
  }

  ASSERT_GT(acknowledged.size(), static_cast<std::size_t>(kKills));
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  std::set<std::string> stored;
  auto stmt = raw().prepare("SELECT event_id FROM outbox");
  ASSERT_TRUE(stmt);
  while (*stmt->step()) stored.insert(std::string(stmt->column_text(0)));
  std::size_t missing = 0;
  for (const auto& id : acknowledged) {
    if (stored.count(id) == 0) {
      ++missing;
      ADD_FAILURE() << "acknowledged but not stored: " << id;
    }
  }
  EXPECT_EQ(missing, 0u) << acknowledged.size() << " acknowledged, " << stored.size() << " stored";

  // The storage itself opens the file again and reads every row.
  auto due = run(storage().due(qv_core::Timestamp::system_now().saturating_add_millis(60'000), 1'000'000, {}));
  ASSERT_TRUE(due);
  EXPECT_TRUE(due->undecodable.empty());
  EXPECT_EQ(due->entries.size(), stored.size());
}

}  // namespace
}  // namespace qv_storage
