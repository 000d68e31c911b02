#pragma once

// Waiting on a Wayland connection with a deadline: events are read and
// dispatched until a condition holds, and a compositor that stops answering
// costs at most the time left, never more.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <tl/expected.hpp>
#include <wayland-client.h>

#include "qv_core/os_error.hpp"

namespace qv_platform::wayland {

using Clock = std::chrono::steady_clock;

// Reads and dispatches events until `done()` holds, the deadline passes or
// the connection breaks. Never blocks past the deadline.
template <typename Done>
tl::expected<void, std::string> dispatch_until(wl_display* d, Clock::time_point deadline, Done done) {
  const int fd = wl_display_get_fd(d);
  while (!done()) {
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return tl::unexpected(std::string("the Wayland connection broke"));
      if (done()) return {};
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      return tl::unexpected(std::string("the Wayland connection broke"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      wl_display_cancel_read(d);
      return tl::unexpected(std::string("the compositor did not answer in time"));
    }
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) {
      wl_display_cancel_read(d);
      return tl::unexpected(std::string("polling the Wayland connection failed: ") + qv_core::os_error_description(errno));
    }
    if (n > 0) {
      if (wl_display_read_events(d) < 0) return tl::unexpected(std::string("the Wayland connection broke"));
    } else {
      wl_display_cancel_read(d);
    }
    if (wl_display_dispatch_pending(d) < 0) return tl::unexpected(std::string("the Wayland connection broke"));
  }
  return {};
}

inline tl::expected<void, std::string> round_trip(wl_display* d, Clock::time_point deadline) {
  bool done = false;
  wl_callback* cb = wl_display_sync(d);
  static const wl_callback_listener listener{[](void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
  }};
  wl_callback_add_listener(cb, &listener, &done);
  auto r = dispatch_until(d, deadline, [&] { return done; });
  wl_callback_destroy(cb);
  return r;
}

}  // namespace qv_platform::wayland
