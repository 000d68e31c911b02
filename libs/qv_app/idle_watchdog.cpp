#include "qv_app/idle_watchdog.hpp"

#include <utility>

namespace qv_app::idle_watchdog {

using qv_core::Status;
using qv_core::Task;
using qv_core::WallDuration;

IdleWatchdog::IdleWatchdog(std::shared_ptr<tracking::TrackingService> tracking,
                           std::shared_ptr<timer::TimerService> timer)
    : tracking_(std::move(tracking)), timer_(std::move(timer)) {}

Task<void> IdleWatchdog::on_idle(bool is_idle, WallDuration duration_idle) {
  if (!is_idle) co_return;
  auto guard = co_await lock_.lock();
  // A second idle report never replaces or extends the first.
  if (pending_) co_return;
  auto state = co_await tracking_->state();
  if (!state.is_active()) co_return;
  auto paused = co_await tracking_->pause();
  if (!paused) co_return;
  // The timer's refusal (stopped, or paused by the user) still records the
  // decision; only a pause made here is remembered as the watchdog's own.
  auto timer_paused = co_await timer_->pause_marked();
  pending_ = Decision{duration_idle, timer_paused.mark};
}

Task<std::optional<WallDuration>> IdleWatchdog::pending() {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return std::nullopt;
  co_return pending_->away;
}

Task<Status> IdleWatchdog::resolve(bool keep) {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return Status{};
  auto decision = *pending_;
  if (!keep && decision.timer_pause) {
    auto discarded = co_await timer_->discard_away_time(*decision.timer_pause, decision.away);
    (void)discarded;
  }
  auto tracking_resumed = co_await tracking_->resume();
  (void)tracking_resumed;
  if (decision.timer_pause) {
    auto timer_resumed = co_await timer_->resume_marked(*decision.timer_pause);
    (void)timer_resumed;
  }
  pending_.reset();
  co_return Status{};
}

Task<void> IdleWatchdog::settle() {
  auto open = co_await pending();
  if (!open) co_return;
  auto ignored = co_await resolve(false);
  (void)ignored;
}

}  // namespace qv_app::idle_watchdog
