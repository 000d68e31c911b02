#pragma once

// Screen capture through the session bus: the XDG desktop portal's Screenshot
// interface and GNOME Shell's Screenshot interface. Each call, the wait for
// the portal's answer and the bus connection itself have a time limit, so a
// hung service cannot hold a capture forever.

#include <chrono>
#include <string>
#include <variant>

#include "qv_platform/cancel.hpp"
#include "qv_platform/probes.hpp"

namespace qv_platform::dbus {

inline constexpr std::chrono::milliseconds kCallLimit{30'000};

struct NoBus {};  // no session bus to talk to
struct Failed {
  std::string text;
};
using Outcome = std::variant<CapturedFrame, NoBus, Failed>;

// org.freedesktop.portal.Screenshot, not interactive; the image file it names
// is read and removed.
// A stop (cancel) ends the call or the wait for the answer at once.
Outcome capture_with_portal(std::chrono::milliseconds limit = kCallLimit, const Cancellation* cancel = nullptr);

// org.gnome.Shell.Screenshot into a private 0700 folder, removed afterwards.
Outcome capture_with_gnome_shell(std::chrono::milliseconds limit = kCallLimit, const Cancellation* cancel = nullptr);

}  // namespace qv_platform::dbus
