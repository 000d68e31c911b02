#include "qv_core/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace qv_core {

bool fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Eight bytes from the kernel's source as one number; false when it fails.
bool random_u64(std::uint64_t& value) noexcept {
  std::uint8_t b[8];
  if (!fill_random(b)) return false;
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  value = v;
  return true;
}

}  // namespace

bool random_up_to(std::uint64_t bound, std::uint64_t& value) noexcept {
  if (bound == 0) {
    value = 0;
    return true;
  }
  if (bound == std::numeric_limits<std::uint64_t>::max()) return random_u64(value);
  // Rejection sampling keeps the draw uniform.
  const std::uint64_t range = bound + 1;
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              (std::numeric_limits<std::uint64_t>::max() % range);
  for (;;) {
    std::uint64_t v = 0;
    if (!random_u64(v)) return false;
    if (v < limit) {
      value = v % range;
      return true;
    }
  }
}

WallDuration draw_jitter(WallDuration bound, RandomSource draw) {
  if (bound.is_zero()) return {};
  const std::uint64_t limit_ms = bound.as_millis_saturating();
  std::uint64_t ms = 0;
  if (!draw(limit_ms, ms)) return {};
  // A source is trusted for the range it was asked for, but never beyond it.
  return WallDuration::from_millis(std::min(ms, limit_ms));
}

}  // namespace qv_core
