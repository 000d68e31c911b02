#pragma once

// The tray menu of the icon "main-tray", apart from the toolkit: its entries
// in order and what choosing each one does.

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "commands.hpp"
#include "qv_ipc/protocol.hpp"

namespace quelvara_desktop_lib::tray {

// Both icons carry this as their title (tray hosts show it as the tooltip).
inline constexpr std::string_view kTooltip = "Quelvara Stintdesk";
inline constexpr std::string_view kMainIcon = "main";
inline constexpr std::string_view kMenuIcon = "main-tray";

struct MenuEntry {
  std::string_view id;  // empty: a separator
  std::string_view label;
  bool separator() const { return id.empty(); }
};

inline constexpr std::array<MenuEntry, 10> kMenu{{
    {"dashboard", "Dashboard"},
    {"my_dashboard", "My Dashboard (web)"},
    {"settings", "Settings"},
    {"", ""},
    {"start_tracking", "Start Tracking"},
    {"pause_tracking", "Pause Tracking"},
    {"resume_tracking", "Resume Tracking"},
    {"stop_tracking", "Stop Tracking"},
    {"", ""},
    {"quit", "Exit"},
}};

enum class Action : std::uint8_t { None, RaiseWindow, OpenMyDashboard, SendRequest, Quit };

struct Choice {
  Action action = Action::None;
  std::optional<qv_ipc::protocol::IpcRequest> request;  // SendRequest
};

// What choosing the item with this id does (exact, whole-id comparison).
Choice choose(std::string_view id);

// "My Dashboard (web)": the dashboard in the browser, or, when that fails for
// any reason, the main window instead.
qv_core::Task<void> open_my_dashboard(std::shared_ptr<commands::Host> host);

}  // namespace quelvara_desktop_lib::tray
