#pragma once

// Reads back what a JPEG file says about itself: frame type, size, component
// count and the quantisation tables (in natural order), plus the standard
// tables scaled for a quality, so tests can tell which quality was used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace qv_testing::jpeg {

struct Info {
  bool baseline = false;  // SOF0
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  std::map<int, std::array<int, 64>> tables;  // by table id, natural order
};

inline constexpr std::array<int, 64> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline constexpr std::array<int, 64> kStandardLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24, 40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

inline constexpr std::array<int, 64> kStandardChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// (entry * (200 - 2 * quality) / 100 + 50 / 100), kept within 1..255.
inline std::array<int, 64> scaled(const std::array<int, 64>& table, int quality) {
  const int scale = 200 - 2 * quality;
  std::array<int, 64> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    int v = (table[i] * scale + 50) / 100;
    out[i] = v < 1 ? 1 : (v > 255 ? 255 : v);
  }
  return out;
}

inline std::optional<Info> inspect(std::span<const std::uint8_t> f) {
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return std::nullopt;
  Info info;
  std::size_t i = 2;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return std::nullopt;
    const int marker = f[i + 1];
    const std::size_t len = (std::size_t{f[i + 2]} << 8) | f[i + 3];
    if (len < 2 || i + 2 + len > f.size()) return std::nullopt;
    const std::uint8_t* seg = f.data() + i + 4;
    const std::size_t seg_len = len - 2;
    if (marker == 0xDB) {
      for (std::size_t p = 0; p + 65 <= seg_len; p += 65) {
        if ((seg[p] >> 4) != 0) return std::nullopt;  // 16-bit tables are not expected
        std::array<int, 64> t{};
        for (std::size_t k = 0; k < 64; ++k) t[static_cast<std::size_t>(kNaturalOrder[k])] = seg[p + 1 + k];
        info.tables[seg[p] & 0x0F] = t;
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      info.baseline = marker == 0xC0;
      info.height = (std::uint32_t{seg[1]} << 8) | seg[2];
      info.width = (std::uint32_t{seg[3]} << 8) | seg[4];
      info.components = seg[5];
    } else if (marker == 0xDA) {
      return info;  // scan data follows; everything of interest came before
    }
    i += 2 + len;
  }
  return std::nullopt;
}

}  // namespace qv_testing::jpeg
