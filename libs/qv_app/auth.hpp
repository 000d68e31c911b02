#pragma once

// Sign-in and sign-out: credentials are checked by the provider, the user and
// a new session are recorded in the database together with UserLoggedIn, and
// a sign-out's revocation together with UserLoggedOut (publishing::Unit).
// The check and the record are separate steps, so a caller can end the work
// of whoever was signed in between them. Holds no lock and no state.

#include <memory>
#include <optional>
#include <string>

#include "qv_app/publishing.hpp"
#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"

namespace qv_app::auth {

class AuthService {
 public:
  AuthService(std::shared_ptr<qv_core::ports::AuthProvider> provider,
              std::shared_ptr<qv_core::ports::UserRepository> users,
              std::shared_ptr<qv_core::ports::SessionRepository> sessions,
              std::shared_ptr<qv_core::ports::ChangeJournal> journal,
              std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id);

  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // The provider's check alone (it may ask a server); writes nothing.
  qv_core::Task<qv_core::Result<qv_core::ports::auth::AuthOutcome>> authenticate(
      qv_core::ports::auth::Credentials credentials);
  // Upserts the user and inserts an active session of this device, created
  // now, with UserLoggedIn, in one commit. A failure writes nothing.
  qv_core::Task<qv_core::Status> record_sign_in(const qv_core::ports::auth::AuthOutcome& outcome);
  // Looks the session up (NotFound "session" when it is gone), revokes it with
  // the provider, then in the database with UserLoggedOut and the reason.
  // Nothing is revoked or published when a step fails.
  qv_core::Task<qv_core::Status> logout(qv_core::SessionId session_id, qv_core::UserId user_id, std::string reason);

  // The session of the sign-in made last on this device (by the order of
  // the sign-ins, not the wall clock), with its user, for signing in again
  // after a restart without asking. Nothing when that session was revoked or
  // has expired -- an earlier user's session still active does not stand in
  // for it -- when there is none, its user is gone, or a lookup fails: the
  // user then simply signs in anew.
  qv_core::Task<std::optional<qv_core::ports::auth::AuthOutcome>> resumable_session();

 private:
  std::shared_ptr<qv_core::ports::AuthProvider> provider_;
  std::shared_ptr<qv_core::ports::UserRepository> users_;
  std::shared_ptr<qv_core::ports::SessionRepository> sessions_;
  std::shared_ptr<qv_core::ports::ChangeJournal> journal_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;
};

}  // namespace qv_app::auth
