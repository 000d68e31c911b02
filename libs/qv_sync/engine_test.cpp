#include "qv_sync/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_odoo_server.hpp"
#include "qv_app/project_choice.hpp"
#include "qv_bus/bus.hpp"
#include "qv_core/event.hpp"
#include "qv_scheduler/scheduler.hpp"
#include "qv_storage/outbox.hpp"
#include "qv_storage/sqlite.hpp"
#include "qv_storage/storage.hpp"
#include "qv_storage/test_support.hpp"
#include "qv_sync/mock_transport.hpp"
#include "qv_sync/odoo_transport.hpp"
#include "qv_sync/test_support.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"

namespace qv_sync::engine {
namespace {

using qv_core::CoreError;
using qv_core::DeviceId;
using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::TimeEntryId;
using qv_core::Timestamp;
using qv_core::Uuid;
using qv_core::WallDuration;
using qv_core::event::EventEnvelope;
using qv_core::event::EventKind;
using qv_core::log::Level;
using qv_core::ports::DueEntries;
using qv_core::ports::sync::SyncOutcome;
using qv_core::ports::sync::OutgoingEvent;
using qv_core::ports::sync::SyncPayload;
using qv_sync::mock_transport::MockSyncTransport;
using qv_testing::FakeClock;
using qv_testing::LogCapture;
using qv_testing::RecordingPublisher;
using qv_testing::run_sync;
namespace ev = qv_core::event;
namespace sqlite = qv_storage::sqlite;

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The envelope inside a plain zstd payload.
EventEnvelope open_payload(const SyncPayload& payload) {
  auto text = qv_sync::test::inflate(payload.bytes);
  EXPECT_TRUE(text) << text.error();
  auto envelope = ev::envelope_from_json(text ? *text : std::string());
  EXPECT_TRUE(envelope) << envelope.error();
  return envelope ? *envelope : EventEnvelope{};
}

// Forwards to the real outbox and counts the calls, so a test can see how
// the engine used it.
class CountingOutbox final : public qv_core::ports::OutboxRepository {
 public:
  explicit CountingOutbox(std::shared_ptr<qv_core::ports::OutboxRepository> inner) : inner_(std::move(inner)) {}

  Task<Status> enqueue(EventEnvelope envelope) override { return inner_->enqueue(std::move(envelope)); }
  Task<Result<DueEntries>> due(Timestamp now, std::uint32_t limit, qv_core::ports::RetryLadder ladder) override {
    ++due_calls;
    limits.push_back(limit);
    return inner_->due(now, limit, ladder);
  }
  Task<Status> remove(std::vector<Uuid> ids) override {
    removals.push_back(ids.size());
    return inner_->remove(std::move(ids));
  }
  Task<Status> record_retry(Uuid id, Timestamp next) override {
    ++retries;
    return inner_->record_retry(id, next);
  }
  Task<Status> record_retries(std::vector<Retry> list) override {
    retries += static_cast<int>(list.size());
    ++retry_calls;
    return inner_->record_retries(std::move(list));
  }
  Task<Status> record_retry_of_row(std::int64_t row, Timestamp next) override {
    ++retries;
    return inner_->record_retry_of_row(row, next);
  }
  Task<Result<std::uint64_t>> count() override { return inner_->count(); }

  // Read by the test after the run has ended.
  std::atomic<int> due_calls{0};
  std::atomic<int> retries{0};
  std::atomic<int> retry_calls{0};
  std::vector<std::uint32_t> limits;
  std::vector<std::size_t> removals;

 private:
  std::shared_ptr<qv_core::ports::OutboxRepository> inner_;
};

// A transport for tests: records each event it was given, and
// fails the deliveries the test chooses. It can take a little time per
// delivery (so that concurrent runs really overlap) and run a hook.
class ScriptedTransport : public qv_core::ports::SyncTransport {
 public:
  struct Delivery {
    Uuid event_id;
    std::uint64_t sequence;
  };

  Task<Result<SyncOutcome>> deliver(OutgoingEvent event) override {
    ++deliver_calls;
    if (pause.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    const EventEnvelope& envelope = event.envelope;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = offered_.size();
      offered_.push_back({envelope.event_id, event.sequence});
    }
    if (on_deliver) on_deliver(index);
    if (fail_all || (fail_if && fail_if(envelope)))
      co_return qv_core::fail(CoreError::dependency_unavailable("odoo sync transport", "HTTP 503: maintenance"));
    {
      std::lock_guard lock(mu_);
      accepted_.push_back({envelope.event_id, event.sequence});
    }
    co_return SyncOutcome{Timestamp{}, 1};
  }
  Task<Status> health_check() override {
    ++health_checks;
    if (unreachable) co_return qv_core::fail(CoreError::dependency_unavailable("odoo sync transport", "HTTP 502: "));
    co_return Status{};
  }

  std::vector<Delivery> offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }
  std::vector<Delivery> accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // Set before a run.
  bool unreachable = false;
  bool fail_all = false;
  std::function<bool(const EventEnvelope&)> fail_if;
  std::function<void(std::size_t index)> on_deliver;
  std::chrono::milliseconds pause{0};

  std::atomic<int> deliver_calls{0};
  std::atomic<int> health_checks{0};

 private:
  mutable std::mutex mu_;
  std::vector<Delivery> offered_;
  std::vector<Delivery> accepted_;
};

// A scripted transport whose deliveries belong on a thread of its own, as
// the HTTP transport's do; it records whether each was made there.
class OwnThreadTransport final : public ScriptedTransport {
 public:
  OwnThreadTransport() : thread_([this] { io_.run(); }) {}
  ~OwnThreadTransport() override {
    work_.reset();
    thread_.join();
  }
  std::optional<boost::asio::any_io_executor> delivery_executor() const override { return io_.get_executor(); }
  Task<Result<SyncOutcome>> deliver(OutgoingEvent event) override {
    if (!io_.get_executor().running_in_this_thread()) ++elsewhere;
    co_return co_await ScriptedTransport::deliver(std::move(event));
  }
  std::atomic<int> elsewhere{0};

 private:
  mutable boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

class FailingPublisher final : public qv_core::ports::EventPublisher {
 public:
  Task<Status> publish(EventEnvelope) override {
    co_return qv_core::fail(CoreError::dependency_unavailable("event bus", "closed"));
  }
};

// The mock, except that it cannot write the chosen events in its form.
class RefusingTransport final : public qv_core::ports::SyncTransport {
 public:
  explicit RefusingTransport(std::shared_ptr<MockSyncTransport> inner) : inner_(std::move(inner)) {}
  Task<Result<SyncOutcome>> deliver(OutgoingEvent event) override {
    if (refuse.contains(event.envelope.event_id))
      co_return qv_core::fail(CoreError::serialization("failed to compress sync payload: Allocation error"));
    co_return co_await inner_->deliver(std::move(event));
  }
  Task<Status> health_check() override { return inner_->health_check(); }
  std::set<Uuid> refuse;

 private:
  std::shared_ptr<MockSyncTransport> inner_;
};

// Runs the tasks at the same time on an io_context of `threads` workers and
// returns their results in the given order.
template <typename T>
std::vector<T> run_together(unsigned threads, std::vector<Task<T>> tasks) {
  boost::asio::io_context io(static_cast<int>(threads));
  std::vector<std::future<T>> futures;
  for (auto& t : tasks) futures.push_back(boost::asio::co_spawn(io, std::move(t), boost::asio::use_future));
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  std::vector<T> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

class SyncEngineTest : public ::testing::Test {
 protected:
  SyncEngineTest() {
    auto opened = qv_storage::Storage::open_blocking(pool_, db_path_);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      return;
    }
    storage_ = std::move(*opened);
    counting_ = std::make_shared<CountingOutbox>(storage_);
    auto raw = sqlite::Connection::open(db_path_.c_str(), SQLITE_OPEN_READWRITE);
    if (!raw) {
      ADD_FAILURE() << raw.error().message;
      return;
    }
    raw_ = std::move(*raw);
    exec("PRAGMA busy_timeout = 5000");
  }

  std::shared_ptr<SyncEngine> make_engine(std::shared_ptr<qv_core::ports::SyncTransport> transport,
                                          std::shared_ptr<qv_core::ports::EventPublisher> publisher = nullptr) {
    return std::make_shared<SyncEngine>(counting_, std::move(transport), publisher ? publisher : publisher_, clock_,
                                        device_);
  }

  // An envelope of one of several kinds, due `ago_ms` before the clock's now.
  EventEnvelope envelope(std::size_t i, std::int64_t ago_ms) {
    ev::DomainEvent event;
    switch (i % 4) {
      case 0: event = ev::TimerStarted{TimeEntryId::new_v7(), 7, static_cast<std::int64_t>(i)}; break;
      case 1: event = ev::TrackingStarted{}; break;
      case 2: event = ev::TimerPaused{TimeEntryId::new_v7(), WallDuration::from_millis(i * 1001)}; break;
      default: event = ev::CollectorFailed{Uuid::new_v7(), fmt::format("probe {} failed: \"no display\"", i)}; break;
    }
    const auto when = Timestamp::from_epoch_millis(clock_->now().to_epoch_millis() - ago_ms);
    return EventEnvelope::make(std::move(event), device_, Uuid::new_v7(), when);
  }

  // n envelopes queued in due order (the first is due earliest).
  std::vector<EventEnvelope> enqueue(std::size_t n) {
    std::vector<EventEnvelope> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto e = envelope(i, static_cast<std::int64_t>(3'600'000 - i));
      auto stored = run_sync(storage_->enqueue(e));
      EXPECT_TRUE(stored) << stored.error().display();
      out.push_back(std::move(e));
    }
    return out;
  }

  void exec(const std::string& sql) { qv_storage::test::exec_sql(raw_, sql); }
  std::int64_t scalar(const std::string& sql) { return qv_storage::test::scalar_of(raw_, sql); }
  std::int64_t outbox_rows() { return scalar("SELECT COUNT(*) FROM outbox"); }
  std::int64_t attempts_of(const Uuid& id) {
    return scalar(fmt::format("SELECT attempts FROM outbox WHERE event_id = '{}'", id.to_string()));
  }
  std::int64_t next_attempt_ms(const Uuid& id) {
    return scalar(fmt::format("SELECT next_attempt_at_ms FROM outbox WHERE event_id = '{}'", id.to_string()));
  }
  std::string stored_envelope(const Uuid& id) {
    auto stmt = raw_.prepare(fmt::format("SELECT envelope FROM outbox WHERE event_id = '{}'", id.to_string()));
    if (!stmt) return "<" + stmt.error().message + ">";
    auto row = stmt->step();
    if (!row || !*row) return "<no row>";
    return text_of(stmt->column_blob(0));
  }
  // A row whose envelope column the outbox cannot read, due `ago_ms` ago.
  Uuid plant_unreadable(std::string_view envelope_sql, std::int64_t ago_ms) {
    const Uuid id = Uuid::new_v7();
    const std::int64_t at = clock_->now().to_epoch_millis() - ago_ms;
    exec(fmt::format("INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, attempts, next_attempt_at_ms) "
                     "VALUES ('{}', '{}', {}, {}, 0, {})",
                     id.to_string(), device_.to_string(), at, envelope_sql, at));
    return id;
  }

  // The sync events published so far, in order.
  std::vector<ev::DomainEvent> sync_events() const {
    std::vector<ev::DomainEvent> out;
    for (const auto& e : publisher_->envelopes()) out.push_back(e.event);
    return out;
  }

  qv_testing::TempDir dir_{"qv-sync-engine"};
  std::filesystem::path db_path_ = dir_.path() / "quelvara.db";
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<qv_storage::Storage> storage_;
  std::shared_ptr<CountingOutbox> counting_;
  sqlite::Connection raw_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
  DeviceId device_ = DeviceId::new_v7();
};

// ---- runs over the mock ----

TEST_F(SyncEngineTest, MockDrainsTwoHundredFiftyEntriesWithTheirExactBytes) {
  auto bus = qv_bus::EventBus::create(1024).value();
  auto subscription = bus->subscribe_now({});
  const auto queued = enqueue(250);
  std::map<Uuid, std::string> stored;
  for (const auto& e : queued) stored[e.event_id] = stored_envelope(e.event_id);

  auto mock = std::make_shared<MockSyncTransport>(clock_, 250);
  auto engine = make_engine(mock, bus);
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, 250u);

  // The bus: SyncRequested, then SyncCompleted with records_sent 250.
  auto first = run_sync(subscription->next());
  auto second = run_sync(subscription->next());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->event, ev::DomainEvent(ev::SyncRequested{"manual"}));
  EXPECT_EQ(second->event, ev::DomainEvent(ev::SyncCompleted{250}));
  for (const auto& e : {first, second}) {
    EXPECT_EQ(e->device_id, device_);
    EXPECT_NE(e->event_id, e->correlation_id);
    EXPECT_EQ(e->occurred_at, clock_->now());
    EXPECT_EQ(e->schema_version, 1);
  }
  EXPECT_EQ(outbox_rows(), 0);

  // Each payload is exactly the stored envelope, in due order, numbered 0 to 249.
  const auto payloads = mock->recent();
  ASSERT_EQ(payloads.size(), 250u);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(payloads[i].sequence, i);
    EXPECT_EQ(payloads[i].content_type, "application/zstd");
    EXPECT_EQ(payloads[i].device_id, device_);
    auto text = qv_sync::test::inflate(payloads[i].bytes);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, stored[queued[i].event_id]) << "payload " << i;
  }
  // Batches of 200 and 50, then an empty one; one delete per batch.
  EXPECT_EQ(counting_->due_calls.load(), 3);
  EXPECT_EQ(counting_->limits, (std::vector<std::uint32_t>{200, 200, 200}));
  EXPECT_EQ(counting_->removals, (std::vector<std::size_t>{200, 50}));
  EXPECT_EQ(engine->next_sequence(), 250u);
}

// A backlog of screenshot-sized events is read a bounded slice at a time:
// several batches, none holding more than the outbox's byte bound, every
// event delivered once and in due order.
TEST_F(SyncEngineTest, BacklogOfLargeEventsDrainsInBoundedBatchesInOrder) {
  const std::size_t image_bytes = 1536 * 1024;
  // Varied letters, so that the stored rows keep their size.
  std::string image(image_bytes, 'A');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>('A' + (i * 7919) % 26);
  const std::size_t n = 24;  // about 36 MiB in all
  std::vector<Uuid> queued;
  for (std::size_t i = 0; i < n; ++i) {
    const auto when =
        Timestamp::from_epoch_millis(clock_->now().to_epoch_millis() - 60'000 + static_cast<std::int64_t>(i));
    qv_core::model::Observation observation{Uuid::new_v7(), Uuid::new_v7(), device_, when,
                                            qv_core::model::Screenshot{image, 1280, 720, false}};
    auto e = EventEnvelope::make(ev::ObservationRecorded{std::move(observation)}, device_, Uuid::new_v7(), when);
    queued.push_back(e.event_id);
    ASSERT_TRUE(run_sync(storage_->enqueue(std::move(e))));
  }
  auto transport = std::make_shared<ScriptedTransport>();
  auto engine = make_engine(transport);
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, n);

  std::vector<Uuid> order;
  for (const auto& d : transport->accepted()) order.push_back(d.event_id);
  EXPECT_EQ(order, queued);
  const std::size_t per_batch = qv_storage::outbox::kDueByteLimit / image_bytes;
  ASSERT_GE(counting_->removals.size(), 3u);
  std::size_t removed = 0;
  for (const std::size_t batch : counting_->removals) {
    EXPECT_GE(batch, 1u);
    EXPECT_LE(batch, per_batch);
    removed += batch;
  }
  EXPECT_EQ(removed, n);
  EXPECT_EQ(outbox_rows(), 0);
}

TEST_F(SyncEngineTest, NothingDueCompletesWithZeroWithoutDelivering) {
  auto transport = std::make_shared<ScriptedTransport>();
  auto engine = make_engine(transport);
  auto delivered = run_sync(engine->sync_now("immediate"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 0u);
  EXPECT_EQ(transport->health_checks.load(), 1);
  EXPECT_EQ(transport->deliver_calls.load(), 0);
  EXPECT_EQ(sync_events(), (std::vector<ev::DomainEvent>{ev::SyncRequested{"immediate"}, ev::SyncCompleted{0}}));
  EXPECT_TRUE(counting_->removals.empty());
}

TEST_F(SyncEngineTest, UnreachableTransportEndsNormallyAndLeavesTheOutbox) {
  const auto queued = enqueue(3);
  auto mock = std::make_shared<MockSyncTransport>(clock_);
  mock->set_online(false);
  auto engine = make_engine(mock);
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 0u);
  EXPECT_EQ(sync_events(),
            (std::vector<ev::DomainEvent>{
                ev::SyncRequested{"manual"},
                ev::SyncFailed{"transport unreachable: dependency 'sync transport (mock)' unavailable: simulated outage",
                               true}}));
  EXPECT_EQ(counting_->due_calls.load(), 0);
  EXPECT_EQ(outbox_rows(), 3);
  for (const auto& e : queued) EXPECT_EQ(attempts_of(e.event_id), 0);
}

TEST_F(SyncEngineTest, FailedDeliveriesBackOffWithinThePolicyWindow) {
  const auto queued = enqueue(3);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fail_all = true;
  auto engine = make_engine(transport);

  // Each round: one attempt more, and the next one further away.
  struct Round {
    std::int64_t min_secs, max_secs;
  };
  const Round rounds[] = {{10, 15}, {20, 25}, {40, 45}};
  for (std::size_t r = 0; r < std::size(rounds); ++r) {
    publisher_->clear();
    const std::int64_t now_ms = clock_->now().to_epoch_millis();
    auto delivered = run_sync(engine->sync_now("scheduled"));
    ASSERT_TRUE(delivered) << delivered.error().display();
    EXPECT_EQ(*delivered, 0u);
    EXPECT_EQ(sync_events(), (std::vector<ev::DomainEvent>{ev::SyncRequested{"scheduled"},
                                                           ev::SyncFailed{"all 3 entries offered failed delivery", true}}));
    for (const auto& e : queued) {
      EXPECT_EQ(attempts_of(e.event_id), static_cast<std::int64_t>(r + 1));
      const std::int64_t offset = next_attempt_ms(e.event_id) - now_ms;
      EXPECT_GE(offset, rounds[r].min_secs * 1000) << "round " << r;
      EXPECT_LE(offset, rounds[r].max_secs * 1000) << "round " << r;
      EXPECT_EQ(offset % 1000, 0) << "whole seconds only";
    }
    // Not due again before the window: a run right now finds nothing.
    publisher_->clear();
    ASSERT_EQ(run_sync(engine->sync_now("scheduled")).value_or(99), 0u);
    EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncCompleted{0}));
    clock_->advance_secs(static_cast<std::uint64_t>(rounds[r].max_secs) + 1);
  }
  EXPECT_EQ(outbox_rows(), 3);
  EXPECT_TRUE(counting_->removals.empty());
}

TEST_F(SyncEngineTest, PartialFailureReschedulesOnlyTheFailedAndCompletes) {
  const auto queued = enqueue(5);
  auto transport = std::make_shared<ScriptedTransport>();
  const Uuid bad = queued[1].event_id;
  const Uuid worse = queued[3].event_id;
  transport->fail_if = [bad, worse](const EventEnvelope& e) { return e.event_id == bad || e.event_id == worse; };
  auto engine = make_engine(transport);
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 3u);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncCompleted{3}));
  EXPECT_EQ(outbox_rows(), 2);
  EXPECT_EQ(attempts_of(bad), 1);
  EXPECT_EQ(attempts_of(worse), 1);
  // The failed entries were rescheduled, so the second batch found nothing;
  // the batch wrote back its removals in one call and its retries in another.
  EXPECT_EQ(counting_->due_calls.load(), 2);
  EXPECT_EQ(counting_->removals, (std::vector<std::size_t>{3}));
  EXPECT_EQ(counting_->retries.load(), 2);
  EXPECT_EQ(counting_->retry_calls.load(), 1);
  EXPECT_EQ(transport->offered().size(), 5u);
}

TEST_F(SyncEngineTest, MostAttemptsEverStillBackOffAtTheCap) {
  const auto queued = enqueue(1);
  exec("UPDATE outbox SET attempts = 4294967295");
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fail_all = true;
  auto engine = make_engine(transport);
  const std::int64_t now_ms = clock_->now().to_epoch_millis();
  ASSERT_TRUE(run_sync(engine->sync_now("manual")));
  const std::int64_t offset = next_attempt_ms(queued[0].event_id) - now_ms;
  EXPECT_GE(offset, 300'000);
  EXPECT_LE(offset, 305'000);
}

// The clock was a year ahead while events were queued and refused, and is
// then set right: the next run delivers every one of them, in the order
// queued and before what was queued after the correction, so the server
// never gets an entry's TimerStopped without its TimerStarted. While the
// clock was still ahead, the refused ones waited out their backoff as usual.
TEST_F(SyncEngineTest, EventsQueuedWhileTheClockWasAheadGoOutInQueueOrderOnceItIsSetRight) {
  const Timestamp right = clock_->now();
  clock_->set(right.saturating_add(WallDuration::from_secs(365 * 24 * 3600)));
  const TimeEntryId entry = TimeEntryId::new_v7();
  std::vector<Uuid> queued;
  auto queue = [&](ev::DomainEvent event) {
    auto e = EventEnvelope::make(std::move(event), device_, Uuid::new_v7(), clock_->now());
    queued.push_back(e.event_id);
    auto stored = run_sync(storage_->enqueue(std::move(e)));
    EXPECT_TRUE(stored) << stored.error().display();
  };
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fail_all = true;
  auto engine = make_engine(transport);

  queue(ev::TimerStarted{entry, 7, 3});
  queue(ev::TrackingStarted{});
  ASSERT_EQ(run_sync(engine->sync_now("immediate")).value_or(99), 0u);
  clock_->advance_secs(1);
  queue(ev::TimerPaused{entry, WallDuration::from_secs(60)});
  ASSERT_EQ(run_sync(engine->sync_now("immediate")).value_or(99), 0u);
  ASSERT_EQ(transport->offered().size(), 3u) << "the refused ones were offered again within their backoff";
  queue(ev::TimerStopped{entry, WallDuration::from_secs(60), 7, 3});

  clock_->set(right);
  transport->fail_all = false;
  queue(ev::TimerStarted{TimeEntryId::new_v7(), 7, 3});
  auto delivered = run_sync(engine->sync_now("scheduled"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, queued.size());
  std::vector<Uuid> order;
  for (const auto& d : transport->accepted()) order.push_back(d.event_id);
  EXPECT_EQ(order, queued);
  EXPECT_EQ(outbox_rows(), 0);
}

// ---- storage failures ----

TEST_F(SyncEngineTest, FailedDeleteReturnsTheStorageErrorAndRedeliversLater) {
  const auto queued = enqueue(3);
  exec("CREATE TRIGGER no_delete BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'disk is gone'); END");
  auto mock = std::make_shared<MockSyncTransport>(clock_);
  auto engine = make_engine(mock);

  auto failed = run_sync(engine->sync_now("manual"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::DependencyUnavailable);
  EXPECT_EQ(failed.error().name(), "storage");
  EXPECT_NE(failed.error().text().find("disk is gone"), std::string::npos) << failed.error().display();
  // No end event; the delivered entries are all still queued, untouched.
  EXPECT_EQ(sync_events(), (std::vector<ev::DomainEvent>{ev::SyncRequested{"manual"}}));
  EXPECT_EQ(outbox_rows(), 3);
  for (const auto& e : queued) EXPECT_EQ(attempts_of(e.event_id), 0);

  exec("DROP TRIGGER no_delete");
  auto again = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(outbox_rows(), 0);
  // At least once: the same three events went out twice, with new numbers.
  const auto payloads = mock->recent();
  ASSERT_EQ(payloads.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(open_payload(payloads[i]).event_id, queued[i].event_id);
    EXPECT_EQ(open_payload(payloads[i + 3]).event_id, queued[i].event_id);
    EXPECT_EQ(payloads[i + 3].sequence, i + 3);
  }
}

TEST_F(SyncEngineTest, FailedDueReturnsTheErrorWithoutEndEvent) {
  enqueue(2);
  exec("DROP TABLE outbox");
  auto engine = make_engine(std::make_shared<ScriptedTransport>());
  auto failed = run_sync(engine->sync_now("manual"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().name(), "storage");
  EXPECT_EQ(sync_events(), (std::vector<ev::DomainEvent>{ev::SyncRequested{"manual"}}));
  // As a scheduled job, the failure is passed on for the scheduler to log.
  auto ran = run_sync(engine->run());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), failed.error());
}

TEST_F(SyncEngineTest, FailedRetryRecordIsLoggedAndTheRunGoesOn) {
  const auto queued = enqueue(2);
  exec("CREATE TRIGGER no_update BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT, 'read-only medium'); END");
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fail_all = true;
  auto engine = make_engine(transport);
  LogCapture logs;
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 0u);
  // The batch's retries are recorded together, and fail together: one report.
  const auto lines = logs.find("failed to record outbox retry backoff", Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qv_sync::engine");
  EXPECT_NE(lines[0].fields.at("error").find("read-only medium"), std::string::npos);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncFailed{"all 2 entries offered failed delivery", true}));
  // The entries keep their old state, still due.
  for (const auto& e : queued) EXPECT_EQ(attempts_of(e.event_id), 0);
}

TEST_F(SyncEngineTest, FailedPublishIsWarnedAndChangesNothing) {
  enqueue(2);
  auto mock = std::make_shared<MockSyncTransport>(clock_);
  auto engine = make_engine(mock, std::make_shared<FailingPublisher>());
  LogCapture logs;
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 2u);
  const auto lines = logs.find("failed to publish sync event", Level::Warn);
  ASSERT_EQ(lines.size(), 2u);  // SyncRequested and SyncCompleted
  EXPECT_EQ(lines[0].fields.at("error"), "dependency 'event bus' unavailable: closed");
  EXPECT_EQ(outbox_rows(), 0);
}

// ---- entries that cannot be read or encoded ----

TEST_F(SyncEngineTest, UnreadableRowsAreParkedAndNeverBlockTheHead) {
  // A whole batch and more of unreadable rows ahead of the good ones, one of
  // them failed many times already.
  std::vector<Uuid> unreadable;
  for (int i = 0; i < 150; ++i) unreadable.push_back(plant_unreadable("X'6e6f74206a736f6e'", 7'200'000 - i));
  for (int i = 0; i < 50; ++i) unreadable.push_back(plant_unreadable("CAST('{\"a\":1}' AS BLOB)", 7'100'000 - i));
  unreadable.push_back(plant_unreadable("'stored as text'", 7'000'000));
  const Uuid veteran = unreadable[10];
  exec(fmt::format("UPDATE outbox SET attempts = 9 WHERE event_id = '{}'", veteran.to_string()));
  const auto queued = enqueue(5);

  auto mock = std::make_shared<MockSyncTransport>(clock_);
  auto engine = make_engine(mock);
  LogCapture logs;
  const std::int64_t now_ms = clock_->now().to_epoch_millis();
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, 5u);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncCompleted{5}));
  // Parked rows stay out of the later batches of the run: 200 parked, then
  // the last one parked and five delivered, then nothing.
  EXPECT_EQ(counting_->due_calls.load(), 3);

  // Each unreadable row is reported once, by id, and waits as a failed
  // delivery with its count would; its data stays.
  const auto lines = logs.find("failed to decode outbox entry; parking it", Level::Error);
  ASSERT_EQ(lines.size(), unreadable.size());
  std::set<std::string> reported;
  for (const auto& l : lines) reported.insert(l.fields.at("event_id"));
  for (const auto& id : unreadable) {
    EXPECT_TRUE(reported.contains(id.to_string()));
    const bool old = id == veteran;
    EXPECT_EQ(attempts_of(id), old ? 10 : 1);
    const std::int64_t offset = next_attempt_ms(id) - now_ms;
    EXPECT_GE(offset, old ? 300'000 : 10'000);
    EXPECT_LE(offset, old ? 305'000 : 15'000);
  }
  EXPECT_EQ(outbox_rows(), static_cast<std::int64_t>(unreadable.size()));
  EXPECT_EQ(stored_envelope(unreadable[0]), "not json");

  // Not due again within its wait, due after it: parked again, but not
  // reported again.
  ASSERT_EQ(run_sync(engine->sync_now("scheduled")).value_or(99), 0u);
  EXPECT_EQ(attempts_of(unreadable[0]), 1);
  clock_->advance_secs(16);
  ASSERT_TRUE(run_sync(engine->sync_now("scheduled")));
  EXPECT_EQ(logs.find("failed to decode outbox entry; parking it").size(), unreadable.size());
  for (const auto& id : unreadable) EXPECT_EQ(attempts_of(id), id == veteran ? 10 : 2);
}

// Rows whose event_id is not an identifier at all: before, they were passed
// over and stayed due, so a batch of them filled every batch and nothing
// behind them was ever delivered.
TEST_F(SyncEngineTest, RowsWithoutAnEventIdAreParkedOnceReportedAndNeverStopDelivery) {
  exec("INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, attempts, next_attempt_at_ms) "
       "VALUES (X'0102', 'd', 1, X'00', 0, 999)");
  for (int i = 0; i < 250; ++i) {
    exec(fmt::format("INSERT INTO outbox (event_id, device_id, occurred_at_ms, envelope, attempts, next_attempt_at_ms) "
                     "VALUES ('bad-{}', 'd', 1, X'00', 0, {})",
                     i, 1000 + i));
  }
  const auto queued = enqueue(3);

  auto mock = std::make_shared<MockSyncTransport>(clock_);
  auto engine = make_engine(mock);
  LogCapture logs;
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, 3u);
  const auto lines = logs.find("outbox entry has no valid event id; parking it", Level::Error);
  ASSERT_EQ(lines.size(), 251u);
  EXPECT_EQ(lines[0].fields.at("event_id"), "<Blob>");
  EXPECT_EQ(lines[1].fields.at("event_id"), "bad-0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE attempts = 1"), 251);
  EXPECT_EQ(outbox_rows(), 251);

  // Due again later: parked again, not reported again.
  clock_->advance_secs(16);
  ASSERT_TRUE(run_sync(engine->sync_now("scheduled")));
  EXPECT_EQ(logs.find("outbox entry has no valid event id; parking it").size(), 251u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE attempts = 2"), 251);
}

TEST_F(SyncEngineTest, EntryThatFailsToEncodeIsRescheduledNotRetriedInTheRun) {
  const auto queued = enqueue(4);
  auto mock = std::make_shared<MockSyncTransport>(clock_);
  auto refusing = std::make_shared<RefusingTransport>(mock);
  auto engine = make_engine(refusing);
  refusing->refuse = {queued[0].event_id};
  LogCapture logs;
  const std::int64_t now_ms = clock_->now().to_epoch_millis();
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 3u);

  const auto lines = logs.find("failed to encode outbox entry; skipping", Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.at("event_id"), queued[0].event_id.to_string());
  EXPECT_EQ(lines[0].fields.at("error"), "serialization error: failed to compress sync payload: Allocation error");
  EXPECT_EQ(attempts_of(queued[0].event_id), 1);
  const std::int64_t offset = next_attempt_ms(queued[0].event_id) - now_ms;
  EXPECT_GE(offset, 10'000);
  EXPECT_LE(offset, 15'000);
  // The failed attempt used up its number.
  const auto payloads = mock->recent();
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0].sequence, 1u);

  // A run of only such entries fails, counting them.
  refusing->refuse = {queued[0].event_id};
  clock_->advance_secs(16);
  publisher_->clear();
  ASSERT_EQ(run_sync(engine->sync_now("manual")).value_or(99), 0u);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncFailed{"all 1 entries offered failed delivery", true}));
  EXPECT_EQ(attempts_of(queued[0].event_id), 2);
}

// ---- failed runs in the log ----

// An outage is warned about when it starts and then at most every period
// (10 minutes unless the engine is given another), however many runs fail in
// between, whichever way they fail; its end is told once, by the first run
// that delivers. Runs that find nothing due change nothing.
TEST_F(SyncEngineTest, FailedRunsAreWarnedWhenTheyStartThenEveryPeriodAndRecoveryOnce) {
  constexpr std::string_view kWarn = "sync run failed; queued events stay in the outbox and are retried";
  constexpr std::string_view kBack = "sync delivers again";
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fail_all = true;
  auto engine = make_engine(transport);
  LogCapture logs;
  const Timestamp start = clock_->now();
  // One failed run every 30 s for three minutes, with a fresh entry due each
  // time and the server unreachable for one of them.
  for (int run = 0; run < 7; ++run) {
    enqueue(1);
    transport->unreachable = run == 3;
    ASSERT_EQ(run_sync(engine->sync_now("manual")).value_or(99), 0u);
    clock_->advance_secs(30);
  }
  transport->unreachable = false;
  auto warned = logs.find(kWarn, Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "qv_sync::engine");
  EXPECT_EQ(warned[0].fields.at("error"), "dependency 'odoo sync transport' unavailable: HTTP 503: maintenance");
  EXPECT_EQ(warned[0].fields.at("reason"), "all 1 entries offered failed delivery");
  EXPECT_EQ(warned[0].fields.at("failed_runs"), "1");
  EXPECT_EQ(warned[0].fields.at("failing_since"), start.to_json_text());
  EXPECT_TRUE(logs.find(kBack).empty());

  // Still failing ten minutes after the first WARN: one more, counting the runs.
  clock_->set(start.saturating_add(WallDuration::from_secs(599)));
  enqueue(1);
  ASSERT_TRUE(run_sync(engine->sync_now("scheduled")));
  EXPECT_EQ(logs.find(kWarn).size(), 1u);
  clock_->set(start.saturating_add(WallDuration::from_secs(600)));
  transport->unreachable = true;
  ASSERT_TRUE(run_sync(engine->sync_now("scheduled")));
  warned = logs.find(kWarn, Level::Warn);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[1].fields.at("error"), "dependency 'odoo sync transport' unavailable: HTTP 502: ");
  EXPECT_EQ(warned[1].fields.at("reason"),
            "transport unreachable: dependency 'odoo sync transport' unavailable: HTTP 502: ");
  EXPECT_EQ(warned[1].fields.at("failed_runs"), "9");
  transport->unreachable = false;

  // Nothing due proves nothing either way; the first delivery ends the outage.
  clock_->advance_secs(1);
  transport->fail_all = false;
  exec("DELETE FROM outbox");
  ASSERT_EQ(run_sync(engine->sync_now("manual")).value_or(99), 0u);
  EXPECT_TRUE(logs.find(kBack).empty());
  enqueue(2);
  ASSERT_EQ(run_sync(engine->sync_now("manual")).value_or(99), 2u);
  enqueue(1);
  ASSERT_EQ(run_sync(engine->sync_now("manual")).value_or(99), 1u);
  const auto back = logs.find(kBack, Level::Info);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].fields.at("failed_runs"), "9");
  EXPECT_EQ(back[0].fields.at("failing_since"), start.to_json_text());

  // A later failure is a new outage, warned at once; a clock set back does
  // not silence the next one.
  transport->fail_all = true;
  enqueue(1);
  ASSERT_TRUE(run_sync(engine->sync_now("manual")));
  clock_->set(start);
  enqueue(1);
  ASSERT_TRUE(run_sync(engine->sync_now("manual")));
  warned = logs.find(kWarn);
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[2].fields.at("failed_runs"), "1");
  EXPECT_EQ(warned[3].fields.at("failed_runs"), "2");
}

// At a stop the agent cuts every transfer short: the runs that end that way
// are not an outage.
TEST_F(SyncEngineTest, RunsCutShortByTheStopWarnOfNothing) {
  enqueue(3);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->fail_all = true;
  auto engine = make_engine(transport);
  transport->on_deliver = [e = engine.get()](std::size_t) { e->request_stop(); };
  LogCapture logs;
  ASSERT_EQ(run_sync(engine->sync_now("scheduled")).value_or(99), 0u);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncFailed{"all 1 entries offered failed delivery", true}));
  transport->unreachable = true;
  ASSERT_TRUE(run_sync(engine->sync_now("immediate")));
  EXPECT_TRUE(logs.find("sync run failed; queued events stay in the outbox and are retried").empty());
}

TEST_F(SyncEngineTest, TheFailureWarningPeriodIsTheEnginesToChoose) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->unreachable = true;
  auto engine = std::make_shared<SyncEngine>(counting_, transport, publisher_, clock_, device_,
                                             backoff::BackoffPolicy{}, WallDuration::from_secs(60));
  LogCapture logs;
  for (int run = 0; run < 5; ++run) {
    ASSERT_TRUE(run_sync(engine->sync_now("scheduled")));
    clock_->advance_secs(30);
  }
  // Failures at 0, 30, 60, 90 and 120 s: warned at 0, 60 and 120 s.
  const auto warned = logs.find("sync run failed; queued events stay in the outbox and are retried");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[1].fields.at("failed_runs"), "3");
  EXPECT_EQ(warned[2].fields.at("failed_runs"), "5");
}

// ---- runs at the same time, stopping ----

TEST_F(SyncEngineTest, OverlappingRequestsRunOneAfterTheOtherAndDeliverEachOnce) {
  const auto queued = enqueue(100);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->pause = std::chrono::milliseconds(1);
  auto engine = make_engine(transport);

  std::vector<Task<Result<std::uint32_t>>> runs;
  runs.push_back(engine->sync_now("manual"));
  runs.push_back(engine->sync_now("immediate"));
  runs.push_back(engine->sync_now("scheduled"));
  const auto results = run_together(4, std::move(runs));

  std::vector<std::uint32_t> counts;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    counts.push_back(*r);
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 0, 100}));

  const auto offered = transport->offered();
  ASSERT_EQ(offered.size(), 100u);
  std::set<Uuid> ids;
  std::set<std::uint64_t> sequences;
  for (const auto& d : offered) {
    ids.insert(d.event_id);
    sequences.insert(d.sequence);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(sequences.size(), 100u);
  EXPECT_EQ(outbox_rows(), 0);

  // Runs never interleave: each request is followed by its own end.
  const auto events = publisher_->envelopes();
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i].kind(), EventKind::SyncRequested);
    EXPECT_EQ(events[i + 1].kind(), EventKind::SyncCompleted);
  }
}

// A transport with a thread of its own gets every delivery made there, in
// due order, and the engine writes back each entry's outcome as before.
TEST_F(SyncEngineTest, DeliveriesRunOnTheTransportsOwnExecutorInDueOrder) {
  auto transport = std::make_shared<OwnThreadTransport>();
  const auto queued = enqueue(230);
  std::set<Uuid> failing;
  for (std::size_t i = 3; i < queued.size(); i += 7) failing.insert(queued[i].event_id);
  transport->fail_if = [&](const EventEnvelope& e) { return failing.contains(e.event_id); };
  auto engine = make_engine(transport);
  engine->run_on(pool_.get_executor());

  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, queued.size() - failing.size());
  EXPECT_EQ(transport->elsewhere.load(), 0);
  const auto offered = transport->offered();
  ASSERT_EQ(offered.size(), queued.size());
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(offered[i].event_id, queued[i].event_id) << i;
    EXPECT_EQ(offered[i].sequence, i);
  }
  EXPECT_EQ(outbox_rows(), static_cast<std::int64_t>(failing.size()));
  for (const auto& id : failing) EXPECT_EQ(attempts_of(id), 1) << id.to_string();
}

TEST_F(SyncEngineTest, StopEndsTheRunBetweenEntriesAndKeepsTheRest) {
  const auto queued = enqueue(10);
  auto transport = std::make_shared<ScriptedTransport>();
  auto engine = make_engine(transport);
  // The stop arrives while the fourth entry is being delivered.
  transport->on_deliver = [e = engine.get()](std::size_t index) {
    if (index == 3) e->request_stop();
  };
  auto delivered = run_sync(engine->sync_now("scheduled"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 4u);
  EXPECT_EQ(transport->offered().size(), 4u);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncCompleted{4}));
  // What was delivered is deleted; the rest stays queued as it was.
  EXPECT_EQ(outbox_rows(), 6);
  for (std::size_t i = 4; i < queued.size(); ++i) EXPECT_EQ(attempts_of(queued[i].event_id), 0);

  // Later runs deliver nothing more.
  ASSERT_EQ(run_sync(engine->sync_now("immediate")).value_or(99), 0u);
  EXPECT_EQ(outbox_rows(), 6);
  EXPECT_TRUE(engine->stop_requested());
}

TEST_F(SyncEngineTest, SchedulerShutdownStopsTheEngineMidRun) {
  enqueue(400);
  auto transport = std::make_shared<ScriptedTransport>();
  transport->pause = std::chrono::milliseconds(2);
  auto engine = make_engine(transport);
  std::promise<void> started;
  std::atomic<bool> once{false};
  transport->on_deliver = [&](std::size_t) {
    if (!once.exchange(true)) started.set_value();
  };

  boost::asio::io_context io(2);
  qv_scheduler::Scheduler scheduler(io.get_executor());
  auto handle = scheduler.spawn(engine);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  started.get_future().wait();
  auto stopped = boost::asio::co_spawn(io, handle.shutdown(), boost::asio::use_future);
  stopped.wait();
  for (auto& w : workers) w.join();

  EXPECT_TRUE(handle.ended());
  EXPECT_EQ(handle.name(), "sync-engine");
  const auto delivered = transport->accepted().size();
  EXPECT_GE(delivered, 1u);
  EXPECT_LT(delivered, 400u);
  EXPECT_EQ(outbox_rows(), static_cast<std::int64_t>(400 - delivered));
  EXPECT_EQ(publisher_->envelopes().front().event, ev::DomainEvent(ev::SyncRequested{"scheduled"}));
  EXPECT_EQ(publisher_->envelopes().back().event,
            ev::DomainEvent(ev::SyncCompleted{static_cast<std::uint32_t>(delivered)}));
}

TEST_F(SyncEngineTest, IsTheScheduledJobSyncEngine) {
  auto engine = make_engine(std::make_shared<ScriptedTransport>());
  EXPECT_EQ(engine->name(), "sync-engine");
  EXPECT_EQ(engine->schedule(), qv_core::ports::scheduler::JobSchedule(qv_core::ports::scheduler::Jittered{
                                    WallDuration::from_secs(300), WallDuration::from_secs(30)}));
  ASSERT_TRUE(run_sync(engine->run()));
  EXPECT_EQ(sync_events(), (std::vector<ev::DomainEvent>{ev::SyncRequested{"scheduled"}, ev::SyncCompleted{0}}));
}

TEST(SyncRetryTime, WholeSecondsAddedToWholeMillisecondsAndSaturating) {
  const auto now = *Timestamp::from_unix(1'750'000'000, 123'456'789);
  EXPECT_EQ(retry_time(now, WallDuration::from_millis(12'999)).to_epoch_millis(), 1'750'000'012'123);
  EXPECT_EQ(retry_time(now, WallDuration{}).to_epoch_millis(), 1'750'000'000'123);
  // Beyond the calendar: its last millisecond, never an early time.
  const auto end = retry_time(now, WallDuration::max());
  EXPECT_EQ(end.unix_secs(), Timestamp::kMaxUnixSecs);
  EXPECT_GT(end, now);
  const auto before_epoch = *Timestamp::from_unix(-86'400, 0);
  EXPECT_EQ(retry_time(before_epoch, WallDuration::from_secs(10)).to_epoch_millis(), -86'390'000);
}

// ---- against the fake Odoo server ----

class SyncEngineOdooTest : public SyncEngineTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(fake_.violations(), 0u);
    for (const auto& v : fake_.violation_texts()) ADD_FAILURE() << v;
  }

  std::shared_ptr<odoo_transport::OdooHttpTransport> odoo(
      std::shared_ptr<const qv_core::ports::ActiveProjectSource> chosen_project = nullptr) {
    odoo_transport::OdooTransportOptions o;
    o.base_url = fake_.base_url();
    o.api_key = qv_core::SecretString(fake_.api_key());
    o.device_id = device_;
    o.device_name = "ws-07";
    o.platform = "unknown";
    o.chosen_project = std::move(chosen_project);
    return std::make_shared<odoo_transport::OdooHttpTransport>(std::move(o));
  }

  qv_fake_odoo::FakeOdooServer fake_;
};

TEST_F(SyncEngineOdooTest, ThousandEventsInOneRunOverOneConnection) {
  const auto queued = enqueue(1000);
  auto transport = odoo();
  auto engine = make_engine(transport);
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, 1000u);
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncCompleted{1000}));

  std::set<std::string> expected;
  for (const auto& e : queued) expected.insert(e.event_id.to_string());
  const auto accepted = fake_.accepted_event_ids();
  EXPECT_EQ(accepted.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(accepted.begin(), accepted.end()), expected);
  EXPECT_EQ(fake_.count(qv_fake_odoo::Endpoint::Events), 1000u);
  EXPECT_EQ(fake_.connections(), 1u);
  EXPECT_EQ(transport->connections_opened(), 1u);
}

// The agent runs its sync runs on the blocking pool, where the outbox and the
// transport work, so the result must be the same there.
TEST_F(SyncEngineOdooTest, RunOnTheBlockingPoolDeliversTheSame) {
  const auto queued = enqueue(200);
  auto transport = odoo();
  auto engine = make_engine(transport);
  engine->run_on(pool_.get_executor());
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_EQ(*delivered, 200u);
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(fake_.accepted_event_ids().size(), 200u);
  EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncCompleted{200}));
}

TEST_F(SyncEngineOdooTest, OutageKeepsEventsQueuedWithGrowingBackoffUntilRecovery) {
  const auto queued = enqueue(20);
  auto engine = make_engine(odoo());
  fake_.set_reply(qv_fake_odoo::Endpoint::Events, 503, R"({"error":{"message":"maintenance"}})");

  std::int64_t previous_gap = 0;
  for (int round = 1; round <= 3; ++round) {
    publisher_->clear();
    const std::int64_t now_ms = clock_->now().to_epoch_millis();
    auto delivered = run_sync(engine->sync_now("scheduled"));
    ASSERT_TRUE(delivered) << delivered.error().display();
    EXPECT_EQ(*delivered, 0u);
    EXPECT_EQ(sync_events().back(), ev::DomainEvent(ev::SyncFailed{"all 20 entries offered failed delivery", true}));
    EXPECT_EQ(outbox_rows(), 20);
    std::int64_t latest = 0;
    for (const auto& e : queued) {
      EXPECT_EQ(attempts_of(e.event_id), round);
      const std::int64_t gap = next_attempt_ms(e.event_id) - now_ms;
      // 10-15 s, 20-25 s, 40-45 s: each window starts past the last one's end.
      EXPECT_GE(gap, (std::int64_t{10'000} << (round - 1)));
      EXPECT_LE(gap, (std::int64_t{10'000} << (round - 1)) + 5'000);
      EXPECT_GT(gap, previous_gap);
      latest = std::max(latest, gap);
    }
    previous_gap = latest;
    clock_->advance_millis(static_cast<std::uint64_t>(latest) + 1);
  }

  fake_.clear_reply(qv_fake_odoo::Endpoint::Events);
  auto delivered = run_sync(engine->sync_now("scheduled"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 20u);
  EXPECT_EQ(outbox_rows(), 0);
  EXPECT_EQ(fake_.accepted_event_ids().size(), 20u);
}

TEST_F(SyncEngineOdooTest, ServerDownAtTheHealthCheckLeavesTheOutbox) {
  enqueue(2);
  fake_.set_reply(qv_fake_odoo::Endpoint::Token, 503, R"({"error":{"message":"maintenance"}})");
  auto engine = make_engine(odoo());
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 0u);
  const auto events = sync_events();
  ASSERT_EQ(events.size(), 2u);
  const auto* failed = std::get_if<ev::SyncFailed>(&events[1]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, "transport unreachable: dependency 'odoo sync transport' unavailable: HTTP 503: maintenance");
  EXPECT_TRUE(failed->will_retry);
  EXPECT_EQ(outbox_rows(), 2);
  EXPECT_EQ(fake_.count(qv_fake_odoo::Endpoint::Events), 0u);
}


// ---- the bodies the server receives ----

Uuid fixed_id(unsigned n) {
  return *Uuid::parse(fmt::format("0190a1b2-c3d4-7e5f-8a6b-{:012x}", 0x1c2d3e4f0000u + n));
}

// One envelope of every kind, with the text a user or a collector may put in
// one (quotes, control bytes, invalid UTF-8, a NUL, characters outside the
// basic plane), numbers at their edges and one screenshot-sized observation.
std::vector<EventEnvelope> body_fixture_envelopes() {
  namespace m = qv_core::model;
  const std::string odd = std::string("a\"b\\c/d\x01\x1f\x7f tab\t nl\n \xe2\x80\xa8 \xf0\x9f\x98\x80 ") +
                          "bad\xff\xfe cut\xc3" + std::string(1, '\0') + "end";
  std::string image;
  image.reserve(300'000);
  std::uint32_t x = 12345;
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (image.size() < 300'000) {
    x = x * 1'103'515'245u + 12'345u;
    image += kB64[(x >> 16) & 63];
  }
  nlohmann::json data = nlohmann::json::object();
  data["zeta"] = {{"b", 0.1}, {"a", -0.0}, {"c", 1e300}, {"\xc3\xa9t\xc3\xa9", 1.0}};
  data["alpha"] = nlohmann::json::array({std::numeric_limits<std::uint64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min(), 0, nullptr, true, odd});
  data["Mid"] = nlohmann::json::object();
  data["empty"] = nlohmann::json::array();
  data[odd] = "key with odd bytes";

  const DeviceId device = *DeviceId::parse("0190a1b2-c3d4-7e5f-8a6b-00000000d0e1");
  const Uuid collector = fixed_id(900);
  auto observation = [&](unsigned n, m::ObservationPayload payload) {
    return ev::ObservationRecorded{m::Observation{fixed_id(800 + n), collector, device,
                                                  *Timestamp::from_unix(1'749'990'000 + n, 123'456'789),
                                                  std::move(payload)}};
  };
  std::vector<ev::DomainEvent> events = {
      ev::UserLoggedIn{qv_core::UserId(fixed_id(101)), qv_core::SessionId(fixed_id(102)), "odoo"},
      ev::UserLoggedOut{qv_core::UserId(fixed_id(101)), qv_core::SessionId(fixed_id(102)), odd},
      ev::TimerStarted{TimeEntryId(fixed_id(103)), 42, 7},
      ev::TimerStarted{TimeEntryId(fixed_id(104)), std::nullopt, std::nullopt},
      ev::TimerStarted{TimeEntryId(fixed_id(105)), std::numeric_limits<std::int64_t>::min(), std::nullopt},
      ev::TimerPaused{TimeEntryId(fixed_id(103)), WallDuration::from_millis(61'001)},
      ev::TimerResumed{TimeEntryId(fixed_id(103))},
      ev::TimerStopped{TimeEntryId(fixed_id(103)), WallDuration::from_millis(3'600'999), 42, std::nullopt},
      ev::TimerStopped{TimeEntryId(fixed_id(104)), WallDuration{}, std::nullopt, std::nullopt},
      ev::TrackingStarted{},
      ev::TrackingPaused{},
      ev::TrackingResumed{},
      ev::TrackingStopped{},
      ev::CollectorExecuted{collector, WallDuration::from_millis(1'234), std::numeric_limits<std::uint32_t>::max()},
      ev::CollectorFailed{collector, odd},
      observation(1, m::ActiveWindow{"firefox", odd}),
      observation(2, m::ActiveWindow{"", std::nullopt}),
      observation(3, m::IdleStatus{true, WallDuration::from_millis(300'500)}),
      observation(4, m::ActivityLevel{87, 58, 60, 123'456, m::Engagement::Passive, 17, 4, true}),
      observation(5, m::Screenshot{image, 1920, 1080, true}),
      observation(6, m::SystemInfo{"Debian GNU/Linux", "12", odd, 16'777'216'000}),
      observation(7, m::OtherPayload{"probe \xe2\x9c\x93", data}),
      ev::ScreenshotCaptured{collector, "screenshots/2025-06-15/" + odd},
      ev::ConfigurationChanged{"sync.interval", "file"},
      ev::IncidentCreated{"security", ev::IncidentSeverity::Critical, odd},
      ev::IncidentCreated{"", ev::IncidentSeverity::Info, ""},
  };
  std::vector<EventEnvelope> out;
  for (unsigned i = 0; i < events.size(); ++i) {
    EventEnvelope e;
    e.event_id = fixed_id(i);
    e.correlation_id = fixed_id(500 + i);
    e.device_id = device;
    // Due in this order; odd sub-millisecond parts on the way.
    e.occurred_at = *Timestamp::from_unix(1'749'999'000 + i, i * 7'654'321u % 1'000'000'000u);
    e.event = std::move(events[i]);
    out.push_back(std::move(e));
  }
  return out;
}

// The large bodies are kept by length and digest, the rest as their text.
std::string body_line(const std::string& body) {
  if (body.size() <= 8192) return body;
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  return fmt::format("fnv1a64:{:016x} bytes:{}", h, body.size());
}

// The request bodies a fixed outbox turns into are recorded in a file; any
// change to the engine, the encoding or the transport must leave them byte
// for byte as they are. QV_RECORD_EVENT_BODIES=1 writes the file afresh.
TEST_F(SyncEngineOdooTest, RequestBodiesStayByteForByteAsRecorded) {
  const auto envelopes = body_fixture_envelopes();
  for (const auto& e : envelopes) {
    auto stored = run_sync(storage_->enqueue(e));
    ASSERT_TRUE(stored) << stored.error().display();
  }
  // Events without a timer's project take the active one.
  auto choice = std::make_shared<qv_app::project_choice::ProjectChoice>();
  choice->choose(qv_core::records::ActiveProject{42, 9});
  auto transport = odoo(choice);
  auto engine = make_engine(transport);
  // Across batches and off the io thread, as in the agent.
  engine->run_on(pool_.get_executor());
  auto delivered = run_sync(engine->sync_now("manual"));
  ASSERT_TRUE(delivered) << delivered.error().display();
  ASSERT_EQ(*delivered, envelopes.size());

  std::vector<std::string> lines;
  for (const auto& r : fake_.requests_to(qv_fake_odoo::Endpoint::Events)) lines.push_back(body_line(r.body));
  ASSERT_EQ(lines.size(), envelopes.size());

  const std::string path = std::string(QV_SYNC_TESTDATA) + "/event_bodies.golden";
  if (const char* record = std::getenv("QV_RECORD_EVENT_BODIES"); record && std::string_view(record) == "1") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
    ASSERT_TRUE(out.good()) << path;
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::vector<std::string> golden;
  for (std::string l; std::getline(in, l);) golden.push_back(l);
  ASSERT_EQ(golden.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], golden[i]) << "event " << i;
}

}  // namespace
}  // namespace qv_sync::engine
