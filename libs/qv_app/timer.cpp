#include "qv_app/timer.hpp"

#include <utility>

#include "qv_app/publishing.hpp"
#include "qv_core/event.hpp"

namespace qv_app::timer {

using qv_core::CoreError;
using qv_core::Status;
using qv_core::Task;
using qv_core::TimeEntryId;
using qv_core::WallDuration;
using qv_core::model::TimerPaused;
using qv_core::model::TimerRunning;
using qv_core::model::TimerSnapshot;
using qv_core::model::TimerState;

namespace ev = qv_core::event;

namespace {

CoreError no_active_timer() { return CoreError::invalid_state("timer", "no active timer"); }

}  // namespace

TimerService::TimerService(std::shared_ptr<qv_core::ports::TimeEntryRepository> entries,
                           std::shared_ptr<qv_core::ports::EventPublisher> publisher,
                           std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id)
    : entries_(std::move(entries)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      device_id_(device_id) {}

void TimerService::set_state(TimerState state) {
  state_ = std::move(state);
  ++generation_;
}

Task<Status> TimerService::start(qv_core::UserId user, std::optional<std::string> note,
                                 std::optional<std::int64_t> project_id, std::optional<std::int64_t> task_id) {
  auto guard = co_await lock_.lock();
  auto now = clock_->now();
  auto id = TimeEntryId::new_v7();
  auto next = state_.start(id, now);
  if (!next) co_return qv_core::fail(std::move(next).error());

  qv_core::model::TimeEntry entry;
  entry.id = id;
  entry.user_id = user;
  entry.device_id = device_id_;
  entry.started_at = now;
  entry.duration = WallDuration();
  entry.note = std::move(note);
  entry.project_id = project_id;
  entry.task_id = task_id;
  // The insert happens under the lock, so two concurrent starts cannot both
  // insert; the state changes only once the row exists.
  auto inserted = co_await entries_->insert(std::move(entry));
  if (!inserted) co_return qv_core::fail(std::move(inserted).error());
  set_state(std::move(*next));
  guard.unlock();

  auto event = ev::DomainEvent(ev::TimerStarted{id, project_id, task_id});
  co_await publish(std::move(event));
  co_return Status{};
}

Task<Status> TimerService::pause() {
  auto outcome = co_await pause_marked();
  co_return std::move(outcome.status);
}

Task<PauseOutcome> TimerService::pause_marked() {
  auto guard = co_await lock_.lock();
  co_return co_await pause_locked(guard);
}

Task<PauseOutcome> TimerService::pause_locked(Guard& guard) {
  auto now = clock_->now();
  if (state_.is_stopped()) co_return PauseOutcome{qv_core::fail(no_active_timer()), std::nullopt};
  auto elapsed = state_.elapsed_at(now);
  auto next = state_.pause(now);
  if (!next) co_return PauseOutcome{qv_core::fail(std::move(next).error()), std::nullopt};
  auto id = *next->time_entry_id();
  set_state(std::move(*next));
  PauseOutcome outcome{Status{}, PauseMark{id, generation_}};

  // Still under the lock: a stop queued behind this pause writes after it.
  auto persisted = co_await persist_entry(id, elapsed, false);
  guard.unlock();
  if (!persisted) {
    outcome.status = qv_core::fail(std::move(persisted).error());
    co_return outcome;
  }
  auto event = ev::DomainEvent(ev::TimerPaused{id, elapsed});
  co_await publish(std::move(event));
  co_return outcome;
}

Task<Status> TimerService::resume() {
  auto guard = co_await lock_.lock();
  co_return co_await resume_locked(guard);
}

Task<Status> TimerService::resume_marked(PauseMark mark) {
  auto guard = co_await lock_.lock();
  if (generation_ != mark.generation || state_.time_entry_id() != mark.time_entry_id)
    co_return qv_core::fail(CoreError::invalid_state("timer", "the timer changed since the automatic pause"));
  co_return co_await resume_locked(guard);
}

Task<Status> TimerService::resume_locked(Guard& guard) {
  auto now = clock_->now();
  if (state_.is_stopped()) co_return qv_core::fail(no_active_timer());
  auto next = state_.resume(now);
  if (!next) co_return qv_core::fail(std::move(next).error());
  auto id = *next->time_entry_id();
  set_state(std::move(*next));
  guard.unlock();

  auto event = ev::DomainEvent(ev::TimerResumed{id});
  co_await publish(std::move(event));
  co_return Status{};
}

Task<Status> TimerService::stop() {
  auto guard = co_await lock_.lock();
  auto now = clock_->now();
  if (state_.is_stopped()) co_return qv_core::fail(no_active_timer());
  auto id = *state_.time_entry_id();
  auto stopped = state_.stop(now);
  if (!stopped) co_return qv_core::fail(std::move(stopped).error());
  auto total = stopped->second;
  set_state(std::move(stopped->first));

  auto persisted = co_await persist_entry(id, total, true);
  guard.unlock();
  if (!persisted) co_return qv_core::fail(std::move(persisted).error());

  auto stored = co_await entries_->get(id);
  if (!stored) co_return qv_core::fail(std::move(stored).error());
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  if (*stored) {
    project_id = (*stored)->project_id;
    task_id = (*stored)->task_id;
  }
  auto event = ev::DomainEvent(ev::TimerStopped{id, total, project_id, task_id});
  co_await publish(std::move(event));
  co_return Status{};
}

Task<TimerSnapshot> TimerService::snapshot() {
  auto guard = co_await lock_.lock();
  co_return state_.snapshot(clock_->now());
}

Task<Status> TimerService::restore(qv_core::UserId user) {
  auto open = co_await entries_->open_for_user(user);
  if (!open) co_return qv_core::fail(std::move(open).error());
  if (!*open) co_return Status{};
  const auto& entry = **open;
  auto guard = co_await lock_.lock();
  set_state(TimerState(TimerPaused{entry.id, entry.duration}));
  co_return Status{};
}

Task<Status> TimerService::discard_away_time(PauseMark mark, WallDuration away) {
  auto guard = co_await lock_.lock();
  auto paused = std::get_if<TimerPaused>(&state_.value());
  // Only the watchdog's own pause gives back the away time: a timer resumed,
  // stopped or paused again since then keeps what it counted.
  if (!paused || generation_ != mark.generation || paused->time_entry_id != mark.time_entry_id) co_return Status{};
  auto reduced = paused->accumulated.saturating_sub(away);
  auto id = paused->time_entry_id;
  state_ = TimerState(TimerPaused{id, reduced});  // same pause, so the mark stays valid
  co_return co_await persist_entry(id, reduced, false);
}

Task<Status> TimerService::persist_entry(TimeEntryId id, WallDuration duration, bool close) {
  auto loaded = co_await entries_->get(id);
  if (!loaded) co_return qv_core::fail(std::move(loaded).error());
  if (!*loaded) co_return qv_core::fail(CoreError::not_found("time entry", id.to_string()));
  auto entry = std::move(**loaded);
  // A closed entry is final: a write that does not close it must neither
  // reopen it nor replace its total.
  if (!close && entry.ended_at) co_return Status{};
  entry.duration = duration;
  if (close) entry.ended_at = clock_->now();
  co_return co_await entries_->update(std::move(entry));
}

Task<void> TimerService::publish(ev::DomainEvent event) {
  co_await publishing::publish(*publisher_, *clock_, device_id_, std::move(event));
}

}  // namespace qv_app::timer
