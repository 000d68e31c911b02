#include "qv_platform/dbus_idle.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <gio/gio.h>

#include "qv_platform/dbus_session.hpp"

namespace qv_platform::dbus {
namespace {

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
  if (!bus) {
    // Opened on a main context of this thread's own.
    PrivateContext ctx;
    auto opened = open_session_bus(ctx, limit);
    if (auto* connection = std::get_if<ConnectionPtr>(&opened)) bus = std::move(*connection);
  }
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
