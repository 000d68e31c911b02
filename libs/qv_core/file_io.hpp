#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace qv_core {

// Reads a whole file, or its first max_bytes bytes. The error is the errno of
// the failing open or read (ENOENT for a missing file). The open never waits:
// a FIFO planted at the path reads as empty (no writer) or fails with EAGAIN
// (a writer that sends nothing), rather than holding the caller forever.
tl::expected<std::string, int> read_file(const std::filesystem::path& path,
                                         std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// write(2) until every byte is out: 0, or the errno of the failing write
// (EIO when the descriptor takes nothing). Interrupted writes are retried.
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace qv_core
