/*
 * Implements AuthService over injected ports. authenticate forwards to the provider.
 * record_sign_in and logout each fill one publishing::Unit on the journal with their user, session
 * or revocation rows and an envelope stamped with the clock and this device, then commit it.
 * resumable_session reads this device's latest inserted session and then its user through the
 * repositories. Beyond the ports and the device id, the service keeps no state.
 */
#include "qv_app/auth.hpp"

#include <utility>

#include "qv_app/publishing.hpp"
#include "qv_core/try.hpp"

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
                         std::shared_ptr<qv_core::ports::ChangeJournal> journal,
                         std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id)
    : provider_(std::move(provider)),
      users_(std::move(users)),
      sessions_(std::move(sessions)),
      journal_(std::move(journal)),
      clock_(std::move(clock)),
      device_id_(device_id) {}

Task<Result<AuthOutcome>> AuthService::authenticate(Credentials credentials) {
  co_return co_await provider_->authenticate(std::move(credentials));
}

Task<Status> AuthService::record_sign_in(const AuthOutcome& outcome) {
  publishing::Unit unit(journal_);
  qv_core::model::Session session;
  session.id = outcome.session_id;
  session.user_id = outcome.user.id;
  session.device_id = device_id_;
  session.created_at = clock_->now();
  // No expiry is set, and resumable_session treats a missing expires_at as never expiring.
  session.expires_at = std::nullopt;
  session.revoked = false;
  unit.change().upserted_users.push_back(outcome.user);
  unit.change().inserted_sessions.push_back(std::move(session));
  auto event = ev::DomainEvent(
      ev::UserLoggedIn{outcome.user.id, outcome.session_id, std::string(provider_->name())});
  unit.change().events.push_back(publishing::envelope(*clock_, device_id_, std::move(event)));
  co_return co_await unit.commit();
}

Task<Status> AuthService::logout(qv_core::SessionId session_id, qv_core::UserId user_id, std::string reason) {
  // found is the optional result of a successful lookup; an empty one means the session row is
  // gone and is reported with its id.
  QV_CO_AWAIT_TRY(found, sessions_->get(session_id));
  if (!found) co_return qv_core::fail(CoreError::not_found("session", session_id.to_string()));

  // The provider is asked first, so if it refuses, the unit is never built and nothing is revoked
  // locally or published.
  QV_CO_AWAIT_TRY_VOID(provider_->revoke(session_id), "while revoking the session with the sign-in provider");
  publishing::Unit unit(journal_);
  unit.change().revoked_sessions.push_back(session_id);
  auto event = ev::DomainEvent(ev::UserLoggedOut{user_id, session_id, std::move(reason)});
  unit.change().events.push_back(publishing::envelope(*clock_, device_id_, std::move(event)));
  co_return co_await unit.commit();
}

Task<std::optional<AuthOutcome>> AuthService::resumable_session() {
  // Only the last sign-in may come back: a session signed in over, still
  // active, is not the one whoever used the device last left behind.
  auto latest = co_await sessions_->latest_inserted_for_device(device_id_);
  // An outer failure (the lookup failed) and an inner empty (no session on this device) both end
  // here with nothing.
  if (!latest || !*latest) co_return std::nullopt;
  const qv_core::model::Session session = **latest;
  if (session.revoked) co_return std::nullopt;
  // Only an expiry strictly before the clock's now rejects, so a session expiring exactly now
  // still resumes.
  if (session.expires_at && *session.expires_at < clock_->now()) co_return std::nullopt;

  auto user = co_await users_->get(session.user_id);
  if (!user || !*user) co_return std::nullopt;
  co_return AuthOutcome{std::move(**user), session.id};
}

}  // namespace qv_app::auth
