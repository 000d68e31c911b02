// Event bus: publications per second with three subscriptions read by
// coroutines on a three-thread io_context, for one and four publisher
// threads, and what the readers received or were told they missed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qv_bus/bus.hpp"
#include "qv_core/log.hpp"

namespace {

using qv_core::event::EventEnvelope;

// Shared by all reader coroutines, so the counter is atomic and updated with relaxed order. Its
// value is read only after the reader threads have joined.
struct Counts {
  std::atomic<std::uint64_t> delivered{0};
};

// Counts lag warnings instead of printing them.
class MissedCounter final : public qv_core::log::Sink {
 public:
  void write(const qv_core::log::Record& r) noexcept override {
    // Adds up the "missed" field of each record it receives, reading that field as a
    // std::uint64_t.
    for (const auto& f : r.fields)
      if (f.key == "missed") missed += std::get<std::uint64_t>(f.value);
  }
  // Only warnings and above reach write, so lower-level records are not counted.
  bool enabled(qv_core::log::Level level) const noexcept override { return level >= qv_core::log::Level::Warn; }
  std::atomic<std::uint64_t> missed{0};
};

void run(unsigned publishers, std::uint64_t per_publisher, unsigned subscribers) {
  auto counter = std::make_shared<MissedCounter>();
  auto previous = qv_core::log::set_sink(counter);

  auto bus = *qv_bus::EventBus::create(1024);
  const EventEnvelope sample = EventEnvelope::make(qv_core::event::SyncCompleted{1}, qv_core::DeviceId::new_v7(),
                                                   qv_core::Uuid::new_v7(), qv_core::Timestamp::system_now());
  // The concurrency hint of 3 matches the three threads that run this context.
  boost::asio::io_context io(3);
  Counts counts;
  for (unsigned i = 0; i < subscribers; ++i) {
    // Each subscription is taken before any publisher starts. Its reader loops, counting
    // deliveries, until next() yields a false result.
    boost::asio::co_spawn(
        io,
        [](std::unique_ptr<qv_bus::Subscription> sub, Counts& c) -> qv_core::Task<void> {
          while (co_await sub->next()) c.delivered.fetch_add(1, std::memory_order_relaxed);
        }(bus->subscribe_now({}), counts),
        boost::asio::detached);
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back([&] { io.run(); });

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (unsigned p = 0; p < publishers; ++p) {
    writers.emplace_back([&] {
      for (std::uint64_t i = 0; i < per_publisher; ++i) bus->publish_now(sample);
    });
  }
  for (auto& w : writers) w.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bus is dropped before the readers are joined: io.run() returns only when every reader loop
  // has ended. With zero subscriptions there is no work, and io.run() returns at once.
  bus.reset();
  for (auto& r : readers) r.join();
  qv_core::log::set_sink(previous);

  // For example, 4 × 250,000 gives 1,000,000 publications, the same total as the single-publisher
  // runs, so their rates compare directly.
  const double total = static_cast<double>(publishers * per_publisher);
  std::printf("%u publisher(s), %u subscription(s): %.0f publications/s (%.0f ns each); delivered %llu, missed %llu\n",
              publishers, subscribers, total / secs, secs * 1e9 / total,
              static_cast<unsigned long long>(counts.delivered.load()),
              static_cast<unsigned long long>(counter->missed.load()));
}

}  // namespace

int main() {
  // With zero subscriptions, this run measures the cost of publishing alone.
  run(1, 1'000'000, 0);
  run(1, 1'000'000, 3);
  run(4, 250'000, 3);
  return 0;
}
