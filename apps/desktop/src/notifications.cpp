/*
 * Sends one Notify call over D-Bus and hands its outcome to a callback. show turns the three
 * strings into valid UTF-8, builds empty action and hint containers and starts the call
 * asynchronously. The callback is moved to the heap and passed as the call's user data; on_answer
 * takes ownership of it, runs it once and frees it. session_bus supplies the connection: the app's
 * own, with a new reference, or a fresh one.
 */
#include "notifications.hpp"

#include <memory>
#include <utility>

namespace quelvara_desktop_lib::notifications {
namespace {

// Timeout for the Notify call; once it passes, the call finishes with an error that on_answer
// turns into the rejection.
constexpr int kAnswerLimitMs = 5000;

// D-Bus strings must be UTF-8: anything else would not even make a message.
std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  // Wrapping the callback in a unique_ptr before anything else frees it on both the success and
  // the error return.
  std::unique_ptr<std::function<void(Shown)>> done(static_cast<std::function<void(Shown)>*>(data));
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) {
    g_variant_unref(answer);
    (*done)({});
    return;
  }
  std::string text = error != nullptr ? error->message : "the notification was not shown";
  g_clear_error(&error);
  (*done)(tl::unexpected(std::move(text)));
}

}  // namespace

GDBusConnection* session_bus(GApplication* app) {
  // g_application_get_dbus_connection gives a borrowed pointer, or null before registration, so it
  // is ref'd here to match the owned reference g_bus_get_sync returns.
  if (GDBusConnection* own = app != nullptr ? g_application_get_dbus_connection(app) : nullptr) {
    return G_DBUS_CONNECTION(g_object_ref(own));
  }
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

void show(GDBusConnection* bus, std::string_view app_name, std::string_view title, std::string_view body,
          std::function<void(Shown)> done) {
  // Only this case runs the callback before show returns; every other outcome arrives later
  // through on_answer.
  if (bus == nullptr) {
    done(tl::unexpected(std::string(kNoBus)));
    return;
  }
  const std::string name = valid_utf8(app_name);
  const std::string summary = valid_utf8(title);
  const std::string text = valid_utf8(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Arguments follow Notify's signature: app name, replaces-id 0 for a new notification, empty
  // icon, summary, body, actions, hints, and expire timeout -1 for the server's default; the
  // single uint32 reply is checked by type and then discarded.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", name.c_str(), 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMs, nullptr, on_answer,
      new std::function<void(Shown)>(std::move(done)));
}

}  // namespace quelvara_desktop_lib::notifications
