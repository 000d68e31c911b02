#pragma once

// The screenshot gate: opens once per amount of tracked time. Each wake while
// the inner gate (tracking) is open adds the time since the previous wake,
// capped so that a suspend or a clock jump adds only a normal step.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "qv_core/ports.hpp"
#include "qv_core/time.hpp"

namespace qv_collectors::tracked_interval {

inline constexpr std::uint64_t kDefaultIntervalMs = 600'000;  // 10 minutes
inline constexpr std::uint64_t kMaxStepMs = 90'000;
inline constexpr std::uint64_t kFallbackStepMs = 30'000;

class TrackedInterval final : public qv_core::ports::CollectionGate {
 public:
  TrackedInterval(std::shared_ptr<qv_core::ports::CollectionGate> inner,
                  std::shared_ptr<const qv_core::ports::Clock> clock);

  // Awaits the inner gate, then adds one step of tracked time; open when a
  // whole interval has built up (that interval is then taken off).
  qv_core::Task<bool> is_open() override;
  // While tracking runs, time builds up with each wake, so a closed answer
  // must be asked again on schedule; while it does not, the job may sleep
  // until tracking wakes it.
  qv_core::Task<bool> wake_when_open(std::weak_ptr<qv_core::OneSlotNotification> waiter) override;

  // The screenshot interval; a new value counts from the next is_open and
  // leaves the time built up so far alone. 0 keeps the gate closed.
  std::uint64_t interval_ms() const { return interval_ms_.load(std::memory_order_relaxed); }
  void set_interval_ms(std::uint64_t ms) { interval_ms_.store(ms, std::memory_order_relaxed); }
  // The company's interval in seconds, times 1000, saturating.
  void set_interval_secs(std::uint64_t secs);

  std::uint64_t max_step_ms() const { return kMaxStepMs; }
  std::uint64_t fallback_step_ms() const { return kFallbackStepMs; }
  // Tracked time built up toward the next opening.
  std::uint64_t accumulated_ms() const;
  std::optional<qv_core::Timestamp> last_wake() const;

 private:
  // The arithmetic of one wake, under the lock; a plain call, so the lock can
  // never span a suspension.
  bool step_under_lock(bool tracking, qv_core::Timestamp now, std::uint64_t interval);

  std::shared_ptr<qv_core::ports::CollectionGate> inner_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  std::atomic<std::uint64_t> interval_ms_{kDefaultIntervalMs};

  // Held only for the arithmetic, never across an await.
  mutable std::mutex mu_;
  std::uint64_t accumulated_ms_ = 0;
  std::optional<qv_core::Timestamp> last_wake_;
};

}  // namespace qv_collectors::tracked_interval
