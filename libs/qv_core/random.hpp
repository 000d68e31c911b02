#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qv_core/time.hpp"

namespace qv_core {

// Fills out with bytes from the kernel's random source (getrandom), retrying on
// interruption and short reads. Returns false when the source is unavailable;
// callers decide what that means, nothing here aborts.
[[nodiscard]] bool fill_random(std::span<std::uint8_t> out) noexcept;

// A uniformly drawn integer in [0, bound] inclusive, or nullopt-like false when
// the random source fails (value untouched then).
[[nodiscard]] bool random_up_to(std::uint64_t bound, std::uint64_t& value) noexcept;

// Draws a number in [0, bound] (both included); false when no randomness
// could be had. random_up_to has this shape; tests pass fixed sources.
using RandomSource = bool (*)(std::uint64_t bound, std::uint64_t& value) noexcept;

// A random delay for a jitter bound: a whole number of milliseconds from 0
// to the bound's whole milliseconds, both included. A zero bound draws
// nothing; a failing source adds nothing.
WallDuration draw_jitter(WallDuration bound, RandomSource draw);

}  // namespace qv_core
