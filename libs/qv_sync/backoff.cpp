#include "qv_sync/backoff.hpp"

#include <algorithm>
#include <limits>

#include "qv_core/random.hpp"

namespace qv_sync::backoff {

using qv_core::WallDuration;

namespace {
constexpr std::uint32_t kMaxDoublings = 20;
}  // namespace

std::uint64_t BackoffPolicy::capped_secs(std::uint32_t n) const {
  const std::uint32_t shift = std::min(n, kMaxDoublings);
  const std::uint64_t base_secs = base.secs();
  const std::uint64_t exponential = base_secs > (std::numeric_limits<std::uint64_t>::max() >> shift)
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : base_secs << shift;
  return std::min(exponential, max.secs());
}

WallDuration BackoffPolicy::delay(std::uint32_t n) const { return delay(n, &qv_core::random_up_to); }

WallDuration BackoffPolicy::delay(std::uint32_t n, RandomSource draw) const {
  return WallDuration::from_secs(capped_secs(n)).saturating_add(draw_jitter(jitter, draw));
}

}  // namespace qv_sync::backoff
