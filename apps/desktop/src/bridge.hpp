#pragma once

// The page's side of the shell: one script injected at document start into
// the app's own page, and the messages it sends. Each message is one JSON text
// {"op": …, …}; each reply one JSON text {"ok":true,"value":…} or
// {"ok":false,"error":"…"}, which the script turns into a resolved value or a
// rejection with the plain text.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qv_core/json.hpp"

namespace quelvara_desktop_lib::bridge {

// The script message handler's name (window.webkit.messageHandlers.quelvara).
inline constexpr std::string_view kHandlerName = "quelvara";

enum class Op : std::uint8_t {
  Invoke,
  WindowMinimize,
  WindowToggleMaximize,
  WindowClose,
  WindowStartDragging,
  NotificationIsPermissionGranted,
  NotificationRequestPermission,
  NotificationSend,
  WindowTheme,  // sent by the bridge script itself when the page's theme is set
};

struct Message {
  Op op = Op::Invoke;
  std::string cmd;                // Invoke
  qv_core::json::Value args;      // Invoke: the argument object (null when absent)
  std::string title;              // NotificationSend
  std::string body;               // NotificationSend
  bool dark = true;               // WindowTheme
};

// The text to reject with when the message is not one the page may send:
// "unknown bridge operation: <op>", or "invalid bridge message: …".
tl::expected<Message, std::string> parse(std::string_view text);

std::string ok(std::string_view value_json);
std::string fail(std::string_view text);

// window.quelvara (invoke, window.*, notification.*) and window.invoke; it
// also tells the program the page's theme whenever the page sets it (the
// root element's data-theme: "dark" is dark, any other value light).
std::string_view script();

// A user style sheet for the app's page: until the page has set its theme,
// its background is not drawn, so the window shows the theme colour the
// program chose instead of the page's colours for no theme (light).
std::string_view style();

}  // namespace quelvara_desktop_lib::bridge
