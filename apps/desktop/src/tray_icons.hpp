#pragma once

// The two tray icons as StatusNotifier items: "main" (an empty menu; nothing
// happens on it) and "main-tray" with the menu of tray.hpp. Both stay
// registered for the program's life; without a tray host on the bus they
// wait quietly for one.

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quelvara_desktop_lib::tray_icons {

// icon_dir: the folder holding "quelvara-stintdesk.png" (none: no image).
// on_item: called on the main thread with the chosen item's id.
tl::expected<void, std::string> build(const std::string& icon_dir, std::function<void(std::string_view)> on_item);

}  // namespace quelvara_desktop_lib::tray_icons
