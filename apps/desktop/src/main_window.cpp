#include "main_window.hpp"

#include <string>
#include <utility>

#include "app_scheme.hpp"
#include "app_scheme_webkit.hpp"
#include "desktop_app.hpp"

namespace quelvara_desktop_lib {
namespace {

// The page's background in each theme: what the window and the web view
// show until the page has painted, so the window never flashes white.
constexpr GdkRGBA kDarkBackground{0x0b / 255.0, 0x0f / 255.0, 0x12 / 255.0, 1.0};
constexpr GdkRGBA kLightBackground{0xf6 / 255.0, 0xf8 / 255.0, 0xf7 / 255.0, 1.0};

void configure(WebKitSettings* settings) {
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // GPU compositing buys this page (forms and text; no canvas, video or
  // heavy animation) nothing and costs the web process a GL context: on a
  // machine without a GPU, Mesa's software renderer, about 80 MB more and a
  // third more CPU time before the first frame. Software painting it is.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

}  // namespace

void MainWindow::create(GtkApplication* app, WebKitWebContext* context, WebKitUserContentManager* content,
                        bool automation, std::function<void()> on_page_close) {
  on_page_close_ = std::move(on_page_close);
  window_ = gtk_application_window_new(app);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, kProductName);
  gtk_window_set_default_size(w, 440, 760);
  GdkGeometry minimum{};
  minimum.min_width = 380;
  minimum.min_height = 560;
  gtk_window_set_geometry_hints(w, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_resizable(w, TRUE);
  // Closing hides: the program lives on in the tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", gboolean(automation), nullptr));
  configure(webkit_web_view_get_settings(view_));
  app_scheme_webkit::keep_on_own_page(view_);
  // window.close() from the page and the driver's end of session.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<MainWindow*>(self)->on_page_close_();
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  window_css_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(window_css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Dark is the page's theme until it says otherwise.
  follow_theme(true);
  // Loading first sets WebKit's processes going while GTK maps the window.
  webkit_web_view_load_uri(view_, app_scheme::kEntryPage);
  gtk_widget_show_all(window_);
}

bool MainWindow::shows_own_page() const {
  if (view_ == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && app_scheme::is_own_page(uri);
}

void MainWindow::raise() {
  if (window_ == nullptr) return;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}

void MainWindow::minimize() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void MainWindow::toggle_maximize() {
  if (window_ == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
  } else {
    gtk_window_maximize(GTK_WINDOW(window_));
  }
}

void MainWindow::start_dragging() {
  if (window_ == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
}

void MainWindow::follow_theme(bool dark) {
  // GTK draws the open list of the page's selects itself: in the dark
  // variant of its theme for the dark page.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
  const GdkRGBA& background = dark ? kDarkBackground : kLightBackground;
  if (view_ != nullptr) webkit_web_view_set_background_color(view_, &background);
  if (window_css_ != nullptr) {
    char* colour = gdk_rgba_to_string(&background);
    const std::string css = std::string("window { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(window_css_, css.c_str(), -1, nullptr);
  }
}

}  // namespace quelvara_desktop_lib
