#pragma once

// Stand-ins for the random number source that jittered delays draw from
// (a function filling `value` with a number in [0, bound], false when no
// number could be had), each showing one way a draw can go.

#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

namespace qv_testing::random_sources {

// For delays that must not draw at all.
inline bool never_called(std::uint64_t, std::uint64_t&) noexcept {
  ADD_FAILURE() << "no random number may be drawn";
  return false;
}

inline bool failing_source(std::uint64_t, std::uint64_t&) noexcept { return false; }

// Always the top of the range, to show the widest window.
inline bool top_of_range(std::uint64_t bound, std::uint64_t& value) noexcept {
  value = bound;
  return true;
}

// The bound of recording_zero's last draw; draws may come from another thread.
inline std::atomic<std::uint64_t> last_bound{0};

inline bool recording_zero(std::uint64_t bound, std::uint64_t& value) noexcept {
  last_bound = bound;
  value = 0;
  return true;
}

}  // namespace qv_testing::random_sources
