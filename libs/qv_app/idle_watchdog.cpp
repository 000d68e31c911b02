#include "qv_app/idle_watchdog.hpp"

#include <utility>

#include "qv_app/work.hpp"
#include "qv_core/error.hpp"

namespace qv_app::idle_watchdog {

using qv_core::Status;
using qv_core::Task;
using qv_core::WallDuration;

IdleWatchdog::IdleWatchdog(work::WorkService& work) : work_(work) {}

Task<void> IdleWatchdog::on_idle(bool is_idle, WallDuration duration_idle) {
  if (!is_idle) co_return;
  auto guard = co_await lock_.lock();
  // A second idle report never replaces or extends the first.
  if (pending_) co_return;
  auto paused = co_await work_.pause_for_away();
  if (!paused.paused) co_return;
  pending_ = Decision{duration_idle, paused.timer_pause};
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
