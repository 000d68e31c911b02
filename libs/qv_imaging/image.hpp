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
