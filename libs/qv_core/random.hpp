#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv_core {

// Fills out with bytes from the kernel's random source (getrandom), retrying on
// interruption and short reads. Returns false when the source is unavailable;
// callers decide what that means, nothing here aborts.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

// A uniformly drawn integer in [0, bound] inclusive, or nullopt-like false when
// the random source fails (value untouched then).
[[nodiscard]] bool random_up_to(std::uint64_t bound, std::uint64_t& value) noexcept;

}  // namespace qv_core
