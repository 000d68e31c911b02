// Preloaded into the agent (LD_PRELOAD), this plays a suspend of the machine
// that ends just before an idle reading, with input after waking, while no
// timer of the agent can fire -- so the reading certainly reaches the agent
// before its first look for sleeps after the wake.
//
// Control: the file named by QV_TEST_SUSPEND_CONTROL holds two 64-bit
// integers (native byte order), written in place by the test:
//   [0] the night in nanoseconds: non-zero arms the suspend;
//   [8] non-zero releases the clocks (see below).
// What was done goes, one key=value a line, to the file named by
// QV_TEST_SUSPEND_MARKER.
//
// Once armed, the first idle reading (MIT-SCREEN-SAVER QueryInfo that is not
// part of an activity sample, which asks QueryPointer just before on the same
// thread) runs the whole suspend on the probe thread before sending its
// request:
//  1. it waits for the agent's next look: the first read of CLOCK_BOOTTIME on
//     another thread (only the timer's steps read it, and the look is the
//     only one that comes by itself every second). The look re-arms one
//     period after it read the clocks, so it is not due again before
//     `look + kBeforeNextLook`;
//  2. a moment later (the look's reads done), the night: CLOCK_BOOTTIME and
//     CLOCK_REALTIME move forward by it while CLOCK_MONOTONIC does not, as
//     waking from a suspend looks. From now on CLOCK_MONOTONIC (and the
//     others with it) goes on only up to `look + kBeforeNextLook` and stands
//     still there, so no timer that was not due at the look becomes due: no
//     look, no checkpoint;
//  3. it waits until the X server has seen input after the wake (the test
//     keeps moving the pointer), asking on the agent's own connection;
//  4. it sends the agent's request: the reading tells of that input and goes
//     its way to the idle watchdog.
// When the test releases the clocks, CLOCK_MONOTONIC moves on from where it
// stood (the time it stood still never passes for the agent) and the others
// keep the night. An agent started while the file says released sees the
// night from its start. Before arming every clock passes through.
//
// Two reads of the clocks on one thread that straddle the wake see the night
// between them, as with a real suspend; no step moves CLOCK_MONOTONIC and
// CLOCK_BOOTTIME apart but the night, so nothing else looks like a sleep.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Nanos = std::int64_t;
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1'000 * kMs;

// The look re-arms a second after it read the clocks: the clocks stop short
// of that.
constexpr Nanos kBeforeNextLook = 900 * kMs;
// From the look's first read to the wake: the look's remaining reads fall
// before the night.
constexpr Nanos kLookSettles = 400 * kMs;
// The wake must leave this much before the clocks stop, or the next look is
// waited for instead.
constexpr Nanos kWakeMargin = 100 * kMs;
constexpr Nanos kWaitForLook = 30 * kSecond;
constexpr Nanos kWaitForInput = 30 * kSecond;
constexpr Nanos kReleaseCheckEvery = 10 * kMs;

using ClockGettime = int (*)(clockid_t, timespec*);
using QueryPointer = xcb_query_pointer_cookie_t (*)(xcb_connection_t*, xcb_window_t);
using QueryInfo = xcb_screensaver_query_info_cookie_t (*)(xcb_connection_t*, xcb_drawable_t);
using QueryInfoReply = xcb_screensaver_query_info_reply_t* (*)(xcb_connection_t*, xcb_screensaver_query_info_cookie_t,
                                                               xcb_generic_error_t**);

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

ClockGettime real_clock_gettime() {
  static const auto real = next_symbol<ClockGettime>("clock_gettime");
  return real;
}

Nanos real_now(clockid_t id) {
  timespec ts{};
  real_clock_gettime()(id, &ts);
  return Nanos{ts.tv_sec} * kSecond + ts.tv_nsec;
}

void set(timespec* ts, Nanos n) {
  ts->tv_sec = static_cast<time_t>(n / kSecond);
  ts->tv_nsec = static_cast<long>(n % kSecond);
}

void sleep_real(Nanos n) {
  timespec ts{};
  set(&ts, n);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

enum class Group { None, Awake, Boot, Wall };

// The clock each group's values are made from.
clockid_t base_of(Group group) {
  return group == Group::Awake ? CLOCK_MONOTONIC : group == Group::Boot ? CLOCK_BOOTTIME : CLOCK_REALTIME;
}

Group group_of(clockid_t id) {
  switch (id) {
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_MONOTONIC_RAW:
      return Group::Awake;
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM:
      return Group::Boot;
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
      return Group::Wall;
    default:
      return Group::None;
  }
}

// ---- the state every clock read sees ----

// kReleasing: one thread sets the lag; the others still read as stopped.
enum State : int { kPlain = 0, kStopped = 1, kReleasing = 2, kReleased = 3 };

std::atomic<int> g_state{kPlain};
// Written before g_state leaves kPlain (or enters kReleased), never after.
std::atomic<Nanos> g_night{0};
std::atomic<Nanos> g_stop_at{0};          // kStopped: CLOCK_MONOTONIC stands still here
std::atomic<Nanos> g_boot_over_awake{0};  // at the wake, real CLOCK_BOOTTIME - CLOCK_MONOTONIC
std::atomic<Nanos> g_wall_over_awake{0};  // at the wake, real CLOCK_REALTIME - CLOCK_MONOTONIC
std::atomic<Nanos> g_lag{0};              // kReleased: the time CLOCK_MONOTONIC stood still

// Reads of CLOCK_BOOTTIME on threads other than the probe's while it waits
// for a look, and after the wake until the reading is sent.
std::atomic<bool> g_watching{false};
std::atomic<int> g_boot_reads{0};
std::atomic<Nanos> g_first_boot_read{0};  // real CLOCK_MONOTONIC
std::atomic<bool> g_counting_after_wake{false};
std::atomic<int> g_boot_reads_after_wake{0};

// Once the reading is sent the control file is read for the release, at
// most every kReleaseCheckEvery.
std::atomic<bool> g_reading_sent{false};
std::atomic<Nanos> g_next_release_check{0};

std::atomic<bool> g_suspend_taken{false};

// Loaded with the program, so in its static TLS block: no allocation on a
// thread's first read of a clock.
#define QV_TLS thread_local __attribute__((tls_model("initial-exec")))
QV_TLS bool tl_probe = false;          // the thread that plays the suspend
QV_TLS bool tl_pointer_asked = false;  // an activity sample is under way here

struct Control {
  Nanos night = 0;
  bool released = false;
};

Control read_control() {
  Control c;
  const char* path = std::getenv("QV_TEST_SUSPEND_CONTROL");
  if (path == nullptr || *path == '\0') return c;
  const int saved_errno = errno;
  Nanos fields[2] = {0, 0};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::pread(fd, fields, sizeof fields, 0) == static_cast<ssize_t>(sizeof fields)) {
      c.night = fields[0];
      c.released = fields[1] != 0;
    }
    ::close(fd);
  }
  errno = saved_errno;
  return c;
}

void mark(const char* format, ...) __attribute__((format(printf, 1, 2)));
void mark(const char* format, ...) {
  const char* path = std::getenv("QV_TEST_SUSPEND_MARKER");
  if (path == nullptr || *path == '\0') return;
  const int saved_errno = errno;
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n > 0) {
    const std::size_t len = std::strlen(line);
    line[len] = '\n';
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const ssize_t written = ::write(fd, line, len + 1);
      static_cast<void>(written);
      ::close(fd);
    }
  }
  errno = saved_errno;
}

void release_if_asked(Nanos real_awake) {
  Nanos due = g_next_release_check.load(std::memory_order_relaxed);
  if (real_awake < due) return;
  if (!g_next_release_check.compare_exchange_strong(due, real_awake + kReleaseCheckEvery)) return;
  if (!read_control().released) return;
  int expected = kStopped;
  if (!g_state.compare_exchange_strong(expected, kReleasing, std::memory_order_acq_rel)) return;
  // Every read so far gave at most min(its time, stop): the clocks go on
  // from there, never back.
  const Nanos stop = g_stop_at.load(std::memory_order_relaxed);
  g_lag.store(real_awake > stop ? real_awake - stop : 0, std::memory_order_relaxed);
  g_state.store(kReleased, std::memory_order_release);
  mark("released=1");
}

// While the probe thread waits for a look, and from the wake until the
// reading is sent, reads of the time since boot on other threads are counted.
void note_boot_read() {
  if (g_watching.load(std::memory_order_relaxed) && g_boot_reads.fetch_add(1) == 0) {
    g_first_boot_read.store(real_now(CLOCK_MONOTONIC));
  }
  if (g_counting_after_wake.load(std::memory_order_relaxed)) g_boot_reads_after_wake.fetch_add(1);
}

__attribute__((constructor)) void start_released_when_told() {
  const Control c = read_control();
  if (c.night > 0 && c.released) {
    g_night.store(c.night, std::memory_order_relaxed);
    g_suspend_taken.store(true, std::memory_order_relaxed);
    g_state.store(kReleased, std::memory_order_release);
  }
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  const int result = real_clock_gettime()(id, ts);
  if (result != 0) return result;
  const Group group = group_of(id);
  if (group == Group::None) return result;
  if (group == Group::Boot && !tl_probe) note_boot_read();
  const int state = g_state.load(std::memory_order_acquire);
  if (state == kPlain) return result;
  const int saved_errno = errno;
  const Nanos night = g_night.load(std::memory_order_relaxed);
  if (state == kReleased) {
    const clockid_t base = base_of(group);
    const Nanos own = id == base ? Nanos{ts->tv_sec} * kSecond + ts->tv_nsec : real_now(base);
    set(ts, own - g_lag.load(std::memory_order_relaxed) + (group == Group::Awake ? 0 : night));
  } else {
    const Nanos real_awake = real_now(CLOCK_MONOTONIC);
    const Nanos stop = g_stop_at.load(std::memory_order_relaxed);
    const Nanos awake = real_awake < stop ? real_awake : stop;
    if (group == Group::Awake) set(ts, awake);
    if (group == Group::Boot) set(ts, awake + g_boot_over_awake.load(std::memory_order_relaxed) + night);
    if (group == Group::Wall) set(ts, awake + g_wall_over_awake.load(std::memory_order_relaxed) + night);
    if (state == kStopped && g_reading_sent.load(std::memory_order_acquire)) release_if_asked(real_awake);
  }
  errno = saved_errno;
  return result;
}

#include "preload_wall_calls.hpp"

namespace {

// Waits for the agent's next look; the real CLOCK_MONOTONIC of its first
// read of the time since boot, or 0 when none came in time.
Nanos next_look() {
  g_boot_reads.store(0);
  g_watching.store(true);
  const Nanos give_up = real_now(CLOCK_MONOTONIC) + kWaitForLook;
  Nanos look = 0;
  while (real_now(CLOCK_MONOTONIC) < give_up) {
    if (g_boot_reads.load() > 0) {
      look = g_first_boot_read.load();
      if (look != 0) break;
    }
    sleep_real(2 * kMs);
  }
  g_watching.store(false);
  return look;
}

// The X server's time since the last input, asked on `c`; the real
// CLOCK_MONOTONIC before asking in *asked_at. Negative when it cannot be read.
Nanos idle_on(xcb_connection_t* c, xcb_drawable_t root, Nanos* asked_at) {
  static const auto query = next_symbol<QueryInfo>("xcb_screensaver_query_info");
  static const auto reply_of = next_symbol<QueryInfoReply>("xcb_screensaver_query_info_reply");
  if (query == nullptr || reply_of == nullptr) return -1;
  *asked_at = real_now(CLOCK_MONOTONIC);
  xcb_generic_error_t* error = nullptr;
  xcb_screensaver_query_info_reply_t* reply = reply_of(c, query(c, root), &error);
  std::free(error);
  if (reply == nullptr) return -1;
  const Nanos idle = Nanos{reply->ms_since_user_input} * kMs;
  std::free(reply);
  return idle;
}

void play_suspend(xcb_connection_t* c, xcb_drawable_t root, Nanos night) {
  tl_probe = true;
  mark("night_secs=%lld", static_cast<long long>(night / kSecond));
  // 1-2: the next look, then the night, with time left before the clocks
  // stop; a wake that comes too late waits for the look after.
  const Nanos give_up = real_now(CLOCK_MONOTONIC) + kWaitForLook;
  Nanos look = 0;
  Nanos woke = 0;
  bool in_time = false;
  for (;;) {
    look = next_look();
    if (look == 0) break;
    sleep_real(kLookSettles);
    woke = real_now(CLOCK_MONOTONIC);
    in_time = woke + kWakeMargin <= look + kBeforeNextLook;
    if (in_time || woke >= give_up) break;
  }
  mark("look_seen=%d", look != 0 ? 1 : 0);
  if (look == 0) {
    // The wake goes on, and the marker tells the test it was not timed.
    woke = real_now(CLOCK_MONOTONIC);
    look = woke - kLookSettles;
  }
  mark("wake_before_next_look=%d", in_time ? 1 : 0);
  mark("woke_ms_after_look=%lld", static_cast<long long>((woke - look) / kMs));
  g_night.store(night, std::memory_order_relaxed);
  g_stop_at.store(in_time ? look + kBeforeNextLook : woke + kWakeMargin, std::memory_order_relaxed);
  g_boot_over_awake.store(real_now(CLOCK_BOOTTIME) - woke, std::memory_order_relaxed);
  g_wall_over_awake.store(real_now(CLOCK_REALTIME) - woke, std::memory_order_relaxed);
  g_boot_reads_after_wake.store(0);
  g_counting_after_wake.store(true);
  g_state.store(kStopped, std::memory_order_release);

  // 3: input after the wake, as the X server counts it.
  bool input = false;
  Nanos idle = -1;
  const Nanos input_deadline = real_now(CLOCK_MONOTONIC) + kWaitForInput;
  while (!input && real_now(CLOCK_MONOTONIC) < input_deadline) {
    Nanos asked_at = 0;
    idle = idle_on(c, root, &asked_at);
    if (idle < 0) break;
    input = asked_at - idle > woke;
    if (!input) sleep_real(10 * kMs);
  }
  mark("input_after_wake=%d", input ? 1 : 0);
  mark("idle_ms_after_wake=%lld", static_cast<long long>(idle / kMs));
}

}  // namespace

extern "C" xcb_query_pointer_cookie_t xcb_query_pointer(xcb_connection_t* c, xcb_window_t window) {
  static const auto real = next_symbol<QueryPointer>("xcb_query_pointer");
  tl_pointer_asked = true;
  return real(c, window);
}

extern "C" xcb_screensaver_query_info_cookie_t xcb_screensaver_query_info(xcb_connection_t* c,
                                                                          xcb_drawable_t drawable) {
  static const auto real = next_symbol<QueryInfo>("xcb_screensaver_query_info");
  const bool sample = tl_pointer_asked;
  tl_pointer_asked = false;
  if (sample || g_suspend_taken.load()) return real(c, drawable);
  const Control control = read_control();
  if (control.night <= 0 || control.released || g_suspend_taken.exchange(true)) return real(c, drawable);
  play_suspend(c, drawable, control.night);
  // 4: the agent's own request, answered after the input.
  const auto cookie = real(c, drawable);
  g_counting_after_wake.store(false);
  mark("boot_reads_before_reading=%d", g_boot_reads_after_wake.load());
  g_reading_sent.store(true, std::memory_order_release);
  mark("reading_sent=1");
  return cookie;
}
