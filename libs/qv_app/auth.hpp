#pragma once

// Sign-in and sign-out: credentials are checked by the provider, the user and
// a new session are recorded in the database, and UserLoggedIn and
// UserLoggedOut are announced on the bus. Holds no lock and no state; each
// repository call is serialised by the storage.

#include <memory>
#include <string>

#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"

namespace qv_app::auth {

class AuthService {
 public:
  AuthService(std::shared_ptr<qv_core::ports::AuthProvider> provider,
              std::shared_ptr<qv_core::ports::UserRepository> users,
              std::shared_ptr<qv_core::ports::SessionRepository> sessions,
              std::shared_ptr<qv_core::ports::EventPublisher> publisher,
              std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id);

  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Authenticates, upserts the user, inserts an active session of this device
  // and publishes UserLoggedIn. The first failing step ends it with its error
  // (a user row already written stays).
  qv_core::Task<qv_core::Result<qv_core::ports::auth::AuthOutcome>> login(
      qv_core::ports::auth::Credentials credentials);
  // Looks the session up (NotFound "session" when it is gone), revokes it with
  // the provider and in the database, and publishes UserLoggedOut with the
  // reason. Nothing is revoked or published when a step fails.
  qv_core::Task<qv_core::Status> logout(qv_core::SessionId session_id, qv_core::UserId user_id, std::string reason);

 private:
  std::shared_ptr<qv_core::ports::AuthProvider> provider_;
  std::shared_ptr<qv_core::ports::UserRepository> users_;
  std::shared_ptr<qv_core::ports::SessionRepository> sessions_;
  std::shared_ptr<qv_core::ports::EventPublisher> publisher_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;
};

}  // namespace qv_app::auth
