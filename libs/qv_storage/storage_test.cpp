#include "qv_storage/storage.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_storage/test_support.hpp"
#include "qv_testing/samples.hpp"

namespace qv_storage {
namespace {

namespace asio = boost::asio;
using qv_core::CoreError;
using qv_core::Task;
using qv_core::Timestamp;
using qv_core::Uuid;

class StorageOpenTest : public test::StorageTest {};

// Built outside the coroutine below, where g++ 12 refuses some aggregate and
// initializer-list temporaries.
qv_core::model::Observation observation(qv_core::DeviceId device, int round, int worker) {
  return qv_core::model::Observation{Uuid::new_v7(), Uuid::new_v7(), device, Timestamp::from_epoch_millis(round),
                                     qv_core::model::ActiveWindow{"app", "title " + std::to_string(worker)}};
}

TEST_F(StorageOpenTest, AsyncOpenRunsOnThePoolAndGivesTheStorage) {
  const auto caller = std::this_thread::get_id();
  auto opened = run([&]() -> Task<Storage::OpenResult> { co_return co_await Storage::open(pool_, db_path_); }());
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<Storage> s = *opened;
  auto thread = run(s->with_connection(
      [](sqlite::Connection&) -> qv_core::Result<std::thread::id> { return std::this_thread::get_id(); }));
  ASSERT_TRUE(thread);
  EXPECT_NE(*thread, caller);

  // The one value serves every port.
  std::shared_ptr<qv_core::ports::OutboxRepository> outbox = s;
  std::shared_ptr<qv_core::ports::UserRepository> users = s;
  EXPECT_EQ(*run(outbox->count()), 0u);
  EXPECT_EQ(*run(users->get(qv_core::UserId::new_v7())), std::nullopt);
}

TEST_F(StorageOpenTest, AsyncOpenReportsStorageErrorsAsValues) {
  auto opened = run(Storage::open(pool_, dir_.path() / "missing" / "x.db"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StorageError::Kind::Open);
}

TEST_F(StorageOpenTest, FailedCallLeavesTheConnectionUsable) {
  Storage& s = storage();
  auto broken = run(s.with_connection([](sqlite::Connection& conn) -> qv_core::Status {
    auto r = conn.exec("INSERT INTO nowhere VALUES (1)");
    if (!r) return qv_core::fail(map_sqlite_error(r.error()));
    return {};
  }));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), CoreError::dependency_unavailable("storage", "no such table: nowhere"));
  EXPECT_EQ(*run(s.count()), 0u);

  // An exception inside a call is that call's failure, not the process's.
  auto thrown =
      run(s.with_connection([](sqlite::Connection&) -> qv_core::Status { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), CoreError::dependency_unavailable("storage", "storage task panicked: boom"));
  EXPECT_EQ(*run(s.count()), 0u);
}

// Shared by the coroutines of the concurrency test below: each worker first
// runs one slow query (tens of milliseconds of real SQLite work), then makes
// mixed calls and checks every result; the heartbeat measures how late a short
// timer on the same io_context fires while the database is busy. Were any
// database work done on an io_context thread, the serialised slow queries
// alone would hold the heartbeat back by more than a second.
struct MixedLoad {
  static constexpr int kWorkers = 48;
  static constexpr int kRounds = 20;

  explicit MixedLoad(Storage& storage) : s(storage) {}

  void check(bool ok) {
    if (!ok) failures.fetch_add(1);
  }

  // Not inlined: g++ 12 with sanitizers misreads an inlined coroutine's frame
  // allocation as a mismatched new/delete pair.
  [[gnu::noinline]] Task<void> worker(int w) {
    {
      std::lock_guard lock(thread_mu);
      io_threads.insert(std::this_thread::get_id());
    }
    const qv_core::UserId user = qv_core::UserId::new_v7();
    const qv_core::DeviceId device = qv_core::DeviceId::new_v7();
    auto slow = [](sqlite::Connection& conn) -> qv_core::Result<std::int64_t> {
      auto stmt = conn.prepare(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT sum(x) FROM c");
      if (!stmt) return qv_core::fail(map_sqlite_error(stmt.error()));
      auto row = stmt->step();
      if (!row || !*row) return qv_core::fail(map_sqlite_error(conn.last_error()));
      return stmt->column_int(0);
    };
    auto sum = co_await s.with_connection(std::move(slow));
    check(sum && *sum == 5'000'050'000);
    for (int round = 0; round < kRounds; ++round) {
      const auto env = qv_core::event::EventEnvelope::make(qv_core::event::SyncRequested{std::string("manual")}, device,
                                                           Uuid::new_v7(), Timestamp::from_epoch_millis(1'000));
      check(static_cast<bool>(co_await s.enqueue(env)));

      const qv_core::model::User u{user, "user " + std::to_string(w), std::to_string(round), std::string("mock")};
      check(static_cast<bool>(co_await s.upsert(u)));
      auto got = co_await s.get(user);
      check(got && *got && (*got)->email == std::to_string(round));

      const qv_core::model::Observation o = observation(device, round, w);
      std::vector<qv_core::model::Observation> batch(1, o);
      check(static_cast<bool>(co_await s.insert(std::move(batch))));
      auto back = co_await s.get(o.id);
      check(back && *back && **back == o);

      auto due = co_await s.due(Timestamp::from_epoch_millis(5'000), 200, {});
      check(due && due->undecodable.empty());
      auto n = co_await s.count();
      check(n && *n >= static_cast<std::uint64_t>(round + 1));

      auto where = [](sqlite::Connection&) -> qv_core::Result<std::thread::id> { return std::this_thread::get_id(); };
      auto id = co_await s.with_connection(std::move(where));
      if (id) {
        std::lock_guard lock(thread_mu);
        db_threads.insert(*id);
      }
    }
    if (workers_left.fetch_sub(1) == 1) done = true;
  }

  // Ticks on a fixed schedule from `start` (taken before anything runs), so
  // a heartbeat that cannot even get a thread counts as late.
  [[gnu::noinline]] Task<void> heartbeat(std::chrono::steady_clock::time_point start) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    constexpr auto kPeriod = std::chrono::milliseconds(5);
    auto due_at = start;
    while (!done) {
      due_at = std::max(due_at + kPeriod, std::chrono::steady_clock::now() - kPeriod);
      timer.expires_at(due_at);
      co_await timer.async_wait(asio::use_awaitable);
      const auto late =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - due_at).count();
      std::int64_t prev = max_late_us.load();
      while (late > prev && !max_late_us.compare_exchange_weak(prev, late)) {
      }
      beats.fetch_add(1);
    }
  }

  Storage& s;
  std::atomic<int> failures{0};
  std::atomic<int> workers_left{kWorkers};
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> max_late_us{0};
  std::atomic<int> beats{0};
  std::mutex thread_mu;
  std::set<std::thread::id> io_threads;
  std::set<std::thread::id> db_threads;
};

TEST_F(StorageOpenTest, ConcurrentCallsAreCorrectAndNeverStallTheIoContext) {
  std::array<std::uint8_t, 32> raw_key{};
  raw_key.fill(0x5a);
  Storage& s = storage(*qv_security::crypto::key_from_bytes(raw_key));
  constexpr unsigned kThreads = 4;

  MixedLoad load(s);
  asio::io_context io(static_cast<int>(kThreads));
  asio::co_spawn(io, load.heartbeat(std::chrono::steady_clock::now()), asio::detached);
  for (int w = 0; w < MixedLoad::kWorkers; ++w) asio::co_spawn(io, load.worker(w), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(load.failures.load(), 0);
  EXPECT_EQ(*run(s.count()), static_cast<std::uint64_t>(MixedLoad::kWorkers * MixedLoad::kRounds));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM observations"), MixedLoad::kWorkers * MixedLoad::kRounds);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM users"), MixedLoad::kWorkers);
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
  // Database work never ran on an io_context thread.
  EXPECT_FALSE(load.db_threads.empty());
  for (const auto& id : load.db_threads) EXPECT_EQ(load.io_threads.count(id), 0u);
  EXPECT_GT(load.beats.load(), 0);
  // A generous bound, far above scheduling noise on a busy machine and far
  // below what blocked workers would cause: it shows that no worker thread was
  // held by the database, not how fast anything is.
  EXPECT_LT(load.max_late_us.load(), 500'000) << "heartbeats: " << load.beats.load();
}

}  // namespace
}  // namespace qv_storage
