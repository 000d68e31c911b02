#pragma once

// The input probes the agent uses, chosen by the session at each reading
// (XDG_SESSION_TYPE, WAYLAND_DISPLAY, as the screen capture chooses).
//
// On X11 they read the X server. On Wayland the X server (Xwayland) sees
// only what goes to X clients, so its idle counter would report a user who
// types into native windows as idle (a false idle pause) and its pointer
// would stand still. There the idle time comes from the compositor's idle
// notifications, else from GNOME's Mutter IdleMonitor or the freedesktop
// ScreenSaver service on the session bus, else it is unreadable; the pointer
// position is unreadable, so activity samples are too.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "qv_platform/dbus_idle.hpp"
#include "qv_platform/probes.hpp"
#include "qv_platform/wayland_idle.hpp"
#include "qv_platform/x11_input.hpp"

namespace qv_platform {

// Idle time on a Wayland session from whatever the desktop offers: one
// lasting compositor connection, else a session-bus service. Thread-safe.
class WaylandIdleProbe final : public IdleTimeProbe {
 public:
  std::optional<std::chrono::milliseconds> idle_time() override;

 private:
  enum class Source : std::uint8_t { None, Compositor, SessionBus };
  void note_source_locked(Source source, std::string_view name);

  std::mutex mu_;
  std::unique_ptr<wayland::IdleNotifications> compositor_;
  // Set once the compositor was reached and offers no idle protocol: it will
  // not grow one, so it is not asked again.
  bool compositor_lacks_idle_ = false;
  dbus::SessionIdleServices session_bus_;
  Source source_ = Source::None;
};

class SessionInputProbe final : public IdleTimeProbe, public ActivitySampleProbe {
 public:
  // x11: the probe read on an X11 session.
  explicit SessionInputProbe(std::shared_ptr<x11::X11InputProbe> x11 = std::make_shared<x11::X11InputProbe>())
      : x11_(std::move(x11)) {}
  std::optional<std::chrono::milliseconds> idle_time() override;
  std::optional<ActivitySample> cursor_position() override;

 private:
  std::shared_ptr<x11::X11InputProbe> x11_;
  WaylandIdleProbe wayland_;
};

}  // namespace qv_platform
