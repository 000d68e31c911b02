#pragma once

// Screen capture on Wayland through the wlroots screen-copy protocol into
// wl_shm buffers: the first output in the registry's order. Every round trip
// to the compositor has a time limit.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "qv_platform/cancel.hpp"
#include "qv_platform/capture_frame.hpp"
#include "qv_platform/probes.hpp"

namespace qv_platform::wayland {

inline constexpr std::chrono::milliseconds kRoundTripLimit{30'000};

struct NoCompositor {};  // no Wayland connection could be made
struct NoScreencopy {    // connected, but the compositor offers no screen copy
  std::optional<capture::Rect> first_output;
};
struct Failed {
  std::string text;
  std::optional<capture::Rect> first_output;
};
using Outcome = std::variant<CapturedFrame, NoCompositor, NoScreencopy, Failed>;

// Connects to the compositor named by WAYLAND_DISPLAY (in XDG_RUNTIME_DIR)
// and captures its first output. The output's rectangle in the compositor's
// space comes back with the failures so other capture paths can crop to it.
// A stop (cancel) ends any wait at once.
Outcome capture_first_output(std::chrono::milliseconds round_trip_limit = kRoundTripLimit,
                             const Cancellation* cancel = nullptr);

}  // namespace qv_platform::wayland
