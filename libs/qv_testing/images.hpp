#pragma once

// Pictures for image tests: tightly packed RGBA, four bytes a pixel, rows
// top to bottom.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv_testing::images {

using Rgba = std::array<std::uint8_t, 4>;

// An opaque colour whose channels are each full or off.
constexpr Rgba lit(bool red, bool green, bool blue) {
  auto level = [](bool on) -> std::uint8_t { return on ? 255 : 0; };
  return {level(red), level(green), level(blue), 255};
}

// Every pixel `colour_at(x, y)`.
template <typename ColourAt>
std::vector<std::uint8_t> painted(std::uint32_t width, std::uint32_t height, ColourAt colour_at) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgba c = colour_at(x, y);
      auto* p = &px[(std::size_t{y} * width + x) * 4];
      for (std::size_t i = 0; i < 4; ++i) p[i] = c[i];
    }
  return px;
}

// Every pixel `colour`.
inline std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, Rgba colour) {
  return painted(width, height, [&](std::uint32_t, std::uint32_t) { return colour; });
}

}  // namespace qv_testing::images
