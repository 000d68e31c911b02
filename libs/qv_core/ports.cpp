#include "qv_core/ports.hpp"

#include <array>

#include <fmt/format.h>

namespace qv_core::ports {

std::string_view collector::capability_name(Capability c) {
  static constexpr std::array<std::string_view, 8> kNames = {
      "ActiveWindowInspection", "InputActivityDetection", "SystemMetrics",  "ScreenCapture",
      "ClipboardAccess",        "BrowserInspection",      "CameraAccess",   "NetworkInspection"};
  return kNames[static_cast<std::size_t>(c)];
}

std::string collector::SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace qv_core::ports
