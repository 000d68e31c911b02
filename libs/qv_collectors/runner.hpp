#pragma once

// One collector as a scheduled job: ask the gate, collect on a task of its
// own, publish what came out. A collection never fails the job: errors and
// exceptions reach the bus as CollectorFailed, and the job keeps its schedule.
// With a sign-in scope, a collection is done for the user signed in when it
// began: nobody signed in, nothing is collected; the sign-in ending stops the
// collection in flight (it is cancelled and waited for), and what it
// produced, failures included, is published only while that sign-in lasts.
// A job that finds its gate closed sleeps until the gate wakes it, when the
// gate can (tracking stopped or paused), so an agent that is not tracking
// stays asleep; the run after the wake is scheduled as after any closed gate.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/ports.hpp"

namespace qv_collectors::runner {

inline constexpr std::string_view kLogTarget = "qv_collectors::runner";

// After a run whose gate was closed the job looks again after at most this
// long, so a job with a long interval (system information, every 6 hours)
// does not sleep through the start of tracking. Shorter intervals stay.
inline constexpr std::chrono::seconds kClosedGateRetry{30};

// "collector panicked: task <name> panicked with message \"<text>\"", or
// without the message part when the failure carried no text.
std::string panic_reason(std::string_view collector_name, std::string_view text);

// The schedule to report after a run: the configured one, or, when the gate
// was closed, one that comes back within kClosedGateRetry.
qv_core::ports::scheduler::JobSchedule schedule_after(const qv_core::ports::scheduler::JobSchedule& configured,
                                                      bool gate_was_closed);

class CollectorJob final : public qv_core::ports::ScheduledJob {
 public:
  // gate may be null: the job then always collects. signed_in may be null:
  // the job then collects for nobody in particular.
  CollectorJob(qv_core::DeviceId device_id, std::shared_ptr<qv_core::ports::CollectionGate> gate,
               std::shared_ptr<qv_core::ports::Collector> collector,
               std::shared_ptr<qv_core::ports::EventPublisher> publisher,
               std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::ports::scheduler::JobSchedule schedule,
               std::shared_ptr<qv_core::ports::SignInScope> signed_in = nullptr);

  const std::string& name() const override { return name_; }
  qv_core::ports::scheduler::JobSchedule schedule() const override;
  // Always succeeds.
  qv_core::Task<qv_core::Status> run() override;
  // Ends a sleep on a closed gate; passed on to a collector that can end its
  // collection early.
  void request_stop() noexcept override;

  const std::shared_ptr<qv_core::ports::CollectionGate>& gate() const { return gate_; }
  const std::shared_ptr<qv_core::ports::Collector>& collector() const { return collector_; }
  const std::shared_ptr<qv_core::ports::SignInScope>& sign_in_scope() const { return signed_in_; }

 private:
  struct Collected;
  // The collection on a task of its own; with a sign-in, cancelled (and
  // waited for) when that sign-in ends first.
  qv_core::Task<Collected> collect(std::optional<qv_core::ports::SignInScope::Mark> sign_in);
  // The race of collect() with a sign-in, run on a strand of its own.
  qv_core::Task<Collected> collect_for(qv_core::ports::SignInScope::Mark sign_in);
  // The events of a finished collection, in order.
  qv_core::Task<void> publish_outcome(Collected collected, qv_core::Timestamp started);
  qv_core::Task<void> publish(qv_core::event::DomainEvent event);
  // Until the gate may have opened or the job is stopped; at once when the
  // gate cannot promise to wake it.
  qv_core::Task<void> sleep_until_gate_may_open();

  qv_core::DeviceId device_id_;
  std::shared_ptr<qv_core::ports::CollectionGate> gate_;
  std::shared_ptr<qv_core::ports::Collector> collector_;
  std::shared_ptr<qv_core::ports::EventPublisher> publisher_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::ports::scheduler::JobSchedule schedule_;
  std::shared_ptr<qv_core::ports::SignInScope> signed_in_;
  std::string name_;
  std::atomic<bool> gate_was_closed_{false};

  std::mutex wake_mu_;
  bool stopping_ = false;                                  // guarded by wake_mu_
  std::shared_ptr<qv_core::OneSlotNotification> waiter_;  // guarded by wake_mu_; made on first sleep
};

}  // namespace qv_collectors::runner
