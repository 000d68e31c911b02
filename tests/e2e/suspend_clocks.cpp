// Preloaded into the agent (LD_PRELOAD), this plays a suspend of the
// machine: the wall clock (CLOCK_REALTIME) and the time since boot
// (CLOCK_BOOTTIME) are moved forward by the number of nanoseconds held in the
// first eight bytes of the file named by QV_TEST_SLEPT_NANOS_FILE (native
// byte order), while CLOCK_MONOTONIC, and with it every timer the agent
// waits on, goes on untouched -- as a real suspend leaves them. The test
// writes the file in place (never shortening it) to make the machine sleep.
// Every other clock, and every call without the file, passes through.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

ClockGettime real_clock_gettime() {
  static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

std::int64_t slept_nanos() {
  const char* path = std::getenv("QV_TEST_SLEPT_NANOS_FILE");
  if (path == nullptr || *path == '\0') return 0;
  const int saved_errno = errno;
  std::int64_t nanos = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::pread(fd, &nanos, sizeof nanos, 0) != static_cast<ssize_t>(sizeof nanos)) nanos = 0;
    ::close(fd);
  }
  errno = saved_errno;
  return nanos;
}

void move_forward(timespec* ts, std::int64_t nanos) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  ts->tv_sec += static_cast<time_t>(nanos / kPerSecond);
  ts->tv_nsec += static_cast<long>(nanos % kPerSecond);
  if (ts->tv_nsec >= kPerSecond) {
    ts->tv_nsec -= kPerSecond;
    ++ts->tv_sec;
  }
}

bool moved_by_a_suspend(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_BOOTTIME;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  const int result = real_clock_gettime()(id, ts);
  if (result == 0 && moved_by_a_suspend(id)) move_forward(ts, slept_nanos());
  return result;
}

#include "preload_wall_calls.hpp"
