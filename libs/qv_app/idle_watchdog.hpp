#pragma once

// Pauses tracking and the timer when the user has been away, remembers how
// long they were away, and later lets the user decide whether that time
// counts: keep it, or discard it from the timer.
//
// The watchdog gives back away time and resumes the timer only when it paused
// the timer itself: a timer the user had already paused (or that changed in
// any way since the automatic pause) is left exactly as it is.
//
// The pauses and resumes themselves are the work service's (which owns the
// watchdog): the watchdog decides when, and keeps the pending decision.
//
// Locking: the watchdog lock (asynchronous) is held for the whole of on_idle
// and resolve, including the calls into the work service, so an automatic
// pause and a resolution never interleave. Order: the watchdog lock first,
// then the tracking or the timer lock inside the called operation; neither
// service ever takes the watchdog lock.

#include <memory>
#include <optional>
#include <string_view>

#include "qv_core/async/async_mutex.hpp"
#include "qv_app/timer.hpp"
#include "qv_core/error.hpp"
#include "qv_core/time.hpp"

namespace qv_app::work {
class WorkService;
}

namespace qv_app::idle_watchdog {

inline constexpr std::string_view kLogTarget = "qv_app::idle_watchdog";

class IdleWatchdog {
 public:
  // Nothing pending. Made by the work service, which outlives it.
  explicit IdleWatchdog(work::WorkService& work);

  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // One idle-status observation. When the user is idle, nothing is pending
  // and tracking is active: pauses tracking, then (only if that worked) the
  // timer, and records duration_idle as the pending decision. Every failure
  // inside is dropped.
  qv_core::Task<void> on_idle(bool is_idle, qv_core::WallDuration duration_idle);
  // Input that could be read has been unreadable for the idle threshold of
  // tracked time (the display went away): the same pause and pending
  // decision as an idle reading of `away`, and a log line that says why.
  qv_core::Task<void> on_input_lost(qv_core::WallDuration away);
  // The away time awaiting a decision, if any.
  qv_core::Task<std::optional<qv_core::WallDuration>> pending();
  // Settles the pending decision: keep counts the away time, !keep takes it
  // off the timer it paused. Resumes tracking and that timer and clears the
  // decision. Always succeeds; with nothing pending it does nothing.
  qv_core::Task<qv_core::Status> resolve(bool keep);
  // Before a requested stop: a pending decision is resolved as a discard.
  // Reads and resolves in two lock periods; a decision resolved in between
  // makes the second a no-op.
  qv_core::Task<void> settle();

 private:
  struct Decision {
    qv_core::WallDuration away;
    // The pause the watchdog itself made; empty when the timer was already
    // paused or stopped (or did not pause).
    std::optional<timer::PauseMark> timer_pause;
  };

  // The automatic pause with `away` as the pending decision; whether it
  // paused.
  qv_core::Task<bool> pause_for(qv_core::WallDuration away);

  work::WorkService& work_;

  qv_core::async_mutex::AsyncMutex lock_;
  std::optional<Decision> pending_;  // guarded by lock_
};

}  // namespace qv_app::idle_watchdog
