#pragma once

// How long a failed delivery waits before its next attempt: the base delay
// doubled per attempt, capped, plus a random jitter of whole milliseconds so
// that entries failed together do not all come back in the same instant.

#include <cstdint>

#include "qv_core/time.hpp"

namespace qv_sync::backoff {

// Draws a number in [0, bound] (both included); false when no randomness
// could be had. qv_core::random_up_to has this shape.
using RandomSource = bool (*)(std::uint64_t bound, std::uint64_t& value) noexcept;

// The random addition for a jitter bound: a whole number of milliseconds from
// 0 to the bound's whole milliseconds, both included. A zero bound draws
// nothing; a failing source adds nothing.
qv_core::WallDuration draw_jitter(qv_core::WallDuration bound, RandomSource draw);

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

  friend bool operator==(const BackoffPolicy&, const BackoffPolicy&) = default;
};

}  // namespace qv_sync::backoff
