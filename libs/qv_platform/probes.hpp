#pragma once

// The desktop as the collectors see it: four small probe ports, each with one
// blocking operation. Collectors hold their probe through these interfaces so
// tests (and other desktops) can put their own in place. Every operation is a
// plain blocking call: collectors make it on the probe executor, never on an
// io thread, and every wait inside one is bounded.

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

// Where R, G and B sit in each 4-byte pixel of a strip; the fourth byte is
// padding (or alpha) and reads as opaque.
struct ChannelOrder {
  std::uint8_t r = 0;
  std::uint8_t g = 1;
  std::uint8_t b = 2;
  friend bool operator==(const ChannelOrder&, const ChannelOrder&) = default;
};

// Rows of a frame as the capture reads them: `rows` rows of width * 4 bytes,
// `stride` bytes apart, valid only during the call that hands them over.
struct FrameStrip {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t rows = 0;
  ChannelOrder order;
};

// Takes a frame a strip at a time, top to bottom, so a large screen never
// has to exist whole in memory. The capture calls begin() once, then rows()
// until every row was handed over; either may refuse with a text, which
// ends the capture with that text.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual tl::expected<void, std::string> begin(std::uint32_t width, std::uint32_t height) = 0;
  virtual tl::expected<void, std::string> rows(const FrameStrip& strip) = 0;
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
  // The primary display's frame, whole.
  virtual tl::expected<CapturedFrame, CaptureError> capture_primary() = 0;
  // The same frame handed to `sink` a strip at a time. This default takes
  // the whole frame and hands it over as one strip; a probe that can read
  // the screen in parts does so.
  virtual tl::expected<void, CaptureError> capture_primary_into(FrameSink& sink);
};

class IdleTimeProbe {
 public:
  virtual ~IdleTimeProbe() = default;
  // None when it cannot be read: no display, no idle facility, no answer.
  // Unreadable is not zero -- zero would say the user is at the keyboard.
  virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
};

class ActivitySampleProbe {
 public:
  virtual ~ActivitySampleProbe() = default;
  // None when the idle time or the pointer cannot be read.
  virtual std::optional<ActivitySample> cursor_position() = 0;
};

// A whole frame as one strip (only the rows its buffer holds).
tl::expected<void, CaptureError> hand_over(const CapturedFrame& frame, FrameSink& sink);

}  // namespace qv_platform
