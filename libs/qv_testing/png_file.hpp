#pragma once

// Writes test pictures as PNG files, for the capture paths that read what a
// desktop service wrote. Header-only: its users link libpng themselves.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <png.h>

namespace qv_testing::images {

// `rgba` (width x height, four bytes a pixel) as a PNG at `path`; false
// when it could not be written.
inline bool write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                      const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

}  // namespace qv_testing::images
