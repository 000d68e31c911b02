#pragma once

// The desktop program: one GtkApplication ("com.quelvara.stintdesk.desktop",
// single instance), the frameless window "main" with the page served from the
// program's embedded files, the bridge to the page, the two tray icons and the
// global shortcut.
//
// Start-up: the agent check starts, both tray icons are built and the shortcut
// registered, then the window paints in the page's default (dark) colours.
// The page's commands wait behind a gate until the agent check has ended;
// the window's own operations do not. Afterwards, health reads that find no
// agent twice in a row start it again (at most once per 30 s), and the
// window's GTK theme and background follow the page's theme.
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
