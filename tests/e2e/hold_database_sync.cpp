// Preloaded into the agent (LD_PRELOAD), this holds a write in the middle:
// when the database file named by QV_TEST_HOLD_SYNC_OF is synced while its
// rollback journal lies beside it, the write has reached the file and is
// not yet committed. The sync is done, the file named by
// QV_TEST_HOLD_MARKER is created, and the calling thread then waits for
// ever, so the test can end the agent right there. Every other sync passes
// through untouched.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool is_held_file(int fd) {
  const char* held = std::getenv("QV_TEST_HOLD_SYNC_OF");
  if (held == nullptr || *held == '\0') return false;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::string(path) == held && ::access((std::string(held) + "-journal").c_str(), F_OK) == 0;
}

void hold_if_wanted(int fd) {
  if (!is_held_file(fd)) return;
  if (const char* marker = std::getenv("QV_TEST_HOLD_MARKER"); marker != nullptr) {
    const int made = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
  }
  for (;;) ::pause();
}

template <typename Real>
Real real_function(const char* name) {
  return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const auto real = real_function<int (*)(int)>("fdatasync");
  const int result = real(fd);
  hold_if_wanted(fd);
  return result;
}

extern "C" int fsync(int fd) {
  static const auto real = real_function<int (*)(int)>("fsync");
  const int result = real(fd);
  hold_if_wanted(fd);
  return result;
}
