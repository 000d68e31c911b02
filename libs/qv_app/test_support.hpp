#pragma once

// Shared by the service tests: the real database in a temporary folder (with
// a plain second connection to read what was written), the services wired
// over either it or the in-memory repositories, and a runner that spreads
// coroutines over several threads and gives up on a deadlock.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_app/idle_watchdog.hpp"
#include "qv_app/timer.hpp"
#include "qv_app/tracking.hpp"
#include "qv_app/work.hpp"
#include "qv_storage/storage.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/repositories.hpp"
#include "qv_testing/testing.hpp"

namespace qv_app::test {

using qv_core::Task;

template <typename T>
T run(Task<T> task) {
  return qv_testing::run_sync(std::move(task));
}

// The display text of a failed status, or "ok".
inline std::string outcome_text(const qv_core::Status& s) { return s ? "ok" : s.error().display(); }

inline qv_core::WallDuration minutes(std::uint64_t m) { return qv_core::WallDuration::from_secs(m * 60); }

// A real database file, opened with the storage, plus a plain connection.
class SqliteDb {
 public:
  SqliteDb() {
    auto opened = qv_storage::Storage::open_blocking(pool_, path_);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return;
    }
    storage_ = std::move(*opened);
  }
  ~SqliteDb() {
    storage_.reset();
    pool_.join();
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  const std::shared_ptr<qv_storage::Storage>& storage() const { return storage_; }

  // Every row of a query, columns separated by '|', NULL shown as "NULL".
  std::vector<std::string> rows(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path_;
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          if (i) line += '|';
          if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
            line += "NULL";
          } else {
            line += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          }
        }
        out.push_back(std::move(line));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  std::string one(const std::string& sql) const {
    auto r = rows(sql);
    return r.empty() ? "<no row>" : r.front();
  }
  void exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << sql << ": " << err;
    sqlite3_free(err);
    sqlite3_close(db);
  }

 private:
  qv_testing::TempDir dir_{"qv-app"};
  std::filesystem::path path_ = dir_.path() / "quelvara.db";
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<qv_storage::Storage> storage_;
};

// Where the time entries live in a test.
enum class Backend { Memory, Sqlite };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Sqlite";
}

// The timer, tracking, the work service and its idle watchdog over a fake clock and a recording
// publisher, with the time entries in memory or in a real database.
struct Services {
  explicit Services(Backend backend) {
    std::shared_ptr<qv_core::ports::ChangeJournal> store;
    if (backend == Backend::Sqlite) {
      db = std::make_unique<SqliteDb>();
      entries = db->storage();
      store = db->storage();
    } else {
      memory = std::make_shared<qv_testing::InMemoryTimeEntryRepository>();
      entries = memory;
      memory_journal = std::make_shared<qv_testing::InMemoryJournal>(memory);
      store = memory_journal;
    }
    journal = std::make_shared<publishing::AnnouncingJournal>(store, publisher);
    timer = std::make_shared<timer::TimerService>(entries, journal, clock, device);
    tracking = std::make_shared<tracking::TrackingService>(journal, clock, device);
    work = std::make_shared<work::WorkService>(timer, tracking, nullptr, journal, nullptr);
    watchdog = work->idle_watchdog();
  }

  // The stored entry (which must exist).
  qv_core::model::TimeEntry entry(qv_core::TimeEntryId id) {
    auto got = run(entries->get(id));
    EXPECT_TRUE(got && *got) << "time entry " << id.to_string();
    return got && *got ? **got : qv_core::model::TimeEntry{};
  }
  // The entry of the running or paused timer.
  qv_core::TimeEntryId current_entry() {
    auto snap = run(timer->snapshot());
    auto id = snap.state.time_entry_id();
    EXPECT_TRUE(id.has_value()) << snap.debug();
    return id.value_or(qv_core::TimeEntryId());
  }
  // Every stored entry as text, to tell whether anything was written.
  std::vector<std::string> dump() {
    if (db)
      return db->rows(
          "SELECT id, user_id, device_id, started_at_ms, ended_at_ms, duration_ms, note, project_id, task_id "
          "FROM time_entries ORDER BY id");
    std::vector<std::string> out;
    for (const auto& e : memory->all())
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", e.id.to_string(), e.user_id.to_string(),
                                e.device_id.to_string(), e.started_at.to_epoch_millis(),
                                e.ended_at ? std::to_string(e.ended_at->to_epoch_millis()) : "NULL",
                                e.duration.as_millis_saturating(), e.note.value_or("NULL"),
                                e.project_id ? std::to_string(*e.project_id) : "NULL",
                                e.task_id ? std::to_string(*e.task_id) : "NULL"));
    return out;
  }

  std::unique_ptr<SqliteDb> db;
  std::shared_ptr<qv_testing::InMemoryTimeEntryRepository> memory;
  std::shared_ptr<qv_core::ports::TimeEntryRepository> entries;
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  std::shared_ptr<qv_testing::InMemoryJournal> memory_journal;  // Memory backend only
  std::shared_ptr<publishing::AnnouncingJournal> journal;
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  qv_core::UserId user = qv_core::UserId::new_v7();
  std::shared_ptr<timer::TimerService> timer;
  std::shared_ptr<tracking::TrackingService> tracking;
  std::shared_ptr<work::WorkService> work;  // without sign-in or a project choice
  std::shared_ptr<idle_watchdog::IdleWatchdog> watchdog;
};

// Lets other ready work run `times` times before going on: varies which of two
// concurrent operations reaches a lock first.
inline Task<void> yield(int times) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

using qv_testing::run_threaded;

}  // namespace qv_app::test
