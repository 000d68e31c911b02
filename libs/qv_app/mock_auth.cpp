#include "qv_app/mock_auth.hpp"

#include <utility>

#include "qv_core/text.hpp"

namespace qv_app::mock_auth {

using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::ports::auth::AuthOutcome;
using qv_core::ports::auth::Credentials;

std::string_view MockAuthProvider::name() const { return "mock"; }

Task<Result<AuthOutcome>> MockAuthProvider::authenticate(Credentials credentials) {
  if (qv_core::text::is_blank(credentials.identifier) || credentials.secret.empty())
    co_return qv_core::fail(qv_core::CoreError::not_authenticated(qv_core::DeviceId()));
  auto user_id = qv_core::UserId::new_v7();
  auto session_id = qv_core::SessionId::new_v7();
  qv_core::model::User user;
  user.id = user_id;
  user.display_name = credentials.display_name.empty() ? credentials.identifier : std::move(credentials.display_name);
  user.email = std::move(credentials.identifier);
  user.provider = std::string(name());
  co_return AuthOutcome{std::move(user), session_id};
}

Task<Status> MockAuthProvider::revoke(qv_core::SessionId) { co_return Status{}; }

}  // namespace qv_app::mock_auth
