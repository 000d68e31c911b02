#include "qv_platform/dbus_idle.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <gio/gio.h>

namespace qv_platform::dbus {
namespace {

using Clock = std::chrono::steady_clock;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, INT32_MAX));
}

// A private connection to the session bus, waited for no longer than
// `limit` (a bus that accepts and never answers must not hold a reading).
// The wait runs on a main context of this thread's own.
ConnectionPtr open_session_bus(std::chrono::milliseconds limit) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  struct State {
    bool done = false;
    GDBusConnection* connection = nullptr;
  } state;
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        s->done = true;
      },
      &state);
  g_free(address);
  const auto deadline = Clock::now() + limit;
  while (!state.done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The cancelled attempt completes promptly; its callback must run while
      // `state` lives.
      g_cancellable_cancel(cancel);
      while (!state.done) g_main_context_iteration(ctx, TRUE);
      break;
    }
    GSource* timer = g_timeout_source_new(static_cast<guint>(millis(left)));
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, ctx);
    g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_object_unref(cancel);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (state.connection != nullptr) g_dbus_connection_set_exit_on_close(state.connection, FALSE);
  return ConnectionPtr(state.connection);
}

VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                const GVariantType* reply_type, std::chrono::milliseconds limit) {
  return VariantPtr(g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, reply_type,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, millis(limit), nullptr, nullptr));
}

}  // namespace

struct SessionIdleServices::Bus {
  ConnectionPtr connection;
};

SessionIdleServices::SessionIdleServices() : bus_(std::make_unique<Bus>()) {}
SessionIdleServices::~SessionIdleServices() {
  if (bus_->connection) g_dbus_connection_close_sync(bus_->connection.get(), nullptr, nullptr);
}

std::optional<IdleReading> SessionIdleServices::idle_time(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  ConnectionPtr& bus = bus_->connection;
  if (bus && g_dbus_connection_is_closed(bus.get())) bus.reset();
  if (!bus) bus = open_session_bus(limit);
  if (!bus) return std::nullopt;

  if (auto reply = call(bus.get(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                        "org.gnome.Mutter.IdleMonitor", "GetIdletime", G_VARIANT_TYPE("(t)"), left())) {
    guint64 ms = 0;
    g_variant_get(reply.get(), "(t)", &ms);
    const auto capped = std::min<guint64>(ms, static_cast<guint64>(INT64_MAX));
    return IdleReading{std::chrono::milliseconds(static_cast<std::int64_t>(capped)), IdleService::MutterIdleMonitor};
  }
  if (left().count() <= 0) return std::nullopt;
  if (auto reply = call(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                        "org.freedesktop.ScreenSaver", "GetSessionIdleTime", G_VARIANT_TYPE("(u)"), left())) {
    // Read as milliseconds, as KDE's service answers. A service that counts
    // seconds is then read as idle for less than it is: that can delay an
    // idle pause, never cause one while the user works.
    guint32 ms = 0;
    g_variant_get(reply.get(), "(u)", &ms);
    return IdleReading{std::chrono::milliseconds(ms), IdleService::ScreenSaver};
  }
  return std::nullopt;
}

std::string_view service_name(IdleService s) {
  return s == IdleService::MutterIdleMonitor ? "org.gnome.Mutter.IdleMonitor" : "org.freedesktop.ScreenSaver";
}

}  // namespace qv_platform::dbus
