/*
 * Keeps the in-memory tracking state and moves it through start, pause, resume and stop. Every
 * change goes through transition, which takes the asynchronous change lock and computes the next
 * state from a copy read under mu_. It then adds the change's event to a publishing::Unit, leaves
 * the state write to the unit's commit, and hands the lock to the unit. Readers and the gate's
 * waiter list use only mu_, and set_state wakes the stored waiters once a committed change makes
 * tracking active.
 */
#include "qv_app/tracking.hpp"

#include <utility>

#include "qv_app/publishing.hpp"

namespace qv_app::tracking {

using qv_core::Status;
using qv_core::Task;
using qv_core::model::TrackingState;

namespace ev = qv_core::event;

TrackingService::TrackingService(std::shared_ptr<qv_core::ports::ChangeJournal> journal,
                                 std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id)
    : journal_(std::move(journal)), clock_(std::move(clock)), device_id_(device_id) {}

Task<Status> TrackingService::transition(publishing::Unit& unit, Move move) {
  // Taken before the state is read and, on success, handed to the unit, so the next change reads
  // the state only after this one's unit is done with it; on failure it is released when the
  // coroutine ends.
  auto guard = co_await change_lock_.lock();
  TrackingState current;
  {
    std::lock_guard lock(mu_);
    current = state_;
  }
  // Resolved from the copied state: stopped gives Start, paused or active gives Resume, so an
  // active state ends in the resume's InvalidState.
  if (move == Move::ResumeOrStart) move = current.is_stopped() ? Move::Start : Move::Resume;
  qv_core::Result<TrackingState> next = current;
  // These defaults fit Start; every other case overwrites both.
  ev::DomainEvent event = ev::TrackingStarted{};
  switch (move) {
    case Move::Start:
    case Move::ResumeOrStart:
      next = current.start(clock_->now());
      break;
    case Move::Pause:
      next = current.pause();
      event = ev::TrackingPaused{};
      break;
    case Move::Resume:
      next = current.resume();
      event = ev::TrackingResumed{};
      break;
    case Move::Stop:
      next = current.stop();
      event = ev::TrackingStopped{};
      break;
  }
  // A refused move returns before the unit is touched, so state, unit and outbox stay as they
  // were.
  if (!next) co_return qv_core::fail(std::move(next).error());
  unit.change().events.push_back(publishing::envelope(*clock_, device_id_, std::move(event)));
  // The state changes only when the unit commits; a unit that never commits leaves state_ as it
  // was.
  unit.on_commit([this, next = std::move(*next)] { set_state(next); });
  unit.hold(std::move(guard));
  co_return Status{};
}

void TrackingService::set_state(TrackingState next) {
  std::vector<std::weak_ptr<qv_core::OneSlotNotification>> woken;
  {
    std::lock_guard lock(mu_);
    state_ = std::move(next);
    // Only a change to active takes the waiters, and the list is emptied, so each registration
    // wakes at most once.
    if (state_.is_active()) woken.swap(open_waiters_);
  }
  for (const auto& waiter : woken) {
    // Woken after mu_ is released; a waiter whose notification no longer exists is skipped.
    if (auto alive = waiter.lock()) alive->wake();
  }
}

Task<Status> TrackingService::transition_alone(Move move) {
  // The change gets a unit of its own from journal_ instead of joining a caller's.
  co_return co_await publishing::commit_alone(
      journal_, [this, move](publishing::Unit& unit) -> Task<Status> { co_return co_await transition(unit, move); });
}

Task<Status> TrackingService::start() { return transition_alone(Move::Start); }
Task<Status> TrackingService::start(publishing::Unit& unit) { return transition(unit, Move::Start); }

Task<Status> TrackingService::resume_or_start(publishing::Unit& unit) {
  return transition(unit, Move::ResumeOrStart);
}
Task<Status> TrackingService::pause() { return transition_alone(Move::Pause); }
Task<Status> TrackingService::pause(publishing::Unit& unit) { return transition(unit, Move::Pause); }
Task<Status> TrackingService::resume() { return transition_alone(Move::Resume); }
Task<Status> TrackingService::resume(publishing::Unit& unit) { return transition(unit, Move::Resume); }
Task<Status> TrackingService::stop() { return transition_alone(Move::Stop); }
Task<Status> TrackingService::stop(publishing::Unit& unit) { return transition(unit, Move::Stop); }

Task<qv_core::model::TrackingSnapshot> TrackingService::snapshot() {
  std::lock_guard lock(mu_);
  co_return state_.snapshot(clock_->now());
}

Task<TrackingState> TrackingService::state() {
  std::lock_guard lock(mu_);
  co_return state_;
}

Task<bool> TrackingService::is_open() {
  std::lock_guard lock(mu_);
  co_return state_.is_active();
}

Task<bool> TrackingService::wake_when_open(std::weak_ptr<qv_core::OneSlotNotification> waiter) {
  {
    std::lock_guard lock(mu_);
    if (!state_.is_active()) {
      // One entry per waiter; entries of waiters that are gone make room.
      std::erase_if(open_waiters_, [&](const auto& w) {
        // Two weak pointers share an owner when neither orders before the other, so asking twice
        // with one notification leaves one entry.
        return w.expired() || (!w.owner_before(waiter) && !waiter.owner_before(w));
      });
      open_waiters_.push_back(std::move(waiter));
      co_return true;
    }
  }
  // Already active: nothing is stored and the waiter is woken at once, outside the lock.
  if (auto alive = waiter.lock()) alive->wake();
  co_return true;
}

}  // namespace qv_app::tracking
