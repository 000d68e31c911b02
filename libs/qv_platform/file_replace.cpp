#include "qv_platform/file_replace.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qv_core/file_io.hpp"

namespace qv_platform::file_replace {
namespace fs = std::filesystem;
namespace {

int close_checked(int fd) {
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

// Durability of the rename itself; a folder that cannot be synced (some file
// systems refuse) does not make the replacement fail.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path temp_path_for(const fs::path& path) {
  fs::path temp = path;
  temp += ".tmp";
  return temp;
}

tl::expected<void, int> replace(const fs::path& path, std::string_view content, mode_t mode) {
  return replace_via(temp_path_for(path), path, content, mode);
}

tl::expected<void, int> replace_via(const fs::path& temp, const fs::path& path, std::string_view content,
                                    mode_t mode) {
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return tl::unexpected(errno);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(errno);

  int err = 0;
  // A file that exists keeps the permissions it has (someone may have made
  // it private); only a new one gets `mode`.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd, existing.st_mode & 07777) != 0) {
    err = errno;
  }
  if (err == 0) err = qv_core::write_all(fd, content);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  const int closed = close_checked(fd);
  if (err == 0) err = closed;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return tl::unexpected(err);
  }
  sync_folder(path.parent_path());
  return {};
}

}  // namespace qv_platform::file_replace
