// sync_bench: events per second from a real SQLite outbox through the sync
// engine and the Odoo transport to the fake Odoo server (small events, and
// screenshot-sized ones of about 400 KB), beside a plain loop doing the same
// durable work with the raw libraries: rows sealed with the same key read 200
// at a time from a database file with the same pragmas (SQLite C API),
// opened, posted with libcurl over one kept-alive connection, and deleted.
// The two sides alternate over rounds (the first side changing each round)
// and each keeps its best and median round. Also the agent side's peak memory
// while a backlog of 200 screenshot-sized events is drained. Prints figures
// only.
//
//   sync_bench [small events per round] [screenshot events per round]
//              (defaults 2000 and 200)
//
// The fake server runs as its own process (the `fake_odoo` program), started
// afresh for each part, so that its record of every request counts neither
// against this process's memory nor across parts.

#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "plain_curl.hpp"
#include "qv_app/project_choice.hpp"
#include "qv_core/event.hpp"
#include "qv_core/random.hpp"
#include "qv_security/crypto.hpp"
#include "qv_storage/storage.hpp"
#include "qv_sync/engine.hpp"
#include "qv_sync/odoo_transport.hpp"
#include "qv_testing/process.hpp"
#include "rounds.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;
using qv_core::Timestamp;
using qv_core::event::EventEnvelope;
using qv_sync::odoo_transport::OdooHttpTransport;
namespace ev = qv_core::event;

constexpr const char* kApiKey = "sync-bench-api-key";

template <typename T>
T run(qv_core::Task<T> task) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return fut.get();
}

// The fake Odoo server as a child process.
class FakeServer {
 public:
  static std::optional<FakeServer> start() {
    auto child = qv_testing::ChildProcess::spawn({QV_FAKE_ODOO_PROGRAM, "--api-key", kApiKey});
    if (!child) return std::nullopt;
    FakeServer server(std::move(*child));
    for (;;) {
      auto line = server.child_.read_line(std::chrono::seconds(20));
      if (!line) return std::nullopt;
      if (line->starts_with("BASE_URL=")) server.base_url_ = line->substr(9);
      if (*line == "READY") break;
    }
    return server;
  }
  ~FakeServer() {
    if (!stopped_) stop();
  }
  FakeServer(FakeServer&& other) noexcept
      : child_(std::move(other.child_)), base_url_(std::move(other.base_url_)), stopped_(other.stopped_) {
    other.stopped_ = true;
  }

  const std::string& base_url() const { return base_url_; }
  // Stops the server; returns its count of contract violations (-1 unknown).
  long stop() {
    stopped_ = true;
    child_.kill(SIGTERM);
    long violations = -1;
    for (const auto& l : child_.drain_lines())
      if (l.starts_with("VIOLATIONS=")) violations = std::strtol(l.c_str() + 11, nullptr, 10);
    child_.wait();
    return violations;
  }

 private:
  explicit FakeServer(qv_testing::ChildProcess child) : child_(std::move(child)) {}
  qv_testing::ChildProcess child_;
  std::string base_url_;
  bool stopped_ = false;
};

std::string noisy_base64(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> raw(n);
  if (!qv_core::fill_random(raw)) std::abort();
  std::string out(n, 'A');
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[raw[i] % 64];
  return out;
}

// Small events of the kinds a timer session produces.
EventEnvelope small_event(std::size_t i, const qv_core::DeviceId& device, Timestamp when) {
  ev::DomainEvent event = i % 2 == 0 ? ev::DomainEvent(ev::TimerPaused{qv_core::TimeEntryId::new_v7(),
                                                                      qv_core::WallDuration::from_secs(i)})
                                     : ev::DomainEvent(ev::TrackingResumed{});
  return EventEnvelope::make(std::move(event), device, qv_core::Uuid::new_v7(), when);
}

// An observation of a downscaled screenshot: about 400 KB of Base64 JPEG.
EventEnvelope screenshot_event(const qv_core::DeviceId& device, Timestamp when, const std::string& image) {
  qv_core::model::Observation observation{qv_core::Uuid::new_v7(), qv_core::Uuid::new_v7(), device, when,
                                          qv_core::model::Screenshot{image, 1280, 720, false}};
  return EventEnvelope::make(ev::ObservationRecorded{std::move(observation)}, device, qv_core::Uuid::new_v7(), when);
}

// Event i of n happened (n - i) ms ago: due now, in order, each at its own
// millisecond as the agent's events mostly are.
Timestamp due_at(std::size_t i, std::size_t n) {
  return Timestamp::from_epoch_millis(Timestamp::system_now().to_epoch_millis() - static_cast<std::int64_t>(n - i));
}


// Kilobytes of a "VmRSS:"/"VmHWM:" line of /proc/self/status.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::string_view(key).size(), nullptr, 10);
  return -1;
}

// Starts a new peak (VmHWM) at the current resident size; false when the
// kernel does not allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Time spent inside the engine's calls to the outbox and the transport, so
// that the run's time can be split into storage, encoding and delivery.
struct Spent {
  std::atomic<std::int64_t> due_ns{0}, remove_ns{0}, deliver_ns{0};
  void reset() { due_ns = remove_ns = deliver_ns = 0; }
};

std::int64_t since_ns(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
}

class TimedOutbox final : public qv_core::ports::OutboxRepository {
 public:
  TimedOutbox(std::shared_ptr<qv_core::ports::OutboxRepository> inner, Spent& spent)
      : inner_(std::move(inner)), spent_(spent) {}
  qv_core::Task<qv_core::Status> enqueue(EventEnvelope e) override { return inner_->enqueue(std::move(e)); }
  qv_core::Task<qv_core::Result<qv_core::ports::DueEntries>> due(Timestamp now, std::uint32_t limit,
                                                                 qv_core::ports::RetryLadder ladder) override {
    const auto start = SteadyClock::now();
    auto r = co_await inner_->due(now, limit, ladder);
    spent_.due_ns += since_ns(start);
    co_return r;
  }
  qv_core::Task<qv_core::Status> remove(std::vector<qv_core::Uuid> ids) override {
    const auto start = SteadyClock::now();
    auto r = co_await inner_->remove(std::move(ids));
    spent_.remove_ns += since_ns(start);
    co_return r;
  }
  qv_core::Task<qv_core::Status> record_retry(qv_core::Uuid id, Timestamp next) override {
    return inner_->record_retry(id, next);
  }
  qv_core::Task<qv_core::Status> record_retries(std::vector<Retry> retries) override {
    return inner_->record_retries(std::move(retries));
  }
  qv_core::Task<qv_core::Status> record_retry_of_row(std::int64_t row, Timestamp next) override {
    return inner_->record_retry_of_row(row, next);
  }
  qv_core::Task<qv_core::Result<std::uint64_t>> count() override { return inner_->count(); }

 private:
  std::shared_ptr<qv_core::ports::OutboxRepository> inner_;
  Spent& spent_;
};

// Keeps the inner transport's own executor, so that the engine delivers from
// there as it does with the transport itself.
class TimedTransport final : public qv_core::ports::SyncTransport {
 public:
  TimedTransport(std::shared_ptr<OdooHttpTransport> inner, Spent& spent) : inner_(std::move(inner)), spent_(spent) {}
  std::optional<boost::asio::any_io_executor> delivery_executor() const override { return inner_->delivery_executor(); }
  qv_core::Task<qv_core::Result<qv_core::ports::sync::SyncOutcome>> deliver(
      qv_core::ports::sync::OutgoingEvent event) override {
    const auto start = SteadyClock::now();
    auto r = co_await inner_->deliver(std::move(event));
    spent_.deliver_ns += since_ns(start);
    co_return r;
  }
  qv_core::Task<qv_core::Status> health_check() override { return inner_->health_check(); }

 private:
  std::shared_ptr<OdooHttpTransport> inner_;
  Spent& spent_;
};

[[noreturn]] void die_sql(const char* what, sqlite3* db) {
  std::fprintf(stderr, "sync_bench: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

// The plain side's queue: the wire bodies sealed with the storage key, in a
// database file of its own opened like the storage's.
class PlainOutbox {
 public:
  PlainOutbox(const std::filesystem::path& path, qv_security::SharedKey key) : key_(std::move(key)) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      die_sql("open", db_);
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA secure_delete = FAST");
    exec("CREATE TABLE outbox (event_id TEXT PRIMARY KEY, next_attempt_at_ms INTEGER NOT NULL, body BLOB NOT NULL);"
         "CREATE INDEX idx_outbox_lease ON outbox(next_attempt_at_ms)");
    insert_ = prepare("INSERT INTO outbox (event_id, next_attempt_at_ms, body) VALUES (?1, ?2, ?3)");
    due_ = prepare(
        "SELECT event_id, body FROM outbox WHERE next_attempt_at_ms <= ?1 "
        "ORDER BY next_attempt_at_ms ASC, event_id ASC LIMIT 200");
  }
  ~PlainOutbox() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(due_);
    for (auto& [n, stmt] : deletes_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  void insert(const std::string& id, std::int64_t due_ms, const std::string& body) {
    auto sealed = qv_security::crypto::seal(
        *key_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!sealed) std::abort();
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 2, due_ms);
    sqlite3_bind_blob(insert_, 3, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
    step_done(insert_);
  }

  // Drains every due row: read 200, open and post each, delete the delivered
  // ones. Returns how many were delivered.
  std::size_t drain(qv_bench::PlainPoster& poster, std::size_t& failures) {
    std::size_t delivered = 0;
    const std::int64_t now_ms = Timestamp::system_now().to_epoch_millis();
    for (;;) {
      std::vector<std::string> ids;
      sqlite3_bind_int64(due_, 1, now_ms);
      while (sqlite3_step(due_) == SQLITE_ROW) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(due_, 1));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(due_, 1));
        auto body = qv_security::crypto::open(*key_, std::span<const std::uint8_t>(p, n));
        if (!body) std::abort();
        if (poster.post(reinterpret_cast<const char*>(body->data()), body->size()))
          ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(due_, 0)));
        else
          ++failures;
      }
      sqlite3_reset(due_);
      if (ids.empty()) return delivered;
      sqlite3_stmt* del = delete_of(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i)
        sqlite3_bind_text(del, static_cast<int>(i + 1), ids[i].data(), static_cast<int>(ids[i].size()),
                          SQLITE_STATIC);
      step_done(del);
      delivered += ids.size();
    }
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die_sql(sql, db_);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die_sql(sql.c_str(), db_);
    return stmt;
  }
  void step_done(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) die_sql("step", db_);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  sqlite3_stmt* delete_of(std::size_t n) {
    for (auto& [count, stmt] : deletes_)
      if (count == n) return stmt;
    std::string sql = "DELETE FROM outbox WHERE event_id IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    deletes_.emplace_back(n, prepare(sql));
    return deletes_.back().second;
  }

  qv_security::SharedKey key_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* due_ = nullptr;
  std::vector<std::pair<std::size_t, sqlite3_stmt*>> deletes_;
};

struct Setup {
  qv_testing::TempDir dir{"qv-sync-bench"};
  boost::asio::thread_pool pool{2};
  Spent spent;
  std::shared_ptr<qv_storage::Storage> storage;
  std::shared_ptr<OdooHttpTransport> transport;
  std::shared_ptr<qv_sync::engine::SyncEngine> engine;
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  std::string token;
  std::string events_url;
  std::unique_ptr<PlainOutbox> plain;
  std::unique_ptr<qv_bench::PlainPoster> poster;
};

// A fresh database and engine talking to the server.
std::unique_ptr<Setup> make_setup(const std::string& base_url) {
  auto s = std::make_unique<Setup>();
  // Sealed rows, as the agent keeps them.
  auto key = qv_security::crypto::generate_key();
  if (!key) return nullptr;
  auto opened = qv_storage::Storage::open_blocking(s->pool, s->dir.path() / "quelvara.db", *key);
  if (!opened) {
    std::fprintf(stderr, "sync_bench: %s\n", opened.error().display().c_str());
    return nullptr;
  }
  s->storage = std::move(*opened);
  qv_sync::odoo_transport::OdooTransportOptions o;
  o.base_url = base_url;
  o.api_key = qv_core::SecretString(std::string(kApiKey));
  o.device_id = s->device;
  o.device_name = "bench";
  o.platform = "bench";
  auto choice = std::make_shared<qv_app::project_choice::ProjectChoice>();
  choice->choose(qv_core::records::ActiveProject{7, 3});
  o.chosen_project = choice;
  s->transport = std::make_shared<OdooHttpTransport>(std::move(o));
  // Publications go nowhere: the bus is not what is measured.
  class Sink final : public qv_core::ports::EventPublisher {
   public:
    qv_core::Task<qv_core::Status> publish(EventEnvelope) override { co_return qv_core::Status{}; }
  };
  auto outbox = std::make_shared<TimedOutbox>(s->storage, s->spent);
  auto timed = std::make_shared<TimedTransport>(s->transport, s->spent);
  s->engine = std::make_shared<qv_sync::engine::SyncEngine>(outbox, timed, std::make_shared<Sink>(),
                                                            std::make_shared<qv_core::ports::SystemClock>(),
                                                            s->device);
  s->engine->run_on(s->pool.get_executor());
  auto token = run(s->transport->access_token());
  if (!token) {
    std::fprintf(stderr, "sync_bench: no token: %s\n", token.error().display().c_str());
    return nullptr;
  }
  s->token = std::string(token->reveal());
  s->events_url = s->transport->url("/api/v1/events");
  s->plain = std::make_unique<PlainOutbox>(s->dir.path() / "plain.db", *key);
  s->poster = std::make_unique<qv_bench::PlainPoster>(s->events_url, s->token);
  return s;
}

// Queues the envelopes in the storage, and the bodies the server gets for
// them in the plain side's queue.
void enqueue(Setup& s, std::vector<EventEnvelope> envelopes) {
  for (auto& e : envelopes) {
    s.plain->insert(e.event_id.to_string(), e.occurred_at.to_epoch_millis(),
                    "{\"events\":[" + s.transport->map_event(e).value() + "]}");
    auto stored = run(s.storage->enqueue(std::move(e)));
    if (!stored) {
      std::fprintf(stderr, "sync_bench: enqueue: %s\n", stored.error().display().c_str());
      std::exit(1);
    }
  }
}

struct Rates {
  qv_bench::Pair seconds;  // per round: engine (ours) and the plain loop
  std::size_t n = 0;
  // Per event, in the engine's best round: microseconds in the outbox's due
  // and remove, in the transport's deliver (writing the body included), and
  // the rest (the engine's own work).
  double due_us = 0, remove_us = 0, deliver_us = 0, rest_us = 0;
  std::size_t failures = 0;
};

// Rounds of n queued events drained by the engine and by the plain loop, the
// two alternating.
template <typename Make>
Rates measure(const std::string& base_url, std::size_t n, int rounds, Make make_event) {
  Rates rates;
  rates.n = n;
  auto s = make_setup(base_url);
  if (!s) std::exit(1);
  double best_engine = 1e300;
  for (int round = 0; round < rounds; ++round) {
    std::vector<EventEnvelope> envelopes;
    for (std::size_t i = 0; i < n; ++i) envelopes.push_back(make_event(i, s->device, due_at(i, n)));
    enqueue(*s, std::move(envelopes));

    auto engine_side = [&] {
      s->spent.reset();
      const auto start = SteadyClock::now();
      auto delivered = run(s->engine->sync_now("manual"));
      const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
      if (secs < best_engine) {
        best_engine = secs;
        const double per = 1e-3 / static_cast<double>(n);
        rates.due_us = static_cast<double>(s->spent.due_ns.load()) * per;
        rates.remove_us = static_cast<double>(s->spent.remove_ns.load()) * per;
        rates.deliver_us = static_cast<double>(s->spent.deliver_ns.load()) * per;
        rates.rest_us = secs * 1e6 / static_cast<double>(n) - rates.due_us - rates.remove_us - rates.deliver_us;
      }
      if (!delivered || *delivered != n) {
        std::fprintf(stderr, "sync_bench: run delivered %s\n",
                     delivered ? std::to_string(*delivered).c_str() : delivered.error().display().c_str());
        ++rates.failures;
      }
      return secs;
    };
    auto plain_side = [&] {
      const auto start = SteadyClock::now();
      const std::size_t delivered = s->plain->drain(*s->poster, rates.failures);
      const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
      if (delivered != n) ++rates.failures;
      return secs;
    };
    // Each round queues its own events; the side that goes first alternates.
    if (round % 2 == 0) {
      rates.seconds.ours.seconds.push_back(engine_side());
      rates.seconds.plain.seconds.push_back(plain_side());
    } else {
      rates.seconds.plain.seconds.push_back(plain_side());
      rates.seconds.ours.seconds.push_back(engine_side());
    }
  }
  return rates;
}

void print_rates(const char* what, int rounds, const Rates& r, double target) {
  const double n = static_cast<double>(r.n);
  const auto& p = r.seconds;
  std::printf("%s (%zu per round, %d alternating rounds; load %s)\n", what, r.n, rounds,
              qv_bench::load_average().c_str());
  std::printf("  outbox -> engine -> fake Odoo   best %8.0f  median %8.0f events/s\n", n / p.ours.best(),
              n / p.ours.median());
  std::printf("  plain SQLite + libcurl loop     best %8.0f  median %8.0f events/s\n", n / p.plain.best(),
              n / p.plain.median());
  std::printf("  ratio engine/plain              best %8.2fx median %8.2fx  (target: within %.1fx)\n",
              p.ours.best() / p.plain.best(), p.ours.median() / p.plain.median(), target);
  std::printf("  engine time per event (best round): outbox due %.0f us, outbox remove %.0f us,\n"
              "    transport deliver %.0f us, the engine's own work %.0f us; plain loop %.0f us\n",
              r.due_us, r.remove_us, r.deliver_us, r.rest_us, p.plain.best() * 1e6 / n);
  std::printf("  failures                        %10zu\n", r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const std::size_t shot_n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string image = noisy_base64(400 * 1024);
  long violations = 0;

  // ---- peak memory of draining a backlog of 200 screenshot-sized events ----
  constexpr std::size_t kBacklog = 200;
  {
    auto server = FakeServer::start();
    if (!server) {
      std::fprintf(stderr, "sync_bench: cannot start %s\n", QV_FAKE_ODOO_PROGRAM);
      return 1;
    }
    auto s = make_setup(server->base_url());
    if (!s) return 1;
    {
      std::vector<EventEnvelope> envelopes;
      const std::size_t n = kBacklog;
      for (std::size_t i = 0; i < n; ++i) envelopes.push_back(screenshot_event(s->device, due_at(i, n), image));
      enqueue(*s, std::move(envelopes));
    }
    malloc_trim(0);
    const long before_kb = status_kb("VmRSS:");
    const bool reset = reset_peak();
    auto delivered = run(s->engine->sync_now("manual"));
    const long peak_kb = status_kb("VmHWM:");
    violations += server->stop();
    std::printf("sync_bench: peak memory, a backlog of %zu screenshot-sized events (%zu KB each); load %s\n",
                kBacklog, image.size() / 1024, qv_bench::load_average().c_str());
    std::printf("  delivered                       %10s\n",
                delivered ? std::to_string(*delivered).c_str() : delivered.error().display().c_str());
    std::printf("  resident before the run         %10ld KB\n", before_kb);
    if (reset) {
      std::printf("  peak resident during the run    %10ld KB\n", peak_kb);
      std::printf("  peak added by the run           %10ld KB   (target: at most 65536 KB)\n", peak_kb - before_kb);
    } else {
      std::printf("  peak resident of the process    %10ld KB (the kernel refused a peak reset)\n", peak_kb);
    }
  }

  // ---- throughput ----
  {
    auto server = FakeServer::start();
    if (!server) return 1;
    const auto small = measure(server->base_url(), small_n, 6,
                               [](std::size_t i, const qv_core::DeviceId& d, Timestamp w) { return small_event(i, d, w); });
    violations += server->stop();
    print_rates("sync_bench: small events", 6, small, 1.5);
  }
  {
    auto server = FakeServer::start();
    if (!server) return 1;
    const auto shots = measure(server->base_url(), shot_n, 4,
                               [&image](std::size_t, const qv_core::DeviceId& d, Timestamp w) {
                                 return screenshot_event(d, w, image);
                               });
    violations += server->stop();
    print_rates("sync_bench: screenshot-sized events", 4, shots, 2.0);
  }
  std::printf("contract violations at the fake server: %ld\n", violations);
  curl_global_cleanup();
  return 0;
}
