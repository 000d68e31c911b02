#include "qv_app/idle_watchdog.hpp"

#include <utility>

#include "qv_app/work.hpp"
#include "qv_core/error.hpp"
#include "qv_core/log.hpp"

namespace qv_app::idle_watchdog {

using qv_core::Status;
using qv_core::Task;
using qv_core::WallDuration;

IdleWatchdog::IdleWatchdog(work::WorkService& work) : work_(work) {}

Task<void> IdleWatchdog::on_idle(bool is_idle, WallDuration duration_idle) {
  if (!is_idle) co_return;
  co_await pause_for(duration_idle);
}

Task<void> IdleWatchdog::on_input_lost(WallDuration away) {
  const bool paused = co_await pause_for(away);
  if (!paused) co_return;
  qv_core::log::warn(kLogTarget,
                     "input activity has been unreadable for the idle threshold; paused as idle, with the time "
                     "since it stopped as the away time",
                     {{"away_secs", away.secs()}});
}

Task<bool> IdleWatchdog::pause_for(WallDuration away) {
  auto guard = co_await lock_.lock();
  // A second idle report never replaces or extends the first.
  if (pending_) co_return false;
  auto paused = co_await work_.pause_for_away();
  if (!paused.paused) co_return false;
  pending_ = Decision{away, paused.timer_pause};
  co_return true;
}

Task<std::optional<WallDuration>> IdleWatchdog::pending() {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return std::nullopt;
  co_return pending_->away;
}

Task<Status> IdleWatchdog::resolve(bool keep) {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return Status{};
  const Decision decision = *pending_;
  co_await work_.resume_after_away(decision.timer_pause, keep, decision.away);
  pending_.reset();
  co_return Status{};
}

Task<void> IdleWatchdog::settle() {
  auto open = co_await pending();
  if (!open) co_return;
  auto resolved = co_await resolve(false);
  qv_core::ignore_status(resolved, "resolve always succeeds");
}

}  // namespace qv_app::idle_watchdog
