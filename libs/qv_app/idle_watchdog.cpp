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

constexpr std::string_view kSlept =
    "the machine slept while the timer ran; paused as idle, with the sleep and the idle time before it as the away "
    "time";

WallDuration from_chrono(std::chrono::nanoseconds n) {
  return n.count() <= 0 ? WallDuration{} : WallDuration::from_nanos(static_cast<std::uint64_t>(n.count()));
}

void log_slept(WallDuration away, WallDuration idle_before) {
  qv_core::log::info(kLogTarget, kSlept, {{"away_secs", away.secs()}, {"idle_before_secs", idle_before.secs()}});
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
    // The awake clock stood still during the sleep: it began after the last
    // look, at most a look's period before this one.
    sleeps_->unsettled.push_back(Sleep{sleeps_->last_look, span->awake_now, from_chrono(fresh)});
    sleeps_->entered = span->slept;
  }
  sleeps_->last_look = span->awake_now;
}

WallDuration IdleWatchdog::settle_sleeps_after(std::chrono::nanoseconds awake_at) {
  WallDuration sum;
  if (!sleeps_) return sum;
  for (const Sleep& s : sleeps_->unsettled)
    if (s.awake_at >= awake_at) sum = sum.saturating_add(s.slept);
  sleeps_->unsettled.clear();
  return sum;
}

WallDuration IdleWatchdog::unsettled_sum() const {
  WallDuration sum;
  if (!sleeps_) return sum;
  for (const Sleep& s : sleeps_->unsettled) sum = sum.saturating_add(s.slept);
  return sum;
}

// ---- looks ----

Task<SleepLook> IdleWatchdog::look_for_sleep() { co_return co_await look(Purpose::Watch); }

Task<SleepLook> IdleWatchdog::look_before_user_step() { co_return co_await look(Purpose::UserStep); }

Task<SleepLook> IdleWatchdog::look(Purpose purpose) { co_return co_await qv_core::shielded(look_locked(purpose)); }

Task<SleepLook> IdleWatchdog::look_locked(Purpose purpose) {
  auto guard = co_await lock_.lock();
  const auto span = co_await work_.timer()->slept_while_running();
  enter_sleeps(span);
  if (!span) co_return SleepLook{};
  SleepLook found{true, false, WallDuration{}};
  const auto limit = threshold();
  if (!limit) {
    sleeps_->unsettled.clear();
    co_return found;
  }
  // A sleep no reading has told of since waking will not hear of one.
  std::erase_if(sleeps_->unsettled, [&](const Sleep& s) { return span->awake_now - s.found_at > kReadingWait; });
  const WallDuration slept = unsettled_sum();
  if (slept.is_zero()) co_return found;
  if (slept >= from_chrono(*limit)) {
    // Away for the threshold by the sleep alone. The idle time before it
    // would need a reading after it to tell that no input came between, and
    // the pause stops the readings: it is not counted.
    if (co_await pause_for_sleep(slept, span->generation)) {
      sleeps_->unsettled.clear();
      log_slept(slept, WallDuration{});
      found.running = false;
      found.paused = true;
    }
    co_return found;
  }
  // A shorter sleep is time away only with the idle time around it, which
  // the next idle reading tells. Without one to come, or at a step the user
  // asked for (input itself), it was work.
  bool reading_to_come = false;
  if (purpose == Purpose::Watch) reading_to_come = (co_await work_.tracking()->state()).is_active();
  if (!reading_to_come) {
    sleeps_->unsettled.clear();
    co_return found;
  }
  found.unsettled = slept;
  co_return found;
}

// ---- idle reports ----

Task<void> IdleWatchdog::on_idle(bool is_idle, WallDuration duration_idle) {
  co_await qv_core::shielded(on_idle_locked(is_idle, duration_idle));
}

Task<void> IdleWatchdog::on_idle_locked(bool is_idle, WallDuration duration_idle) {
  auto guard = co_await lock_.lock();
  const auto span = co_await work_.timer()->slept_while_running();
  enter_sleeps(span);
  const auto limit = threshold();
  WallDuration slept;
  if (span && limit) {
    // The counter stood still through every sleep since the last input: the
    // sleeps after it are time away with the idle time it tells of. Those
    // before it were work, since the user came back after them.
    slept = settle_sleeps_after(span->awake_now - duration_idle.to_chrono<std::int64_t, std::nano>());
  } else if (sleeps_) {
    sleeps_->unsettled.clear();
  }
  const WallDuration away = duration_idle.saturating_add(slept);
  if (slept.is_zero()) {
    if (is_idle) co_await pause_as_idle(away);
    co_return;
  }
  if (!is_idle && away < from_chrono(*limit)) co_return;
  if (co_await pause_for_sleep(away, span->generation)) log_slept(away, duration_idle);
}

Task<void> IdleWatchdog::on_input_lost(WallDuration away) {
  co_await qv_core::shielded(on_input_lost_locked(away));
}

Task<void> IdleWatchdog::on_input_lost_locked(WallDuration away) {
  auto guard = co_await lock_.lock();
  // Counted on the wall clock since the readings stopped: a sleep in that
  // time is in it already.
  const auto span = co_await work_.timer()->slept_while_running();
  enter_sleeps(span);
  if (sleeps_) sleeps_->unsettled.clear();
  if (!co_await pause_as_idle(away)) co_return;
  qv_core::log::warn(kLogTarget,
                     "input activity has been unreadable for the idle threshold; paused as idle, with the time "
                     "since it stopped as the away time",
                     {{"away_secs", away.secs()}});
}

// ---- pauses ----

Task<bool> IdleWatchdog::pause_as_idle(WallDuration away) {
  // A second idle report never replaces or extends the first.
  if (pending_) co_return false;
  const work::AwayPause paused = co_await work_.pause_for_away(away);
  if (!paused.paused) co_return false;
  pending_ = Decision{away, paused.timer_pause, paused.tracking_paused};
  co_return true;
}

Task<bool> IdleWatchdog::pause_for_sleep(WallDuration away, std::uint64_t span) {
  const work::AwayPause paused = co_await work_.pause_for_sleep(away, span);
  if (!paused.paused) co_return false;
  Decision next{away, paused.timer_pause, paused.tracking_paused};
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
