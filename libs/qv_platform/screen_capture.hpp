#pragma once

// The screen-capture probe the agent uses: at each capture it looks at the
// session (XDG_SESSION_TYPE, WAYLAND_DISPLAY) and captures through X11, or on
// Wayland through screen copy, the desktop portal or GNOME Shell, whichever
// the desktop offers, in that order.

#include <chrono>
#include <memory>
#include <string_view>

#include "qv_platform/probes.hpp"

namespace qv_platform {

enum class DisplaySystem : std::uint8_t { X11, Wayland };

// Wayland when XDG_SESSION_TYPE is exactly "wayland" or WAYLAND_DISPLAY
// contains "wayland" in any letter case; X11 otherwise. Null means unset.
DisplaySystem choose_display_system(const char* session_type, const char* wayland_display);
// The same, from the process environment.
DisplaySystem current_display_system();

struct CaptureLimits {
  // Every Wayland round trip, every D-Bus call and the portal's answer.
  std::chrono::milliseconds each_step{30'000};
};

class SessionScreenCapture final : public ScreenCaptureProbe {
 public:
  explicit SessionScreenCapture(CaptureLimits limits = {}) : limits_(limits) {}
  tl::expected<CapturedFrame, CaptureError> capture_primary() override;

 private:
  tl::expected<CapturedFrame, CaptureError> capture_wayland();
  CaptureLimits limits_;
};

std::shared_ptr<ScreenCaptureProbe> make_screen_capture_probe();

}  // namespace qv_platform
