#include "qv_app/idle_watchdog.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_app/work.hpp"
#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/async/shielded.hpp"
#include "qv_core/error.hpp"
#include "qv_core/log.hpp"

namespace qv_app::idle_watchdog {

using qv_core::Status;
using qv_core::Task;
using qv_core::WallDuration;

namespace {

using sleep_rule::Finding;
using sleep_rule::Verdict;

constexpr std::string_view kSlept =
    "the machine slept while the timer ran; paused as idle, with the sleep and any idle time around it as the away "
    "time";

WallDuration from_chrono(std::chrono::nanoseconds n) {
  return n.count() <= 0 ? WallDuration{} : WallDuration::from_nanos(static_cast<std::uint64_t>(n.count()));
}

void log_slept(const Verdict& paused) {
  qv_core::log::info(kLogTarget, kSlept,
                     {{"away_secs", paused.away.secs()}, {"idle_secs", paused.away.saturating_sub(paused.slept).secs()}});
}

}  // namespace

IdleWatchdog::IdleWatchdog(work::WorkService& work, std::shared_ptr<const qv_core::ports::Clock> clock)
    : work_(work), clock_(std::move(clock)) {}

void IdleWatchdog::watch_sleep(std::chrono::milliseconds threshold) { sleep_threshold_ms_ = threshold.count(); }

std::optional<std::chrono::milliseconds> IdleWatchdog::threshold() const {
  const std::int64_t ms = sleep_threshold_ms_;
  if (ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// ---- the sleeps of the running span ----

void IdleWatchdog::enter_sleeps(const std::optional<timer::SpanSleep>& span) {
  if (!span) {
    // The span ended; every step that ends one settled its sleeps first.
    sleeps_.reset();
    return;
  }
  if (!sleeps_ || sleeps_->generation != span->generation) {
    sleeps_ = SpanSleeps{span->generation, std::chrono::nanoseconds{0}, span->awake_at_start, {}};
  }
  const auto fresh = span->slept - sleeps_->entered;
  if (fresh.count() > 0) {
    // The awake clock stood still during the sleep: it lies after the last
    // look and no later than now.
    sleeps_->unsettled.push_back(sleep_rule::Sleep{sleeps_->last_look, span->awake_now, from_chrono(fresh), {}});
    sleeps_->entered = span->slept;
  }
  sleeps_->last_look = span->awake_now;
}

// ---- the entry points ----

Task<SleepLook> IdleWatchdog::look_for_sleep() {
  co_return co_await qv_core::shielded(judge(Report{Report::Kind::Look, {}, false}));
}

Task<SleepLook> IdleWatchdog::look_before_user_step() {
  co_return co_await qv_core::shielded(judge(Report{Report::Kind::UserStep, {}, false}));
}

Task<void> IdleWatchdog::on_idle(bool is_idle, WallDuration duration_idle) {
  static_cast<void>(co_await qv_core::shielded(judge(Report{Report::Kind::Reading, duration_idle, is_idle})));
}

Task<void> IdleWatchdog::on_input_lost(WallDuration away) {
  static_cast<void>(co_await qv_core::shielded(judge(Report{Report::Kind::InputLost, away, false})));
}

Task<SleepLook> IdleWatchdog::judge(Report report) {
  auto guard = co_await lock_.lock();
  const auto span = co_await work_.timer()->slept_while_running();
  enter_sleeps(span);
  const auto limit = threshold();
  if (!limit && sleeps_) sleeps_->unsettled.clear();  // not watched
  static const std::vector<sleep_rule::Sleep> kNone;
  const auto& sleeps = sleeps_ ? sleeps_->unsettled : kNone;

  const auto awake_now = span ? span->awake_now : clock_->steady().awake;
  Finding finding;
  switch (report.kind) {
    case Report::Kind::Look: {
      // Tracking is asked only when a sleep waits on its readings.
      const bool reading_to_come = !sleeps.empty() && (co_await work_.tracking()->state()).is_active();
      finding = Finding::look(awake_now, reading_to_come);
      break;
    }
    case Report::Kind::UserStep: finding = Finding::user_step(awake_now); break;
    case Report::Kind::Reading: finding = Finding::reading(awake_now, report.idle, report.is_idle); break;
    case Report::Kind::InputLost: finding = Finding::input_lost(awake_now, report.idle); break;
  }
  const Verdict verdict = sleep_rule::judge(sleeps, limit.value_or(std::chrono::milliseconds{0}), finding);

  SleepLook found;
  found.running = span.has_value();
  switch (verdict.act) {
    case Verdict::Act::None:
      if (sleeps_) sleeps_->unsettled = verdict.waiting;
      found.unsettled = verdict.undecided();
      break;
    case Verdict::Act::PauseAsIdle:
      if (sleeps_) sleeps_->unsettled.clear();
      if (co_await pause_as_idle(verdict.away) && report.kind == Report::Kind::InputLost) {
        qv_core::log::warn(kLogTarget,
                           "input activity has been unreadable for the idle threshold; paused as idle, with the time "
                           "since it stopped as the away time",
                           {{"away_secs", verdict.away.secs()}});
      }
      break;
    case Verdict::Act::PauseForSleep:
      // Not paused (a commit failed): the sleeps stay, for the next look.
      if (span && co_await pause_for_sleep(verdict.away, span->generation)) {
        sleeps_->unsettled.clear();
        log_slept(verdict);
        found.running = false;
        found.paused = true;
        found.held_for_sleep = true;
      }
      break;
  }
  if (report.kind == Report::Kind::UserStep && !span) found.held_for_sleep = co_await held_for_sleep_locked();
  co_return found;
}

Task<bool> IdleWatchdog::held_for_sleep_locked() {
  if (!pending_ || !pending_->for_sleep || !pending_->timer_pause) co_return false;
  co_return co_await work_.timer()->in_pause(*pending_->timer_pause);
}

// ---- pauses ----

Task<bool> IdleWatchdog::pause_as_idle(WallDuration away) {
  // A second idle report never replaces or extends the first.
  if (pending_) co_return false;
  const work::AwayPause paused = co_await work_.pause_for_away(away);
  if (!paused.paused) co_return false;
  pending_ = Decision{away, paused.timer_pause, paused.tracking_paused, false};
  co_return true;
}

Task<bool> IdleWatchdog::pause_for_sleep(WallDuration away, std::uint64_t span) {
  const work::AwayPause paused = co_await work_.pause_for_sleep(away, span);
  if (!paused.paused) co_return false;
  Decision next{away, paused.timer_pause, paused.tracking_paused, true};
  // A decision still pending while the timer ran again has no timer pause
  // left to undo (the user resumed it, or it never had one); what it still
  // holds is the tracking it paused, which this one now resumes.
  if (pending_) next.tracking_paused = next.tracking_paused || pending_->tracking_paused;
  pending_ = next;
  co_return true;
}

// ---- decisions ----

Task<std::optional<WallDuration>> IdleWatchdog::pending() {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return std::nullopt;
  co_return pending_->away;
}

Task<Status> IdleWatchdog::resolve(bool keep) {
  co_await qv_core::shielded(resolve_locked(keep));
  co_return Status{};
}

Task<void> IdleWatchdog::resolve_locked(bool keep) {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return;
  const Decision decision = *pending_;
  co_await work_.resume_after_away(decision.timer_pause, decision.tracking_paused, keep, decision.away);
  pending_.reset();
}

Task<void> IdleWatchdog::settle() {
  const SleepLook looked = co_await look_before_user_step();
  static_cast<void>(looked);
  auto open = co_await pending();
  if (!open) co_return;
  auto resolved = co_await resolve(false);
  qv_core::ignore_status(resolved, "resolve always succeeds");
}

// ---- the agent's loop ----

namespace {

// Forgets the notification when the loop ends, however it ends.
struct RunsRegistration {
  std::shared_ptr<timer::TimerService> timer;
  ~RunsRegistration() { timer->notify_when_running(nullptr); }
};

}  // namespace

Task<void> keep_looking_for_sleep(std::shared_ptr<IdleWatchdog> watchdog, std::shared_ptr<timer::TimerService> timer) {
  namespace asio = boost::asio;
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  // Registered before the first look, so a start after it is never missed.
  auto runs = std::make_shared<qv_core::OneSlotNotification>(executor);
  timer->notify_when_running(runs);
  const RunsRegistration registration{timer};
  asio::steady_timer tick(executor);
  for (;;) {
    const SleepLook looked = co_await watchdog->look_for_sleep();
    // A stop asked for while the look ran (which finishes whatever comes)
    // is not asked again: a wait begun after it would never end.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (looked.running) {
      tick.expires_after(kSleepLookWhileRunning);
      auto [ec] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // cancelled: the agent is stopping
    } else if (!co_await runs->wait()) {
      co_return;  // cancelled
    }
  }
}

}  // namespace qv_app::idle_watchdog
