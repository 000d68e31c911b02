#pragma once

// The agent's tracking switch: whether the collectors may collect. Stopped,
// active or paused, kept in memory only, every change announced on the bus.
// Seen through the CollectionGate port it is the collectors' gate: open
// exactly while tracking is active.
//
// Locking: the tracking lock is held only for the state check and update
// (never across an await, never while publishing, and no other lock is taken
// under it), so a plain mutex serves; a gate question never waits on a
// database or another service.

#include <memory>
#include <mutex>

#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/model.hpp"
#include "qv_core/ports.hpp"

namespace qv_app::tracking {

class TrackingService final : public qv_core::ports::CollectionGate {
 public:
  // Starts stopped.
  TrackingService(std::shared_ptr<qv_core::ports::EventPublisher> publisher,
                  std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id);

  TrackingService(const TrackingService&) = delete;
  TrackingService& operator=(const TrackingService&) = delete;

  // Stopped -> active (started_at = now); TrackingStarted.
  qv_core::Task<qv_core::Status> start();
  // Active -> paused, started_at kept; TrackingPaused.
  qv_core::Task<qv_core::Status> pause();
  // Paused -> active, started_at kept; TrackingResumed.
  qv_core::Task<qv_core::Status> resume();
  // Active or paused -> stopped; TrackingStopped.
  qv_core::Task<qv_core::Status> stop();

  // The state at the clock's current instant. Never fails.
  qv_core::Task<qv_core::model::TrackingSnapshot> snapshot();
  // The current state. Never fails.
  qv_core::Task<qv_core::model::TrackingState> state();
  // True exactly while tracking is active.
  qv_core::Task<bool> is_open() override;

 private:
  template <typename Rule>
  qv_core::Task<qv_core::Status> transition(Rule rule, qv_core::event::DomainEvent event);

  std::shared_ptr<qv_core::ports::EventPublisher> publisher_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;

  mutable std::mutex mu_;
  qv_core::model::TrackingState state_;  // guarded by mu_
};

}  // namespace qv_app::tracking
