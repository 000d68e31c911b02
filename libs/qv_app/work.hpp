#pragma once

// The user's work: the timer, tracking (the collectors' gate) and the project
// the timer's entries are filed under, with the rules that tie them together
// written here and nowhere else:
//   - starting the timer starts tracking; pausing, resuming and stopping it
//     do the same to tracking, and both changes commit as one; resuming it
//     starts tracking that is stopped (after a restart the timer comes back
//     paused and tracking stopped), so a running timer always means tracking;
//   - with an Odoo backend the timer starts only once a project is chosen;
//   - time away from the keyboard pauses the timer and tracking in one
//     commit, so a pause that cannot be stored leaves nothing behind (a
//     sleep pauses the timer, and tracking only when it is active: tracking
//     the user paused stays so); a stop of the timer discards a pending
//     decision about it in the stop's own commit, so neither goes in
//     without the other; a stop of tracking alone takes the away time off
//     the timer the decision paused, which stays paused, in the commit that
//     stops tracking.
//
// Who the work is for is session::SessionService's: every change that sets
// work going (starting or resuming the timer or tracking) is made through it,
// which checks that somebody is signed in and makes the change as one step,
// and ends the work at a sign-out.
//
// Every request-shaped operation commits exactly once (publishing::Unit), so
// a request costs one database transaction whatever it touches. A sign-out
// is the one with two: its stops commit first, and the sign-out itself only
// after the provider, which may be a server, has revoked the session.
//
// The service owns the idle watchdog; the watchdog calls back into the
// service for its pauses and resumes, so the pairing rule lives only here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "qv_app/auth.hpp"
#include "qv_app/project_choice.hpp"
#include "qv_app/publishing.hpp"
#include "qv_app/timer.hpp"
#include "qv_app/tracking.hpp"
#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/records.hpp"
#include "qv_core/time.hpp"

namespace qv_app::idle_watchdog {
class IdleWatchdog;
}

namespace qv_app::work {

inline constexpr std::string_view kLoggedOutTimer = "cannot start a timer while logged out";
inline constexpr std::string_view kLoggedOutTracking = "cannot start tracking while logged out";
inline constexpr std::string_view kChooseProject = "choose a project before starting the timer";
inline constexpr std::string_view kNoBackend = "no Odoo backend is configured";

// A request turned away before anything changed; the text is the user's.
struct Refusal {
  std::string_view text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// Done, turned away, or a change that failed.
using Outcome = tl::expected<void, std::variant<Refusal, qv_core::CoreError>>;

// What the user reads for a failed outcome.
std::string display(const Outcome::error_type& failure);

// A request turned away with the user's text.
Outcome refused(std::string_view text);
// The outcome of a change: done, or the change's error.
Outcome outcome_of(qv_core::Status status);

// What a pause for time away did: whether it paused, and the timer's own
// pause if this call made one.
struct AwayPause {
  bool paused = false;
  std::optional<timer::PauseMark> timer_pause;
  // Whether tracking stands paused by this call.
  bool tracking_paused = false;
  // Why the pause could not be stored, when it could not (then nothing
  // changed).
  qv_core::Status status;
};

// What resolving a decision did: done, or the error, with whether tracking
// resumed before it.
struct AwayResolution {
  qv_core::Status status;
  bool tracking_resumed = false;
};

class WorkService : public std::enable_shared_from_this<WorkService> {
 public:
  // auth: for the sign-out. projects: null without an Odoo backend. Made
  // with std::make_shared (the watchdog it hands out shares its lifetime).
  WorkService(std::shared_ptr<timer::TimerService> timer, std::shared_ptr<tracking::TrackingService> tracking,
              std::shared_ptr<auth::AuthService> auth, std::shared_ptr<qv_core::ports::ChangeJournal> journal,
              std::shared_ptr<project_choice::ProjectChoice> projects);
  ~WorkService();
  WorkService(const WorkService&) = delete;
  WorkService& operator=(const WorkService&) = delete;

  // ---- sign-out ----

  // The first half: looks for a sleep as before any stop, then stops the
  // timer and tracking (each may find nothing to stop) in one commit, which
  // discards a pending idle decision, and gives its result. A failure
  // changes nothing: the decision stays open and the timer as it was.
  // Local work only.
  qv_core::Task<qv_core::Status> stop_for_sign_out();
  // The second half: signs the session out (with the provider, then in the
  // database with UserLoggedOut); once that succeeded, forgets the chosen
  // project.
  qv_core::Task<qv_core::Status> sign_out(qv_core::SessionId session, qv_core::UserId user);

  // ---- the timer, with tracking alongside ----

  // For `user`, who is signed in (the session checks that).
  qv_core::Task<Outcome> start_timer(qv_core::UserId user, std::optional<std::string> note);
  // Looks for a sleep first: a pause right after waking does not count the
  // night. A timer that stands paused for a sleep whose decision is open
  // (this look's pause, or the watch's a moment before) is what the user
  // asked for: done, and nothing changes. A pause for the sleep that could
  // not be made is the Pause's error, and nothing changes either.
  qv_core::Task<qv_core::Status> pause_timer();
  qv_core::Task<qv_core::Status> resume_timer();
  // Looks for a sleep first, as a pause does; stops the timer and tracking
  // in one commit, which discards a pending idle decision (see
  // stop_for_sign_out).
  qv_core::Task<qv_core::Status> stop_timer();

  // ---- tracking alone ----

  // A start or resume is the user's input, which the idle watchdog notes.
  qv_core::Task<qv_core::Status> start_tracking();
  qv_core::Task<qv_core::Status> pause_tracking();
  qv_core::Task<qv_core::Status> resume_tracking();
  // Looks for a sleep first, as a stop of the timer does; stops tracking,
  // and with a decision open takes its away time off the timer it paused
  // (which stays paused, holding the time worked), in one commit that also
  // clears the decision. The timer is not resumed, nor moved in any other
  // way. A failure changes nothing.
  qv_core::Task<qv_core::Status> stop_tracking();

  // ---- the project choice ----

  // Empty without a backend.
  std::optional<qv_core::records::ActiveProject> active_project() const;
  // project_id empty: no project. Refused without a backend.
  Outcome set_active_project(std::optional<std::int64_t> project_id, std::optional<std::int64_t> task_id);

  // ---- time away ----

  // Resolves the pending idle decision: keep counts the away time.
  qv_core::Task<qv_core::Status> resolve_idle(bool keep);

  // For the idle watchdog, with its lock held: when tracking is active,
  // pauses the timer if it runs, and tracking, in one commit (the timer's
  // entry holds the time worked, without `away`, until the user keeps it).
  // A timer the user paused or stopped is left as it is: the pause is of
  // tracking alone. A pause that cannot be stored changes nothing.
  qv_core::Task<AwayPause> pause_for_away(qv_core::WallDuration away);
  // For the idle watchdog, with its lock held, after the machine slept: when
  // the timer runs in the span `span` names, pauses it, and tracking if it
  // is active, in one commit (the entry as above). Tracking the user paused
  // stays as it is. A pause that cannot be stored changes nothing.
  qv_core::Task<AwayPause> pause_for_sleep(qv_core::WallDuration away, std::uint64_t span);
  // Undoes either pause: resumes tracking if it paused it (one commit), then,
  // when the timer still stands in the pause it made, writes the away time
  // into its entry (keep) or takes it off, and resumes it (one commit). A
  // resume that finds tracking or the timer moved on since is no failure; a
  // failed commit stops there, the timer as it was.
  qv_core::Task<AwayResolution> resume_after_away(std::optional<timer::PauseMark> timer_pause, bool tracking_paused,
                                                  bool keep, qv_core::WallDuration away);

  // While the timer runs: writes the time counted so far into its entry
  // (see TimerService::record_progress), after looking for a sleep, and
  // less the sleeps not settled yet (also those a failed pause left), so a
  // checkpoint never stores a night as work.
  qv_core::Task<qv_core::Status> record_progress();

  // ---- readers ----

  const std::shared_ptr<timer::TimerService>& timer() const { return timer_; }
  const std::shared_ptr<tracking::TrackingService>& tracking() const { return tracking_; }
  // Owned by the service; the pointer keeps the service alive.
  std::shared_ptr<idle_watchdog::IdleWatchdog> idle_watchdog();

 private:
  enum class Move { Pause, Resume, Stop };
  // The timer's move, then tracking's, committed together. A stop takes
  // `discard` off the timer (see TimerService::stop).
  qv_core::Task<qv_core::Status> move_both(Move move, std::optional<timer::AwayDiscard> discard = {});
  // The stops of a sign-out in one commit; nothing to stop is no failure.
  qv_core::Task<qv_core::Status> stop_both_for_sign_out(std::optional<timer::AwayDiscard> discard);
  // Tracking's stop, with `discard` taken off the timer that stands in its
  // pause, in one commit.
  qv_core::Task<qv_core::Status> stop_tracking_discarding(std::optional<timer::AwayDiscard> discard);

  std::shared_ptr<timer::TimerService> timer_;
  std::shared_ptr<tracking::TrackingService> tracking_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<qv_core::ports::ChangeJournal> journal_;
  std::shared_ptr<project_choice::ProjectChoice> projects_;
  std::unique_ptr<idle_watchdog::IdleWatchdog> idle_;
};

// Every `period`: work.record_progress(). A failure is one WARN line and the
// loop goes on. Runs until cancelled.
qv_core::Task<void> keep_progress(std::shared_ptr<WorkService> work,
                                  std::chrono::milliseconds period = timer::kProgressPeriod);

}  // namespace qv_app::work
