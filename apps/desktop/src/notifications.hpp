#pragma once

// Desktop notifications for the page, through the session's
// org.freedesktop.Notifications service: no icon, no actions, no hints, the
// server's own display time.

#include <functional>
#include <string>
#include <string_view>

#include <gio/gio.h>
#include <tl/expected.hpp>

namespace quelvara_desktop_lib::notifications {

using Shown = tl::expected<void, std::string>;

// The rejection when there is no session bus to send through.
inline constexpr std::string_view kNoBus = "notifications need a D-Bus session bus";

// The session bus `app` is registered on, else a new connection to it; null
// when there is none. The caller owns the returned reference.
GDBusConnection* session_bus(GApplication* app);

// Asks the notification service on `bus` (null: none) to show one
// notification from `app_name`. `done` runs once in the thread-default main
// context with the outcome: the service's error text when it did not take
// the notification (none on the bus, a refusal, no answer within 5 s).
void show(GDBusConnection* bus, std::string_view app_name, std::string_view title, std::string_view body,
          std::function<void(Shown)> done);

}  // namespace quelvara_desktop_lib::notifications
