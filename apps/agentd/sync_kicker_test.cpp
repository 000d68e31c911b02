#include "sync_kicker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bridges.hpp"
#include "qv_storage/storage.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/repositories.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/samples.hpp"
#include "qv_testing/testing.hpp"

namespace qv_agentd::sync_kicker {
namespace {

namespace asio = boost::asio;
namespace ev = qv_core::event;
namespace samples = qv_testing::samples;
using namespace std::chrono_literals;
using qv_core::Status;
using qv_core::Task;
using qv_testing::LogCapture;
using qv_testing::Runner;

using qv_testing::eventually;

// A transport whose health check, and so every run, waits while the gate is
// closed; it counts the runs that reached it and accepts every payload.
class GatedTransport final : public qv_core::ports::SyncTransport {
 public:
  Task<qv_core::Result<qv_core::ports::sync::SyncOutcome>> deliver(qv_core::ports::sync::OutgoingEvent) override {
    delivered.fetch_add(1);
    co_return qv_core::ports::sync::SyncOutcome{qv_core::Timestamp::system_now(), 1};
  }
  Task<Status> health_check() override {
    checks.fetch_add(1);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    while (!open.load()) {
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return Status{};
  }

  std::atomic<bool> open{true};
  std::atomic<int> checks{0};
  std::atomic<int> delivered{0};
};

// The outbox of a real database; `due` can be made to fail, which fails the run.
class Outbox final : public qv_core::ports::OutboxRepository {
 public:
  explicit Outbox(std::shared_ptr<qv_storage::Storage> storage) : storage_(std::move(storage)) {}
  Task<Status> enqueue(ev::EventEnvelope envelope) override { return storage_->enqueue(std::move(envelope)); }
  Task<qv_core::Result<qv_core::ports::DueEntries>> due(qv_core::Timestamp now, std::uint32_t limit,
                                                        qv_core::ports::RetryLadder ladder) override {
    if (fail_due.trip()) co_return qv_core::fail(qv_testing::simulated_storage_failure());
    co_return co_await storage_->due(now, limit, ladder);
  }
  Task<Status> remove(std::vector<qv_core::Uuid> ids) override { return storage_->remove(std::move(ids)); }
  Task<Status> record_retry(qv_core::Uuid id, qv_core::Timestamp next) override {
    return storage_->record_retry(id, next);
  }
  Task<Status> record_retries(std::vector<Retry> retries) override {
    return storage_->record_retries(std::move(retries));
  }
  Task<Status> record_retry_of_row(std::int64_t row, qv_core::Timestamp next) override {
    return storage_->record_retry_of_row(row, next);
  }
  Task<qv_core::Result<std::uint64_t>> count() override { return storage_->count(); }

  qv_testing::FailSwitch fail_due;

 private:
  std::shared_ptr<qv_storage::Storage> storage_;
};

ev::EventEnvelope timer_event(int i) {
  ev::DomainEvent event = ev::TimerStarted{samples::kEntry, i, std::nullopt};
  return ev::EventEnvelope::make(std::move(event), samples::kDevice, qv_core::Uuid::new_v7(),
                                 qv_core::Timestamp::from_epoch_millis(1'741'064'767'000 + i));
}

struct KickerTest : ::testing::Test {
  KickerTest() {
    auto opened = qv_storage::Storage::open_blocking(pool, dir.path() / "quelvara.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    storage = std::move(*opened);
    outbox = std::make_shared<Outbox>(storage);
    engine = std::make_shared<qv_sync::engine::SyncEngine>(outbox, transport, publisher, clock, samples::kDevice);
  }
  ~KickerTest() override {
    // The kicker's channel belongs to the runner's io_context: drop the test's
    // own references first, then the runner (which drops the tasks and with
    // them their references), then the database. A database call still on
    // the pool holds work on the runner's io_context, so the runner's threads
    // stop first and the pool finishes before the io_context is destroyed.
    kicker.reset();
    engine.reset();
    runner->stop();
    pool.join();
    runner.reset();
    outbox.reset();
    storage.reset();
  }

  // The triggers of the runs so far, from their SyncRequested events.
  std::vector<std::string> run_triggers() const {
    std::vector<std::string> out;
    for (const auto& e : publisher->envelopes()) {
      if (const auto* r = std::get_if<ev::SyncRequested>(&e.event)) out.push_back(r->trigger);
    }
    return out;
  }
  std::size_t finished_runs() const {
    std::size_t n = 0;
    for (auto kind : publisher->kinds()) n += kind == ev::EventKind::SyncCompleted || kind == ev::EventKind::SyncFailed;
    return n;
  }
  std::uint64_t queued() { return runner->run(storage->count()).value_or(999); }

  qv_testing::TempDir dir{"qv-kicker"};
  asio::thread_pool pool{2};
  std::unique_ptr<Runner> runner = std::make_unique<Runner>();
  std::shared_ptr<qv_storage::Storage> storage;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<GatedTransport> transport = std::make_shared<GatedTransport>();
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  std::shared_ptr<qv_testing::FakeClock> clock =
      std::make_shared<qv_testing::FakeClock>(*qv_core::Timestamp::parse_rfc3339("2025-03-05T00:00:00Z"));
  std::shared_ptr<qv_sync::engine::SyncEngine> engine;
  std::shared_ptr<qv_core::OneSlotNotification> kicker = std::make_shared<qv_core::OneSlotNotification>(runner->executor());
};

TEST_F(KickerTest, WakeUpsDuringARunFoldIntoExactlyOneMoreImmediateRun) {
  ASSERT_TRUE(runner->run(outbox->enqueue(timer_event(0))));
  transport->open = false;
  // Woken before the kicker first waits: the wake-up is kept.
  kicker->wake();
  runner->detach(run(kicker, engine));
  ASSERT_TRUE(eventually([&] { return transport->checks.load() == 1; }));

  // Ten timer events committed by their service while the run waits, each
  // then seen by the bridge that wakes the kicker.
  for (int i = 1; i <= 10; ++i) {
    const auto envelope = timer_event(i);
    ASSERT_TRUE(runner->run(outbox->enqueue(envelope)));
    persistence_bridge::wake_kicker_for(envelope, *kicker);
  }
  EXPECT_EQ(transport->checks.load(), 1);
  transport->open = true;

  ASSERT_TRUE(eventually([&] { return finished_runs() == 2; }));
  // Nothing more follows.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(transport->checks.load(), 2);
  EXPECT_EQ(run_triggers(), (std::vector<std::string>{"immediate", "immediate"}));
  // Every entry reached the transport (the first run already found the ten
  // queued while it waited).
  EXPECT_EQ(transport->delivered.load(), 11);
  EXPECT_EQ(queued(), 0u);
  EXPECT_FALSE(kicker->try_take());
}

TEST_F(KickerTest, FailedRunIsLoggedAndTheKickerWaitsForTheNextWakeUp) {
  LogCapture logs;
  ASSERT_TRUE(runner->run(outbox->enqueue(timer_event(0))));
  outbox->fail_due.always();
  runner->detach(run(kicker, engine));
  kicker->wake();
  ASSERT_TRUE(eventually([&] { return logs.count("immediate sync failed; the next scheduled sync will retry") == 1; }));

  const auto errors = logs.find("immediate sync failed; the next scheduled sync will retry", qv_core::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "qv_agentd");
  EXPECT_EQ(errors[0].fields.at("error"), "dependency 'storage' unavailable: simulated failure");
  // No retry of its own: nothing runs until the next wake-up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run_triggers().size(), 1u);
  EXPECT_EQ(queued(), 1u);

  outbox->fail_due.off();
  kicker->wake();
  // The failed run reported no end of its own; this one does.
  ASSERT_TRUE(eventually([&] { return finished_runs() == 1; }));
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(run_triggers(), (std::vector<std::string>{"immediate", "immediate"}));
}

}  // namespace
}  // namespace qv_agentd::sync_kicker
