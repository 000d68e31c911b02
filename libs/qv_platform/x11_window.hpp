#pragma once

// The focused window on X11: the root window's _NET_ACTIVE_WINDOW, when it is
// one of the client windows (_NET_CLIENT_LIST, or the root's children where
// the window manager keeps no such list). Application: WM_CLASS's class,
// else its instance, else the process name of _NET_WM_PID. Title:
// _NET_WM_NAME, else WM_NAME (Latin-1 STRING). Both made valid UTF-8 and cut
// to kMaxWindowTextCharacters: a program may set a title of any size, and
// each one is stored, sealed and uploaded with every sample.
// Stateless: one short connection per call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv_platform/probes.hpp"

namespace qv_platform::x11 {

inline constexpr std::string_view kWindowLogTarget = "qv_platform::window::linux_impl";

// The most characters (code points) a title or application name keeps.
inline constexpr std::size_t kMaxWindowTextCharacters = 1024;

// Valid UTF-8 `utf8` cut to at most `limit` characters, never inside one.
std::string cut_to_characters(std::string_view utf8, std::size_t limit = kMaxWindowTextCharacters);

// Latin-1 bytes as UTF-8 (every byte is one code point).
std::string latin1_to_utf8(std::string_view latin1);

// WM_CLASS bytes ("instance\0class\0") to the application name: the class,
// else the instance; empty when both are.
std::string application_from_wm_class(std::string_view wm_class);

class X11FocusedWindowProbe final : public FocusedWindowProbe {
 public:
  // display: the X display to use; nothing means the one DISPLAY names.
  explicit X11FocusedWindowProbe(std::optional<std::string> display = std::nullopt);
  std::optional<FocusedWindow> focused_window() override;

 private:
  std::optional<std::string> display_;
};

}  // namespace qv_platform::x11
