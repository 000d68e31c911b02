#include "qv_platform/screen_capture.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

#include "qv_platform/capture_frame.hpp"
#include "qv_platform/dbus_capture.hpp"
#include "qv_platform/wayland_capture.hpp"
#include "qv_platform/x11_capture.hpp"

namespace qv_platform {

DisplaySystem choose_display_system(const char* session_type, const char* wayland_display) {
  if (session_type != nullptr && std::string_view(session_type) == "wayland") return DisplaySystem::Wayland;
  if (wayland_display != nullptr) {
    std::string lower(wayland_display);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("wayland") != std::string::npos) return DisplaySystem::Wayland;
  }
  return DisplaySystem::X11;
}

DisplaySystem current_display_system() {
  return choose_display_system(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

SessionScreenCapture::SessionScreenCapture(CaptureLimits limits, std::shared_ptr<const Cancellation> cancel)
    : limits_(limits),
      cancel_(cancel),
      x11_(x11::X11ScreenCapture::Options{std::nullopt, std::move(cancel), limits.x11_round_trip}) {}

tl::expected<CapturedFrame, CaptureError> SessionScreenCapture::capture_primary() {
  if (current_display_system() == DisplaySystem::X11) return x11_.capture();
  return capture_wayland();
}

tl::expected<void, CaptureError> SessionScreenCapture::capture_primary_into(FrameSink& sink) {
  if (current_display_system() == DisplaySystem::X11) return x11_.capture_into(sink);
  auto frame = capture_wayland();
  if (!frame) return tl::unexpected(std::move(frame.error()));
  return hand_over(*frame, sink);
}

tl::expected<CapturedFrame, CaptureError> SessionScreenCapture::capture_wayland() {
  std::string reasons;
  auto note = [&](std::string_view path, std::string_view text) {
    if (!reasons.empty()) reasons += "; ";
    reasons.append(path).append(": ").append(text);
  };

  std::optional<capture::Rect> output;
  bool compositor = true;
  auto wl = wayland::capture_first_output(limits_.each_step, cancel_.get());
  if (auto* frame = std::get_if<CapturedFrame>(&wl)) return std::move(*frame);
  if (std::holds_alternative<wayland::NoCompositor>(wl)) {
    compositor = false;
    note("wlr-screencopy", "no Wayland compositor to connect to");
  } else if (auto* none = std::get_if<wayland::NoScreencopy>(&wl)) {
    output = none->first_output;
    note("wlr-screencopy", "the compositor does not offer it");
  } else if (auto* failed = std::get_if<wayland::Failed>(&wl)) {
    output = failed->first_output;
    note("wlr-screencopy", failed->text);
  }

  // The portal and GNOME Shell capture every output: keep the first one.
  auto finish = [&](CapturedFrame frame) {
    return output ? capture::crop(std::move(frame), *output) : std::move(frame);
  };
  bool bus = true;
  for (auto [name, capture] : {std::pair{"xdg-desktop-portal", &dbus::capture_with_portal},
                               std::pair{"GNOME Shell", &dbus::capture_with_gnome_shell}}) {
    if (is_cancelled(cancel_.get())) break;  // a stop: no further path is tried
    auto outcome = capture(limits_.each_step, cancel_.get());
    if (auto* frame = std::get_if<CapturedFrame>(&outcome)) return finish(std::move(*frame));
    if (std::holds_alternative<dbus::NoBus>(outcome)) {
      bus = false;
      note(name, "no session bus");
      break;  // the next service sits on the same missing bus
    }
    note(name, std::get<dbus::Failed>(outcome).text);
  }
  if (!compositor && !bus) return tl::unexpected(CaptureError{std::string(capture::kNoDisplay)});
  return tl::unexpected(CaptureError{"screen capture failed (" + reasons + ")"});
}

std::shared_ptr<ScreenCaptureProbe> make_screen_capture_probe(std::shared_ptr<const Cancellation> cancel) {
  return std::make_shared<SessionScreenCapture>(CaptureLimits{}, std::move(cancel));
}

}  // namespace qv_platform
