#pragma once

// Ctrl+Alt+T grabbed on the X11 root window, with the NumLock and CapsLock
// variants. A press acts once until the key is released (auto-repeat does
// not toggle again).

#include <functional>
#include <string_view>

namespace quelvara_desktop_lib::hotkey_x11 {

// Registers the shortcut and writes the registration's line through `say`
// (registered, taken by another client, or no X11 display); true when it was
// registered. on_press runs on the main thread. Never fails the caller.
bool register_ctrl_alt_t(std::function<void()> on_press, std::function<void(std::string_view)> say);

}  // namespace quelvara_desktop_lib::hotkey_x11
