/*
 * Creates the two AppIndicator tray icons once per process and sends menu clicks to a callback.
 * build first checks for the icon image, then makes "main" with an empty menu. It then builds the
 * menu for "main-tray" from tray::kMenu, tagging each item with its id. on_activate reads that id
 * back and passes it to the callback kept in g_icons. g_icons is set only after both icons exist,
 * and a second call to build is refused.
 */
#include "tray_icons.hpp"

#include <filesystem>
#include <memory>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "tray.hpp"

namespace quelvara_desktop_lib::tray_icons {
namespace {

constexpr const char* kIconName = "quelvara-stintdesk";

struct Icons {
  AppIndicator* main = nullptr;
  AppIndicator* menu = nullptr;
  std::function<void(std::string_view)> on_item;
};

// Lives as long as the process: the icons stay registered until it ends.
Icons* g_icons = nullptr;

// Uses the image in icon_dir when has_image is set, and an empty icon name otherwise. Returns null
// when the indicator cannot be created. The menu is shown and attached before the icon is made
// active.
AppIndicator* make_icon(std::string_view id, const std::string& icon_dir, bool has_image, GtkWidget* menu) {
  const std::string name(id);
  AppIndicator* icon = has_image ? app_indicator_new_with_path(name.c_str(), kIconName,
                                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                               icon_dir.c_str())
                                 : app_indicator_new(name.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon == nullptr) return nullptr;
  const std::string title(tray::kTooltip);
  app_indicator_set_title(icon, title.c_str());
  gtk_widget_show_all(menu);
  app_indicator_set_menu(icon, GTK_MENU(menu));
  app_indicator_set_status(icon, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

// The id string belongs to the menu item. Clicks that arrive before build has finished are
// dropped, because g_icons is still null then.
void on_activate(GtkMenuItem* item, gpointer) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quelvara-item-id"));
  if (id != nullptr && g_icons != nullptr && g_icons->on_item) g_icons->on_item(id);
}

}  // namespace

tl::expected<void, std::string> build(const std::string& icon_dir, std::function<void(std::string_view)> on_item) {
  if (g_icons != nullptr) return tl::unexpected(std::string("the tray icons were already built"));
  std::error_code ec;
  // Passing the error_code means a filesystem failure does not throw; exists then returns false,
  // so the icon simply has no image.
  const bool has_image = !icon_dir.empty() &&
                         std::filesystem::exists(std::filesystem::path(icon_dir) / (std::string(kIconName) + ".png"), ec);

  auto icons = std::make_unique<Icons>();
  icons->on_item = std::move(on_item);

  // "main" registers only with a menu; an empty one shows nothing.
  icons->main = make_icon(tray::kMainIcon, icon_dir, has_image, gtk_menu_new());
  if (icons->main == nullptr) return tl::unexpected(std::string("could not create the tray icon \"main\""));

  GtkWidget* menu = gtk_menu_new();
  for (const tray::MenuEntry& entry : tray::kMenu) {
    GtkWidget* item = nullptr;
    if (entry.separator()) {
      item = gtk_separator_menu_item_new();
    } else {
      const std::string label(entry.label);
      item = gtk_menu_item_new_with_label(label.c_str());
      // Copies the id with its explicit length, since a string_view need not end in a null byte.
      // The item frees the copy with g_free when it is destroyed.
      g_object_set_data_full(G_OBJECT(item), "quelvara-item-id", g_strndup(entry.id.data(), entry.id.size()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
    }
    if (item == nullptr) {
      // The new menu holds a floating reference. Sinking it first means the unref destroys the
      // menu along with the items already appended.
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return tl::unexpected("could not create the tray menu item " + std::string(entry.id));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  icons->menu = make_icon(tray::kMenuIcon, icon_dir, has_image, menu);
  if (icons->menu == nullptr) return tl::unexpected(std::string("could not create the tray icon \"main-tray\""));
  g_icons = icons.release();
  return {};
}

}  // namespace quelvara_desktop_lib::tray_icons
