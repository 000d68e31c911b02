#pragma once

// The desktop program: one GtkApplication ("com.quelvara.stintdesk.desktop",
// single instance), the frameless window "main" with the page served from the
// program's embedded files, the bridge to the page, the two tray icons and the
// global shortcut.
//
// Start-up: the window paints at once; messages from the page wait behind a
// gate until the agent check has ended, then the tray is built, then the
// shortcut registered, and the gate opens.
//
// Test-only automation mode: with QUELVARA_DESKTOP_AUTOMATION=1 in the
// environment (the WebDriver harness sets it on the driver, whose browser
// process inherits it) the program allows automation, keeps the page's
// storage in memory and runs without the single-instance hand-over. Nothing
// else changes.

namespace quelvara_desktop_lib {

inline constexpr const char* kApplicationId = "com.quelvara.stintdesk.desktop";
inline constexpr const char* kProductName = "Quelvara Stintdesk";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kAutomationVariable = "QUELVARA_DESKTOP_AUTOMATION";

// Runs the program; the process's exit status.
int run();

}  // namespace quelvara_desktop_lib
