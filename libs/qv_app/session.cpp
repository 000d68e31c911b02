#include "qv_app/session.hpp"

#include <utility>

#include "qv_app/timer.hpp"
#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/model.hpp"
#include "qv_core/try.hpp"

namespace qv_app::session {

using qv_core::Task;

SessionService::SessionService(std::shared_ptr<auth::AuthService> auth, std::shared_ptr<work::WorkService> work)
    : auth_(std::move(auth)), work_(std::move(work)) {}

// ---- signing in and out ----

Task<qv_core::Result<SignedIn>> SessionService::sign_in(qv_core::ports::auth::Credentials credentials) {
  // The provider may ask a server: the door stays open. The sign-in itself is
  // recorded behind the door, once whoever was signed in has stopped.
  QV_CO_AWAIT_TRY(outcome, auth_->authenticate(std::move(credentials)));
  co_return co_await take_hold(outcome, Record::NewSignIn);
}

Task<std::optional<SignedIn>> SessionService::restore() {
  auto found = co_await auth_->resumable_session();
  if (!found) co_return std::nullopt;
  auto held = co_await take_hold(*found, Record::AlreadyStored);
  // Nobody is signed in before a restore, so no one's work has to stop.
  if (!held) co_return std::nullopt;
  co_return std::move(*held);
}

Task<qv_core::Result<SignedIn>> SessionService::take_hold(const qv_core::ports::auth::AuthOutcome& outcome,
                                                          Record record) {
  auto door = co_await door_.lock();
  if (current()) {
    // Somebody is signed in: their timer and tracking stop with the time
    // they worked -- queued before the next user's sign-in, so the server
    // hears their work end first -- before the next user's own timer comes
    // back. Their sign-in ends only once that stop is in: one that cannot be
    // committed leaves them signed in with their work as it was, rather than
    // running for nobody until the next user takes it over. The earlier
    // session stays active in the database; only a sign-out revokes it.
    auto stopped = co_await work_->stop_for_sign_out();
    if (!stopped) co_return qv_core::fail(std::move(stopped).error());
    replace(std::nullopt);
  }
  if (record == Record::NewSignIn) {
    // A failure here leaves nobody signed in: the one before has stopped.
    QV_CO_AWAIT_TRY_VOID(auth_->record_sign_in(outcome));
  }
  qv_core::Status restored = co_await work_->timer()->restore(outcome.user.id);
  CurrentSession session{outcome.user.display_name, outcome.user.id, outcome.session_id};
  replace(session);
  co_return SignedIn{std::move(session), std::move(restored)};
}

void SessionService::replace(std::optional<CurrentSession> next) {
  std::vector<std::weak_ptr<qv_core::OneSlotNotification>> ended;
  {
    std::unique_lock lock(mu_);
    current_ = std::move(next);
    ++mark_;
    ended.swap(end_waiters_);
  }
  for (const auto& waiter : ended) {
    if (auto alive = waiter.lock()) alive->wake();
  }
}

Task<work::Outcome> SessionService::sign_out() {
  std::optional<CurrentSession> taken;
  {
    auto door = co_await door_.lock();
    taken = current();
    if (!taken) co_return work::refused(kNoUser);
    // Behind the door nothing is started or lands for this user: what
    // started before has landed, and is stopped now. Their sign-in ends only
    // once that stop is in: one that cannot be committed leaves them signed
    // in with their work as it was, rather than running for nobody until the
    // next user takes it over.
    auto stopped = co_await work_->stop_for_sign_out();
    if (!stopped) co_return work::outcome_of(std::move(stopped));
    replace(std::nullopt);
  }
  // With the provider, possibly a server: outside the door.
  co_return work::outcome_of(co_await work_->sign_out(taken->session_id, taken->user_id));
}

// ---- work for the signed-in user ----

Task<work::Outcome> SessionService::start_timer(std::optional<std::string> note) {
  auto door = co_await door_.lock();
  auto session = current();
  if (!session) co_return work::refused(work::kLoggedOutTimer);
  co_return co_await work_->start_timer(session->user_id, std::move(note));
}

Task<work::Outcome> SessionService::resume_timer() {
  auto door = co_await door_.lock();
  // Nobody signed in has no timer: answered as for a stopped one.
  if (!signed_in()) co_return work::outcome_of(qv_core::fail(timer::no_active_timer()));
  co_return work::outcome_of(co_await work_->resume_timer());
}

Task<work::Outcome> SessionService::start_tracking() {
  auto door = co_await door_.lock();
  if (!signed_in()) co_return work::refused(work::kLoggedOutTracking);
  co_return work::outcome_of(co_await work_->start_tracking());
}

Task<work::Outcome> SessionService::resume_tracking() {
  auto door = co_await door_.lock();
  // Nobody signed in has no tracking: answered as stopped tracking answers.
  if (!signed_in()) co_return work::outcome_of(qv_core::fail(qv_core::model::TrackingState().resume().error()));
  co_return work::outcome_of(co_await work_->resume_tracking());
}

// ---- readers ----

std::optional<CurrentSession> SessionService::current() const {
  std::shared_lock lock(mu_);
  return current_;
}

bool SessionService::signed_in() const { return current().has_value(); }

// ---- SignInScope ----

std::optional<SessionService::Mark> SessionService::sign_in_mark() const {
  std::shared_lock lock(mu_);
  if (!current_) return std::nullopt;
  return mark_;
}

void SessionService::wake_when_ended(Mark mark, std::weak_ptr<qv_core::OneSlotNotification> waiter) {
  {
    std::unique_lock lock(mu_);
    if (current_ && mark == mark_) {
      std::erase_if(end_waiters_, [](const auto& w) { return w.expired(); });
      end_waiters_.push_back(std::move(waiter));
      return;
    }
  }
  if (auto alive = waiter.lock()) alive->wake();
}

Task<bool> SessionService::while_signed_in(Mark mark, std::function<Task<void>()> land) {
  auto door = co_await door_.lock();
  if (sign_in_mark() != mark) co_return false;
  co_await land();
  co_return true;
}

}  // namespace qv_app::session
