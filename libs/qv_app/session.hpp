#pragma once

// Who is signed in on this device, and the one door for the work done for
// them.
//
// A sign-in takes hold one way, whether it comes from a login with
// credentials or, at start-up, from the previous run's session: the work of
// whoever was signed in before stops (their sign-in ends only once that stop
// is committed), a login's new session is recorded (so its UserLoggedIn is
// queued after the stops), the user's open time entry comes back as a paused
// timer, then the session takes the slot. A sign-out ends the work (the
// timer and tracking, in one commit), then takes the session out of the slot
// (which tells collections in flight), and only once both are done signs the
// session out with the provider and in the database.
//
// Everything that sets work going for the signed-in user (starting or
// resuming the timer or tracking, and landing what a collection produced) is
// asked through here: whether somebody is signed in and the change itself are
// one step under the door lock, which sign-ins and sign-outs take too. So a
// change either lands before a sign-out, which then ends it, or finds nobody
// signed in; it never lands after the sign-out has ended the work.
//
// The door lock (asynchronous) is held for local steps only -- the slot, the
// services' locks and the database commit -- never across a request to a
// server: credentials are checked, and a session is revoked with the
// provider, outside it. Order: the door lock first, then the idle watchdog's,
// the timer's and tracking's, none of which ever takes the door lock.
//
// The slot is kept in memory only; a plain lock guards it for readers, held
// only to copy it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv_app/auth.hpp"
#include "qv_app/work.hpp"
#include "qv_core/async/async_mutex.hpp"
#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"

namespace qv_app::session {

inline constexpr std::string_view kNoUser = "no user is currently logged in";

// The signed-in user.
struct CurrentSession {
  std::string display_name;
  qv_core::UserId user_id;
  qv_core::SessionId session_id;
  friend bool operator==(const CurrentSession&, const CurrentSession&) = default;
};

// A sign-in that took the slot. A timer that could not be brought back
// leaves the sign-in standing; its failure is reported beside it.
struct SignedIn {
  CurrentSession session;
  qv_core::Status timer_restored;
};

class SessionService final : public qv_core::ports::SignInScope {
 public:
  // Nobody signed in.
  SessionService(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<work::WorkService> work);
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // ---- signing in and out ----

  // Checks the credentials and records a new session. A session signed in
  // before is replaced in memory, not revoked, and its timer and tracking
  // stop (one commit) before the new session is recorded. A stop that fails
  // fails the sign-in and leaves that session signed in, its work as it
  // was; a record that fails after it fails the sign-in and leaves nobody
  // signed in. Either way nothing of the new user is written. A failed check
  // changes nothing.
  qv_core::Task<qv_core::Result<SignedIn>> sign_in(qv_core::ports::auth::Credentials credentials);
  // Signs in again with the session of the last sign-in on this device when
  // it is still good (AuthService::resumable_session); nothing when there is
  // none.
  qv_core::Task<std::optional<SignedIn>> restore();
  // Refused with kNoUser when nobody is signed in. Otherwise the timer and
  // tracking stop (one commit), then the slot is emptied and collections in
  // flight are told; then the session is signed out and the project
  // forgotten. A stop that fails is the answer and leaves the user signed
  // in, their timer, tracking and any idle decision as they were. Once the
  // slot is empty it stays so: a failed sign-out with the provider is
  // reported and leaves the session as it is stored.
  qv_core::Task<work::Outcome> sign_out();

  // ---- work for the signed-in user ----

  // Refused with work::kLoggedOutTimer when nobody is signed in.
  qv_core::Task<work::Outcome> start_timer(std::optional<std::string> note);
  // Nobody signed in has no timer to resume: the timer's "no active timer".
  qv_core::Task<work::Outcome> resume_timer();
  // Refused with work::kLoggedOutTracking when nobody is signed in.
  qv_core::Task<work::Outcome> start_tracking();
  // Nobody signed in has no tracking to resume: tracking's own "not paused".
  qv_core::Task<work::Outcome> resume_tracking();

  // ---- readers ----

  // A copy of the slot.
  std::optional<CurrentSession> current() const;
  bool signed_in() const;

  // ---- SignInScope, for background work ----

  std::optional<Mark> sign_in_mark() const override;
  void wake_when_ended(Mark mark, std::weak_ptr<qv_core::OneSlotNotification> waiter) override;
  qv_core::Task<bool> while_signed_in(Mark mark, std::function<qv_core::Task<void>()> land) override;

 private:
  enum class Record { NewSignIn, AlreadyStored };
  // The one step every sign-in ends with; a new sign-in is recorded in it.
  qv_core::Task<qv_core::Result<SignedIn>> take_hold(const qv_core::ports::auth::AuthOutcome& outcome,
                                                     Record record);
  // Puts `next` into the slot as a new sign-in (the one before has ended).
  // Called with the door lock held.
  void replace(std::optional<CurrentSession> next);

  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<work::WorkService> work_;

  qv_core::async_mutex::AsyncMutex door_;
  // Written with door_ held too.
  mutable std::shared_mutex mu_;
  std::optional<CurrentSession> current_;  // guarded by mu_
  Mark mark_ = 0;                          // guarded by mu_; a new one for every sign-in and sign-out
  // Woken and forgotten when the sign-in ends; guarded by mu_.
  std::vector<std::weak_ptr<qv_core::OneSlotNotification>> end_waiters_;
};

}  // namespace qv_app::session
