#include "qv_app/tracking.hpp"

#include <utility>

#include "qv_app/publishing.hpp"

namespace qv_app::tracking {

using qv_core::Status;
using qv_core::Task;
using qv_core::model::TrackingState;

namespace ev = qv_core::event;

TrackingService::TrackingService(std::shared_ptr<qv_core::ports::EventPublisher> publisher,
                                 std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id)
    : publisher_(std::move(publisher)), clock_(std::move(clock)), device_id_(device_id) {}

template <typename Rule>
Task<Status> TrackingService::transition(Rule rule, ev::DomainEvent event) {
  {
    std::lock_guard lock(mu_);
    auto next = rule(state_);
    if (!next) co_return qv_core::fail(std::move(next).error());
    state_ = std::move(*next);
  }
  co_await publishing::publish(*publisher_, *clock_, device_id_, std::move(event));
  co_return Status{};
}

Task<Status> TrackingService::start() {
  auto rule = [this](const TrackingState& s) { return s.start(clock_->now()); };
  auto event = ev::DomainEvent(ev::TrackingStarted{});
  co_return co_await transition(rule, std::move(event));
}

Task<Status> TrackingService::pause() {
  auto rule = [](const TrackingState& s) { return s.pause(); };
  auto event = ev::DomainEvent(ev::TrackingPaused{});
  co_return co_await transition(rule, std::move(event));
}

Task<Status> TrackingService::resume() {
  auto rule = [](const TrackingState& s) { return s.resume(); };
  auto event = ev::DomainEvent(ev::TrackingResumed{});
  co_return co_await transition(rule, std::move(event));
}

Task<Status> TrackingService::stop() {
  auto rule = [](const TrackingState& s) { return s.stop(); };
  auto event = ev::DomainEvent(ev::TrackingStopped{});
  co_return co_await transition(rule, std::move(event));
}

Task<qv_core::model::TrackingSnapshot> TrackingService::snapshot() {
  std::lock_guard lock(mu_);
  co_return state_.snapshot(clock_->now());
}

Task<TrackingState> TrackingService::state() {
  std::lock_guard lock(mu_);
  co_return state_;
}

Task<bool> TrackingService::is_open() {
  std::lock_guard lock(mu_);
  co_return state_.is_active();
}

}  // namespace qv_app::tracking
