#pragma once

// How much of the screen a screenshot keeps: full detail (the default) or
// blurred beyond reading.

#include <cstdint>
#include <string_view>

namespace qv_collectors {

enum class ScreenshotFidelity : std::uint8_t { Full, Blurred };

// "full detail" or "blurred": the words of the screenshot collector's description.
constexpr std::string_view fidelity_text(ScreenshotFidelity f) {
  return f == ScreenshotFidelity::Blurred ? "blurred" : "full detail";
}

}  // namespace qv_collectors
