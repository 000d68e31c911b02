/*
 * Out-of-line parts of the port records: the retry ladder's wait arithmetic, capability names and
 * version text.
 */
#include "qv_core/ports.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace qv_core::ports {

std::uint64_t RetryLadder::capped_secs(std::uint32_t n) const {
  const std::uint32_t shift = std::min(n, kMaxDoublings);
  const std::uint64_t base_secs = base.secs();
  // A left shift overflows exactly when base_secs exceeds max >> shift, so that case saturates;
  // base 5 s with n 3 gives 40 s before the cap.
  const std::uint64_t exponential = base_secs > (std::numeric_limits<std::uint64_t>::max() >> shift)
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : base_secs << shift;
  return std::min(exponential, max.secs());
}

WallDuration RetryLadder::longest_wait(std::uint32_t attempts) const {
  // Uses the step for attempts itself, so one failure with base 5 s allows up to 10 s plus jitter.
  if (attempts == 0) return WallDuration{};
  return WallDuration::from_secs(capped_secs(attempts)).saturating_add(jitter);
}

std::string_view collector::capability_name(Capability c) {
  // Indexed by the enumerator's value, so this order must match Capability's declaration.
  static constexpr std::array<std::string_view, 8> kNames = {
      "ActiveWindowInspection", "InputActivityDetection", "SystemMetrics",  "ScreenCapture",
      "ClipboardAccess",        "BrowserInspection",      "CameraAccess",   "NetworkInspection"};
  return kNames[static_cast<std::size_t>(c)];
}

std::string collector::SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  // Version 1.2.3 with pre "rc1" gives "1.2.3-rc1".
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace qv_core::ports
