#pragma once

// Plain image values shared by the pipeline's steps: 8-bit RGBA pixels, row
// after row without padding.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv_imaging {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Borrowed RGBA pixels; `bytes` is how much the buffer really holds, which may
// be more than width * height * 4 but never less once checked.
struct ImageView {
  const std::uint8_t* rgba = nullptr;
  std::size_t bytes = 0;
  Size size;
};

// Where R, G, B and alpha sit in each 4-byte source pixel. kOpaque for
// alpha: the fourth byte is padding (an X11 or Wayland frame) and reads 255.
struct ChannelOrder {
  static constexpr std::uint8_t kOpaque = 0xFF;
  std::uint8_t r = 0;
  std::uint8_t g = 1;
  std::uint8_t b = 2;
  std::uint8_t a = 3;
  friend bool operator==(const ChannelOrder&, const ChannelOrder&) = default;
};

// One source row (width * 4 bytes) to RGBA in `out`, converting from `order`.
inline void to_rgba(const std::uint8_t* in, std::size_t width, ChannelOrder order, std::uint8_t* out) {
  for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
    out[0] = in[order.r];
    out[1] = in[order.g];
    out[2] = in[order.b];
    out[3] = order.a == ChannelOrder::kOpaque ? 255 : in[order.a];
  }
}

// width * height * 4, or none when the product does not fit in size_t.
inline std::optional<std::size_t> rgba_bytes(Size s) {
  std::size_t pixels = 0;
  std::size_t total = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(s.width), static_cast<std::size_t>(s.height), &pixels) ||
      __builtin_mul_overflow(pixels, std::size_t{4}, &total)) {
    return std::nullopt;
  }
  return total;
}

}  // namespace qv_imaging
