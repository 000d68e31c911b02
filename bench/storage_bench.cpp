// Figures for the storage: outbox enqueue, due of 200, delete of 200 and a
// sealed observation insert through Storage (one awaited call at a time, each
// a hop to the blocking pool and back), each beside the same statements and
// the same per-row work (JSON, sealing: outbox envelopes and observation
// payloads are both sealed with the storage key) run directly with the SQLite C API on
// a database file of its own with the same pragmas. The two sides alternate
// over several rounds (the first side changing each round); the ratio is the
// storage's time per operation over the direct one, of the best rounds and of
// the median ones (target: within 1.3x).
//
// Then delivered screenshots: the delete of a batch of 200 sealed screenshot
// events (400 KB of Base64 each) through Storage, beside the same delete with
// SQLite's zeroing of freed pages on (Debian's default build; target: at most
// 100 ms), with the bytes written for it; and the time a timer start's commit
// (its time entry and its event in one transaction) waits while such a batch
// is drained (due, then delete, until its screenshots are out), committed again
// each millisecond through the drain (target: the slowest within 20 ms).
// Then a due of 200 while 200 screenshots wait out their backoff, with the
// outbox's index and with an index on the next attempt time alone.
// Medians of several rounds. Prints figures only.
//
//   storage_bench [operations per round] [due batches per round] [rounds]
//                 (defaults 2000, 400 and 7: a round of 100 batches lasts
//                 about 70 ms, short enough for one scheduling hiccup to move
//                 the median by a third)

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "qv_core/event.hpp"
#include "qv_core/observation.hpp"
#include "qv_security/crypto.hpp"
#include "qv_storage/storage.hpp"
#include "qv_testing/process.hpp"
#include "rounds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qv_core::Task;
using qv_core::Timestamp;
using qv_core::Uuid;
namespace asio = boost::asio;

void die(const char* what, sqlite3* db = nullptr) {
  std::fprintf(stderr, "storage_bench: %s%s%s\n", what, db ? ": " : "", db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

// The direct baseline: one connection opened like the storage's, statements
// prepared once and reset between uses.
class Direct {
 public:
  explicit Direct(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      die("open", db_);
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA secure_delete = FAST");
    // The same tables the storage's migrations create.
    exec(
        "CREATE TABLE IF NOT EXISTS outbox (event_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, occurred_at_ms INTEGER "
        "NOT NULL, envelope BLOB NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at_ms INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_outbox_lease ON outbox(next_attempt_at_ms, attempts);"
        "CREATE TABLE IF NOT EXISTS observations (id TEXT PRIMARY KEY, collector_id TEXT NOT NULL, device_id TEXT NOT "
        "NULL, occurred_at_ms INTEGER NOT NULL, payload BLOB NOT NULL, encrypted INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX IF NOT EXISTS idx_observations_time ON observations(occurred_at_ms);"
        "CREATE INDEX IF NOT EXISTS idx_observations_collector ON observations(collector_id, occurred_at_ms);");
  }
  ~Direct() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, db_);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) die(sql.c_str(), db_);
    stmts_.push_back(s);
    return s;
  }
  void done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) die("step", db_);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

// The waits the agent's sync engine gives failed deliveries (5 s doubling up
// to 300 s, plus up to 5 s), as the outbox is told them.
const qv_core::ports::RetryLadder kLadder{qv_core::WallDuration::from_secs(5), qv_core::WallDuration::from_secs(300),
                                          qv_core::WallDuration::from_secs(5)};

template <typename T>
T await(asio::io_context& io, Task<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

template <typename F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

qv_core::event::EventEnvelope make_envelope(std::int64_t ms) {
  return qv_core::event::EventEnvelope::make(
      qv_core::event::TimerStopped{qv_core::TimeEntryId::new_v7(), qv_core::WallDuration::from_secs(3600), 42, 7},
      qv_core::DeviceId::new_v7(), Uuid::new_v7(), Timestamp::from_epoch_millis(ms));
}

qv_core::model::Observation make_observation(std::int64_t ms) {
  return qv_core::model::Observation{
      Uuid::new_v7(), Uuid::new_v7(), qv_core::DeviceId::new_v7(), Timestamp::from_epoch_millis(ms),
      qv_core::model::ActiveWindow{"firefox", std::string("Quarterly report \xE2\x80\x94 Draft, section 4")}};
}

// The envelope column as the storage writes it under a key: 0x00, then the
// sealed JSON.
std::string sealed_envelope(const qv_security::EncryptionKey& key, const qv_core::event::EventEnvelope& e) {
  const std::string json = qv_core::event::to_json(e);
  auto sealed = qv_security::crypto::seal(
      key, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  if (!sealed) die("seal");
  std::string out(1, '\0');
  out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return out;
}

void bind_text(sqlite3_stmt* s, int i, const std::string& t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
}

// The storage's due statement: every row but those waiting out a backoff,
// in the order queued; ?3 to ?6 are kLadder's waits in milliseconds.
constexpr const char* kDueSql =
    "SELECT event_id, envelope, attempts, next_attempt_at_ms, rowid FROM outbox\n"
    "WHERE rowid NOT IN (SELECT rowid FROM outbox\n"
    "  WHERE next_attempt_at_ms > ?1 AND next_attempt_at_ms <= ?1 + ?3\n"
    "  AND next_attempt_at_ms <= ?1 + CASE WHEN attempts < 1 THEN 0\n"
    "    WHEN attempts < ?4 THEN (?5 << attempts) + ?6 ELSE ?3 END)\n"
    "ORDER BY rowid\n"
    "LIMIT ?2";

void bind_ladder(sqlite3_stmt* s) {
  sqlite3_bind_int64(s, 3, 305'000);
  sqlite3_bind_int64(s, 4, 6);
  sqlite3_bind_int64(s, 5, 5'000);
  sqlite3_bind_int64(s, 6, 5'000);
}

// Bytes this process has handed to write(2) and its kin so far.
long long written_bytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  char line[128];
  long long value = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "wchar: %lld", &value) == 1) break;
  std::fclose(f);
  return value;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A delivered screenshot as the outbox holds it: an ObservationRecorded
// event whose screenshot is 400 KB of Base64 (sealed by the storage).
qv_core::event::EventEnvelope screenshot_envelope(std::int64_t ms, const std::string& image) {
  qv_core::model::Observation observation{Uuid::new_v7(), Uuid::new_v7(), qv_core::DeviceId::new_v7(),
                                          Timestamp::from_epoch_millis(ms),
                                          qv_core::model::Screenshot{image, 1280, 720, false}};
  return qv_core::event::EventEnvelope::make(qv_core::event::ObservationRecorded{std::move(observation)},
                                             qv_core::DeviceId::new_v7(), Uuid::new_v7(),
                                             Timestamp::from_epoch_millis(ms));
}

// What a timer start commits: its new time entry and TimerStarted.
qv_core::ports::Change timer_start_change(std::int64_t ms) {
  qv_core::ports::Change change;
  qv_core::model::TimeEntry entry;
  entry.id = qv_core::TimeEntryId::new_v7();
  entry.user_id = qv_core::UserId::new_v7();
  entry.device_id = qv_core::DeviceId::new_v7();
  entry.started_at = Timestamp::from_epoch_millis(ms);
  change.time_entries.push_back({qv_core::ports::TimeEntryWrite::Op::Insert, entry});
  change.events.push_back(qv_core::event::EventEnvelope::make(qv_core::event::TimerStarted{entry.id, 42, 7},
                                                              entry.device_id, Uuid::new_v7(),
                                                              Timestamp::from_epoch_millis(ms)));
  return change;
}

std::shared_ptr<qv_storage::Storage> open_storage(asio::thread_pool& pool, const std::filesystem::path& path,
                                                  const qv_security::SharedKey& key) {
  auto opened = qv_storage::Storage::open_blocking(pool, path, key);
  if (!opened) die(opened.error().display().c_str());
  return *opened;
}

// 200 screenshots queued in `storage`, due long ago; their event ids.
std::vector<Uuid> queue_screenshots(asio::io_context& io, qv_storage::Storage& storage, const std::string& image,
                                    std::int64_t& at) {
  std::vector<Uuid> ids;
  await(io, [&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto e = screenshot_envelope(at++, image);
      ids.push_back(e.event_id);
      if (!co_await storage.enqueue(std::move(e))) die("queue a screenshot");
    }
  }());
  return ids;
}

// The delete of one batch of 200 delivered screenshots, and the timer
// commits waiting behind a drain of another.
void screenshot_figures(asio::io_context& io, asio::thread_pool& pool, const std::filesystem::path& dir,
                        const qv_security::SharedKey& key, int rounds) {
  const std::string image(400 * 1024, 'A');
  std::int64_t at = 1'000;
  auto open = [&](const char* name) { return open_storage(pool, dir / name, key); };
  auto storage = open("screenshots.db");
  // The same, with every freed page overwritten as the system's SQLite does
  // unless told otherwise.
  auto zeroing = open("screenshots-zeroing.db");
  auto zeroing_on = await(io, zeroing->with_connection([](qv_storage::sqlite::Connection& conn) -> qv_core::Status {
    if (!conn.exec("PRAGMA secure_delete = ON")) return qv_core::fail(qv_core::CoreError::dependency_unavailable("storage", "secure_delete"));
    return {};
  }));
  if (!zeroing_on) die("PRAGMA secure_delete = ON");

  struct Deletes {
    std::vector<double> ms;
    std::vector<double> written_mb;
  };
  auto delete_batch = [&](qv_storage::Storage& s, Deletes& out) {
    auto ids = queue_screenshots(io, s, image, at);
    const long long before = written_bytes();
    out.ms.push_back(1000 * seconds([&] {
                       await(io, [&]() -> Task<void> {
                         if (!co_await s.remove(std::move(ids))) die("remove");
                       }());
                     }));
    out.written_mb.push_back(static_cast<double>(written_bytes() - before) / 1e6);
  };
  Deletes fast, zeroed;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      delete_batch(*storage, fast);
      delete_batch(*zeroing, zeroed);
    } else {
      delete_batch(*zeroing, zeroed);
      delete_batch(*storage, fast);
    }
  }
  std::printf("delete of 200 delivered screenshots (400 KB each), median of %d; load %s\n", rounds,
              qv_bench::load_average().c_str());
  std::printf("  as the agent opens it      %8.1f ms, %7.1f MB written   (target: at most 100 ms)\n",
              median_of(fast.ms), median_of(fast.written_mb));
  std::printf("  freed pages zeroed         %8.1f ms, %7.1f MB written\n", median_of(zeroed.ms),
              median_of(zeroed.written_mb));

  // A drain as the sync engine runs it (due, then delete of what came, on an
  // executor of its own as in the agent), with a timer start committed from
  // the io thread every millisecond meanwhile.
  asio::thread_pool engine_pool(1);
  std::vector<double> slowest, typical;
  for (int round = 0; round < rounds; ++round) {
    const auto queued = queue_screenshots(io, *storage, image, at);
    std::vector<double> waits;
    std::atomic<bool> drained = false;
    // Until every screenshot is out; the timer's events committed meanwhile
    // are due too and go with them.
    auto drain = [&]() -> Task<void> {
      std::set<Uuid> left(queued.begin(), queued.end());
      while (!left.empty()) {
        auto due = co_await storage->due(Timestamp::from_epoch_millis(at), 200, kLadder);
        if (!due) die("due");
        if (due->entries.empty()) die("the queued screenshots are not due");
        std::vector<Uuid> ids;
        for (const auto& entry : due->entries) {
          ids.push_back(entry.envelope.event_id);
          left.erase(entry.envelope.event_id);
        }
        if (!co_await storage->remove(std::move(ids))) die("remove");
      }
      drained = true;
    };
    auto starts = [&]() -> Task<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      std::int64_t ms = std::int64_t{1} << 42;
      while (!drained) {
        auto change = timer_start_change(ms++);
        const auto start = Clock::now();
        if (!co_await storage->commit(change)) die("commit");
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    auto drained_future = asio::co_spawn(engine_pool, drain(), asio::use_future);
    asio::co_spawn(io, starts(), asio::detached);
    io.restart();
    io.run();
    drained_future.get();
    slowest.push_back(*std::max_element(waits.begin(), waits.end()));
    typical.push_back(median_of(waits));
  }
  std::printf("a timer start's commit during a drain of 200 screenshots, median of %d drains; load %s\n", rounds,
              qv_bench::load_average().c_str());
  std::printf("  slowest commit             %8.1f ms   (target: within 20 ms)\n", median_of(slowest));
  std::printf("  median commit              %8.1f ms\n", median_of(typical));
}

// A due of 200 small events while 200 screenshots wait out their backoff
// (failed three times, tried again in 40 s): which rows wait is read from
// the index on (next_attempt_at_ms, attempts) alone. Beside it the same
// outbox with the index on next_attempt_at_ms alone, where each waiting
// row's attempts are read behind its 400 KB envelope, walking its overflow
// pages (a count of 0 or 1 would not show it: SQLite keeps those in the
// record's header). Medians of several rounds of 50 calls.
void waiting_figures(asio::io_context& io, asio::thread_pool& pool, const std::filesystem::path& dir,
                     const qv_security::SharedKey& key, int rounds) {
  constexpr int kCalls = 50;
  const std::string image(400 * 1024, 'A');
  std::int64_t at = 1'000;
  auto open = [&](const char* name) { return open_storage(pool, dir / name, key); };
  auto fill = [&](qv_storage::Storage& s) {
    const auto waiting = queue_screenshots(io, s, image, at);
    const Timestamp now = Timestamp::from_epoch_millis(at + 1'000);
    await(io, [&]() -> Task<void> {
      for (const std::uint64_t wait_ms : {10'000, 20'000, 40'000}) {
        std::vector<qv_core::ports::OutboxRepository::Retry> retries;
        for (const Uuid& id : waiting) retries.push_back({id, now.saturating_add_millis(wait_ms)});
        if (!co_await s.record_retries(std::move(retries))) die("record_retries");
      }
      for (int i = 0; i < 200; ++i)
        if (!co_await s.enqueue(make_envelope(at++))) die("enqueue");
    }());
    return now;
  };
  auto agent = open("waiting.db");
  auto narrow = open("waiting-narrow.db");
  auto narrowed = await(io, narrow->with_connection([](qv_storage::sqlite::Connection& conn) -> qv_core::Status {
    if (!conn.exec("DROP INDEX idx_outbox_lease; CREATE INDEX idx_outbox_lease ON outbox(next_attempt_at_ms)"))
      return qv_core::fail(qv_core::CoreError::dependency_unavailable("storage", "narrow index"));
    return {};
  }));
  if (!narrowed) die("narrow the index");
  const Timestamp agent_now = fill(*agent);
  const Timestamp narrow_now = fill(*narrow);
  auto calls = [&](qv_storage::Storage& s, Timestamp now) {
    return seconds([&] {
      await(io, [&]() -> Task<void> {
        for (int i = 0; i < kCalls; ++i) {
          auto d = co_await s.due(now, 200, kLadder);
          if (!d || d->entries.size() != 200) die("due beside waiting screenshots");
        }
      }());
    });
  };
  const auto pair = qv_bench::alternate(
      rounds, [&] { return calls(*agent, agent_now); }, [&] { return calls(*narrow, narrow_now); });
  std::printf("due of 200 while 200 screenshots (400 KB each) back off, median of %d rounds of %d; load %s\n", rounds,
              kCalls, qv_bench::load_average().c_str());
  std::printf("  index on (next, attempts)  %8.2f ms per due\n", 1000 * pair.ours.median() / kCalls);
  std::printf("  index on next alone        %8.2f ms per due\n", 1000 * pair.plain.median() / kCalls);
}

void report(const char* name, int ops, const qv_bench::Pair& p) {
  std::printf("%-26s best %9.0f ops/s  direct %9.0f ops/s  ratio %.2fx | median ratio %.2fx\n", name,
              ops / p.ours.best(), ops / p.plain.best(), p.ours.best() / p.plain.best(),
              p.ours.median() / p.plain.median());
}

}  // namespace

int main(int argc, char** argv) {
  const int kEnqueues = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int kBatches = argc > 2 ? std::atoi(argv[2]) : 400;
  const int kRounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const int kDeleteBatches = 10;  // per round
  const qv_testing::TempDir folder("qv-storage-bench");
  const std::filesystem::path dir = folder.path();

  asio::thread_pool pool(2);
  asio::io_context io(1);
  auto key = *qv_security::crypto::generate_key();
  auto storage = open_storage(pool, dir / "storage.db", key);
  Direct direct((dir / "direct.db").string());

  std::printf("storage_bench: %s (journal WAL, synchronous as SQLite's default)\n", dir.c_str());
  std::printf("  %d alternating rounds per pair, side first changing each round; load %s\n", kRounds,
              qv_bench::load_average().c_str());

  // ---- outbox enqueue ----
  sqlite3_stmt* insert = direct.prepare(
      "INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, attempts, next_attempt_at_ms)\n"
      "VALUES (?1, ?2, ?3, ?4, 0, ?5)");
  auto direct_enqueue = [&](const qv_core::event::EventEnvelope& e) {
    const std::string id = e.event_id.to_string(), device = e.device_id.to_string();
    const std::string json = sealed_envelope(*key, e);
    bind_text(insert, 1, id);
    bind_text(insert, 2, device);
    sqlite3_bind_int64(insert, 3, e.occurred_at.to_epoch_millis());
    sqlite3_bind_blob(insert, 4, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, e.occurred_at.to_epoch_millis());
    direct.done(insert);
  };
  // Every round queues fresh envelopes on both sides; the due rows the reads
  // below find are the first round's (the earliest times).
  auto fresh_envelopes = [&](int& round) {
    std::vector<qv_core::event::EventEnvelope> v;
    const std::int64_t base = round == 0 ? 1'000 : 100'000'000 + std::int64_t{round} * kEnqueues;
    ++round;
    for (int i = 0; i < kEnqueues; ++i) v.push_back(make_envelope(base + i));
    return v;
  };
  const auto enqueue = qv_bench::alternate(
      kRounds,
      [&] {
        static int round = 0;
        auto a = fresh_envelopes(round);
        return seconds([&] {
          await(io, [&]() -> Task<void> {
            for (auto& e : a)
              if (!co_await storage->enqueue(e)) die("enqueue");
          }());
        });
      },
      [&] {
        static int round = 0;
        auto b = fresh_envelopes(round);
        return seconds([&] {
          for (auto& e : b) direct_enqueue(e);
        });
      });
  report("outbox enqueue", kEnqueues, enqueue);

  // ---- due of 200 (read and decode 200 envelopes) ----
  const Timestamp now = Timestamp::from_epoch_millis(1'000 + kEnqueues);
  std::size_t sink = 0;
  auto due_storage_round = [&] {
    return seconds([&] {
      await(io, [&]() -> Task<void> {
        for (int i = 0; i < kBatches; ++i) {
          auto d = co_await storage->due(now, 200, kLadder);
          if (!d || d->entries.size() != 200) die("due");
          sink += d->entries.size();
        }
      }());
    });
  };
  sqlite3_stmt* due = direct.prepare(kDueSql);
  auto due_direct_round = [&] {
    return seconds([&] {
      for (int i = 0; i < kBatches; ++i) {
        sqlite3_bind_int64(due, 1, now.to_epoch_millis());
        sqlite3_bind_int64(due, 2, 200);
        bind_ladder(due);
        std::vector<qv_core::model::OutboxEntry> entries;
        while (sqlite3_step(due) == SQLITE_ROW) {
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(due, 1));
          const auto n = static_cast<std::size_t>(sqlite3_column_bytes(due, 1));
          if (n == 0 || p[0] != 0) die("direct row not sealed");
          auto opened = qv_security::crypto::open(*key, std::span<const std::uint8_t>(p + 1, n - 1));
          if (!opened) die("open");
          auto env = qv_core::event::envelope_from_json(
              std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
          if (!env) die("decode");
          entries.push_back({std::move(*env), Timestamp::from_epoch_millis(sqlite3_column_int64(due, 3)),
                             static_cast<std::uint32_t>(sqlite3_column_int64(due, 2))});
        }
        sqlite3_reset(due);
        if (entries.size() != 200) die("direct due");
        sink += entries.size();
      }
    });
  };
  report("due of 200", kBatches, qv_bench::alternate(kRounds, due_storage_round, due_direct_round));

  // ---- delete of 200 (the rows are put back, untimed, before each batch) ----
  std::string delete_sql = "DELETE FROM outbox WHERE event_id IN (";
  for (int i = 0; i < 200; ++i) delete_sql += i == 0 ? "?" : ", ?";
  delete_sql += ")";
  sqlite3_stmt* del = direct.prepare(delete_sql);
  std::int64_t refill_at = 10'000'000;
  auto delete_storage_round = [&] {
    double spent = 0;
    for (int batch = 0; batch < kDeleteBatches; ++batch) {
      std::vector<Uuid> ids;
      await(io, [&]() -> Task<void> {
        for (int i = 0; i < 200; ++i) {
          auto e = make_envelope(refill_at++);
          ids.push_back(e.event_id);
          if (!co_await storage->enqueue(std::move(e))) die("refill");
        }
      }());
      spent += seconds([&] {
        await(io, [&]() -> Task<void> {
          if (!co_await storage->remove(ids)) die("remove");
        }());
      });
    }
    return spent;
  };
  auto delete_direct_round = [&] {
    double spent = 0;
    for (int batch = 0; batch < kDeleteBatches; ++batch) {
      std::vector<std::string> texts;
      for (int i = 0; i < 200; ++i) {
        auto e = make_envelope(refill_at++);
        texts.push_back(e.event_id.to_string());
        direct_enqueue(e);
      }
      spent += seconds([&] {
        for (int i = 0; i < 200; ++i) bind_text(del, i + 1, texts[static_cast<std::size_t>(i)]);
        direct.done(del);
      });
    }
    return spent;
  };
  report("delete of 200", kDeleteBatches, qv_bench::alternate(kRounds, delete_storage_round, delete_direct_round));

  // ---- sealed observation insert (JSON, seal, insert) ----
  sqlite3_stmt* obs = direct.prepare(
      "INSERT INTO observations (id, collector_id, device_id, occurred_at_ms, payload, encrypted)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto fresh_observations = [&] {
    std::vector<qv_core::model::Observation> v;
    for (int i = 0; i < kEnqueues; ++i) v.push_back(make_observation(i));
    return v;
  };
  const auto sealed_insert = qv_bench::alternate(
      kRounds,
      [&] {
        auto oa = fresh_observations();
        return seconds([&] {
          await(io, [&]() -> Task<void> {
            for (auto& o : oa) {
              std::vector<qv_core::model::Observation> one(1, o);
              if (!co_await storage->insert(std::move(one))) die("insert");
            }
          }());
        });
      },
      [&] {
        auto ob = fresh_observations();
        return seconds([&] {
          for (auto& o : ob) {
            const std::string json = qv_core::model::to_json(o.payload);
            auto sealed = qv_security::crypto::seal(
                *key,
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
            if (!sealed) die("seal");
            const std::string id = o.id.to_string(), collector = o.collector_id.to_string(),
                              device = o.device_id.to_string();
            bind_text(obs, 1, id);
            bind_text(obs, 2, collector);
            bind_text(obs, 3, device);
            sqlite3_bind_int64(obs, 4, o.occurred_at.to_epoch_millis());
            sqlite3_bind_blob(obs, 5, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
            sqlite3_bind_int64(obs, 6, 1);
            direct.done(obs);
          }
        });
      });
  report("sealed observation insert", kEnqueues, sealed_insert);

  screenshot_figures(io, pool, dir, key, kRounds);
  waiting_figures(io, pool, dir, key, kRounds);

  storage.reset();
  pool.join();
  return sink == 0 ? 1 : 0;
}
