#pragma once

// The screen-capture probe the agent uses: at each capture it looks at the
// session (XDG_SESSION_TYPE, WAYLAND_DISPLAY) and captures through X11, or on
// Wayland through screen copy, the desktop portal or GNOME Shell, whichever
// the desktop offers, in that order.

#include <chrono>
#include <memory>
#include <string_view>

#include "qv_platform/cancel.hpp"
#include "qv_platform/probes.hpp"
#include "qv_platform/x11_capture.hpp"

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
  // Every X11 round trip.
  std::chrono::milliseconds x11_round_trip = x11::kRoundTripLimit;
};

class SessionScreenCapture final : public ScreenCaptureProbe {
 public:
  // cancel: a stop ends a capture in progress at once; may be null.
  explicit SessionScreenCapture(CaptureLimits limits = {}, std::shared_ptr<const Cancellation> cancel = nullptr);
  tl::expected<CapturedFrame, CaptureError> capture_primary() override;
  // On X11 the screen is read a strip at a time on a kept connection.
  tl::expected<void, CaptureError> capture_primary_into(FrameSink& sink) override;

 private:
  tl::expected<CapturedFrame, CaptureError> capture_wayland();
  CaptureLimits limits_;
  std::shared_ptr<const Cancellation> cancel_;
  x11::X11ScreenCapture x11_;
};

std::shared_ptr<ScreenCaptureProbe> make_screen_capture_probe(std::shared_ptr<const Cancellation> cancel = nullptr);

}  // namespace qv_platform
