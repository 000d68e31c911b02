// Figures for the storage: outbox enqueue, due of 200, delete of 200 and a
// sealed observation insert through Storage (one awaited call at a time, each
// a hop to the blocking pool and back), each beside the same statements and
// the same per-row work (JSON, sealing: outbox envelopes and observation
// payloads are both sealed with the storage key) run directly with the SQLite C API on
// a database file of its own with the same pragmas. The two sides alternate
// over several rounds (the first side changing each round); the ratio is the
// storage's time per operation over the direct one, of the best rounds and of
// the median ones (target: within 1.3x). Prints figures only.
//
//   storage_bench [operations per round] [due batches per round] [rounds]
//                 (defaults 2000, 400 and 7: a round of 100 batches lasts
//                 about 70 ms, short enough for one scheduling hiccup to move
//                 the median by a third)

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "qv_core/event.hpp"
#include "qv_core/observation.hpp"
#include "qv_security/crypto.hpp"
#include "qv_storage/storage.hpp"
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
    // The same tables the storage's migrations create.
    exec(
        "CREATE TABLE IF NOT EXISTS outbox (event_id TEXT PRIMARY KEY, device_id TEXT NOT NULL, occurred_at_ms INTEGER "
        "NOT NULL, envelope BLOB NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at_ms INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS idx_outbox_lease ON outbox(next_attempt_at_ms);"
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
  const char* tmp = std::getenv("TMPDIR");
  std::string dir_pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-storage-bench.XXXXXX";
  if (::mkdtemp(dir_pattern.data()) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = dir_pattern;

  asio::thread_pool pool(2);
  asio::io_context io(1);
  auto key = *qv_security::crypto::generate_key();
  auto opened = qv_storage::Storage::open_blocking(pool, dir / "storage.db", key);
  if (!opened) die(opened.error().display().c_str());
  auto storage = *opened;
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
          auto d = co_await storage->due(now, 200);
          if (!d || d->entries.size() != 200) die("due");
          sink += d->entries.size();
        }
      }());
    });
  };
  sqlite3_stmt* due = direct.prepare(
      "SELECT event_id, envelope, attempts, next_attempt_at_ms FROM outbox\n"
      "WHERE next_attempt_at_ms <= ?1\n"
      "ORDER BY next_attempt_at_ms ASC, event_id ASC\n"
      "LIMIT ?2");
  auto due_direct_round = [&] {
    return seconds([&] {
      for (int i = 0; i < kBatches; ++i) {
        sqlite3_bind_int64(due, 1, now.to_epoch_millis());
        sqlite3_bind_int64(due, 2, 200);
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

  storage.reset();
  pool.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return sink == 0 ? 1 : 0;
}
