/*
 * Maps tray menu item ids to the action each one triggers, and opens the web dashboard, falling
 * back to the main window when that fails.
 */
#include "tray.hpp"

namespace quelvara_desktop_lib::tray {

namespace req = qv_ipc::protocol::request;

// Ids are compared exactly. Anything unknown, including the empty separator id, falls through to
// the default Choice: Action::None with no request.
Choice choose(std::string_view id) {
  if (id == "quit") return {Action::Quit, std::nullopt};
  if (id == "dashboard" || id == "settings") return {Action::RaiseWindow, std::nullopt};
  if (id == "my_dashboard") return {Action::OpenMyDashboard, std::nullopt};
  if (id == "start_tracking") return {Action::SendRequest, req::StartTracking{}};
  if (id == "pause_tracking") return {Action::SendRequest, req::PauseTracking{}};
  if (id == "resume_tracking") return {Action::SendRequest, req::ResumeTracking{}};
  if (id == "stop_tracking") return {Action::SendRequest, req::StopTracking{}};
  return {};
}

// Raises the main window when the result of open_dashboard tests false.
qv_core::Task<void> open_my_dashboard(std::shared_ptr<commands::Host> host) {
  auto opened = co_await commands::open_dashboard(host);
  if (!opened) host->show_main_window();
}

}  // namespace quelvara_desktop_lib::tray
