#pragma once

// Who is signed in on this device, and the one way a sign-in takes hold,
// whether it comes from a login with credentials or, at start-up, from the
// previous run's session: the user's open time entry comes back as a paused
// timer, then the session takes the slot. A sign-out takes it out of the slot
// first, so two sign-outs at once cannot both go ahead, and then has the work
// service stop the timer and tracking and revoke it.
//
// The slot is kept in memory only. Its lock is held only to copy, fill or
// take the session, never across an await.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "qv_app/auth.hpp"
#include "qv_app/work.hpp"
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

class SessionService {
 public:
  // Nobody signed in.
  SessionService(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<work::WorkService> work);
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // Checks the credentials and records a new session. A session signed in
  // before is replaced in memory, not revoked; a failure changes nothing.
  qv_core::Task<qv_core::Result<SignedIn>> sign_in(qv_core::ports::auth::Credentials credentials);
  // Signs in again with the previous run's session when it is still good
  // (AuthService::resumable_session); nothing when there is none.
  qv_core::Task<std::optional<SignedIn>> restore();
  // Refused with kNoUser when nobody is signed in. The slot stays empty
  // whatever the sign-out's outcome.
  qv_core::Task<work::Outcome> sign_out();

  // A copy of the slot.
  std::optional<CurrentSession> current() const;
  bool signed_in() const;

 private:
  // The one step every sign-in ends with.
  qv_core::Task<SignedIn> take_hold(const qv_core::ports::auth::AuthOutcome& outcome);

  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<work::WorkService> work_;
  mutable std::shared_mutex mu_;
  std::optional<CurrentSession> current_;  // guarded by mu_
};

}  // namespace qv_app::session
