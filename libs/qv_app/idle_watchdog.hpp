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
// Time the machine slept while the timer ran is time away too: the X server's
// idle counter does not advance during a suspend, so no idle reading would
// ever tell of it. Once watch_sleep() is called, a sleep that with the idle
// time before it reaches the idle threshold pauses the running timer when
// the machine wakes, with that time as the pending decision; a shorter sleep
// counts as work, as a short idle does.
//
// A pause or a resolution, once begun, runs to its end whatever cancellation
// reaches its caller: its commits are applied and its decision recorded or
// cleared together.
//
// Locking: the watchdog lock (asynchronous) is held for the whole of on_idle
// and resolve, including the calls into the work service, so an automatic
// pause and a resolution never interleave. Order: the watchdog lock first,
// then the tracking or the timer lock inside the called operation; neither
// service ever takes the watchdog lock. The sleep bookkeeping has a plain
// lock of its own, held only to read and write it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "qv_core/async/async_mutex.hpp"
#include "qv_app/timer.hpp"
#include "qv_core/error.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/time.hpp"

namespace qv_app::work {
class WorkService;
}

namespace qv_app::idle_watchdog {

inline constexpr std::string_view kLogTarget = "qv_app::idle_watchdog";

// How recent the last idle reading must be, in time the machine was awake,
// to count as the idle time before a sleep: the idle collector reads every
// 15 to 18 s while tracking.
inline constexpr std::chrono::seconds kFreshIdleReading{60};

class IdleWatchdog {
 public:
  // Nothing pending, no sleeps looked for. Made by the work service, which
  // outlives it.
  IdleWatchdog(work::WorkService& work, std::shared_ptr<const qv_core::ports::Clock> clock);

  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // One idle-status observation. When the user is idle, nothing is pending
  // and tracking is active: pauses tracking, then (only if that worked) the
  // timer, and records duration_idle as the pending decision. Every failure
  // inside is dropped. Every reading is kept as the idle time before a sleep
  // that may follow.
  qv_core::Task<void> on_idle(bool is_idle, qv_core::WallDuration duration_idle);
  // Input that could be read has been unreadable for the idle threshold of
  // tracked time (the display went away): the same pause and pending
  // decision as an idle reading of `away`, and a log line that says why.
  qv_core::Task<void> on_input_lost(qv_core::WallDuration away);
  // From now on, sleeps of the machine are looked for, against `threshold`
  // (the idle collector's).
  void watch_sleep(std::chrono::milliseconds threshold);
  // Whether the machine slept while the timer ran, since the last look. A
  // sleep that, with the idle time before it, reaches the threshold pauses
  // the timer (and tracking, when active) with that time as the pending
  // decision, unless one is pending already; a log line says why. A sleep
  // before the timer's running span began is never counted. The agent looks
  // every second while the timer runs, and settle() looks first, so a stop
  // right after waking does not count the sleep either. Gives whether the
  // timer runs after the look.
  qv_core::Task<bool> look_for_sleep();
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
    // Whether the watchdog paused tracking (a resolution resumes only that).
    bool tracking_paused = false;
  };
  enum class Cause { Idle, Sleep };

  // The automatic pause with `away` as the pending decision; whether it
  // paused. Shielded: once begun it ends with the decision recorded.
  qv_core::Task<bool> pause_for(qv_core::WallDuration away, Cause cause);
  qv_core::Task<bool> pause_for_unshielded(qv_core::WallDuration away, Cause cause);
  qv_core::Task<void> resolve_unshielded(bool keep);
  // The time away to report for the sleep in `span` not seen at the last
  // look, if it reaches the threshold; remembers what was seen.
  std::optional<qv_core::WallDuration> note_sleep(const std::optional<timer::SpanSleep>& span);

  work::WorkService& work_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;

  qv_core::async_mutex::AsyncMutex lock_;
  std::optional<Decision> pending_;  // guarded by lock_

  struct IdleReading {
    qv_core::WallDuration idle;
    std::chrono::nanoseconds awake_at;
  };
  std::mutex sleep_mu_;
  std::optional<std::chrono::milliseconds> sleep_threshold_;  // guarded by sleep_mu_; none: not watched
  std::optional<timer::SpanSleep> sleep_seen_;                // guarded by sleep_mu_: at the last look
  std::optional<IdleReading> last_reading_;                   // guarded by sleep_mu_
};

// How often the agent looks whether the machine slept. A steady timer does
// not run during a suspend, so while the timer runs the first look after
// waking comes at most a second after it. Otherwise a sleep cannot matter
// until the timer runs again, and an idle agent stays asleep: a look then
// also sees a sleep that began before it, within the running span.
inline constexpr std::chrono::milliseconds kSleepLookWhileRunning{1'000};
inline constexpr std::chrono::milliseconds kSleepLookOtherwise{60'000};

// watchdog->look_for_sleep() at those periods, the first a second after the
// start. Runs until cancelled; a look under way is finished first.
qv_core::Task<void> keep_looking_for_sleep(std::shared_ptr<IdleWatchdog> watchdog);

}  // namespace qv_app::idle_watchdog
