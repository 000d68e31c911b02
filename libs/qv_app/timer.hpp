#pragma once

// The agent's one work timer: stopped, running or paused, with the time entry
// of the current run kept up to date in the database and every change
// announced on the event bus.
//
// Counting: a running span is the time since boot that passed while it ran,
// so a step of the wall clock (set back or forward by the user or a time
// service) changes no duration, and time the machine slept counts as it
// passed (the idle watchdog deals with a long sleep as time away). The entry's
// start and end are wall-clock instants, as the user reads them.
//
// Locking: one timer lock (asynchronous) guards the state. It is held from
// the state check until the change is committed -- the entry write and the
// event in one transaction (publishing::Unit) -- and announced on the bus, so
// entry writes and events land in the order of the state changes: a pause's
// write can never overtake a stop's and reopen its entry, and its event can
// never be queued after the stop's. The new state is applied only once the
// commit succeeded. While holding the lock the service calls only the clock
// and the time-entry repository (reads), and in a request's unit the
// tracking service after it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv_core/async/async_mutex.hpp"
#include "qv_core/async/one_slot_notification.hpp"
#include "qv_app/publishing.hpp"
#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/model.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/time.hpp"

namespace qv_app::timer {

inline constexpr std::string_view kLogTarget = "qv_app::timer";
// How often a running timer's entry is brought up to date: what a crash or a
// power loss can cost at most.
inline constexpr std::chrono::milliseconds kProgressPeriod{60'000};

// What pausing, resuming or stopping a timer that is not there answers.
qv_core::CoreError no_active_timer();

// Names one particular pause of the timer: the entry and the state generation
// that pause produced. Any later change of the timer (resume, stop, start,
// restore, another pause) makes the mark stale.
struct PauseMark {
  qv_core::TimeEntryId time_entry_id;
  std::uint64_t generation = 0;
  friend bool operator==(const PauseMark&, const PauseMark&) = default;
};

// How long the machine slept during the timer's current running span, and
// the state generation that names that span (it changes with every start,
// pause, resume, stop or restore), with the awake clock (which stands still
// while the machine sleeps) where the span began and now.
struct SpanSleep {
  std::uint64_t generation = 0;
  std::chrono::nanoseconds slept{0};
  std::chrono::nanoseconds awake_at_start{0};
  std::chrono::nanoseconds awake_now{0};
};

// The away time of an open decision, which a stop takes off the timer while
// it still stands in the pause the decision made.
struct AwayDiscard {
  PauseMark mark;
  qv_core::WallDuration away;
};

class TimerService {
 public:
  // Starts stopped. entries serves the reads; every write goes through the
  // journal together with its event.
  TimerService(std::shared_ptr<qv_core::ports::TimeEntryRepository> entries,
               std::shared_ptr<qv_core::ports::ChangeJournal> journal,
               std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id);

  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Each change below commits alone, or joins a request's unit (then the
  // unit's commit makes it durable and applies it).

  // Stopped -> running: inserts a new open entry with TimerStarted.
  // Only the timer state is checked; the caller checks sign-in and project.
  qv_core::Task<qv_core::Status> start(qv_core::UserId user, std::optional<std::string> note,
                                       std::optional<std::int64_t> project_id,
                                       std::optional<std::int64_t> task_id);
  qv_core::Task<qv_core::Status> start(publishing::Unit& unit, qv_core::UserId user, std::optional<std::string> note,
                                       std::optional<std::int64_t> project_id,
                                       std::optional<std::int64_t> task_id);
  // Running -> paused: writes the elapsed time into the entry (end left
  // empty) with TimerPaused.
  qv_core::Task<qv_core::Status> pause();
  qv_core::Task<qv_core::Status> pause(publishing::Unit& unit);
  // Paused -> running; writes no entry; TimerResumed.
  qv_core::Task<qv_core::Status> resume();
  qv_core::Task<qv_core::Status> resume(publishing::Unit& unit);
  // Running or paused -> stopped: closes the entry with the total, with
  // TimerStopped carrying the project and task stored at start. With
  // `discard`, a timer still in the pause it names stops without its away
  // time: the discard goes in with the stop or not at all.
  qv_core::Task<qv_core::Status> stop();
  qv_core::Task<qv_core::Status> stop(publishing::Unit& unit, std::optional<AwayDiscard> discard = {});
  // The state at the clock's current instant. Never fails.
  qv_core::Task<qv_core::model::TimerSnapshot> snapshot();
  // The user's open entry, if any, becomes a paused timer (whatever the state
  // was); without one the state is left alone. Publishes nothing.
  qv_core::Task<qv_core::Status> restore(qv_core::UserId user);
  // While the timer runs: writes the time counted so far, less `unsettled`
  // (time whose counting is not decided yet), into its entry, end left
  // empty, without an event and without changing the state. A restored
  // timer is never running, so this is what the next start brings back.
  // Otherwise does nothing.
  qv_core::Task<qv_core::Status> record_progress(qv_core::WallDuration unsettled = {});

  // From now on `runs` is woken whenever the timer begins to run (a start or
  // a resume); null stops that. Any thread.
  void notify_when_running(std::shared_ptr<qv_core::OneSlotNotification> runs);

  // The clock the timer counts by.
  const std::shared_ptr<const qv_core::ports::Clock>& clock() const { return clock_; }

  // ---- for the idle watchdog ----

  // While the timer runs: how long the machine slept during this running
  // span so far. None otherwise.
  qv_core::Task<std::optional<SpanSleep>> slept_while_running();

  // The automatic pause for time away, joining `unit`: pause(unit)
  // (TimerPaused carries the whole elapsed time, as any pause's), but the
  // entry is written with the elapsed time less `away`: until the user keeps
  // the away time, what a restart brings back is the time worked. With
  // `span`, only the running span that generation names is paused. Gives the
  // mark the pause has once the unit commits; none, joining nothing, when
  // the timer does not run (stopped or paused by the user) or runs in
  // another span; the error, joining nothing, when the pause cannot be
  // prepared (its entry cannot be read).
  qv_core::Task<qv_core::Result<std::optional<PauseMark>>> pause_for_away(
      publishing::Unit& unit, qv_core::WallDuration away, std::optional<std::uint64_t> span = {});
  // When the timer is still in the pause `mark` names: counts the away time
  // (keep) or takes `away` off the accumulated time (never below zero),
  // writes that into the entry, end left empty, and resumes the timer, with
  // TimerResumed -- all in one commit, so a failure changes nothing.
  // Otherwise does nothing.
  qv_core::Task<qv_core::Status> settle_away(PauseMark mark, bool keep, qv_core::WallDuration away);
  // When the timer is still in the pause `discard.mark` names, joining
  // `unit`: takes the away time off the accumulated time (never below zero)
  // and writes that into the entry, end left empty; the timer stays paused,
  // and no event tells of it (the next resume or stop tells the time).
  // Otherwise joins nothing and does nothing.
  qv_core::Task<qv_core::Status> discard_away(publishing::Unit& unit, AwayDiscard discard);
  // Whether the timer is still in the pause `mark` names.
  qv_core::Task<bool> in_pause(PauseMark mark);

 private:
  using Guard = qv_core::async_mutex::AsyncMutex::Guard;

  // Each joins the unit with the lock the caller took, or fails leaving the
  // unit as it was.
  // With `away`, the entry gets the elapsed time less it (see pause_for_away).
  qv_core::Task<qv_core::Status> pause_locked(publishing::Unit& unit, Guard guard,
                                              std::optional<qv_core::WallDuration> away = {});
  qv_core::Task<qv_core::Status> resume_locked(publishing::Unit& unit, Guard guard);
  // The pause `mark` names with `off` taken off its accumulated time (never
  // below zero), written into the entry; with `resume`, running again from
  // there (TimerResumed), else still paused. Nothing when the timer is no
  // longer in that pause.
  qv_core::Task<qv_core::Status> settle_locked(publishing::Unit& unit, Guard guard, PauseMark mark,
                                               qv_core::WallDuration off, bool resume);
  // Whether the timer stands in the pause `mark` names. With the timer lock held.
  bool in_pause_locked(PauseMark mark) const;
  // The entry's update: the duration (and with close, the end: the clock's
  // instant now, but never before the start plus the duration, which a wall
  // clock set back during the entry would give), or nothing for a closed
  // entry that is not being closed. Called with the timer lock held.
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::TimeEntry>>> entry_update(qv_core::TimeEntryId id,
                                                                                       qv_core::WallDuration duration,
                                                                                       bool close);
  qv_core::event::EventEnvelope envelope(qv_core::event::DomainEvent event) const;
  // The same, occurring no earlier than `not_before`.
  qv_core::event::EventEnvelope envelope(qv_core::event::DomainEvent event, qv_core::Timestamp not_before) const;
  // Hands the lock to the unit; the state (and a new generation) follows on commit.
  void join(publishing::Unit& unit, Guard guard, qv_core::model::TimerState next);
  void set_state(qv_core::model::TimerState state);

  std::shared_ptr<qv_core::ports::TimeEntryRepository> entries_;
  std::shared_ptr<qv_core::ports::ChangeJournal> journal_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;

  std::mutex runs_mu_;
  std::shared_ptr<qv_core::OneSlotNotification> runs_;  // guarded by runs_mu_

  qv_core::async_mutex::AsyncMutex lock_;
  // Guarded by lock_.
  qv_core::model::TimerState state_;
  std::uint64_t generation_ = 0;
};

}  // namespace qv_app::timer
