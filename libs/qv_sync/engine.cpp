#include "qv_sync/engine.hpp"

#include <boost/asio/co_spawn.hpp>

#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv_core/log.hpp"
#include "qv_core/try.hpp"
#include "qv_sync/encoding.hpp"

namespace qv_sync::engine {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::Timestamp;
using qv_core::Uuid;
using qv_core::WallDuration;
using qv_core::model::OutboxEntry;
namespace ev = qv_core::event;
namespace log = qv_core::log;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The run lock's channel needs an execution context for its service. It is
// never run: completions go to each waiting coroutine's own executor. Made on
// first use, so it outlives every engine, static ones included.
boost::asio::io_context& lock_service_host() {
  static boost::asio::io_context host;
  return host;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  return b >= kU32Max - a ? kU32Max : a + static_cast<std::uint32_t>(b);
}

}  // namespace

Timestamp retry_time(Timestamp now, WallDuration delay) {
  const std::int64_t now_ms = now.to_epoch_millis();
  const std::uint64_t secs = delay.secs();
  const std::int64_t add_ms = secs > static_cast<std::uint64_t>(kI64Max / 1000) ? kI64Max
                                                                               : static_cast<std::int64_t>(secs) * 1000;
  const std::int64_t at_ms = now_ms > kI64Max - add_ms ? kI64Max : now_ms + add_ms;
  if (auto t = Timestamp::try_from_epoch_millis(at_ms)) return *t;
  // Past the calendar's end: the latest instant there is, never an early one
  // that would make the entry due again at once.
  return Timestamp::from_epoch_millis(Timestamp::kMaxUnixSecs * 1000 + 999);
}

struct SyncEngine::BatchResult {
  bool empty = false;          // nothing due at all
  bool stopped = false;        // the agent is stopping; the rest stays queued
  std::uint64_t offered = 0;   // entries taken up (encoded and delivered, or failed)
  std::uint64_t delivered = 0;
  std::size_t parked = 0;      // unreadable rows moved to the back of the queue
};

struct SyncEngine::Deliveries {
  std::vector<Uuid> delivered;
  std::vector<SyncEngine::Retry> retries;
  std::uint64_t offered = 0;
  bool stopped = false;
};

SyncEngine::SyncEngine(std::shared_ptr<qv_core::ports::OutboxRepository> outbox,
                       std::shared_ptr<qv_core::ports::SyncTransport> transport,
                       std::shared_ptr<qv_core::ports::EventPublisher> publisher,
                       std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
                       qv_security::SharedKey payload_key, backoff::BackoffPolicy backoff)
    : device_id_(device_id),
      outbox_(std::move(outbox)),
      transport_(std::move(transport)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      payload_key_(std::move(payload_key)),
      backoff_(backoff),
      run_lock_(lock_service_host().get_executor(), 1) {
  delivery_executor_ = transport_->delivery_executor();
}

SyncEngine::~SyncEngine() = default;

const std::string& SyncEngine::name() const {
  static const std::string name(kJobName);
  return name;
}

qv_core::ports::scheduler::JobSchedule SyncEngine::schedule() const {
  return qv_core::ports::scheduler::Jittered{kInterval, kJitter};
}

Task<Status> SyncEngine::run() {
  std::string trigger = "scheduled";
  QV_CO_AWAIT_TRY_VOID(sync_now(std::move(trigger)));
  co_return Status{};
}

void SyncEngine::request_stop() noexcept { stopping_.store(true); }

Result<qv_core::ports::sync::SyncPayload> SyncEngine::encode(const OutboxEntry& entry, std::uint64_t sequence) const {
  return encoding::encode_envelope(entry.envelope, sequence, device_id_, payload_key_.get(), &compressor_);
}

Task<Result<std::uint32_t>> SyncEngine::sync_now(std::string trigger) {
  auto [ec] = co_await run_lock_.async_send(boost::system::error_code{},
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return qv_core::fail(CoreError::invalid_state("sync run", "waiting for the run in progress failed: " + ec.message()));
  // Whatever way the run ends, the next waiting run goes next.
  struct Release {
    RunLock& lock;
    ~Release() { lock.try_receive([](boost::system::error_code) {}); }
  } release{run_lock_};
  if (run_executor_) {
    auto run = run_locked(std::move(trigger));
    auto on_pool = boost::asio::co_spawn(*run_executor_, std::move(run), boost::asio::use_awaitable);
    co_return co_await std::move(on_pool);
  }
  co_return co_await run_locked(std::move(trigger));
}

Task<Result<std::uint32_t>> SyncEngine::run_locked(std::string trigger) {
  ev::DomainEvent requested = ev::SyncRequested{std::move(trigger)};
  co_await publish(std::move(requested));

  auto healthy = co_await transport_->health_check();
  if (!healthy) {
    ev::DomainEvent failed = ev::SyncFailed{"transport unreachable: " + healthy.error().display(), true};
    co_await publish(std::move(failed));
    co_return 0u;
  }

  std::uint64_t offered = 0;
  std::uint32_t delivered = 0;
  for (std::uint32_t batch = 1; batch <= kMaxBatches; ++batch) {
    if (stopping_.load()) break;
    // One reading serves the due query and every retry time of the batch.
    const Timestamp now = clock_->now();
    QV_CO_AWAIT_TRY(result, run_batch(now));
    offered += result.offered;
    delivered = saturating_add(delivered, result.delivered);
    if (result.empty || result.stopped) break;
    // A batch that moved nothing out of the head of the queue would fetch the
    // same entries again.
    if (result.delivered == 0 && result.parked == 0) break;
  }

  if (offered > 0 && delivered == 0) {
    ev::DomainEvent failed = ev::SyncFailed{fmt::format("all {} entries offered failed delivery", offered), true};
    co_await publish(std::move(failed));
  } else {
    ev::DomainEvent completed = ev::SyncCompleted{delivered};
    co_await publish(std::move(completed));
  }
  co_return delivered;
}

Task<Result<SyncEngine::BatchResult>> SyncEngine::run_batch(Timestamp now) {
  QV_CO_AWAIT_TRY(due, outbox_->due(now, kBatchLimit), "while reading the due outbox entries");

  BatchResult result;
  if (due.entries.empty() && due.undecodable.empty() && due.unnamed.empty()) {
    result.empty = true;
    co_return result;
  }
  result.parked = co_await park_undecodable(due.undecodable, now);
  result.parked += co_await park_unnamed(due.unnamed, now);

  // What the batch did is written back in two calls at its end, whatever its
  // size: the removals, then the retries.
  Deliveries done;
  auto loop = deliver_entries(due.entries, now);
  if (delivery_executor_) {
    auto on_transport = boost::asio::co_spawn(*delivery_executor_, std::move(loop), boost::asio::use_awaitable);
    done = co_await std::move(on_transport);
  } else {
    done = co_await std::move(loop);
  }
  result.offered = done.offered;
  result.stopped = done.stopped;
  std::vector<Uuid>& delivered = done.delivered;
  std::vector<Retry>& retries = done.retries;

  result.delivered = delivered.size();
  if (!delivered.empty()) {
    QV_CO_AWAIT_TRY_VOID(outbox_->remove(std::move(delivered)), "while removing the delivered outbox entries");
  }
  if (!retries.empty()) {
    auto recorded = co_await outbox_->record_retries(std::move(retries));
    if (!recorded)
      log::error(kLogTarget, "failed to record outbox retry backoff", {{"error", recorded.error().display()}});
  }
  co_return result;
}

Task<SyncEngine::Deliveries> SyncEngine::deliver_entries(std::vector<OutboxEntry>& entries, Timestamp now) {
  Deliveries done;
  done.delivered.reserve(entries.size());
  for (OutboxEntry& entry : entries) {
    if (stopping_.load()) {
      done.stopped = true;
      break;
    }
    ++done.offered;
    const Uuid event_id = entry.envelope.event_id;
    const std::uint32_t attempts = entry.attempts;
    const std::uint64_t sequence = sequence_.fetch_add(1);
    auto payload = encode(entry, sequence);
    if (!payload) {
      log::error(kLogTarget, "failed to encode outbox entry; skipping",
                 {{"event_id", event_id.to_string()}, {"error", payload.error().display()}});
      // Rescheduled like a failed delivery, so it cannot hold the head of the queue.
      done.retries.push_back(reschedule(event_id, attempts, now));
      continue;
    }
    // The transport may map the envelope itself instead of decoding the bytes
    // just written. Handed over, not copied: the entry is done with it, and
    // it is freed as soon as the delivery is, not with the whole batch.
    // Sealed payloads go without it, so nothing travels beside them in clear.
    if (payload_key_ == nullptr)
      payload->envelope = std::make_shared<const ev::EventEnvelope>(std::move(entry.envelope));
    auto outcome = co_await transport_->deliver(std::move(*payload));
    if (outcome) {
      done.delivered.push_back(event_id);
    } else {
      done.retries.push_back(reschedule(event_id, attempts, now));
    }
  }
  co_return done;
}

SyncEngine::Retry SyncEngine::reschedule(Uuid event_id, std::uint32_t attempts, Timestamp now) const {
  const std::uint32_t attempt = attempts == kU32Max ? kU32Max : attempts + 1;
  return Retry{event_id, retry_time(now, backoff_.delay(attempt))};
}

Task<std::size_t> SyncEngine::park_undecodable(const std::vector<Uuid>& ids, Timestamp now) {
  if (ids.empty()) co_return 0;
  const Timestamp when = retry_time(now, backoff_.delay(kU32Max));
  std::vector<Retry> retries;
  retries.reserve(ids.size());
  for (const Uuid& id : ids) {
    bool first_report = false;
    {
      std::lock_guard lock(reported_mu_);
      first_report = reported_undecodable_.insert(id).second;
    }
    if (first_report)
      log::error(kLogTarget, "failed to decode outbox entry; parking it",
                 {{"event_id", id.to_string()}, {"next_attempt_at", when.to_json_text()}});
    retries.push_back(Retry{id, when});
  }
  auto recorded = co_await outbox_->record_retries(std::move(retries));
  if (!recorded) {
    log::error(kLogTarget, "failed to record outbox retry backoff", {{"error", recorded.error().display()}});
    co_return 0;
  }
  co_return ids.size();
}

Task<std::size_t> SyncEngine::park_unnamed(const std::vector<qv_core::ports::DueEntries::Unnamed>& rows,
                                           Timestamp now) {
  std::size_t parked = 0;
  for (const auto& row : rows) {
    const Timestamp when = retry_time(now, backoff_.delay(kU32Max));
    bool first_report = false;
    {
      std::lock_guard lock(reported_mu_);
      first_report = reported_unnamed_.insert(row.row).second;
    }
    if (first_report)
      log::error(kLogTarget, "outbox entry has no valid event id; parking it",
                 {{"row", row.row}, {"event_id", row.event_id_text}, {"next_attempt_at", when.to_json_text()}});
    auto recorded = co_await outbox_->record_retry_of_row(row.row, when);
    if (!recorded) {
      log::error(kLogTarget, "failed to record outbox retry backoff", {{"error", recorded.error().display()}});
      continue;
    }
    ++parked;
  }
  co_return parked;
}

Task<void> SyncEngine::publish(ev::DomainEvent event) {
  const Uuid correlation_id = Uuid::new_v7();
  const Timestamp occurred_at = clock_->now();
  auto envelope = ev::EventEnvelope::make(std::move(event), device_id_, correlation_id, occurred_at);
  auto published = co_await publisher_->publish(std::move(envelope));
  if (!published) log::warn(kLogTarget, "failed to publish sync event", {{"error", published.error().display()}});
}

}  // namespace qv_sync::engine
