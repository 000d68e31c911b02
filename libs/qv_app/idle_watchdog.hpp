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
// until it is settled. Every entry point -- the look, an idle reading, lost
// input, a step the user asked for -- enters the sleeps found since the last
// one and settles them by the one rule of sleep_rule.hpp. For that rule the
// watchdog remembers the last input it knows of: an idle reading's time
// less its idle time, a step the user asked for (a pause, a stop, a
// sign-out, an answered decision, a start or resume of tracking), and the
// start of a running span (a start or a resume, each the user's). Lost
// input is measured from it too, with every sleep of the running span since
// it, also one the look let go as work.
//
// What each event does in each state (D: the pending decision; "judge":
// sleep_rule::judge on the unsettled sleeps, then its pause, if any):
//
//   event            no decision         D open, timer paused   D open, timer running
//                                        by it                  again
//   look             judge               nothing: no span       judge; a pause for a
//                                                               sleep replaces D
//   idle reading     judge               nothing: no span,      judge; a pause for a
//                                        idle pause refused     sleep replaces D, an
//                                                               idle one is refused
//   lost input       judge               nothing, as a reading  judge; a pause for a
//                                                               sleep replaces D, an
//                                                               idle one is refused
//   user step        judge as a user     a Pause answers done   judge as a user step
//   (look before     step, then the      when D is a sleep's;
//   it)              step                then the step
//   keep             nothing             away time stored,      resumes what D paused
//                                        both resumed; none     of tracking; none
//   discard          nothing             away time taken off,   as keep (the timer's
//                                        both resumed; none     time stays); none
//   stop, sign-out   look, step          look, then the step    look, then the step
//                                        with D discarded in    clears D in its
//                                        its commit; none       commit; none
//   stop tracking    look, step          look, then tracking    look, then tracking
//                                        stops with D's away    stops, clearing D in
//                                        time taken off the     its commit; the timer
//                                        timer in its commit;   runs on; none
//                                        the timer stays
//                                        paused; none
//
// A pause for time away stores the timer's pause and tracking's in one
// commit, or nothing: no decision opens for a pause that is not stored.
// Until one is, an idle reading's pause is tried again at the next idle
// reading; a sleep's stays unsettled: a checkpoint leaves it out, the next
// look tries again, and a step the user asked for answers the failure
// rather than store the night as work. A decision is cleared only together
// with the commit that resolves it: a keep, discard, stop, stop of tracking
// or sign-out that cannot commit answers its error and leaves D and the
// timer as they were.
//
// A pause or a resolution, once begun, runs to its end whatever cancellation
// reaches its caller: its commits are applied and its decision recorded or
// cleared together.
//
// Locking: the watchdog lock (asynchronous) guards the pending decision and
// the sleeps not settled yet, and is held for the whole of a look, an idle
// report and a resolution, including the calls into the work service, so an
// automatic pause and a resolution never interleave. Order: the watchdog
// lock first, then the timer lock and the tracking lock, in that order,
// inside the called operation's unit; neither service ever takes the
// watchdog lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qv_app/sleep_rule.hpp"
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

// What a look for sleeps found.
struct SleepLook {
  // Whether the timer runs after the look.
  bool running = false;
  // Whether the look paused the timer for a sleep.
  bool paused = false;
  // Sleeps in the running span not settled yet: those that wait for the
  // next idle reading to tell whether they were time away, and those whose
  // pause could not be stored; a checkpoint does not store them yet.
  qv_core::WallDuration unsettled;
  // Whether the timer stands in the pause of an open decision about a sleep
  // (this look's, or an earlier one's).
  bool held_for_sleep = false;
  // A pause for a sleep that was due and could not be made: its error.
  qv_core::Status pause_for_sleep;
};

class IdleWatchdog {
 public:
  // Nothing pending, no sleeps looked for. Made by the work service, which
  // outlives it.
  IdleWatchdog(work::WorkService& work, std::shared_ptr<const qv_core::ports::Clock> clock);

  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // One idle-status observation. When the user is idle, tracking is active
  // and nothing is pending: pauses tracking and the timer (one commit), and
  // records the time away as the pending decision. Sleeps in the stretch
  // since the user's last input (duration_idle ago) make it time away that
  // pauses the timer once it reaches the threshold, also while a decision
  // is pending, which it replaces (see sleep_rule.hpp). Failures inside
  // reach no caller: a pause that could not be stored is logged (once
  // while it fails) and tried again.
  qv_core::Task<void> on_idle(bool is_idle, qv_core::WallDuration duration_idle);
  // Input that could be read has been unreadable for the idle threshold of
  // tracked time (the display went away): pauses as a reading of the
  // stretch since the last input known would, with every sleep in it
  // counted once; `unreadable_for` stands in only when no input is known.
  // A pause it makes is logged with a line that says why.
  qv_core::Task<void> on_input_lost(qv_core::WallDuration unreadable_for);
  // From now on, sleeps of the machine are looked for, against `threshold`
  // (the idle collector's).
  void watch_sleep(std::chrono::milliseconds threshold);
  // Looks for sleeps in the timer's running span and settles what it can
  // (see above); the periodic look, and the one before a checkpoint.
  qv_core::Task<SleepLook> look_for_sleep();
  // The look before a step the user asked for that fixes the running time
  // (a pause, a stop, a sign-out): a stretch that did not reach the
  // threshold was work. Also tells whether the timer stands in the pause of
  // an open decision about a sleep, which a Pause finds done.
  qv_core::Task<SleepLook> look_before_user_step();
  // The away time awaiting a decision, if any.
  qv_core::Task<std::optional<qv_core::WallDuration>> pending();
  // Settles the pending decision: resumes the tracking it paused, then keep
  // counts the away time, !keep takes it off the timer it paused, which
  // resumes in the same commit; the decision is cleared once that is in.
  // With nothing pending it does nothing. A step that cannot commit is the
  // error, logged: the decision and the timer stay as they were (tracking
  // resumed before it stays resumed).
  qv_core::Task<qv_core::Status> resolve(bool keep);
  // A start or resume of tracking the user asked for: input now. The
  // sleeps found so far are entered first, so they lie before it.
  qv_core::Task<void> note_user_step();
  // A requested stop (a StopTimer, a StopTracking, a sign-out): looks as
  // before a user's step, then, under the watchdog lock, runs `stop` with
  // what the pending decision takes off the timer (its away time, when the
  // timer still stands in the pause it made). The decision is cleared only
  // when `stop` succeeded; a failure leaves it open and is the answer. The
  // look's failed pause for a sleep fails the stop before it is tried.
  using StopStep = std::function<qv_core::Task<qv_core::Status>(std::optional<timer::AwayDiscard>)>;
  qv_core::Task<qv_core::Status> stop_settling(StopStep stop);

 private:
  struct Decision {
    qv_core::WallDuration away;
    // The pause the watchdog itself made; empty when the timer was already
    // paused or stopped (or did not pause).
    std::optional<timer::PauseMark> timer_pause;
    // Whether the watchdog paused tracking (a resolution resumes only that).
    bool tracking_paused = false;
    // Whether the away time holds a sleep.
    bool for_sleep = false;
  };
  // The sleeps of one running span that are not settled yet.
  struct SpanSleeps {
    std::uint64_t generation = 0;
    std::chrono::nanoseconds entered{0};      // the span's sleep entered below so far
    std::chrono::nanoseconds last_look{0};    // awake clock at the last look
    std::vector<sleep_rule::Sleep> unsettled;
    // Every sleep of the span found after the last input known, settled or
    // not: the sleeps in the stretch lost input is measured over.
    std::vector<sleep_rule::Sleep> since_input;
  };
  // What an entry point knows beyond the clocks.
  struct Report {
    enum class Kind { Look, UserStep, Reading, InputLost } kind = Kind::Look;
    qv_core::WallDuration idle;
    bool is_idle = false;
  };

  // Every entry point: takes the lock, enters the sleeps found since the
  // last one, judges them and acts on the verdict. Runs to its end once
  // begun (the callers shield it).
  qv_core::Task<SleepLook> judge(Report report);
  qv_core::Task<qv_core::Status> resolve_locked(bool keep);
  // Input now, after entering the sleeps found so far. With the watchdog
  // lock held.
  qv_core::Task<void> note_user_step_locked();
  qv_core::Task<qv_core::Status> stop_settling_locked(StopStep stop);
  // Enters the sleeps of `span` not entered yet, with the last input known
  // before them when idle readings come in (tracking active); forgets those
  // of a span that ended. Called with the watchdog lock held.
  void enter_sleeps(const std::optional<timer::SpanSleep>& span, bool readings_come);
  // Input at `at` on the awake clock; sleeps found before it leave the
  // stretch since the last input. With the watchdog lock held.
  void note_input(std::chrono::nanoseconds at);
  // The last input known before `at`, if an idle reading came in within
  // sleep_rule::kReadingWait before it. With the watchdog lock held.
  std::optional<std::chrono::nanoseconds> input_known_before(std::chrono::nanoseconds at) const;
  // The automatic pause for an idle report: tracking and the timer, in one
  // commit; nothing when a decision is pending. Whether it paused; a pause
  // that could not be stored is logged (once while it fails).
  qv_core::Task<bool> pause_as_idle(qv_core::WallDuration away);
  // The automatic pause for time away that holds a sleep: the timer of the
  // running span `span` names (and tracking when active), in one commit,
  // also when a decision is pending, which it replaces. Whether it paused:
  // false when that span has ended, the error when the pause could not be
  // stored.
  qv_core::Task<qv_core::Result<bool>> pause_for_sleep(qv_core::WallDuration away, std::uint64_t span);
  // Whether the timer stands in the pause of the pending decision, which is
  // about a sleep.
  qv_core::Task<bool> held_for_sleep_locked();
  std::optional<std::chrono::milliseconds> threshold() const;

  work::WorkService& work_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  // Milliseconds; negative while sleeps are not watched.
  std::atomic<std::int64_t> sleep_threshold_ms_{-1};

  qv_core::async_mutex::AsyncMutex lock_;
  // Guarded by lock_.
  std::optional<Decision> pending_;
  std::optional<SpanSleeps> sleeps_;
  std::optional<std::chrono::nanoseconds> last_input_;       // awake clock
  std::optional<std::chrono::nanoseconds> last_reading_at_;  // awake clock
  // Whether the last pause for a sleep, or for idle time, failed (each
  // logged once until one works).
  bool sleep_pause_failing_ = false;
  bool idle_pause_failing_ = false;
};

// How often the agent looks whether the machine slept while the timer runs.
// A steady timer does not run during a suspend, so the first look after
// waking comes at most this long after it. While the timer does not run a
// sleep cannot matter and the loop waits, without waking, until it runs.
// A sleep shorter than this period is no sleep.
inline constexpr std::chrono::milliseconds kSleepLookWhileRunning = sleep_rule::kShortestSleep;

// watchdog->look_for_sleep() every kSleepLookWhileRunning while `timer`
// runs, from the moment it begins to run. Runs until cancelled; a look under
// way is finished first.
qv_core::Task<void> keep_looking_for_sleep(std::shared_ptr<IdleWatchdog> watchdog,
                                           std::shared_ptr<timer::TimerService> timer);

}  // namespace qv_app::idle_watchdog
