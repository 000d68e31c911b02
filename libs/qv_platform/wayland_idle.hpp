#pragma once

// Input idle time from the Wayland compositor itself. On a Wayland session
// the X server (Xwayland) sees only the input that goes to X clients: its
// idle counter keeps growing while the user types into native windows, and
// Debian's Xwayland offers no MIT-SCREEN-SAVER at all. The compositor knows.
//
// The idle protocols only say "idle for at least T" and "input again", so the
// reader keeps a ladder of notifications (1 s, 2 s, 5 s ... 1 h) on one
// lasting connection: the idle time lies between the longest timeout that
// has fired and the next one. The idle-notify protocol is preferred; KDE's
// older idle protocol (what sway 1.7 offers) is used where it is the only one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace qv_platform::wayland {

inline constexpr std::chrono::milliseconds kIdleRoundTripLimit{2000};

class IdleNotifications {
 public:
  enum class Protocol : std::uint8_t { IdleNotify, KdeIdle };

  struct NoCompositor {};    // nothing to connect to
  struct NoIdleProtocol {};  // connected, but the compositor offers neither protocol

  // Connects to the compositor named by WAYLAND_DISPLAY (in XDG_RUNTIME_DIR)
  // and asks for the ladder of notifications.
  static std::variant<std::unique_ptr<IdleNotifications>, NoCompositor, NoIdleProtocol> connect(
      std::chrono::milliseconds limit = kIdleRoundTripLimit);
  ~IdleNotifications();
  IdleNotifications(const IdleNotifications&) = delete;
  IdleNotifications& operator=(const IdleNotifications&) = delete;

  // Time since the last input, never more than it really is: the longest
  // timeout that has fired plus the time since it was seen, below the next
  // timeout. Zero while even the shortest has not fired. Nothing when the
  // compositor does not answer within `limit` or the connection broke; the
  // object is then of no further use.
  std::optional<std::chrono::milliseconds> idle_time(std::chrono::milliseconds limit = kIdleRoundTripLimit);

  Protocol protocol() const;

 private:
  struct State;
  explicit IdleNotifications(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

std::string_view protocol_name(IdleNotifications::Protocol p);

}  // namespace qv_platform::wayland
