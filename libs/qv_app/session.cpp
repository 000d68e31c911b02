#include "qv_app/session.hpp"

#include <mutex>
#include <utility>

#include "qv_core/try.hpp"

namespace qv_app::session {

using qv_core::Task;

SessionService::SessionService(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<work::WorkService> work)
    : auth_(std::move(auth)), work_(std::move(work)) {}

Task<qv_core::Result<SignedIn>> SessionService::sign_in(qv_core::ports::auth::Credentials credentials) {
  // The user, the session and UserLoggedIn are committed together by the time
  // the login returns.
  QV_CO_AWAIT_TRY(outcome, auth_->login(std::move(credentials)));
  co_return co_await take_hold(outcome);
}

Task<std::optional<SignedIn>> SessionService::restore() {
  auto found = co_await auth_->resumable_session();
  if (!found) co_return std::nullopt;
  co_return co_await take_hold(*found);
}

Task<SignedIn> SessionService::take_hold(const qv_core::ports::auth::AuthOutcome& outcome) {
  qv_core::Status restored = co_await work_->timer()->restore(outcome.user.id);
  CurrentSession session{outcome.user.display_name, outcome.user.id, outcome.session_id};
  {
    std::unique_lock lock(mu_);
    current_ = session;
  }
  co_return SignedIn{std::move(session), std::move(restored)};
}

Task<work::Outcome> SessionService::sign_out() {
  std::optional<CurrentSession> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(current_);
  }
  if (!taken) co_return work::refused(kNoUser);
  co_return work::outcome_of(co_await work_->sign_out(taken->session_id, taken->user_id));
}

std::optional<CurrentSession> SessionService::current() const {
  std::shared_lock lock(mu_);
  return current_;
}

bool SessionService::signed_in() const { return current().has_value(); }

}  // namespace qv_app::session
