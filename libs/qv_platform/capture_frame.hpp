#pragma once

// Pieces shared by the screen-capture back ends: monitor rectangles, the
// choice of the primary monitor, cropping, and packing 32-bit pixels of a
// known channel layout into RGBA.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "qv_platform/probes.hpp"

namespace qv_platform::capture {

inline constexpr std::string_view kNoDisplay = "no display available to capture";

// Frames that must exist whole (a Wayland screen copy, a portal's image,
// a frame asked for whole) are refused above this many pixels, 8K UHD: a
// 16000x16000 screen would otherwise cost a gigabyte or two. The X11 path
// reads in strips and has no such limit.
inline constexpr std::uint64_t kMaxFramePixels = std::uint64_t{7680} * 4320;

// "the screen is too large to capture whole (16000x16000 pixels; at most
// 33177600)"
std::string too_large(std::uint64_t width, std::uint64_t height);

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  Rect area;
  bool primary = false;
};

// The first monitor that says it is primary, else the first one; none when
// the list is empty.
std::optional<Rect> choose_monitor(std::span<const Monitor> monitors);

// The part of `r` inside a width x height image; none when nothing is left.
std::optional<Rect> clip(Rect r, std::uint32_t width, std::uint32_t height);

// The frame cut down to `r` (clipped first); the frame unchanged when `r`
// does not overlap it or covers all of it.
CapturedFrame crop(CapturedFrame frame, Rect r);

// Byte positions of R, G and B inside one 4-byte pixel as it sits in memory.
using PixelLayout = ChannelOrder;

// Rows of 4-byte pixels (`stride` bytes apart, bottom-up when `flip`) into
// tight RGBA with alpha 255: X11 and wl_shm frames leave the fourth byte as
// padding, 0x00 or 0xff.
tl::expected<CapturedFrame, CaptureError> pack_rgba(const std::uint8_t* pixels, std::size_t bytes,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::size_t stride, PixelLayout layout, bool flip);

}  // namespace qv_platform::capture
