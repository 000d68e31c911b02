#pragma once

// The agent's tracking switch: whether the collectors may collect. Stopped,
// active or paused, kept in memory only, every change announced on the bus.
// Seen through the CollectionGate port it is the collectors' gate: open
// exactly while tracking is active.
//
// Locking: changes are serialised by an asynchronous change lock, held from
// the state check until the change's event is committed and announced
// (publishing::Unit), so events reach the outbox in the order of the changes.
// The state itself sits under a plain mutex held only to read or set it, so a
// gate question never waits on a database or another service.
//
// Jobs whose gate is closed sleep instead of asking again and again: the
// service wakes each one that asked (wake_when_open) once tracking becomes
// active, so an agent that is not tracking does not wake the machine.

#include <memory>
#include <mutex>
#include <vector>

#include "qv_core/async/async_mutex.hpp"
#include "qv_core/async/one_slot_notification.hpp"
#include "qv_app/publishing.hpp"
#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/model.hpp"
#include "qv_core/ports.hpp"

namespace qv_app::tracking {

class TrackingService final : public qv_core::ports::CollectionGate {
 public:
  // Starts stopped.
  TrackingService(std::shared_ptr<qv_core::ports::ChangeJournal> journal,
                  std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id);

  TrackingService(const TrackingService&) = delete;
  TrackingService& operator=(const TrackingService&) = delete;

  // Each change commits alone, or joins a request's unit.

  // Stopped -> active (started_at = now); TrackingStarted.
  qv_core::Task<qv_core::Status> start();
  qv_core::Task<qv_core::Status> start(publishing::Unit& unit);
  // For a timer that resumes: paused -> active (TrackingResumed), and after a
  // restart, where tracking always begins stopped, stopped -> active
  // (TrackingStarted). Active: the resume's InvalidState.
  qv_core::Task<qv_core::Status> resume_or_start(publishing::Unit& unit);
  // Active -> paused, started_at kept; TrackingPaused.
  qv_core::Task<qv_core::Status> pause();
  qv_core::Task<qv_core::Status> pause(publishing::Unit& unit);
  // Paused -> active, started_at kept; TrackingResumed.
  qv_core::Task<qv_core::Status> resume();
  qv_core::Task<qv_core::Status> resume(publishing::Unit& unit);
  // Active or paused -> stopped; TrackingStopped.
  qv_core::Task<qv_core::Status> stop();
  qv_core::Task<qv_core::Status> stop(publishing::Unit& unit);

  // The state at the clock's current instant. Never fails.
  qv_core::Task<qv_core::model::TrackingSnapshot> snapshot();
  // The current state. Never fails.
  qv_core::Task<qv_core::model::TrackingState> state();
  // True exactly while tracking is active.
  qv_core::Task<bool> is_open() override;
  // Wakes `waiter` the next time tracking becomes active (at once when it is).
  qv_core::Task<bool> wake_when_open(std::weak_ptr<qv_core::OneSlotNotification> waiter) override;

 private:
  enum class Move : std::uint8_t { Start, Pause, Resume, Stop, ResumeOrStart };
  qv_core::Task<qv_core::Status> transition(publishing::Unit& unit, Move move);
  void set_state(qv_core::model::TrackingState next);
  qv_core::Task<qv_core::Status> transition_alone(Move move);

  std::shared_ptr<qv_core::ports::ChangeJournal> journal_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;

  qv_core::async_mutex::AsyncMutex change_lock_;
  mutable std::mutex mu_;
  qv_core::model::TrackingState state_;  // guarded by mu_
  // Woken and forgotten when tracking becomes active; guarded by mu_.
  std::vector<std::weak_ptr<qv_core::OneSlotNotification>> open_waiters_;
};

}  // namespace qv_app::tracking
