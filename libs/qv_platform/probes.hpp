#pragma once

// The desktop as the collectors see it: four small probe ports, each with one
// blocking operation. Collectors hold their probe through these interfaces so
// tests (and other desktops) can put their own in place. Every operation is a
// plain blocking call: collectors make it on the executor for blocking work,
// never on an io thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace qv_platform {

// The window that has the input focus.
struct FocusedWindow {
  std::string application;           // never empty
  std::optional<std::string> title;  // none when empty or unreadable
  friend bool operator==(const FocusedWindow&, const FocusedWindow&) = default;
};

// One frame of the primary display, 8-bit RGBA, row after row without padding
// (rgba.size() == width * height * 4).
struct CapturedFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the capture path says when it cannot deliver a frame: the capture
// facility's own text, or "no display available to capture".
struct CaptureError {
  std::string message;
};

// Time since the last input, with the pointer position at the same moment.
struct ActivitySample {
  std::chrono::milliseconds idle{0};
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ActivitySample&, const ActivitySample&) = default;
};

class FocusedWindowProbe {
 public:
  virtual ~FocusedWindowProbe() = default;
  // None when no window has the focus or the window list cannot be read.
  virtual std::optional<FocusedWindow> focused_window() = 0;
};

class ScreenCaptureProbe {
 public:
  virtual ~ScreenCaptureProbe() = default;
  virtual tl::expected<CapturedFrame, CaptureError> capture_primary() = 0;
};

class IdleTimeProbe {
 public:
  virtual ~IdleTimeProbe() = default;
  // Nothing when it cannot be read.
  virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
};

class ActivitySampleProbe {
 public:
  virtual ~ActivitySampleProbe() = default;
  // Nothing when it cannot be read.
  virtual std::optional<ActivitySample> cursor_position() = 0;
};

}  // namespace qv_platform
