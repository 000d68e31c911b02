/*
 * Implements the mock sync transport. deliver first consumes an armed failure, then encodes the
 * event as a byte-carrying transport would. Under mu_ it then counts the payload and adds it to a
 * window of at most kept_ payloads. The failure flag and the online flag are atomics read without
 * the lock, and health_check looks only at the online flag.
 */
#include "qv_sync/mock_transport.hpp"

#include <limits>

#include "qv_core/try.hpp"

namespace qv_sync::mock_transport {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::ports::sync::OutgoingEvent;
using qv_core::ports::sync::SyncOutcome;
using qv_core::ports::sync::SyncPayload;

MockSyncTransport::MockSyncTransport(std::shared_ptr<const qv_core::ports::Clock> clock, std::size_t kept)
    : clock_(std::move(clock)), kept_(kept) {}

Task<Result<SyncOutcome>> MockSyncTransport::deliver(OutgoingEvent event) {
  // One exchange, so exactly one of several concurrent deliveries takes an
  // armed failure.
  if (fail_next_.exchange(false))
    co_return qv_core::fail(CoreError::dependency_unavailable("sync transport (mock)", "simulated delivery failure"));
  // An encoding failure returns here, before the count or the window changes.
  QV_CO_TRY(payload,
            encoding::encode_envelope(event.envelope, event.sequence, event.device_id, nullptr, &compressor_));
  {
    std::lock_guard lock(mu_);
    // Saturates at the largest value instead of wrapping to zero.
    if (delivered_ < std::numeric_limits<std::uint64_t>::max()) ++delivered_;
    if (kept_ > 0) {
      // Evicts the oldest payload before adding, so the window never grows past kept_. With kept_
      // set to 0 nothing is stored, but the count still rises.
      if (recent_.size() == kept_) recent_.pop_front();
      recent_.push_back(std::move(payload));
    }
  }
  co_return SyncOutcome{clock_->now(), 1};
}

Task<Status> MockSyncTransport::health_check() {
  if (!online_.load()) co_return qv_core::fail(CoreError::dependency_unavailable("sync transport (mock)", "simulated outage"));
  co_return Status{};
}

std::uint64_t MockSyncTransport::delivered_count() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::vector<SyncPayload> MockSyncTransport::recent() const {
  std::lock_guard lock(mu_);
  // Copies the window under the lock, oldest first.
  return {recent_.begin(), recent_.end()};
}

}  // namespace qv_sync::mock_transport
