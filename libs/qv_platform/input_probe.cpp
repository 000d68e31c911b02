#include "qv_platform/input_probe.hpp"

#include <string>

#include "qv_core/log.hpp"
#include "qv_platform/screen_capture.hpp"

namespace qv_platform {

std::optional<std::chrono::milliseconds> WaylandIdleProbe::idle_time() {
  std::lock_guard lock(mu_);
  if (!compositor_ && !compositor_lacks_idle_) {
    auto connected = wayland::IdleNotifications::connect();
    if (auto* notifications = std::get_if<std::unique_ptr<wayland::IdleNotifications>>(&connected)) {
      compositor_ = std::move(*notifications);
    } else if (std::holds_alternative<wayland::IdleNotifications::NoIdleProtocol>(connected)) {
      compositor_lacks_idle_ = true;
    }
  }
  if (compositor_) {
    if (auto idle = compositor_->idle_time()) {
      note_source_locked(Source::Compositor, wayland::protocol_name(compositor_->protocol()));
      return idle;
    }
    // It stopped answering or went away: a later reading connects afresh.
    compositor_.reset();
  }
  if (auto reading = session_bus_.idle_time()) {
    note_source_locked(Source::SessionBus, dbus::service_name(reading->service));
    return reading->idle;
  }
  note_source_locked(Source::None, "");
  return std::nullopt;
}

void WaylandIdleProbe::note_source_locked(Source source, std::string_view name) {
  if (source == source_) return;
  source_ = source;
  if (source == Source::None) {
    qv_core::log::debug(x11::kIdleLogTarget, "no idle time on this Wayland session",
                        {{"error", "neither the compositor nor a session service reports input idle time"}});
  } else {
    qv_core::log::debug(x11::kIdleLogTarget, "idle time on this Wayland session", {{"source", std::string(name)}});
  }
}

std::optional<std::chrono::milliseconds> SessionInputProbe::idle_time() {
  if (current_display_system() != DisplaySystem::Wayland) return x11_->idle_time();
  auto idle = wayland_.idle_time();
  // The X11 probe tells its own watch; here the same watch hears of the
  // compositor's or the session bus's readings, so a Wayland session whose
  // idle facility goes away is warned of once too. Activity samples, never
  // readable on Wayland, tell it nothing: they would warn on every session.
  if (idle) {
    x11_->watch()->readable();
  } else {
    x11_->watch()->unreadable("neither the compositor nor a session service reports input idle time");
  }
  return idle;
}

std::optional<ActivitySample> SessionInputProbe::cursor_position() {
  // No Wayland protocol gives a client the pointer's position, and Xwayland's
  // pointer stands still over native windows: no sample rather than a made-up one.
  if (current_display_system() == DisplaySystem::Wayland) return std::nullopt;
  return x11_->cursor_position();
}

}  // namespace qv_platform
