#pragma once

// Input recency and the pointer position from the X server: the
// MIT-SCREEN-SAVER extension's idle time and QueryPointer on the root window
// of the first screen. One lasting connection per probe, opened on first use;
// a connection that broke (the X server went away or restarted) is dropped
// and opened afresh on the next call, so readings come back once the server
// is there again.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv_platform/probes.hpp"

namespace qv_platform::x11 {

inline constexpr std::string_view kIdleLogTarget = "qv_platform::idle::linux_impl";
inline constexpr std::string_view kActivityLogTarget = "qv_platform::activity::linux_impl";

class X11InputProbe final : public IdleTimeProbe, public ActivitySampleProbe {
 public:
  // display: the X display to use; nothing means the one DISPLAY names.
  explicit X11InputProbe(std::optional<std::string> display = std::nullopt);
  ~X11InputProbe() override;
  X11InputProbe(const X11InputProbe&) = delete;
  X11InputProbe& operator=(const X11InputProbe&) = delete;

  // Zero without a display, without the extension, or on any error.
  std::optional<std::chrono::milliseconds> idle_time() override;
  // The pointer's root coordinates ((0, 0) on failure) and the idle time,
  // read on the same connection.
  std::optional<ActivitySample> cursor_position() override;

  // Whether a connection is held now (for tests of the reconnect).
  bool connected() const;

 private:
  struct Connection;
  // Under mu_: the held connection, opened when there is none; null when none
  // can be made (logged at DEBUG with `message`).
  Connection* connection_locked(std::string_view target, std::string_view message);
  std::chrono::milliseconds idle_locked(Connection& c);
  // Drops the connection when the server closed it or it broke.
  void check_locked();

  std::optional<std::string> display_;
  mutable std::mutex mu_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace qv_platform::x11
