#pragma once

// The transport of an agent without a server: it accepts every event, so
// the outbox drains and the sync events report success without a network.
// It can also play an outage (health check) and one failed delivery.
//
// What it keeps of an event is the payload a byte-carrying transport would
// send: the envelope's JSON in one zstd frame. It counts every payload it
// accepted but keeps only the most recent few: an agent that runs for weeks
// without a server must not hold every event it ever produced in memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qv_core/ports.hpp"
#include "qv_sync/encoding.hpp"

namespace qv_sync::mock_transport {

class MockSyncTransport final : public qv_core::ports::SyncTransport {
 public:
  // Payloads kept by default.
  static constexpr std::size_t kDefaultKept = 32;

  explicit MockSyncTransport(std::shared_ptr<const qv_core::ports::Clock> clock, std::size_t kept = kDefaultKept);

  // Fails with DependencyUnavailable ("sync transport (mock)", "simulated
  // delivery failure") when a failure is armed (and disarms it); otherwise
  // keeps the event's payload and answers accepted 1 at the clock's time. The
  // online flag is not looked at. An event that cannot be compressed fails
  // with Serialization "failed to compress sync payload: {}".
  qv_core::Task<qv_core::Result<qv_core::ports::sync::SyncOutcome>> deliver(
      qv_core::ports::sync::OutgoingEvent event) override;
  // DependencyUnavailable ("sync transport (mock)", "simulated outage") while offline.
  qv_core::Task<qv_core::Status> health_check() override;

  // Arms exactly one failed delivery.
  void fail_next() { fail_next_.store(true); }
  void set_online(bool online) { online_.store(online); }

  // Payloads accepted since creation.
  std::uint64_t delivered_count() const;
  // The most recently accepted payloads, oldest first, at most `kept`.
  std::vector<qv_core::ports::sync::SyncPayload> recent() const;

 private:
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  const std::size_t kept_;
  // One compression context for every payload.
  encoding::Compressor compressor_;
  mutable std::mutex mu_;
  std::deque<qv_core::ports::sync::SyncPayload> recent_;  // guarded by mu_
  std::uint64_t delivered_ = 0;                            // guarded by mu_
  std::atomic<bool> fail_next_{false};
  std::atomic<bool> online_{true};
};

}  // namespace qv_sync::mock_transport
