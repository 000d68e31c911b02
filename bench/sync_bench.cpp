// sync_bench: events per second from a real SQLite outbox through the sync
// engine and the Odoo transport to the fake Odoo server (small events, and
// screenshot-sized ones of about 400 KB), beside a plain libcurl loop that
// posts the same bodies to the same server; and the agent side's peak memory
// while one batch of 200 screenshot-sized events is synced. Prints figures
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "plain_curl.hpp"
#include "qv_core/event.hpp"
#include "qv_core/random.hpp"
#include "qv_storage/storage.hpp"
#include "qv_sync/engine.hpp"
#include "qv_sync/odoo_transport.hpp"
#include "qv_testing/process.hpp"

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
  qv_core::Task<qv_core::Result<qv_core::ports::DueEntries>> due(Timestamp now, std::uint32_t limit) override {
    const auto start = SteadyClock::now();
    auto r = co_await inner_->due(now, limit);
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
  qv_core::Task<qv_core::Status> record_retry_of_row(std::int64_t row, Timestamp next) override {
    return inner_->record_retry_of_row(row, next);
  }
  qv_core::Task<qv_core::Result<std::uint64_t>> count() override { return inner_->count(); }

 private:
  std::shared_ptr<qv_core::ports::OutboxRepository> inner_;
  Spent& spent_;
};

class TimedTransport final : public qv_core::ports::SyncTransport {
 public:
  TimedTransport(std::shared_ptr<qv_core::ports::SyncTransport> inner, Spent& spent)
      : inner_(std::move(inner)), spent_(spent) {}
  qv_core::Task<qv_core::Result<qv_core::ports::sync::SyncOutcome>> deliver(
      qv_core::ports::sync::SyncPayload payload) override {
    const auto start = SteadyClock::now();
    auto r = co_await inner_->deliver(std::move(payload));
    spent_.deliver_ns += since_ns(start);
    co_return r;
  }
  qv_core::Task<qv_core::Status> health_check() override { return inner_->health_check(); }

 private:
  std::shared_ptr<qv_core::ports::SyncTransport> inner_;
  Spent& spent_;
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
};

// A fresh database and engine talking to the server.
std::unique_ptr<Setup> make_setup(const std::string& base_url) {
  auto s = std::make_unique<Setup>();
  auto opened = qv_storage::Storage::open_blocking(s->pool, s->dir.path() / "quelvara.db");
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
  s->transport = std::make_shared<OdooHttpTransport>(std::move(o));
  s->transport->set_active_project(qv_core::records::ActiveProject{7, 3});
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
  return s;
}

// Queues the envelopes and returns the bodies a plain client would post for them.
std::vector<std::string> enqueue(Setup& s, std::vector<EventEnvelope> envelopes) {
  std::vector<std::string> bodies;
  for (auto& e : envelopes) {
    bodies.push_back("{\"events\":[" + s.transport->map_event(e).value() + "]}");
    auto stored = run(s.storage->enqueue(std::move(e)));
    if (!stored) {
      std::fprintf(stderr, "sync_bench: enqueue: %s\n", stored.error().display().c_str());
      std::exit(1);
    }
  }
  return bodies;
}

struct Rates {
  double engine = 0;  // events/s, best round
  double plain = 0;
  // Per event, in the engine's best round: microseconds in the outbox's due
  // and remove, in the transport's deliver, and the rest (encoding, the
  // engine's own work).
  double due_us = 0, remove_us = 0, deliver_us = 0, rest_us = 0;
  std::size_t failures = 0;
};

// Best of `rounds`: the engine draining n queued events, then the plain loop.
template <typename Make>
Rates measure(const std::string& base_url, std::size_t n, int rounds, Make make_event) {
  Rates rates;
  auto s = make_setup(base_url);
  if (!s) std::exit(1);
  for (int round = 0; round < rounds; ++round) {
    std::vector<EventEnvelope> envelopes;
    for (std::size_t i = 0; i < n; ++i) envelopes.push_back(make_event(i, s->device, due_at(i, n)));
    const auto bodies = enqueue(*s, std::move(envelopes));

    s->spent.reset();
    const auto start = SteadyClock::now();
    auto delivered = run(s->engine->sync_now("manual"));
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (static_cast<double>(n) / secs > rates.engine) {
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
    rates.engine = std::max(rates.engine, static_cast<double>(n) / secs);
    const double plain_secs = qv_bench::plain_curl_post_seconds(s->events_url, s->token, bodies, rates.failures);
    rates.plain = std::max(rates.plain, static_cast<double>(n) / plain_secs);
  }
  return rates;
}

void print_rates(const char* what, std::size_t n, const Rates& r) {
  std::printf("%s (%zu per round, best of rounds)\n", what, n);
  std::printf("  outbox -> engine -> fake Odoo   %10.0f events/s\n", r.engine);
  std::printf("  plain libcurl POST loop         %10.0f events/s\n", r.plain);
  std::printf("  ratio plain/engine              %10.2fx   (target: within 1.5x)\n", r.plain / r.engine);
  std::printf("  engine time per event: outbox due %.0f us, outbox remove %.0f us, transport deliver %.0f us,\n"
              "    encoding and the rest %.0f us; plain POST %.0f us\n",
              r.due_us, r.remove_us, r.deliver_us, r.rest_us, 1e6 / r.plain);
  std::printf("  failures                        %10zu\n", r.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t small_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const std::size_t shot_n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string image = noisy_base64(400 * 1024);
  long violations = 0;

  // ---- peak memory of one batch of 200 screenshot-sized events ----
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
      const std::size_t n = qv_sync::engine::kBatchLimit;
      for (std::size_t i = 0; i < n; ++i) envelopes.push_back(screenshot_event(s->device, due_at(i, n), image));
      enqueue(*s, std::move(envelopes));
    }
    malloc_trim(0);
    const long before_kb = status_kb("VmRSS:");
    const bool reset = reset_peak();
    auto delivered = run(s->engine->sync_now("manual"));
    const long peak_kb = status_kb("VmHWM:");
    violations += server->stop();
    std::printf("sync_bench: peak memory, one batch of %u screenshot-sized events (%zu KB each)\n",
                qv_sync::engine::kBatchLimit, image.size() / 1024);
    std::printf("  delivered                       %10s\n",
                delivered ? std::to_string(*delivered).c_str() : delivered.error().display().c_str());
    std::printf("  resident before the run         %10ld KB\n", before_kb);
    if (reset) {
      std::printf("  peak resident during the run    %10ld KB\n", peak_kb);
      std::printf("  peak added by the run           %10ld KB\n", peak_kb - before_kb);
    } else {
      std::printf("  peak resident of the process    %10ld KB (the kernel refused a peak reset)\n", peak_kb);
    }
  }

  // ---- throughput ----
  {
    auto server = FakeServer::start();
    if (!server) return 1;
    const auto small = measure(server->base_url(), small_n, 3,
                               [](std::size_t i, const qv_core::DeviceId& d, Timestamp w) { return small_event(i, d, w); });
    violations += server->stop();
    print_rates("sync_bench: small events", small_n, small);
  }
  {
    auto server = FakeServer::start();
    if (!server) return 1;
    const auto shots = measure(server->base_url(), shot_n, 2,
                               [&image](std::size_t, const qv_core::DeviceId& d, Timestamp w) {
                                 return screenshot_event(d, w, image);
                               });
    violations += server->stop();
    print_rates("sync_bench: screenshot-sized events", shot_n, shots);
  }
  std::printf("contract violations at the fake server: %ld\n", violations);
  curl_global_cleanup();
  return 0;
}
