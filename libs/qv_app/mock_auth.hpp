#pragma once

// The agent's local sign-in provider, named "mock": any identifier that is not
// blank (nothing but Unicode white space), with any non-empty secret, signs in
// as a newly minted user (display name and e-mail the identifier as typed)
// with a new session. There is no account behind it; a real provider would
// verify the secret.

#include <string_view>

#include "qv_core/ports.hpp"

namespace qv_app::mock_auth {

class MockAuthProvider final : public qv_core::ports::AuthProvider {
 public:
  MockAuthProvider() = default;

  // "mock"
  std::string_view name() const override;
  // A blank identifier or an empty secret: NotAuthenticated for the nil
  // device. Otherwise a new user (id minted first) and a new session id.
  qv_core::Task<qv_core::Result<qv_core::ports::auth::AuthOutcome>> authenticate(
      qv_core::ports::auth::Credentials credentials) override;
  // Nothing to revoke; always succeeds.
  qv_core::Task<qv_core::Status> revoke(qv_core::SessionId session) override;
};

}  // namespace qv_app::mock_auth
