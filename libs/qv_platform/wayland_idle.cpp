#include "qv_platform/wayland_idle.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "idle-notify-client-client-protocol.h"
#include "kde-idle-client-client-protocol.h"
#include "qv_platform/wayland_dispatch.hpp"

namespace qv_platform::wayland {
namespace {

using std::chrono::milliseconds;

// The ladder's timeouts. 2 s (an activity sample's "active"), 180 s (away)
// and 600 s (the idle pause) are among them, so those decisions are exact.
constexpr std::array<std::uint32_t, 13> kLadderMs = {1'000,   2'000,   5'000,   10'000,  30'000,    60'000,   120'000,
                                                     180'000, 300'000, 600'000, 900'000, 1'800'000, 3'600'000};

struct Rung {
  milliseconds timeout{0};
  bool idle = false;
  Clock::time_point idle_since{};  // when the idle event was read
  ext_idle_notification_v1* notification = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout = nullptr;
};

void on_idle(void* data) {
  auto* rung = static_cast<Rung*>(data);
  if (!rung->idle) rung->idle_since = Clock::now();
  rung->idle = true;
}
void on_resumed(void* data) { static_cast<Rung*>(data)->idle = false; }

const ext_idle_notification_v1_listener kNotificationListener{
    [](void* data, ext_idle_notification_v1*) { on_idle(data); },
    [](void* data, ext_idle_notification_v1*) { on_resumed(data); }};
const org_kde_kwin_idle_timeout_listener kKdeTimeoutListener{
    [](void* data, org_kde_kwin_idle_timeout*) { on_idle(data); },
    [](void* data, org_kde_kwin_idle_timeout*) { on_resumed(data); }};

struct Globals {
  wl_seat* seat = nullptr;  // the first one announced
  ext_idle_notifier_v1* notifier = nullptr;
  org_kde_kwin_idle* kde_idle = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<Globals*>(data);
  const std::string_view iface(interface);
  if (iface == wl_seat_interface.name && g->seat == nullptr) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (iface == ext_idle_notifier_v1_interface.name && g->notifier == nullptr) {
    g->notifier = static_cast<ext_idle_notifier_v1*>(wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
  } else if (iface == org_kde_kwin_idle_interface.name && g->kde_idle == nullptr) {
    g->kde_idle = static_cast<org_kde_kwin_idle*>(wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

}  // namespace

struct IdleNotifications::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Globals globals;
  // Addresses are handed to the compositor's listeners: never reallocated.
  std::array<Rung, kLadderMs.size()> ladder{};
  Protocol protocol = Protocol::IdleNotify;

  ~State() {
    for (auto& rung : ladder) {
      if (rung.notification != nullptr) ext_idle_notification_v1_destroy(rung.notification);
      if (rung.kde_timeout != nullptr) org_kde_kwin_idle_timeout_release(rung.kde_timeout);
    }
    if (globals.notifier != nullptr) ext_idle_notifier_v1_destroy(globals.notifier);
    if (globals.kde_idle != nullptr) org_kde_kwin_idle_destroy(globals.kde_idle);
    if (globals.seat != nullptr) wl_seat_destroy(globals.seat);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }
};

std::variant<std::unique_ptr<IdleNotifications>, IdleNotifications::NoCompositor, IdleNotifications::NoIdleProtocol>
IdleNotifications::connect(milliseconds limit) {
  auto state = std::make_unique<State>();
  state->display = wl_display_connect(nullptr);
  if (state->display == nullptr) return NoCompositor{};
  state->registry = wl_display_get_registry(state->display);
  wl_registry_add_listener(state->registry, &kRegistryListener, &state->globals);
  if (!round_trip(state->display, Clock::now() + limit)) return NoCompositor{};
  const Globals& g = state->globals;
  if (g.seat == nullptr || (g.notifier == nullptr && g.kde_idle == nullptr)) return NoIdleProtocol{};

  state->protocol = g.notifier != nullptr ? Protocol::IdleNotify : Protocol::KdeIdle;
  for (std::size_t i = 0; i < kLadderMs.size(); ++i) {
    Rung& rung = state->ladder[i];
    rung.timeout = milliseconds(kLadderMs[i]);
    if (state->protocol == Protocol::IdleNotify) {
      rung.notification = ext_idle_notifier_v1_get_idle_notification(g.notifier, kLadderMs[i], g.seat);
      ext_idle_notification_v1_add_listener(rung.notification, &kNotificationListener, &rung);
    } else {
      rung.kde_timeout = org_kde_kwin_idle_get_idle_timeout(g.kde_idle, g.seat, kLadderMs[i]);
      org_kde_kwin_idle_timeout_add_listener(rung.kde_timeout, &kKdeTimeoutListener, &rung);
    }
  }
  if (!round_trip(state->display, Clock::now() + limit)) return NoCompositor{};
  return std::unique_ptr<IdleNotifications>(new IdleNotifications(std::move(state)));
}

IdleNotifications::IdleNotifications(std::unique_ptr<State> state) : state_(std::move(state)) {}
IdleNotifications::~IdleNotifications() = default;

IdleNotifications::Protocol IdleNotifications::protocol() const { return state_->protocol; }

std::optional<milliseconds> IdleNotifications::idle_time(milliseconds limit) {
  // Everything the compositor sent before it saw this request is read first.
  if (wl_display_get_error(state_->display) != 0 || !round_trip(state_->display, Clock::now() + limit)) {
    return std::nullopt;
  }
  const auto now = Clock::now();
  const auto& ladder = state_->ladder;
  for (std::size_t i = ladder.size(); i-- > 0;) {
    if (!ladder[i].idle) continue;
    auto idle = ladder[i].timeout + std::chrono::duration_cast<milliseconds>(now - ladder[i].idle_since);
    // The next timeout has not fired: the idle time is below it.
    if (i + 1 < ladder.size()) idle = std::min(idle, ladder[i + 1].timeout - milliseconds(1));
    return idle;
  }
  return milliseconds(0);
}

std::string_view protocol_name(IdleNotifications::Protocol p) {
  return p == IdleNotifications::Protocol::IdleNotify ? "ext-idle-notify-v1" : "org_kde_kwin_idle";
}

}  // namespace qv_platform::wayland
