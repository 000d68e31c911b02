#include "qv_app/work.hpp"

#include <utility>

#include "qv_app/idle_watchdog.hpp"
#include "qv_core/async/periodic.hpp"
#include "qv_core/log.hpp"
#include "qv_core/overloaded.hpp"
#include "qv_core/error.hpp"

namespace qv_app::work {

using qv_core::Status;
using qv_core::Task;

std::string display(const Outcome::error_type& failure) {
  return std::visit(qv_core::overloaded{[](const Refusal& r) { return std::string(r.text); },
                                        [](const qv_core::CoreError& e) { return e.display(); }},
                    failure);
}

Outcome outcome_of(Status status) {
  if (status) return {};
  return tl::unexpected(Outcome::error_type(std::move(status).error()));
}

Outcome refused(std::string_view text) { return tl::unexpected(Outcome::error_type(Refusal{text})); }

WorkService::WorkService(std::shared_ptr<timer::TimerService> timer,
                         std::shared_ptr<tracking::TrackingService> tracking,
                         std::shared_ptr<auth::AuthService> auth,
                         std::shared_ptr<qv_core::ports::ChangeJournal> journal,
                         std::shared_ptr<project_choice::ProjectChoice> projects)
    : timer_(std::move(timer)),
      tracking_(std::move(tracking)),
      auth_(std::move(auth)),
      journal_(std::move(journal)),
      projects_(std::move(projects)),
      idle_(std::make_unique<idle_watchdog::IdleWatchdog>(*this, timer_->clock())) {}

WorkService::~WorkService() = default;

std::shared_ptr<idle_watchdog::IdleWatchdog> WorkService::idle_watchdog() {
  return std::shared_ptr<idle_watchdog::IdleWatchdog>(shared_from_this(), idle_.get());
}

// ---- sign-out ----

namespace {

// A stop that the database could not serve: the timer runs on as it was.
bool storage_failed(const Status& stopped) {
  return !stopped && stopped.error().kind() == qv_core::CoreError::Kind::DependencyUnavailable;
}

// A resume that found tracking or the timer moved on since the pause (resumed,
// paused or stopped by the user) did what there was to do.
Status moved_on_is_done(Status resumed) {
  if (!resumed && resumed.error().kind() == qv_core::CoreError::Kind::InvalidState) return Status{};
  return resumed;
}

}  // namespace

Task<Status> WorkService::stop_for_sign_out() {
  // Nothing may go on recording for someone who is no longer signed in.
  co_return co_await idle_->stop_settling(
      [this](std::optional<timer::AwayDiscard> discard) { return stop_both_for_sign_out(discard); });
}

Task<Status> WorkService::stop_both_for_sign_out(std::optional<timer::AwayDiscard> discard) {
  publishing::Unit unit(journal_);
  auto timer_stopped = co_await timer_->stop(unit, discard);
  // A timer whose entry could not be read must not run on for nobody: that
  // fails the sign-out. Nothing running is no failure.
  if (storage_failed(timer_stopped)) co_return timer_stopped;
  auto tracking_stopped = co_await tracking_->stop(unit);
  qv_core::ignore_status(tracking_stopped, "nothing tracking is not a failure of the sign-out");
  co_return co_await unit.commit();
}

Task<Status> WorkService::sign_out(qv_core::SessionId session, qv_core::UserId user) {
  std::string reason = "user_initiated";
  auto signed_out = co_await auth_->logout(session, user, std::move(reason));
  if (!signed_out) co_return signed_out;
  if (projects_) projects_->choose(std::nullopt);
  co_return Status{};
}

// ---- the timer, with tracking alongside ----

Task<Outcome> WorkService::start_timer(qv_core::UserId user, std::optional<std::string> note) {
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  if (projects_) {
    auto active = projects_->active_project();
    if (!active) co_return refused(kChooseProject);
    project_id = active->project_id;
    task_id = active->task_id;
  }
  publishing::Unit unit(journal_);
  auto started = co_await timer_->start(unit, user, std::move(note), project_id, task_id);
  if (!started) co_return outcome_of(std::move(started));
  // Tracking that is already active stays so; the start still succeeds.
  auto tracking = co_await tracking_->start(unit);
  qv_core::ignore_status(tracking, "tracking that is active already stays so");
  auto committed = co_await unit.commit();
  co_return outcome_of(std::move(committed));
}

Task<Status> WorkService::pause_timer() {
  const auto looked = co_await idle_->look_before_user_step();
  // Paused for a sleep, by this look or the watch's a moment before: what
  // the user asked for is done, and the decision about the night is theirs.
  if (looked.held_for_sleep) co_return Status{};
  // A plain pause would store the night as work.
  if (!looked.pause_for_sleep) co_return looked.pause_for_sleep;
  co_return co_await move_both(Move::Pause);
}

Task<Status> WorkService::resume_timer() { co_return co_await move_both(Move::Resume); }

Task<Status> WorkService::stop_timer() {
  co_return co_await idle_->stop_settling(
      [this](std::optional<timer::AwayDiscard> discard) { return move_both(Move::Stop, discard); });
}

Task<Status> WorkService::move_both(Move move, std::optional<timer::AwayDiscard> discard) {
  publishing::Unit unit(journal_);
  Task<Status> timer_move = move == Move::Pause    ? timer_->pause(unit)
                            : move == Move::Resume ? timer_->resume(unit)
                                                   : timer_->stop(unit, discard);
  Status changed = co_await std::move(timer_move);
  if (!changed) co_return changed;
  Task<Status> tracking_move = move == Move::Pause    ? tracking_->pause(unit)
                               : move == Move::Resume ? tracking_->resume_or_start(unit)
                                                      : tracking_->stop(unit);
  Status followed = co_await std::move(tracking_move);
  qv_core::ignore_status(followed,
                         "tracking that has nothing to follow (already paused, active or stopped) leaves the "
                         "timer's change standing");
  co_return co_await unit.commit();
}

Task<Status> WorkService::record_progress() {
  const auto looked = co_await idle_->look_for_sleep();
  co_return co_await timer_->record_progress(looked.unsettled);
}

namespace {

Task<void> record_progress_or_warn(std::shared_ptr<WorkService> work) {
  auto recorded = co_await work->record_progress();
  if (!recorded) {
    qv_core::log::warn(timer::kLogTarget, "failed to record the running timer's time so far",
                       {{"error", recorded.error().display()}});
  }
}

}  // namespace

Task<void> keep_progress(std::shared_ptr<WorkService> work, std::chrono::milliseconds period) {
  // Not a coroutine itself, and the step a plain lambda around a coroutine
  // function: g++ 12 mishandles a temporary with a captured pointer inside
  // a co_await expression, and a coroutine lambda's captures.
  return qv_core::every(period, [work] { return record_progress_or_warn(work); });
}

// ---- tracking alone ----

Task<Status> WorkService::start_tracking() {
  auto started = co_await tracking_->start();
  if (started) co_await idle_->note_user_step();
  co_return started;
}

Task<Status> WorkService::pause_tracking() { co_return co_await tracking_->pause(); }

Task<Status> WorkService::resume_tracking() {
  auto resumed = co_await tracking_->resume();
  if (resumed) co_await idle_->note_user_step();
  co_return resumed;
}

Task<Status> WorkService::stop_tracking() {
  co_return co_await idle_->stop_settling(
      [this](std::optional<timer::AwayDiscard> discard) { return stop_tracking_discarding(discard); });
}

Task<Status> WorkService::stop_tracking_discarding(std::optional<timer::AwayDiscard> discard) {
  publishing::Unit unit(journal_);
  if (discard) {
    auto taken = co_await timer_->discard_away(unit, *discard);
    if (!taken) co_return taken;
  }
  auto stopped = co_await tracking_->stop(unit);
  if (!stopped) co_return stopped;
  co_return co_await unit.commit();
}

// ---- the project choice ----

std::optional<qv_core::records::ActiveProject> WorkService::active_project() const {
  if (!projects_) return std::nullopt;
  return projects_->active_project();
}

Outcome WorkService::set_active_project(std::optional<std::int64_t> project_id, std::optional<std::int64_t> task_id) {
  if (!projects_) return refused(kNoBackend);
  std::optional<qv_core::records::ActiveProject> choice;
  if (project_id) choice = qv_core::records::ActiveProject{*project_id, task_id};
  projects_->choose(std::move(choice));
  return {};
}

// ---- time away ----

Task<Status> WorkService::resolve_idle(bool keep) { co_return co_await idle_->resolve(keep); }

namespace {

// A pause for time away that could not be stored: nothing changed.
AwayPause not_stored(Status failed) { return AwayPause{false, std::nullopt, false, std::move(failed)}; }

// Commits the pause `unit` holds: made as it says, or not stored at all.
Task<AwayPause> store_pause(publishing::Unit& unit, std::optional<timer::PauseMark> timer_pause,
                            bool tracking_paused) {
  auto committed = co_await unit.commit();
  if (!committed) co_return not_stored(std::move(committed));
  co_return AwayPause{true, timer_pause, tracking_paused, Status{}};
}

}  // namespace

Task<AwayPause> WorkService::pause_for_away(qv_core::WallDuration away) {
  if (!(co_await tracking_->state()).is_active()) co_return AwayPause{};
  publishing::Unit unit(journal_);
  auto timer_paused = co_await timer_->pause_for_away(unit, away);
  if (!timer_paused) co_return not_stored(qv_core::fail(std::move(timer_paused).error()));
  // Tracking the user paused or stopped meanwhile has nothing left to pause.
  auto tracking_paused = co_await tracking_->pause(unit);
  if (!tracking_paused) co_return AwayPause{};
  co_return co_await store_pause(unit, *timer_paused, true);
}

Task<AwayPause> WorkService::pause_for_sleep(qv_core::WallDuration away, std::uint64_t span) {
  publishing::Unit unit(journal_);
  auto timer_paused = co_await timer_->pause_for_away(unit, away, span);
  if (!timer_paused) co_return not_stored(qv_core::fail(std::move(timer_paused).error()));
  if (!*timer_paused) co_return AwayPause{};  // the span ended meanwhile
  // Tracking the user paused or stopped stays as it is.
  auto tracking_paused = co_await tracking_->pause(unit);
  co_return co_await store_pause(unit, *timer_paused, tracking_paused.has_value());
}

Task<AwayResolution> WorkService::resume_after_away(std::optional<timer::PauseMark> timer_pause,
                                                    bool tracking_paused, bool keep, qv_core::WallDuration away) {
  AwayResolution done;
  if (tracking_paused) {
    done.status = moved_on_is_done(co_await tracking_->resume());
    if (!done.status) co_return done;
    done.tracking_resumed = true;
  }
  if (timer_pause) done.status = co_await timer_->settle_away(*timer_pause, keep, away);
  co_return done;
}

}  // namespace qv_app::work
