#pragma once

#include <boost/asio/any_io_executor.hpp>

// The sync engine drains the outbox: a run takes the due entries 200 at a
// time (fewer when the outbox bounds a batch's bytes), hands each envelope to
// the transport, which writes the one form it sends, deletes what was
// delivered and gives what failed a later attempt with exponential backoff. A
// transport that names an executor of its own (delivery_executor) gets each
// batch's deliveries run there. Each run announces itself on the bus
// (SyncRequested) and, unless reading or deleting outbox entries fails,
// reports its end (SyncCompleted/SyncFailed).
//
// Runs come from the schedule ("scheduled"), the sync kicker ("immediate")
// and TriggerSync ("manual"). They never overlap: a run asked for while
// another is going waits for it and then runs itself, so every caller gets
// the result of its own run and no entry is offered twice at once.
//
// Failed runs are told in the log too, without flooding it through a long
// outage: a WARN when failures start and then at most once per
// failure_log_every, and an INFO once delivery works again. Runs cut short
// by the stop tell nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qv_core/async/async_mutex.hpp"
#include "qv_core/error.hpp"
#include "qv_core/event.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/time.hpp"
#include "qv_sync/backoff.hpp"

namespace qv_sync::engine {

inline constexpr std::string_view kLogTarget = "qv_sync::engine";
inline constexpr std::string_view kJobName = "sync-engine";
inline constexpr std::uint32_t kBatchLimit = 200;
inline constexpr std::uint32_t kMaxBatches = 512;
inline constexpr qv_core::WallDuration kInterval = qv_core::WallDuration::from_secs(300);
inline constexpr qv_core::WallDuration kJitter = qv_core::WallDuration::from_secs(30);
// While sync keeps failing, the WARN repeats at most this often.
inline constexpr qv_core::WallDuration kFailureLogEvery = qv_core::WallDuration::from_secs(600);

// When a failed entry is tried again: now (whole milliseconds) plus the
// delay's whole seconds, saturating; a time past the calendar's end becomes
// its last representable millisecond rather than wrapping to an early time.
qv_core::Timestamp retry_time(qv_core::Timestamp now, qv_core::WallDuration delay);

class SyncEngine : public qv_core::ports::ScheduledJob {
 public:
  SyncEngine(std::shared_ptr<qv_core::ports::OutboxRepository> outbox,
             std::shared_ptr<qv_core::ports::SyncTransport> transport,
             std::shared_ptr<qv_core::ports::EventPublisher> publisher,
             std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
             backoff::BackoffPolicy backoff = {}, qv_core::WallDuration failure_log_every = kFailureLogEvery);
  ~SyncEngine() override;
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // One sync run; the number of entries it delivered. Fails only when
  // reading due entries or deleting delivered ones fails; an unreachable
  // transport and failed deliveries end normally and are told by the events.
  // Waits for a run in progress first.
  qv_core::Task<qv_core::Result<std::uint32_t>> sync_now(std::string trigger);

  // ---- ScheduledJob: "sync-engine", every 300 s plus up to 30 s ----
  const std::string& name() const override;
  qv_core::ports::scheduler::JobSchedule schedule() const override;
  // sync_now("scheduled"), its failure passed on.
  qv_core::Task<qv_core::Status> run() override;
  // The agent is stopping: a run in progress ends before its next entry
  // (what it delivered is still deleted, the rest stays queued), and later
  // runs end before their first. Never blocks; lasts for the engine's life.
  void request_stop() noexcept override;
  bool stop_requested() const noexcept { return stopping_.load(); }

  // Runs every sync run on `executor` (the blocking pool): the outbox and the
  // transport do their work there, so a run that stays on it delivers entry
  // after entry without a thread hop per call. Set once, before the first run.
  void run_on(boost::asio::any_io_executor executor) { run_executor_ = std::move(executor); }
  // The sequence number the next delivery attempt takes.
  std::uint64_t next_sequence() const { return sequence_.load(); }

 private:
  struct BatchResult;
  struct Deliveries;
  // Failed runs since delivery last worked.
  struct Outage {
    qv_core::Timestamp since;      // when the first of them ended
    qv_core::Timestamp warned_at;  // the latest WARN about them
    std::uint64_t failed_runs = 0;
  };

  qv_core::Task<qv_core::Result<std::uint32_t>> run_locked(std::string trigger);
  qv_core::Task<qv_core::Result<BatchResult>> run_batch(qv_core::Timestamp now);
  // Delivers the entries in order until they are done or the agent stops;
  // entries stays alive until the task ends.
  qv_core::Task<Deliveries> deliver_entries(std::vector<qv_core::model::OutboxEntry>& entries,
                                            qv_core::Timestamp now);
  using Retry = qv_core::ports::OutboxRepository::Retry;
  // When an entry that failed with `attempts` failures before is tried again.
  qv_core::Timestamp next_attempt(std::uint32_t attempts, qv_core::Timestamp now) const;
  // The next attempt of one entry that failed.
  Retry reschedule(qv_core::Uuid event_id, std::uint32_t attempts, qv_core::Timestamp now) const;
  // Rows the outbox could not read: reported once each, and given a later
  // attempt as a failed delivery is, so they leave the batches to the entries
  // behind them (a longer wait than the backoff of their count would not
  // hold: the outbox takes it for a clock that was ahead). Returns how many
  // were moved.
  qv_core::Task<std::size_t> park_undecodable(const std::vector<qv_core::ports::DueEntries::Undecodable>& rows,
                                              qv_core::Timestamp now);
  // The same for rows whose event id is not an identifier, by row number.
  qv_core::Task<std::size_t> park_unnamed(const std::vector<qv_core::ports::DueEntries::Unnamed>& rows,
                                          qv_core::Timestamp now);
  qv_core::Task<void> publish(qv_core::event::DomainEvent event);
  // Tell the log how a run ended: failed with error, or delivered something.
  void note_failed_run(const std::string& reason, const std::string& error);
  void note_delivery();

  qv_core::DeviceId device_id_;
  std::shared_ptr<qv_core::ports::OutboxRepository> outbox_;
  std::shared_ptr<qv_core::ports::SyncTransport> transport_;
  std::shared_ptr<qv_core::ports::EventPublisher> publisher_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  std::atomic<std::uint64_t> sequence_{0};
  backoff::BackoffPolicy backoff_;
  qv_core::WallDuration failure_log_every_;
  std::optional<boost::asio::any_io_executor> run_executor_;
  // Where the transport's requests run, when it names such an executor: a
  // batch's deliveries run there, so no entry hops there and back.
  std::optional<boost::asio::any_io_executor> delivery_executor_;
  std::atomic<bool> stopping_{false};
  // One run at a time, waiting runs first come first served.
  qv_core::async_mutex::AsyncMutex run_lock_;
  std::optional<Outage> outage_;  // touched only by the run holding run_lock_

  // Unreadable rows already reported, so each is logged once per process.
  std::mutex reported_mu_;
  std::unordered_set<qv_core::Uuid> reported_undecodable_;
  std::unordered_set<std::int64_t> reported_unnamed_;
};

}  // namespace qv_sync::engine
