/*
 * Drains the outbox to the sync transport as a scheduled job. Each run waits on a run lock,
 * publishes SyncRequested and checks the transport's health. It then handles up to kMaxBatches
 * batches. In each batch, rows that cannot be decoded or lack an event id are parked with a
 * backoff retry. The other due entries are delivered, on the transport's delivery executor when it
 * offers one. The delivered ids are then removed and the failed ones rescheduled. The run ends by
 * publishing SyncFailed when every offered entry failed, and SyncCompleted otherwise. Failure
 * warnings are throttled through an outage record, and a stop request is checked between batches
 * and between entries.
 */
#include "qv_sync/engine.hpp"

#include <boost/asio/co_spawn.hpp>

#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "qv_core/log.hpp"
#include "qv_core/try.hpp"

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

// Clamps at kU32Max instead of wrapping. For example, a = kU32Max − 3 and b = 5 give kU32Max.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  return b >= kU32Max - a ? kU32Max : a + static_cast<std::uint32_t>(b);
}

}  // namespace

// Only whole seconds of the delay count. Both the multiplication by 1000 and the addition are
// clamped to int64. For example, now at 5000 ms with a 90 s delay gives 95000 ms.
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

// One batch's outcome as the run loop sees it. The loop uses these fields to decide whether to
// fetch another batch.
struct SyncEngine::BatchResult {
  bool empty = false;          // nothing due at all
  bool stopped = false;        // the agent is stopping; the rest stays queued
  std::uint64_t offered = 0;   // entries handed to the transport
  std::uint64_t delivered = 0;
  std::size_t parked = 0;      // unreadable rows given a later attempt
  std::string last_error;      // display text of the batch's latest failed delivery
};

// What the delivery loop hands back from the executor it ran on. The outbox writes it implies
// happen afterwards, in run_batch.
struct SyncEngine::Deliveries {
  std::vector<Uuid> delivered;
  std::vector<SyncEngine::Retry> retries;
  std::uint64_t offered = 0;
  bool stopped = false;
  std::string last_error;  // display text of the latest failed delivery
};

SyncEngine::SyncEngine(std::shared_ptr<qv_core::ports::OutboxRepository> outbox,
                       std::shared_ptr<qv_core::ports::SyncTransport> transport,
                       std::shared_ptr<qv_core::ports::EventPublisher> publisher,
                       std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
                       backoff::BackoffPolicy backoff, WallDuration failure_log_every)
    : device_id_(device_id),
      outbox_(std::move(outbox)),
      transport_(std::move(transport)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      backoff_(backoff),
      failure_log_every_(failure_log_every) {
  // Read once, here. When it is empty, batches deliver on whatever executor runs the batch.
  delivery_executor_ = transport_->delivery_executor();
}

SyncEngine::~SyncEngine() = default;

const std::string& SyncEngine::name() const {
  // A static, so the returned reference stays valid for the life of the process.
  static const std::string name(kJobName);
  return name;
}

qv_core::ports::scheduler::JobSchedule SyncEngine::schedule() const {
  return qv_core::ports::scheduler::Jittered{kInterval, kJitter};
}

// A scheduled run: the delivered count is dropped, and only an error is passed on.
Task<Status> SyncEngine::run() {
  std::string trigger = "scheduled";
  QV_CO_AWAIT_TRY_VOID(sync_now(std::move(trigger)));
  co_return Status{};
}

// Only sets the flag. The loops see it at their next check, and deliveries already in flight are
// not interrupted.
void SyncEngine::request_stop() noexcept { stopping_.store(true); }

// The guard lives in this frame, so a run moved onto run_executor_ still holds the lock until it
// finishes. A second caller waits for the run in progress.
Task<Result<std::uint32_t>> SyncEngine::sync_now(std::string trigger) {
  qv_core::async_mutex::AsyncMutex::Guard held;
  try {
    held = co_await run_lock_.lock();
  } catch (const boost::system::system_error& e) {
    co_return qv_core::fail(
        CoreError::invalid_state("sync run", "waiting for the run in progress failed: " + e.code().message()));
  }
  if (run_executor_) {
    auto run = run_locked(std::move(trigger));
    auto on_pool = boost::asio::co_spawn(*run_executor_, std::move(run), boost::asio::use_awaitable);
    co_return co_await std::move(on_pool);
  }
  co_return co_await run_locked(std::move(trigger));
}

// outage_ is touched only from here. The run lock in sync_now keeps runs one at a time.
Task<Result<std::uint32_t>> SyncEngine::run_locked(std::string trigger) {
  ev::DomainEvent requested = ev::SyncRequested{std::move(trigger)};
  co_await publish(std::move(requested));

  auto healthy = co_await transport_->health_check();
  // An unhealthy transport ends the run before the outbox is read: nothing is offered and 0 is
  // returned.
  if (!healthy) {
    const std::string error = healthy.error().display();
    std::string reason = "transport unreachable: " + error;
    note_failed_run(reason, error);
    ev::DomainEvent failed = ev::SyncFailed{std::move(reason), true};
    co_await publish(std::move(failed));
    co_return 0u;
  }

  std::uint64_t offered = 0;
  std::uint32_t delivered = 0;
  std::string last_error;
  // The loop stops after kMaxBatches batches, or when the queue is empty, when a stop is
  // requested, or when a batch moved nothing.
  for (std::uint32_t batch = 1; batch <= kMaxBatches; ++batch) {
    if (stopping_.load()) break;
    // One reading serves the due query and every retry time of the batch.
    const Timestamp now = clock_->now();
    // If a batch fails, this returns its error from the run, and neither SyncFailed nor
    // SyncCompleted is published.
    QV_CO_AWAIT_TRY(result, run_batch(now));
    offered += result.offered;
    delivered = saturating_add(delivered, result.delivered);
    if (!result.last_error.empty()) last_error = std::move(result.last_error);
    if (result.empty || result.stopped) break;
    // A batch that moved nothing out of the head of the queue would fetch the
    // same entries again.
    if (result.delivered == 0 && result.parked == 0) break;
  }

  // The run counts as failed only when nothing at all got through. For example, 3 offered and 0
  // delivered gives "all 3 entries offered failed delivery", while 1 of 3 delivered is a completed
  // run.
  if (offered > 0 && delivered == 0) {
    std::string reason = fmt::format("all {} entries offered failed delivery", offered);
    note_failed_run(reason, last_error);
    ev::DomainEvent failed = ev::SyncFailed{std::move(reason), true};
    co_await publish(std::move(failed));
  } else {
    // A run that found nothing due says nothing about the transport.
    if (delivered > 0) note_delivery();
    ev::DomainEvent completed = ev::SyncCompleted{delivered};
    co_await publish(std::move(completed));
  }
  co_return delivered;
}

Task<Result<SyncEngine::BatchResult>> SyncEngine::run_batch(Timestamp now) {
  QV_CO_AWAIT_TRY(due, outbox_->due(now, kBatchLimit, backoff_.ladder()), "while reading the due outbox entries");

  BatchResult result;
  // A batch counts as empty only when all three lists are empty; rows still to be parked make it
  // non-empty.
  if (due.entries.empty() && due.undecodable.empty() && due.unnamed.empty()) {
    result.empty = true;
    co_return result;
  }
  // Parking comes before delivery. A failed park counts 0 but does not stop the batch.
  result.parked = co_await park_undecodable(due.undecodable, now);
  result.parked += co_await park_unnamed(due.unnamed, now);

  // What the batch did is written back in two calls at its end, whatever its
  // size: the removals, then the retries.
  Deliveries done;
  // The loop coroutine borrows due.entries. due outlives it because the loop is awaited in this
  // frame.
  auto loop = deliver_entries(due.entries, now);
  if (delivery_executor_) {
    auto on_transport = boost::asio::co_spawn(*delivery_executor_, std::move(loop), boost::asio::use_awaitable);
    done = co_await std::move(on_transport);
  } else {
    done = co_await std::move(loop);
  }
  result.offered = done.offered;
  result.stopped = done.stopped;
  result.last_error = std::move(done.last_error);
  std::vector<Uuid>& delivered = done.delivered;
  std::vector<Retry>& retries = done.retries;

  // The count is taken before the vector is moved into remove().
  result.delivered = delivered.size();
  if (!delivered.empty()) {
    // A failed removal ends the batch with an error, and this batch's retries are then not
    // recorded.
    QV_CO_AWAIT_TRY_VOID(outbox_->remove(std::move(delivered)), "while removing the delivered outbox entries");
  }
  if (!retries.empty()) {
    // A failure here is only logged. Those entries keep their old due time and come back in the
    // next due query.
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
    // Handed over, not copied: the entry is done with it, and it is freed as
    // soon as the delivery is, not with the whole batch.
    qv_core::ports::sync::OutgoingEvent event{std::move(entry.envelope), device_id_, sequence_.fetch_add(1)};
    auto outcome = co_await transport_->deliver(std::move(event));
    if (outcome) {
      done.delivered.push_back(event_id);
      continue;
    }
    // An event the transport cannot write fails the same way every time: worth
    // a line of its own, while a refused delivery is only worth its retry.
    if (outcome.error().kind() == CoreError::Kind::Serialization)
      log::error(kLogTarget, "failed to encode outbox entry; skipping",
                 {{"event_id", event_id.to_string()}, {"error", outcome.error().display()}});
    // Any failure, Serialization included, is rescheduled with backoff. All retries in the batch
    // use its single clock reading.
    done.last_error = outcome.error().display();
    done.retries.push_back(reschedule(event_id, attempts, now));
  }
  co_return done;
}

Timestamp SyncEngine::next_attempt(std::uint32_t attempts, Timestamp now) const {
  // The next attempt's number, clamped. For example, attempts 2 asks the backoff policy for the
  // delay of attempt 3.
  const std::uint32_t attempt = attempts == kU32Max ? kU32Max : attempts + 1;
  return retry_time(now, backoff_.delay(attempt));
}

SyncEngine::Retry SyncEngine::reschedule(Uuid event_id, std::uint32_t attempts, Timestamp now) const {
  return Retry{event_id, next_attempt(attempts, now)};
}

// Schedules all the rows with a single record_retries call. Each event id is logged only the first
// time this engine sees it. If recording fails, 0 is returned, so the batch can count as having
// moved nothing.
Task<std::size_t> SyncEngine::park_undecodable(const std::vector<qv_core::ports::DueEntries::Undecodable>& rows,
                                               Timestamp now) {
  if (rows.empty()) co_return 0;
  std::vector<Retry> retries;
  retries.reserve(rows.size());
  for (const auto& row : rows) {
    retries.push_back(reschedule(row.event_id, row.attempts, now));
    bool first_report = false;
    {
      std::lock_guard lock(reported_mu_);
      first_report = reported_undecodable_.insert(row.event_id).second;
    }
    if (first_report)
      log::error(kLogTarget, "failed to decode outbox entry; parking it",
                 {{"event_id", row.event_id.to_string()},
                  {"next_attempt_at", retries.back().next_attempt_at.to_json_text()}});
  }
  auto recorded = co_await outbox_->record_retries(std::move(retries));
  if (!recorded) {
    log::error(kLogTarget, "failed to record outbox retry backoff", {{"error", recorded.error().display()}});
    co_return 0;
  }
  co_return rows.size();
}

// These rows have no usable event id, so each is rescheduled by its row number with one call per
// row. Only the rows whose retry was recorded are counted.
Task<std::size_t> SyncEngine::park_unnamed(const std::vector<qv_core::ports::DueEntries::Unnamed>& rows,
                                           Timestamp now) {
  std::size_t parked = 0;
  for (const auto& row : rows) {
    const Timestamp when = next_attempt(row.attempts, now);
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

void SyncEngine::note_failed_run(const std::string& reason, const std::string& error) {
  // The stop cuts transfers short: that says nothing about the server.
  if (stopping_.load()) return;
  // The first failure of an outage opens it with warned_at = now, so it always logs. Later
  // failures log once the period has passed. For example, with a 10 min period, failures at 0, 4
  // and 11 min log at 0 and 11.
  const Timestamp now = clock_->now();
  const bool starts = !outage_;
  if (starts) outage_ = Outage{now, now, 0};
  Outage& outage = *outage_;
  ++outage.failed_runs;
  // A clock set back counts as the period having passed, so the log never
  // goes quiet for longer than the period.
  const std::int64_t since_warned = now.to_epoch_millis() - outage.warned_at.to_epoch_millis();
  const bool due = since_warned < 0 ||
                   static_cast<std::uint64_t>(since_warned) >= failure_log_every_.as_millis_saturating();
  if (!starts && !due) return;
  outage.warned_at = now;
  // An empty error text, as when every entry failed without one being kept, falls back to the
  // reason.
  log::warn(kLogTarget, "sync run failed; queued events stay in the outbox and are retried",
            {{"error", error.empty() ? reason : error},
             {"reason", reason},
             {"failed_runs", outage.failed_runs},
             {"failing_since", outage.since.to_json_text()}});
}

// Logs the recovery once and closes the outage, so the next failure starts a new one and warns at
// once.
void SyncEngine::note_delivery() {
  if (!outage_ || stopping_.load()) return;
  log::info(kLogTarget, "sync delivers again",
            {{"failed_runs", outage_->failed_runs}, {"failing_since", outage_->since.to_json_text()}});
  outage_.reset();
}

// Each event gets a new correlation id. A failed publish is only logged and never fails the run.
Task<void> SyncEngine::publish(ev::DomainEvent event) {
  const Uuid correlation_id = Uuid::new_v7();
  const Timestamp occurred_at = clock_->now();
  auto envelope = ev::EventEnvelope::make(std::move(event), device_id_, correlation_id, occurred_at);
  auto published = co_await publisher_->publish(std::move(envelope));
  if (!published) log::warn(kLogTarget, "failed to publish sync event", {{"error", published.error().display()}});
}

}  // namespace qv_sync::engine
