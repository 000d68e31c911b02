#include "qv_app/idle_watchdog.hpp"

#include <utility>

#include "qv_app/work.hpp"
#include "qv_core/async/periodic.hpp"
#include "qv_core/async/shielded.hpp"
#include "qv_core/error.hpp"
#include "qv_core/log.hpp"

namespace qv_app::idle_watchdog {

using qv_core::Status;
using qv_core::Task;
using qv_core::WallDuration;

namespace {

WallDuration from_chrono(std::chrono::nanoseconds n) {
  return n.count() <= 0 ? WallDuration{} : WallDuration::from_nanos(static_cast<std::uint64_t>(n.count()));
}

}  // namespace

IdleWatchdog::IdleWatchdog(work::WorkService& work, std::shared_ptr<const qv_core::ports::Clock> clock)
    : work_(work), clock_(std::move(clock)) {}

Task<void> IdleWatchdog::on_idle(bool is_idle, WallDuration duration_idle) {
  {
    std::lock_guard lock(sleep_mu_);
    last_reading_ = IdleReading{duration_idle, clock_->steady().awake};
  }
  if (!is_idle) co_return;
  co_await pause_for(duration_idle, Cause::Idle);
}

Task<void> IdleWatchdog::on_input_lost(WallDuration away) {
  const bool paused = co_await pause_for(away, Cause::Idle);
  if (!paused) co_return;
  qv_core::log::warn(kLogTarget,
                     "input activity has been unreadable for the idle threshold; paused as idle, with the time "
                     "since it stopped as the away time",
                     {{"away_secs", away.secs()}});
}

void IdleWatchdog::watch_sleep(std::chrono::milliseconds threshold) {
  std::lock_guard lock(sleep_mu_);
  sleep_threshold_ = threshold;
}

std::optional<WallDuration> IdleWatchdog::note_sleep(const std::optional<timer::SpanSleep>& span) {
  std::lock_guard lock(sleep_mu_);
  const auto seen = std::exchange(sleep_seen_, span);
  if (!sleep_threshold_ || !span) return std::nullopt;
  auto slept = span->slept;
  if (seen && seen->generation == span->generation) slept -= seen->slept;
  if (slept.count() <= 0) return std::nullopt;
  // The idle time before the sleep: the last reading, when it was taken
  // shortly before. The X server's counter stood still during the sleep, so
  // the reading says nothing of the sleep itself.
  WallDuration idle_before;
  if (last_reading_ && clock_->steady().awake - last_reading_->awake_at <= kFreshIdleReading) {
    idle_before = last_reading_->idle;
  }
  const WallDuration away = from_chrono(slept).saturating_add(idle_before);
  if (away < from_chrono(*sleep_threshold_)) return std::nullopt;
  return away;
}

Task<bool> IdleWatchdog::look_for_sleep() {
  const auto span = co_await work_.timer()->slept_while_running();
  const auto away = note_sleep(span);
  if (!away) co_return span.has_value();
  const bool paused = co_await pause_for(*away, Cause::Sleep);
  if (paused) {
    qv_core::log::info(kLogTarget,
                       "the machine slept while the timer ran; paused as idle, with the sleep and the idle time "
                       "before it as the away time",
                       {{"away_secs", away->secs()}});
  }
  co_return span.has_value() && !paused;
}

Task<bool> IdleWatchdog::pause_for(WallDuration away, Cause cause) {
  co_return co_await qv_core::shielded(pause_for_unshielded(away, cause));
}

Task<bool> IdleWatchdog::pause_for_unshielded(WallDuration away, Cause cause) {
  auto guard = co_await lock_.lock();
  // A second idle report never replaces or extends the first.
  if (pending_) co_return false;
  work::AwayPause paused;
  if (cause == Cause::Idle) {
    paused = co_await work_.pause_for_away();
  } else {
    paused = co_await work_.pause_for_sleep();
  }
  if (!paused.paused) co_return false;
  pending_ = Decision{away, paused.timer_pause, paused.tracking_paused};
  co_return true;
}

Task<std::optional<WallDuration>> IdleWatchdog::pending() {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return std::nullopt;
  co_return pending_->away;
}

Task<Status> IdleWatchdog::resolve(bool keep) {
  co_await qv_core::shielded(resolve_unshielded(keep));
  co_return Status{};
}

Task<void> IdleWatchdog::resolve_unshielded(bool keep) {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return;
  const Decision decision = *pending_;
  co_await work_.resume_after_away(decision.timer_pause, decision.tracking_paused, keep, decision.away);
  pending_.reset();
}

Task<void> IdleWatchdog::settle() {
  const bool running = co_await look_for_sleep();
  static_cast<void>(running);
  auto open = co_await pending();
  if (!open) co_return;
  auto resolved = co_await resolve(false);
  qv_core::ignore_status(resolved, "resolve always succeeds");
}

namespace {

Task<std::chrono::milliseconds> look_and_say_when_next(std::shared_ptr<IdleWatchdog> watchdog) {
  const bool running = co_await watchdog->look_for_sleep();
  co_return running ? kSleepLookWhileRunning : kSleepLookOtherwise;
}

}  // namespace

Task<void> keep_looking_for_sleep(std::shared_ptr<IdleWatchdog> watchdog) {
  // Not a coroutine itself, and the step a plain lambda around a coroutine
  // function: g++ 12 mishandles a temporary with a captured pointer inside
  // a co_await expression, and a coroutine lambda's captures.
  return qv_core::every(kSleepLookWhileRunning, [watchdog] { return look_and_say_when_next(watchdog); });
}

}  // namespace qv_app::idle_watchdog
