/*
 * Thin POSIX wrappers around a file descriptor. `read_file` opens a path and appends chunks to a
 * string until end of file or the byte limit, and `write_all` writes a buffer until all of it is
 * out. Both retry calls interrupted by a signal and report failure as an errno value.
 */
#include "qv_core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv_core {

tl::expected<std::string, int> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(errno);
  std::string text;
  char buf[8192];
  while (text.size() < max_bytes) {
    // `want` never exceeds what is left under `max_bytes`, so a limit of 5 reads exactly 5 bytes,
    // even from a device that never ends.
    const std::size_t want = std::min(sizeof buf, max_bytes - text.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return tl::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace qv_core
