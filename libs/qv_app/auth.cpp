#include "qv_app/auth.hpp"

#include <utility>

#include "qv_app/publishing.hpp"

namespace qv_app::auth {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::ports::auth::AuthOutcome;
using qv_core::ports::auth::Credentials;

namespace ev = qv_core::event;

AuthService::AuthService(std::shared_ptr<qv_core::ports::AuthProvider> provider,
                         std::shared_ptr<qv_core::ports::UserRepository> users,
                         std::shared_ptr<qv_core::ports::SessionRepository> sessions,
                         std::shared_ptr<qv_core::ports::EventPublisher> publisher,
                         std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id)
    : provider_(std::move(provider)),
      users_(std::move(users)),
      sessions_(std::move(sessions)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      device_id_(device_id) {}

Task<Result<AuthOutcome>> AuthService::login(Credentials credentials) {
  auto outcome = co_await provider_->authenticate(std::move(credentials));
  if (!outcome) co_return qv_core::fail(std::move(outcome).error());

  auto user = outcome->user;
  auto upserted = co_await users_->upsert(std::move(user));
  if (!upserted) co_return qv_core::fail(std::move(upserted).error());

  qv_core::model::Session session;
  session.id = outcome->session_id;
  session.user_id = outcome->user.id;
  session.device_id = device_id_;
  session.created_at = clock_->now();
  session.expires_at = std::nullopt;
  session.revoked = false;
  auto inserted = co_await sessions_->insert(std::move(session));
  if (!inserted) co_return qv_core::fail(std::move(inserted).error());

  auto event = ev::DomainEvent(
      ev::UserLoggedIn{outcome->user.id, outcome->session_id, std::string(provider_->name())});
  co_await publishing::publish(*publisher_, *clock_, device_id_, std::move(event));
  co_return std::move(*outcome);
}

Task<Status> AuthService::logout(qv_core::SessionId session_id, qv_core::UserId user_id, std::string reason) {
  auto found = co_await sessions_->get(session_id);
  if (!found) co_return qv_core::fail(std::move(found).error());
  if (!*found) co_return qv_core::fail(CoreError::not_found("session", session_id.to_string()));

  auto revoked_by_provider = co_await provider_->revoke(session_id);
  if (!revoked_by_provider) co_return qv_core::fail(std::move(revoked_by_provider).error());
  auto revoked = co_await sessions_->revoke(session_id);
  if (!revoked) co_return qv_core::fail(std::move(revoked).error());

  auto event = ev::DomainEvent(ev::UserLoggedOut{user_id, session_id, std::move(reason)});
  co_await publishing::publish(*publisher_, *clock_, device_id_, std::move(event));
  co_return Status{};
}

}  // namespace qv_app::auth
