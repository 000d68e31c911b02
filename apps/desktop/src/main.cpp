// quelvara-desktop: the window, tray icons and shortcut of Quelvara Stintdesk.
// It takes no command-line options.

#include "desktop_app.hpp"

int main() { return quelvara_desktop_lib::run(); }
