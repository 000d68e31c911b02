#pragma once

// Screenshot files that another process (the desktop portal, GNOME Shell)
// wrote for us: read once and removed at once, never following a link, and
// decoded from PNG.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <tl/expected.hpp>

#include "qv_platform/probes.hpp"

namespace qv_platform::capture {

// Larger files are refused rather than read: an 8K screen as PNG is far below.
inline constexpr std::uintmax_t kMaxImageFileBytes = 512ull << 20;

// The bytes of the regular file at `path`, which is then unlinked (when the
// name still names the file that was read). A symbolic link, a missing file
// or anything other than a regular file is an error and is left alone.
tl::expected<std::vector<std::uint8_t>, CaptureError> take_file(const std::filesystem::path& path);

// PNG bytes to an RGBA frame (at most 2^28 pixels).
tl::expected<CapturedFrame, CaptureError> decode_png(const std::vector<std::uint8_t>& bytes);

}  // namespace qv_platform::capture
