#pragma once

// How long a failed delivery waits before its next attempt: the base delay
// doubled per attempt, capped, plus a random jitter of whole milliseconds so
// that entries failed together do not all come back in the same instant.

#include <cstdint>

#include "qv_core/ports.hpp"
#include "qv_core/random.hpp"
#include "qv_core/time.hpp"

namespace qv_sync::backoff {

using qv_core::RandomSource;
// The random addition for a jitter bound.
using qv_core::draw_jitter;

struct BackoffPolicy {
  qv_core::WallDuration base = qv_core::WallDuration::from_secs(5);    // delay for attempt 0
  qv_core::WallDuration max = qv_core::WallDuration::from_secs(300);   // cap of the exponential part
  qv_core::WallDuration jitter = qv_core::WallDuration::from_secs(5);  // bound of the random addition

  // base's whole seconds x 2^min(n, 20), capped at max's whole seconds, plus
  // the jitter. Every step saturates instead of overflowing; never fails.
  qv_core::WallDuration delay(std::uint32_t n) const;
  qv_core::WallDuration delay(std::uint32_t n, RandomSource draw) const;

  // The capped exponential part alone (the delay with no jitter).
  std::uint64_t capped_secs(std::uint32_t n) const;

  // The same steps as the outbox is told them: no delay(n) is longer than
  // ladder().longest_wait(n).
  qv_core::ports::RetryLadder ladder() const { return {base, max, jitter}; }

  friend bool operator==(const BackoffPolicy&, const BackoffPolicy&) = default;
};

}  // namespace qv_sync::backoff
