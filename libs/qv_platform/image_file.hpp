#pragma once

// Screenshot files that another process (the desktop portal, GNOME Shell)
// wrote for us. Whoever answers on the session bus names the file, so the
// name is not trusted: the file is opened without following a link, checked
// on the opened descriptor (a regular file of this user, in a folder where
// such a service writes, made since the request), its PNG header is checked
// against a pixel budget before anything is decoded, and only a file made
// for this capture is ever removed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <tl/expected.hpp>

#include "qv_platform/probes.hpp"

namespace qv_platform::capture {

// The largest image decoded: an 8K screen (7680x4320) fits, and its RGBA
// frame stays within 128 MiB.
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;
// A PNG of the largest image stored without any compression, and a margin.
inline constexpr std::uint64_t kMaxImageFileBytes = kMaxImagePixels * 4 + (std::uint64_t{1} << 20);

struct ImageExpectation {
  // The file must sit directly in one of these folders...
  std::vector<std::filesystem::path> folders;
  // ...or in a folder directly inside one of these (a "Screenshots" folder
  // in Pictures, whatever its name in the user's language).
  std::vector<std::filesystem::path> parent_folders;
  // The request went out at this time: an older file was not made for it.
  std::chrono::system_clock::time_point requested_at;
};

// Where the desktop portal's Screenshot backends write: the temporary folder
// (TMPDIR, else /tmp) and the user's Pictures folder (XDG_PICTURES_DIR of
// user-dirs.dirs, else ~/Pictures) with the folders directly inside it.
ImageExpectation portal_expectation(std::chrono::system_clock::time_point requested_at);

// Opens, checks and decodes the image at `path`. When the file was made for
// this capture (it passed the checks, has one name, and changed since the
// request) it is removed whatever the outcome, so nothing is left in the
// user's folders; any other file is left alone.
tl::expected<CapturedFrame, CaptureError> take_image(const std::filesystem::path& path,
                                                     const ImageExpectation& expected);

// Removes the file at `path` when it was made for this capture (a failed or
// late answer that still names one); anything else is left alone.
void discard_image(const std::filesystem::path& path, const ImageExpectation& expected);

}  // namespace qv_platform::capture
