#pragma once

// Screen capture on X11 through xcb: the monitors from RandR (1.5 and later),
// the primary one (else the first) read from the root window a strip of rows
// at a time, through one MIT-SHM segment where the server offers it and with
// plain GetImage requests otherwise.
//
// The connection and the segment are kept from one capture to the next: a
// fresh 33 MB segment per 4K capture cost far more in page faults (in the
// agent and in the X server) than the copy itself. The segment holds one
// strip (kStripBytes, 16 strips for a 4K screen), not a frame, so neither the
// agent nor the server ever holds a whole frame for it, a huge screen costs
// no more than a small one, and what stays resident between captures is
// small. Both are made again when the connection breaks or stops answering;
// a wider screen gets a larger segment.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qv_platform/cancel.hpp"
#include "qv_platform/probes.hpp"
#include "qv_platform/x11_connection.hpp"

namespace qv_platform::x11 {

inline constexpr std::size_t kStripBytes = std::size_t{2} << 20;

class X11ScreenCapture {
 public:
  struct Options {
    // The X display; none: the one DISPLAY names.
    std::optional<std::string> display;
    std::shared_ptr<const Cancellation> cancel;
    std::chrono::milliseconds round_trip_limit = kRoundTripLimit;
    std::size_t strip_bytes = kStripBytes;
  };

  X11ScreenCapture() : X11ScreenCapture(Options{}) {}
  explicit X11ScreenCapture(Options options);
  ~X11ScreenCapture();
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  // The primary monitor handed to `sink` a strip at a time; "no display
  // available to capture" when no connection can be made.
  tl::expected<void, CaptureError> capture_into(FrameSink& sink);
  // The primary monitor as one frame (refused above capture::kMaxFramePixels).
  tl::expected<CapturedFrame, CaptureError> capture();

  // Whether a connection and a shared-memory segment are kept now.
  bool holds_connection() const;
  bool holds_segment() const;
  // Bytes of the kept segment (0 without one).
  std::size_t segment_bytes() const;

 private:
  struct Segment;
  tl::expected<void, CaptureError> capture_locked(FrameSink& sink);
  // Forgets the connection (and its segment) once it cannot be used.
  void drop_unusable_locked();

  Options options_;
  mutable std::mutex mu_;
  KeptConnection conn_;
  // Attached on the kept connection; goes with it.
  std::unique_ptr<Segment> segment_;
  // The kept connection's server cannot attach a segment: plain reads.
  bool shm_refused_ = false;
};

// One capture on a connection of its own, released afterwards.
tl::expected<CapturedFrame, CaptureError> capture_primary_monitor();

}  // namespace qv_platform::x11
