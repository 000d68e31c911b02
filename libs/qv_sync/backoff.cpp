/*
 * The capped exponential part comes from the policy's retry ladder, so delays follow the ladder
 * the outbox is told; the jitter is added with saturation.
 */
#include "qv_sync/backoff.hpp"

#include "qv_core/random.hpp"

namespace qv_sync::backoff {

using qv_core::WallDuration;

std::uint64_t BackoffPolicy::capped_secs(std::uint32_t n) const { return ladder().capped_secs(n); }

WallDuration BackoffPolicy::delay(std::uint32_t n) const { return delay(n, &qv_core::random_up_to); }

WallDuration BackoffPolicy::delay(std::uint32_t n, RandomSource draw) const {
  return WallDuration::from_secs(capped_secs(n)).saturating_add(draw_jitter(jitter, draw));
}

}  // namespace qv_sync::backoff
