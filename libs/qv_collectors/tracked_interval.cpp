#include "qv_collectors/tracked_interval.hpp"

#include <limits>

namespace qv_collectors::tracked_interval {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

}  // namespace

TrackedInterval::TrackedInterval(std::shared_ptr<qv_core::ports::CollectionGate> inner,
                                 std::shared_ptr<const qv_core::ports::Clock> clock)
    : inner_(std::move(inner)), clock_(std::move(clock)) {}

void TrackedInterval::set_interval_secs(std::uint64_t secs) { set_interval_ms(saturating_mul(secs, 1000)); }

std::uint64_t TrackedInterval::accumulated_ms() const {
  std::lock_guard lock(mu_);
  return accumulated_ms_;
}

std::optional<qv_core::Timestamp> TrackedInterval::last_wake() const {
  std::lock_guard lock(mu_);
  return last_wake_;
}

qv_core::Task<bool> TrackedInterval::is_open() {
  const bool tracking = co_await inner_->is_open();
  const qv_core::Timestamp now = clock_->now();
  const std::uint64_t interval = interval_ms();

  co_return step_under_lock(tracking, now, interval);
}

qv_core::Task<bool> TrackedInterval::wake_when_open(std::weak_ptr<qv_core::OneSlotNotification> waiter) {
  const bool tracking = co_await inner_->is_open();
  if (tracking) co_return false;
  // Tracking that starts right after the question wakes the waiter at once.
  const bool promised = co_await inner_->wake_when_open(std::move(waiter));
  co_return promised;
}

bool TrackedInterval::step_under_lock(bool tracking, qv_core::Timestamp now, std::uint64_t interval) {
  std::lock_guard lock(mu_);
  if (!tracking) {
    // Time built up so far still counts after a pause or stop; the gap does not.
    last_wake_.reset();
    return false;
  }
  std::uint64_t step = kFallbackStepMs;
  if (last_wake_) {
    // Whole seconds only; a clock that went backwards adds nothing.
    const std::int64_t nanos = now.nanos_since_saturating(*last_wake_);
    const std::uint64_t secs = nanos > 0 ? static_cast<std::uint64_t>(nanos) / 1'000'000'000 : 0;
    step = saturating_mul(secs, 1000);
    if (step > kMaxStepMs) step = kFallbackStepMs;
  }
  last_wake_ = now;
  accumulated_ms_ = saturating_add(accumulated_ms_, step);
  if (interval >= 1 && accumulated_ms_ >= interval) {
    accumulated_ms_ -= interval;
    return true;
  }
  return false;
}

}  // namespace qv_collectors::tracked_interval
