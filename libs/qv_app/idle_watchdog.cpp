#include "qv_app/idle_watchdog.hpp"

#include <string_view>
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
    "the machine slept while the timer ran; paused for the time away, with the sleep and any idle time around it as "
    "the away time";

void log_slept(const Verdict& paused) {
  qv_core::log::info(kLogTarget, kSlept,
                     {{"away_secs", paused.away.secs()}, {"idle_secs", paused.away.saturating_sub(paused.slept).secs()}});
}

// One warning while a pause keeps failing: `failing` says whether it was
// written; a pause that works clears it.
void warn_once(bool& failing, std::string_view text, const qv_core::Status& failed) {
  if (!failing) qv_core::log::warn(kLogTarget, text, {{"error", failed.error().display()}});
  failing = true;
}

void log_input_lost(const Verdict& paused) {
  qv_core::log::warn(kLogTarget,
                     "input activity has been unreadable for the idle threshold; paused as idle, with the time since "
                     "it stopped as the away time",
                     {{"away_secs", paused.away.secs()}});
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

void IdleWatchdog::enter_sleeps(const std::optional<timer::SpanSleep>& span, bool readings_come) {
  if (!span) {
    // The span ended; every step that ends one settled its sleeps first.
    sleeps_.reset();
    return;
  }
  if (!sleeps_ || sleeps_->generation != span->generation) {
    sleeps_ = SpanSleeps{span->generation, std::chrono::nanoseconds{0}, span->awake_at_start, {}, {}};
    // A span begins with a start, a resume or an answered decision: the
    // user's steps.
    note_input(span->awake_at_start);
  }
  const auto fresh = span->slept - sleeps_->entered;
  if (fresh.count() > 0) {
    // The awake clock stood still during the sleep: it lies after the last
    // look and no later than now.
    const auto after = sleeps_->last_look;
    // Readings stopped (tracking paused, or no idle facility): whatever input
    // came since the last one is unknown.
    const auto input_before = readings_come ? input_known_before(after) : std::nullopt;
    const sleep_rule::Sleep found{after, span->awake_now, sleep_rule::duration_of(fresh), {}, input_before};
    sleeps_->unsettled.push_back(found);
    sleeps_->since_input.push_back(found);
    sleeps_->entered = span->slept;
  }
  sleeps_->last_look = span->awake_now;
}

void IdleWatchdog::note_input(std::chrono::nanoseconds at) {
  if (!last_input_ || *last_input_ < at) last_input_ = at;
  // Input no earlier than where a sleep was found came after its wake, which
  // takes the sleep out of the stretch; input before that may have been the
  // click on "Suspend".
  if (!sleeps_) return;
  std::erase_if(sleeps_->since_input, [&](const sleep_rule::Sleep& s) { return s.woke_by <= *last_input_; });
}

std::optional<std::chrono::nanoseconds> IdleWatchdog::input_known_before(std::chrono::nanoseconds at) const {
  // Without readings coming in, input since the last one cannot be told
  // from none.
  if (!last_reading_at_ || at - *last_reading_at_ > sleep_rule::kReadingWait) return std::nullopt;
  return last_input_;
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

Task<void> IdleWatchdog::on_input_lost(WallDuration unreadable_for) {
  static_cast<void>(co_await qv_core::shielded(judge(Report{Report::Kind::InputLost, unreadable_for, false})));
}

Task<void> IdleWatchdog::note_user_step() {
  auto guard = co_await lock_.lock();
  co_await note_user_step_locked();
}

Task<void> IdleWatchdog::note_user_step_locked() {
  const auto span = co_await work_.timer()->slept_while_running();
  const bool tracking_active = (co_await work_.tracking()->state()).is_active();
  enter_sleeps(span, tracking_active);
  note_input(span ? span->awake_now : clock_->steady().awake);
}

Task<SleepLook> IdleWatchdog::judge(Report report) {
  auto guard = co_await lock_.lock();
  const auto span = co_await work_.timer()->slept_while_running();
  const bool tracking_active = (co_await work_.tracking()->state()).is_active();
  enter_sleeps(span, tracking_active);
  const auto limit = threshold();
  if (!limit && sleeps_) {  // not watched
    sleeps_->unsettled.clear();
    sleeps_->since_input.clear();
  }
  static const std::vector<sleep_rule::Sleep> kNone;
  // Lost input is a reading of the stretch since the last input, through
  // every sleep in it, including those settled as work by a look.
  const auto& sleeps = !sleeps_                                 ? kNone
                       : report.kind == Report::Kind::InputLost ? sleeps_->since_input
                                                                : sleeps_->unsettled;

  const auto awake_now = span ? span->awake_now : clock_->steady().awake;
  Finding finding;
  switch (report.kind) {
    case Report::Kind::Look: {
      // Tracking is asked only when a sleep waits on its readings.
      const bool reading_to_come = !sleeps.empty() && tracking_active;
      finding = Finding::look(awake_now, reading_to_come);
      break;
    }
    case Report::Kind::UserStep: finding = Finding::user_step(awake_now); break;
    case Report::Kind::Reading: finding = Finding::reading(awake_now, report.idle, report.is_idle); break;
    case Report::Kind::InputLost: {
      // Nothing known (no span ran, no reading came): the unreadable time.
      const auto since = last_input_.value_or(awake_now - report.idle.to_chrono<std::int64_t, std::nano>());
      finding = Finding::input_lost(awake_now, since);
      break;
    }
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
      if (co_await pause_as_idle(verdict.away) && report.kind == Report::Kind::InputLost) log_input_lost(verdict);
      break;
    case Verdict::Act::PauseForSleep: {
      if (!span) break;  // sleeps belong to a running span
      const auto paused = co_await pause_for_sleep(verdict.away, span->generation);
      if (paused && *paused) {
        sleeps_->unsettled.clear();
        log_slept(verdict);
        if (report.kind == Report::Kind::InputLost) log_input_lost(verdict);
        found.running = false;
        found.paused = true;
        found.held_for_sleep = true;
      } else if (!paused) {
        // The sleeps wait for the next try, and a checkpoint leaves them
        // out. What a reading told of them stays told: the next look finds
        // the stretch as long and tries again.
        if (report.kind == Report::Kind::Reading || report.kind == Report::Kind::InputLost) {
          for (auto& s : sleeps_->unsettled) s.heard_at = awake_now;
        }
        found.unsettled = sleep_rule::total_slept(sleeps_->unsettled);
        found.pause_for_sleep = qv_core::fail(paused.error());
      }
      break;
    }
  }
  // What this report tells of input, for the sleeps still to come.
  if (report.kind == Report::Kind::Reading) {
    last_reading_at_ = awake_now;
    note_input(awake_now - report.idle.to_chrono<std::int64_t, std::nano>());
  } else if (report.kind == Report::Kind::UserStep) {
    note_input(awake_now);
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
  if (!paused.paused) {
    // Not stored, so nothing changed: tracking goes on, and the next idle
    // reading tries again.
    if (!paused.status) {
      warn_once(idle_pause_failing_, "could not pause the timer for the idle time; trying again", paused.status);
    }
    co_return false;
  }
  idle_pause_failing_ = false;
  pending_ = Decision{away, paused.timer_pause, paused.tracking_paused, false};
  co_return true;
}

Task<qv_core::Result<bool>> IdleWatchdog::pause_for_sleep(WallDuration away, std::uint64_t span) {
  work::AwayPause paused = co_await work_.pause_for_sleep(away, span);
  if (!paused.paused) {
    if (paused.status) co_return false;  // the span ended meanwhile
    warn_once(sleep_pause_failing_, "could not pause the timer for the time the machine slept; trying again",
              paused.status);
    co_return qv_core::fail(std::move(paused.status).error());
  }
  sleep_pause_failing_ = false;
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

Task<Status> IdleWatchdog::resolve(bool keep) { co_return co_await qv_core::shielded(resolve_locked(keep)); }

Task<Status> IdleWatchdog::resolve_locked(bool keep) {
  auto guard = co_await lock_.lock();
  if (!pending_) co_return Status{};
  const Decision decision = *pending_;
  const work::AwayResolution done =
      co_await work_.resume_after_away(decision.timer_pause, decision.tracking_paused, keep, decision.away);
  if (!done.status) {
    // Tracking resumed already has nothing left to resume.
    if (done.tracking_resumed) pending_->tracking_paused = false;
    qv_core::log::warn(kLogTarget, "could not store the decision about the away time; it stays open",
                       {{"keep", keep}, {"error", done.status.error().display()}});
    co_return done.status;
  }
  pending_.reset();
  // The answer is the user's: input now.
  co_await note_user_step_locked();
  co_return Status{};
}

Task<Status> IdleWatchdog::stop_settling(StopStep stop) {
  const SleepLook looked = co_await look_before_user_step();
  // A stop now would store the night as work.
  if (!looked.pause_for_sleep) co_return looked.pause_for_sleep;
  co_return co_await qv_core::shielded(stop_settling_locked(std::move(stop)));
}

Task<Status> IdleWatchdog::stop_settling_locked(StopStep stop) {
  auto guard = co_await lock_.lock();
  std::optional<timer::AwayDiscard> discard;
  if (pending_ && pending_->timer_pause) discard = timer::AwayDiscard{*pending_->timer_pause, pending_->away};
  Status stopped = co_await stop(discard);
  if (stopped) pending_.reset();
  co_return stopped;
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
