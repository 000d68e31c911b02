#pragma once

// For a preload that moves the clocks through its own clock_gettime: the
// older wall-clock calls read CLOCK_REALTIME through it too, so every way the
// agent asks for the time of day sees the same clock. Included by exactly one
// source file of each preload.

#include <sys/time.h>
#include <time.h>

extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) {
  timespec ts{};
  const int result = clock_gettime(CLOCK_REALTIME, &ts);
  if (result == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1'000);
  }
  return result;
}

extern "C" time_t time(time_t* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}
