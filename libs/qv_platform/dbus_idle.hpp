#pragma once

// The session's input idle time from a desktop service on the session bus:
// GNOME's Mutter IdleMonitor (GetIdletime, milliseconds), else the
// freedesktop ScreenSaver service (GetSessionIdleTime). Services are never
// started for this (no auto-start), and each call has a time limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qv_platform::dbus {

inline constexpr std::chrono::milliseconds kIdleCallLimit{2000};

enum class IdleService : std::uint8_t { MutterIdleMonitor, ScreenSaver };

struct IdleReading {
  std::chrono::milliseconds idle{0};
  IdleService service = IdleService::MutterIdleMonitor;
};

// A connection of its own to the session bus, opened on first use and again
// after it closed. Not for concurrent use.
class SessionIdleServices {
 public:
  SessionIdleServices();
  ~SessionIdleServices();
  SessionIdleServices(const SessionIdleServices&) = delete;
  SessionIdleServices& operator=(const SessionIdleServices&) = delete;

  // Nothing when there is no session bus or neither service answers.
  std::optional<IdleReading> idle_time(std::chrono::milliseconds limit = kIdleCallLimit);

 private:
  struct Bus;
  std::unique_ptr<Bus> bus_;
};

std::string_view service_name(IdleService s);

}  // namespace qv_platform::dbus
