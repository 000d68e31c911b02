#pragma once

// The window "main": frameless, 440 by 760 (at least 380 by 560), centred,
// holding the one web view that shows the page. Closing it hides it; the
// program lives on in the tray. Its GTK theme and background follow the
// page's theme, so the window never flashes the other theme's colour.
//
// Main thread only. Before create() every operation does nothing (the theme
// apart, which GTK keeps for the window to come).

#include <functional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quelvara_desktop_lib {

class MainWindow {
 public:
  MainWindow() = default;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Builds the window and its view and starts loading the page.
  // on_page_close: the page or the automation driver closed the view.
  void create(GtkApplication* app, WebKitWebContext* context, WebKitUserContentManager* content, bool automation,
              std::function<void()> on_page_close);

  bool exists() const { return window_ != nullptr; }
  // Null until create().
  WebKitWebView* view() const { return view_; }
  // Whether the view shows the app's own page now.
  bool shows_own_page() const;

  // Shows, unminimises and focuses it.
  void raise();
  void hide();
  void minimize();
  void toggle_maximize();
  // Starts moving the window with the pointer, as its title bar would.
  void start_dragging();
  // The page's theme: GTK's dark or light variant and the matching background.
  void follow_theme(bool dark);

 private:
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkCssProvider* window_css_ = nullptr;
  std::function<void()> on_page_close_;
};

}  // namespace quelvara_desktop_lib
