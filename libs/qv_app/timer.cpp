/*
 * Carries out the timer's state changes. Each change takes the async lock, reads the clock, works
 * out the next state, and adds its entry writes and event to a publishing unit. join then gives
 * both the lock and the next state to the unit, so the state is applied only on commit and the
 * lock is released only after it. generation_ counts the applied states; pause marks and span
 * sleeps compare against it to tell whether any change came in between. Entry writes are built
 * from a fresh repository read by entry_update.
 */
#include "qv_app/timer.hpp"

#include <algorithm>
#include <utility>

#include "qv_core/event.hpp"
#include "qv_core/log.hpp"
#include "qv_core/try.hpp"

namespace qv_app::timer {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::TimeEntryId;
using qv_core::WallDuration;
using qv_core::model::TimeEntry;
using qv_core::model::TimerPaused;
using qv_core::model::TimerRunning;
using qv_core::model::TimerSnapshot;
using qv_core::model::TimerState;
using qv_core::ports::TimeEntryWrite;
using publishing::Unit;

namespace ev = qv_core::event;

CoreError no_active_timer() { return CoreError::invalid_state("timer", "no active timer"); }

TimerService::TimerService(std::shared_ptr<qv_core::ports::TimeEntryRepository> entries,
                           std::shared_ptr<qv_core::ports::ChangeJournal> journal,
                           std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id)
    : entries_(std::move(entries)),
      journal_(std::move(journal)),
      clock_(std::move(clock)),
      device_id_(device_id) {}

// Runs from a unit's commit callback, or directly from restore. Every call moves the generation
// on, so earlier marks and spans become stale. Only a move into running wakes the notification,
// read under runs_mu_ because notify_when_running may swap it from any thread.
void TimerService::set_state(TimerState state) {
  state_ = std::move(state);
  ++generation_;
  if (state_.is_running()) {
    std::lock_guard lock(runs_mu_);
    if (runs_) runs_->wake();
  }
}

void TimerService::notify_when_running(std::shared_ptr<qv_core::OneSlotNotification> runs) {
  std::lock_guard lock(runs_mu_);
  runs_ = std::move(runs);
}

ev::EventEnvelope TimerService::envelope(ev::DomainEvent event) const {
  return publishing::envelope(*clock_, device_id_, std::move(event));
}

// For example, if the clock reads 10:00 but the entry ended at 10:05, the event is stamped 10:05.
ev::EventEnvelope TimerService::envelope(ev::DomainEvent event, qv_core::Timestamp not_before) const {
  auto made = envelope(std::move(event));
  made.occurred_at = std::max(made.occurred_at, not_before);
  return made;
}

// The callback owns its copy of next, so it outlives this call until the unit commits.
void TimerService::join(Unit& unit, Guard guard, TimerState next) {
  unit.on_commit([this, next = std::move(next)]() mutable { set_state(std::move(next)); });
  unit.hold(std::move(guard));
}

Task<Status> TimerService::start(qv_core::UserId user, std::optional<std::string> note,
                                 std::optional<std::int64_t> project_id, std::optional<std::int64_t> task_id) {
  // The lambda captures by reference; this is sound only because commit_alone awaits it before
  // start returns.
  co_return co_await publishing::commit_alone(journal_, [&](Unit& unit) -> Task<Status> {
    co_return co_await start(unit, user, std::move(note), project_id, task_id);
  });
}

Task<Status> TimerService::start(Unit& unit, qv_core::UserId user, std::optional<std::string> note,
                                 std::optional<std::int64_t> project_id, std::optional<std::int64_t> task_id) {
  auto guard = co_await lock_.lock();
  const auto now = clock_->reading();
  auto id = TimeEntryId::new_v7();
  // When the state refuses the start (the timer is not stopped), nothing has been queued yet and
  // the guard is released on return.
  QV_CO_TRY(next, state_.start(id, now));

  TimeEntry entry;
  entry.id = id;
  entry.user_id = user;
  entry.device_id = device_id_;
  entry.started_at = now.wall;
  entry.duration = WallDuration();
  entry.note = std::move(note);
  entry.project_id = project_id;
  entry.task_id = task_id;
  // The insert is committed under the lock, so two concurrent starts cannot
  // both insert; the state changes only once the row exists.
  unit.change().time_entries.push_back(TimeEntryWrite{TimeEntryWrite::Op::Insert, std::move(entry)});
  unit.change().events.push_back(envelope(ev::TimerStarted{id, project_id, task_id}));
  join(unit, std::move(guard), std::move(next));
  co_return Status{};
}

Task<Status> TimerService::pause() {
  co_return co_await publishing::commit_alone(journal_,
                                              [this](Unit& unit) -> Task<Status> { co_return co_await pause(unit); });
}

Task<Status> TimerService::pause(Unit& unit) {
  auto guard = co_await lock_.lock();
  co_return co_await pause_locked(unit, std::move(guard));
}

Task<Result<std::optional<PauseMark>>> TimerService::pause_for_away(Unit& unit, WallDuration away,
                                                                    std::optional<std::uint64_t> span) {
  auto guard = co_await lock_.lock();
  // Stopped, paused by the user, or a span since ended: not this pause's.
  if (!state_.is_running() || (span && *span != generation_)) co_return std::optional<PauseMark>();
  // The lock goes to the unit, which keeps it through the commit; no other
  // change can come between, so the pause's generation is the next one.
  const PauseMark mark{*state_.time_entry_id(), generation_ + 1};
  // On failure no mark is returned; the unit is left as it was.
  QV_CO_AWAIT_TRY_VOID(pause_locked(unit, std::move(guard), away));
  co_return std::optional<PauseMark>(mark);
}

Task<Status> TimerService::pause_locked(Unit& unit, Guard guard, std::optional<WallDuration> away) {
  const auto now = clock_->reading();
  if (state_.is_stopped()) co_return qv_core::fail(no_active_timer());
  auto elapsed = state_.elapsed_at(now);
  auto next = state_.pause(now);
  if (!next) co_return qv_core::fail(std::move(next).error());
  auto id = *next->time_entry_id();

  // With 50 minutes elapsed and 20 away, the entry stores 30 minutes; with 60 away it stores 0.
  // TimerPaused still carries the full 50.
  const WallDuration stored = away ? elapsed.saturating_sub(*away) : elapsed;
  QV_CO_AWAIT_TRY(update, entry_update(id, stored, false));
  // No update means the entry is already closed; the event and the state change still go in.
  if (update) unit.change().time_entries.push_back(TimeEntryWrite{TimeEntryWrite::Op::Update, std::move(*update)});
  unit.change().events.push_back(envelope(ev::TimerPaused{id, elapsed}));
  join(unit, std::move(guard), std::move(*next));
  co_return Status{};
}

Task<Status> TimerService::resume() {
  co_return co_await publishing::commit_alone(journal_,
                                              [this](Unit& unit) -> Task<Status> { co_return co_await resume(unit); });
}

Task<Status> TimerService::resume(Unit& unit) {
  auto guard = co_await lock_.lock();
  co_return co_await resume_locked(unit, std::move(guard));
}

Task<bool> TimerService::in_pause(PauseMark mark) {
  auto guard = co_await lock_.lock();
  co_return in_pause_locked(mark);
}

bool TimerService::in_pause_locked(PauseMark mark) const {
  const auto* paused = std::get_if<TimerPaused>(&state_.value());
  // All three must hold: paused, the same entry, and no committed change since the mark's
  // generation.
  return paused != nullptr && generation_ == mark.generation && paused->time_entry_id == mark.time_entry_id;
}

Task<Status> TimerService::resume_locked(Unit& unit, Guard guard) {
  const auto now = clock_->reading();
  if (state_.is_stopped()) co_return qv_core::fail(no_active_timer());
  auto next = state_.resume(now);
  if (!next) co_return qv_core::fail(std::move(next).error());
  auto id = *next->time_entry_id();
  unit.change().events.push_back(envelope(ev::TimerResumed{id}));
  join(unit, std::move(guard), std::move(*next));
  co_return Status{};
}

Task<Status> TimerService::stop() {
  co_return co_await publishing::commit_alone(journal_,
                                              [this](Unit& unit) -> Task<Status> { co_return co_await stop(unit); });
}

Task<Status> TimerService::stop(Unit& unit, std::optional<AwayDiscard> discard) {
  auto guard = co_await lock_.lock();
  const auto now = clock_->reading();
  if (state_.is_stopped()) co_return qv_core::fail(no_active_timer());
  auto id = *state_.time_entry_id();
  // Only the pause the decision made gives back its away time: a timer
  // resumed or paused again since keeps what it counted.
  const bool discarding = discard && in_pause_locked(discard->mark);
  QV_CO_TRY(stopped, state_.stop(now));
  // For a stop at 90 minutes total with 20 away still owed, the entry and the event get 70. If the
  // timer was resumed since the mark, the full 90 stands.
  auto total = discarding ? stopped.second.saturating_sub(discard->away) : stopped.second;

  QV_CO_AWAIT_TRY(update, entry_update(id, total, true));
  // The project and task are the ones stored when the entry was created.
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  // Without an update (entry already closed) no write is queued and the event carries no project
  // or task.
  if (update) {
    project_id = (update)->project_id;
    task_id = (update)->task_id;
    unit.change().time_entries.push_back(TimeEntryWrite{TimeEntryWrite::Op::Update, std::move(*update)});
  }
  // Sent no earlier than the entry's end, which a wall clock set back during
  // the entry does not move before its start plus its time.
  const qv_core::Timestamp ended = update && update->ended_at ? *update->ended_at : qv_core::Timestamp();
  unit.change().events.push_back(envelope(ev::TimerStopped{id, total, project_id, task_id}, ended));
  join(unit, std::move(guard), std::move(stopped.first));
  co_return Status{};
}

Task<std::optional<SpanSleep>> TimerService::slept_while_running() {
  auto guard = co_await lock_.lock();
  const auto slept = state_.slept_while_running(clock_->reading());
  if (!slept) co_return std::nullopt;
  const auto& running = std::get<TimerRunning>(state_.value());
  // The std::get relies on a sleep being reported only for a running state. The awake readings let
  // the caller tell how much of the span was spent awake.
  co_return SpanSleep{generation_, *slept, running.steady_start->awake, clock_->steady().awake};
}

Task<TimerSnapshot> TimerService::snapshot() {
  auto guard = co_await lock_.lock();
  co_return state_.snapshot(clock_->reading());
}

Task<Status> TimerService::restore(qv_core::UserId user) {
  // The repository is read before the lock is taken; only the state swap needs the lock.
  QV_CO_AWAIT_TRY(open, entries_->open_for_user(user));
  if (!open) co_return Status{};
  const auto& entry = *open;
  auto guard = co_await lock_.lock();
  // The entry's stored duration becomes the paused total. This goes straight to set_state, with no
  // journal write and no event.
  set_state(TimerState(TimerPaused{entry.id, entry.duration}));
  co_return Status{};
}

Task<Status> TimerService::record_progress(WallDuration unsettled) {
  // This unit is committed here, not joined to a caller's. Returning early drops it without
  // committing anything.
  Unit unit(journal_);
  auto guard = co_await lock_.lock();
  const auto* running = std::get_if<TimerRunning>(&state_.value());
  if (running == nullptr) co_return Status{};
  const TimeEntryId id = running->time_entry_id;
  // With 45 minutes elapsed and 5 unsettled, the entry gets 40.
  const WallDuration counted = state_.elapsed_at(clock_->reading()).saturating_sub(unsettled);
  QV_CO_AWAIT_TRY(update, entry_update(id, counted, false));
  if (!update) co_return Status{};
  unit.change().time_entries.push_back(TimeEntryWrite{TimeEntryWrite::Op::Update, std::move(*update)});
  // Held through the commit, so no pause or stop can write in between; the
  // state and its generation stay as they are.
  unit.hold(std::move(guard));
  co_return co_await unit.commit();
}

Task<Status> TimerService::settle_away(PauseMark mark, bool keep, WallDuration away) {
  co_return co_await publishing::commit_alone(journal_, [this, mark, keep, away](Unit& unit) -> Task<Status> {
    auto guard = co_await lock_.lock();
    // keep gives off zero, which writes the full accumulated time back; otherwise the away time is
    // taken off.
    co_return co_await settle_locked(unit, std::move(guard), mark, keep ? WallDuration() : away, true);
  });
}

Task<Status> TimerService::discard_away(Unit& unit, AwayDiscard discard) {
  auto guard = co_await lock_.lock();
  // Passes resume = false, so the timer stays paused and no event is queued.
  co_return co_await settle_locked(unit, std::move(guard), discard.mark, discard.away, false);
}

Task<Status> TimerService::settle_locked(Unit& unit, Guard guard, PauseMark mark, WallDuration off, bool resume) {
  // Only the watchdog's own pause gives back the away time: a timer
  // resumed, stopped or paused again since then keeps what it counted.
  if (!in_pause_locked(mark)) co_return Status{};
  const auto& paused = std::get<TimerPaused>(state_.value());
  const TimeEntryId id = paused.time_entry_id;
  // accumulated is the full elapsed time of the pause, not the reduced amount pause_for_away
  // wrote. With 50 accumulated and 20 away: keep writes 50, discard writes 30.
  const WallDuration counted = paused.accumulated.saturating_sub(off);
  QV_CO_AWAIT_TRY(update, entry_update(id, counted, false));
  if (update) unit.change().time_entries.push_back(TimeEntryWrite{TimeEntryWrite::Op::Update, std::move(*update)});
  // The state changes only once the commit is in.
  TimerState next(TimerPaused{id, counted});
  if (resume) {
    // The resume starts from the newly computed total at the current reading, not from the old
    // paused state.
    auto resumed = next.resume(clock_->reading());
    if (!resumed) co_return qv_core::fail(std::move(resumed).error());
    next = std::move(*resumed);
    unit.change().events.push_back(envelope(ev::TimerResumed{id}));
  }
  join(unit, std::move(guard), std::move(next));
  co_return Status{};
}

Task<Result<std::optional<TimeEntry>>> TimerService::entry_update(TimeEntryId id, WallDuration duration, bool close) {
  // A read error is passed on with the added context; a missing entry becomes not_found.
  QV_CO_AWAIT_TRY(loaded, entries_->get(id), "while loading the time entry to update");
  if (!loaded) co_return qv_core::fail(CoreError::not_found("time entry", id.to_string()));
  auto entry = std::move(*loaded);
  // A closed entry is final: a write that does not close it must neither
  // reopen it nor replace its total.
  if (!close && entry.ended_at) co_return std::optional<TimeEntry>();
  entry.duration = duration;
  // With a start of 9:00, a duration of 60 minutes, and the wall clock set back to 9:30, the end
  // is written as 10:00.
  if (close) entry.ended_at = std::max(clock_->now(), entry.started_at.saturating_add(duration));
  co_return std::optional<TimeEntry>(std::move(entry));
}

}  // namespace qv_app::timer
