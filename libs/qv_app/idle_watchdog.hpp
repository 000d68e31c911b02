#pragma once

// Pauses tracking and the timer when the user has been away, remembers how
// long they were away, and later lets the user decide whether that time
// counts: keep it, or discard it from the timer.
//
// The watchdog gives back away time and resumes the timer only when it paused
// the timer itself: a timer the user had already paused (or that changed in
// any way since the automatic pause) is left exactly as it is. Until the
// user keeps it, the away time is not in the stored entry: an agent that
// ends with a decision open (stopped, killed, or the power gone) brings the
// timer back with the time worked, as if the away time had been discarded.
//
// The pauses and resumes themselves are the work service's (which owns the
// watchdog): the watchdog decides when, and keeps the pending decision.
//
// Time the machine slept while the timer ran is time away too, but no idle
// reading tells of it: the X server's idle counter stands still during a
// suspend. Once watch_sleep() is called, the sleeps inside the timer's
// running span are looked for (every second while it runs, and first thing
// in every step that fixes or stores the running time), and each is kept
// until it is settled:
//   - sleeps that reach the idle threshold by themselves pause the timer
//     (and tracking, when active) with their length as the pending decision,
//     replacing one that is pending (whose timer pause the user has already
//     ended by resuming, since the timer ran again);
//   - a shorter sleep waits for the next idle reading: when no input came
//     between the sleep and the reading, the sleep is part of the time away
//     the reading tells of (which then pauses as idle once the two together
//     reach the threshold); when input came, the sleep was work;
//   - with no reading to wait for (tracking not active, or none came within
//     kReadingWait of waking) or at a step the user asked for (which is
//     input itself), a shorter sleep is work.
// A sleep is never counted as work without one of these.
//
// A pause or a resolution, once begun, runs to its end whatever cancellation
// reaches its caller: its commits are applied and its decision recorded or
// cleared together.
//
// Locking: the watchdog lock (asynchronous) guards the pending decision and
// the sleeps not settled yet, and is held for the whole of a look, an idle
// report and a resolution, including the calls into the work service, so an
// automatic pause and a resolution never interleave. Order: the watchdog
// lock first, then the tracking or the timer lock inside the called
// operation; neither service ever takes the watchdog lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qv_app/timer.hpp"
#include "qv_core/async/async_mutex.hpp"
#include "qv_core/error.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/time.hpp"

namespace qv_app::work {
class WorkService;
}

namespace qv_app::idle_watchdog {

inline constexpr std::string_view kLogTarget = "qv_app::idle_watchdog";

// How long, awake, a sleep short of the threshold waits for an idle reading
// to tell whether the user was away around it. The idle collector reads
// every 15 to 18 s while tracking; none by then means none are coming (no
// idle facility on this display), and the sleep was work.
inline constexpr std::chrono::seconds kReadingWait{60};

// What a look for sleeps found.
struct SleepLook {
  // Whether the timer runs after the look.
  bool running = false;
  // Whether the look paused the timer for a sleep.
  bool paused = false;
  // Sleeps in the running span that wait for the next idle reading to tell
  // whether they were time away; a checkpoint does not store them yet.
  qv_core::WallDuration unsettled;
};

class IdleWatchdog {
 public:
  // Nothing pending, no sleeps looked for. Made by the work service, which
  // outlives it.
  IdleWatchdog(work::WorkService& work, std::shared_ptr<const qv_core::ports::Clock> clock);

  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // One idle-status observation. The sleeps since the user's last input
  // (duration_idle ago) are part of the time away. When the user is idle (or,
  // with those sleeps, away for the threshold), tracking is active and
  // nothing is pending: pauses tracking, then (only if that worked) the
  // timer, and records the time away as the pending decision. Every failure
  // inside is dropped.
  qv_core::Task<void> on_idle(bool is_idle, qv_core::WallDuration duration_idle);
  // Input that could be read has been unreadable for the idle threshold of
  // tracked time (the display went away): the same pause and pending
  // decision as an idle reading of `away`, and a log line that says why.
  qv_core::Task<void> on_input_lost(qv_core::WallDuration away);
  // From now on, sleeps of the machine are looked for, against `threshold`
  // (the idle collector's).
  void watch_sleep(std::chrono::milliseconds threshold);
  // Looks for sleeps in the timer's running span and settles what it can
  // (see above); the periodic look, and the one before a checkpoint.
  qv_core::Task<SleepLook> look_for_sleep();
  // The look before a step the user asked for that fixes the running time
  // (a pause, a stop, a sign-out): sleeps that did not reach the threshold
  // are settled as work.
  qv_core::Task<SleepLook> look_before_user_step();
  // The away time awaiting a decision, if any.
  qv_core::Task<std::optional<qv_core::WallDuration>> pending();
  // Settles the pending decision: keep counts the away time, !keep takes it
  // off the timer it paused. Resumes tracking and that timer and clears the
  // decision. Always succeeds; with nothing pending it does nothing.
  qv_core::Task<qv_core::Status> resolve(bool keep);
  // Before a requested stop: looks as before a user's step, then a pending
  // decision is resolved as a discard. Reads and resolves in two lock
  // periods; a decision resolved in between makes the second a no-op.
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
  // One sleep of the running span, placed on the awake clock: it began after
  // `awake_at` (the last look before it, or the span's start) and was found
  // at `found_at`.
  struct Sleep {
    std::chrono::nanoseconds awake_at{0};
    std::chrono::nanoseconds found_at{0};
    qv_core::WallDuration slept;
  };
  // The sleeps of one running span that are not settled yet.
  struct SpanSleeps {
    std::uint64_t generation = 0;
    std::chrono::nanoseconds entered{0};      // the span's sleep entered below so far
    std::chrono::nanoseconds last_look{0};    // awake clock at the last look
    std::vector<Sleep> unsettled;
  };
  enum class Purpose { Watch, UserStep };

  qv_core::Task<SleepLook> look(Purpose purpose);
  qv_core::Task<SleepLook> look_locked(Purpose purpose);
  qv_core::Task<void> on_idle_locked(bool is_idle, qv_core::WallDuration duration_idle);
  qv_core::Task<void> on_input_lost_locked(qv_core::WallDuration away);
  qv_core::Task<void> resolve_locked(bool keep);
  // Enters the sleeps of `span` not entered yet; forgets those of a span
  // that ended. Called with the watchdog lock held.
  void enter_sleeps(const std::optional<timer::SpanSleep>& span);
  // The unsettled sleeps that began after `awake_at`, summed; all of them
  // count as settled afterwards.
  qv_core::WallDuration settle_sleeps_after(std::chrono::nanoseconds awake_at);
  qv_core::WallDuration unsettled_sum() const;
  // The automatic pause for an idle report: tracking first, and the timer
  // only if that worked; nothing when a decision is pending. Whether it paused.
  qv_core::Task<bool> pause_as_idle(qv_core::WallDuration away);
  // The automatic pause for time away that holds a sleep: the timer of the
  // running span `span` names (and tracking when active), also when a
  // decision is pending, which it replaces. Whether it paused.
  qv_core::Task<bool> pause_for_sleep(qv_core::WallDuration away, std::uint64_t span);
  std::optional<std::chrono::milliseconds> threshold() const;

  work::WorkService& work_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  // Milliseconds; negative while sleeps are not watched.
  std::atomic<std::int64_t> sleep_threshold_ms_{-1};

  qv_core::async_mutex::AsyncMutex lock_;
  std::optional<Decision> pending_;      // guarded by lock_
  std::optional<SpanSleeps> sleeps_;     // guarded by lock_
};

// How often the agent looks whether the machine slept while the timer runs.
// A steady timer does not run during a suspend, so the first look after
// waking comes at most this long after it. While the timer does not run a
// sleep cannot matter and the loop waits, without waking, until it runs.
inline constexpr std::chrono::milliseconds kSleepLookWhileRunning{1'000};

// watchdog->look_for_sleep() every kSleepLookWhileRunning while `timer`
// runs, from the moment it begins to run. Runs until cancelled; a look under
// way is finished first.
qv_core::Task<void> keep_looking_for_sleep(std::shared_ptr<IdleWatchdog> watchdog,
                                           std::shared_ptr<timer::TimerService> timer);

}  // namespace qv_app::idle_watchdog
