#pragma once

// Replacing a small file whole: the new content goes into a temporary file in
// the same folder, is flushed to disk and then renamed over the target. A
// reader, or the next start after a crash or power loss, finds either the old
// content or the new one, never a part of it.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

namespace qv_platform::file_replace {

// The temporary file used for path: "<name>.tmp" in the same folder. Only one
// agent runs per user, so a fixed name cannot be contended; one left behind
// by a crash is simply replaced by the next write.
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Writes content to the temporary file (created afresh with `mode` before the
// umask, never through a symbolic link; when path is a regular file already,
// with path's permissions instead), fsyncs it, renames it over path and
// fsyncs the folder. The folder must exist. On failure the errno of the step
// that failed is returned, the temporary file is removed and path is left as
// it was.
tl::expected<void, int> replace(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

// replace, through the given temporary file (in path's folder) instead of
// temp_path_for(path): for files that two writers of this process may replace
// at once, each with a name of its own.
tl::expected<void, int> replace_via(const std::filesystem::path& temp, const std::filesystem::path& path,
                                    std::string_view content, mode_t mode = 0666);

}  // namespace qv_platform::file_replace
