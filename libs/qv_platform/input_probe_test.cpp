// The input probes the agent uses, against real display servers: on X11 an
// Xvfb; on Wayland a headless sway (which offers KDE's idle protocol) with
// Xwayland, weston (which offers no idle protocol) and the session-bus idle
// services as python3-dbusmock stands in for them.

#include "qv_platform/input_probe.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/display_numbers.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/testing.hpp"
#include "qv_testing/x11.hpp"

namespace qv_platform {
namespace {

using namespace std::chrono_literals;
using qv_testing::TempDir;
using qv_testing::display::Compositor;
using qv_testing::display::Server;
using qv_testing::display::SessionBus;

constexpr std::string_view kStopped =
    "input activity cannot be read from the display; no idle or activity observations until it can";
constexpr std::string_view kBack = "input activity can be read from the display again";

// Polls `probe` until its reading satisfies `want` (readings of idle time
// change with time and input, never on a signal of their own); the last
// reading either way.
template <typename Want>
std::optional<std::chrono::milliseconds> reading_until(IdleTimeProbe& probe, Want want,
                                                       std::chrono::milliseconds limit = qv_testing::kHangLimit) {
  std::optional<std::chrono::milliseconds> idle;
  (void)qv_testing::eventually(
      [&] {
        idle = probe.idle_time();
        return want(idle);
      },
      limit, 100ms);
  return idle;
}

class WaylandInput : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {{"XDG_RUNTIME_DIR", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt},
              {"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    for (auto& [name, value] : saved_) {
      const char* v = std::getenv(name.c_str());
      value = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    // No session bus unless a test starts one.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  void use(const Compositor& c) {
    setenv("XDG_RUNTIME_DIR", c.runtime_dir().c_str(), 1);
    setenv("WAYLAND_DISPLAY", c.socket().c_str(), 1);
  }

  // A session bus with the named dbusmock service answering `method` with
  // `code` (python, sets `ret`).
  void start_bus() {
    auto bus = SessionBus::start(dir_.path());
    ASSERT_TRUE(bus);
    bus_.emplace(std::move(*bus));
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void start_service(const std::string& name, const std::string& path, const std::string& method,
                     const std::string& out_signature, const std::string& code) {
    auto mock = bus_->mock(name, {name, path, name}, dir_.path());
    ASSERT_TRUE(mock);
    mocks_.push_back(std::move(*mock));
    ASSERT_TRUE(bus_->call({"-d", name, "-o", path, "-m", "org.freedesktop.DBus.Mock.AddMethod", name, method, "",
                            out_signature, code}));
  }

  TempDir dir_{"qv-input"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::optional<SessionBus> bus_;
  std::vector<Server> mocks_;
};

// Input that goes to a native Wayland client never reaches Xwayland: its idle
// counter keeps growing while the user works (and Debian's Xwayland has no
// MIT-SCREEN-SAVER at all). The probe reads the compositor instead.
TEST_F(WaylandInput, IdleTimeComesFromTheCompositorNotFromXwayland) {
  QV_REQUIRE_PROGRAMS("sway", "swaymsg", "unshare", "Xwayland");
  // The idle time can be no longer than the compositor has been running.
  const auto launched = std::chrono::steady_clock::now();
  auto sway = Compositor::sway_with_xwayland(dir_.path(), 640, 360);
  ASSERT_TRUE(sway);
  use(*sway);
  const std::string x_display = sway->x_display();
  ASSERT_FALSE(x_display.empty()) << sway->log_text();
  setenv("DISPLAY", x_display.c_str(), 1);  // a session has both

  SessionInputProbe probe;
  // Left alone, the idle time builds up: the 2 s notification fires.
  auto idle = reading_until(probe, [](auto i) { return i && *i >= 2000ms; });
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, 2000ms);
  EXPECT_LE(*idle, std::chrono::steady_clock::now() - launched + 1s);
  const auto before_move = *idle;

  // Input through the compositor's own seat: the reading drops at once,
  // counting from the move.
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(sway->swaymsg({"seat", "seat0", "cursor", "move", "7", "5"}));
  idle = reading_until(probe, [&](auto i) { return i && *i < before_move; });
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, before_move);
  EXPECT_LE(*idle, std::chrono::steady_clock::now() - moved + 100ms);

  // Xwayland's pointer cannot follow input it never sees: no sample rather
  // than a position that stands still.
  EXPECT_EQ(probe.cursor_position(), std::nullopt);
}

TEST_F(WaylandInput, WithoutAnIdleProtocolTheSessionBusServicesAnswerInOrder) {
  QV_REQUIRE_PROGRAMS("weston", "dbus-daemon", "gdbus", "/usr/bin/python3");
  auto weston = Compositor::weston(dir_.path());
  ASSERT_TRUE(weston);
  use(*weston);
  start_bus();

  // Neither: unreadable, never zero.
  {
    WaylandIdleProbe probe;
    EXPECT_EQ(probe.idle_time(), std::nullopt);
  }
  // The freedesktop service, read in milliseconds.
  start_service("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "GetSessionIdleTime", "u",
                "ret = 4321");
  {
    WaylandIdleProbe probe;
    EXPECT_EQ(probe.idle_time(), 4321ms);
  }
  // Mutter's monitor, when there, is asked first.
  start_service("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "GetIdletime", "t",
                "ret = 654321");
  WaylandIdleProbe probe;
  EXPECT_EQ(probe.idle_time(), 654321ms);
  // The same connection serves every reading.
  EXPECT_EQ(probe.idle_time(), 654321ms);
}

// A Wayland session whose idle facility goes away (or never was) is warned of
// once, like a display that went away, and its return is told once.
TEST_F(WaylandInput, IdleTimeThatCannotBeReadIsWarnedOnceAndItsReturnTold) {
  QV_REQUIRE_PROGRAMS("dbus-daemon", "gdbus", "/usr/bin/python3");
  setenv("WAYLAND_DISPLAY", "wayland-none", 1);  // no compositor behind it
  setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  start_bus();
  qv_testing::LogCapture logs;
  // The X server it holds is never asked on a Wayland session.
  SessionInputProbe probe(
      std::make_shared<x11::X11InputProbe>(qv_testing::display_numbers::unused_display()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(probe.idle_time(), std::nullopt);
    // Activity samples are never readable there: they warn of nothing.
    EXPECT_EQ(probe.cursor_position(), std::nullopt);
  }
  const auto warned = logs.find(kStopped, qv_core::log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("error"), "neither the compositor nor a session service reports input idle time");
  EXPECT_TRUE(logs.find(kBack).empty());

  start_service("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "GetSessionIdleTime", "u",
                "ret = 1234");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(probe.idle_time(), 1234ms);
  EXPECT_EQ(logs.find(kBack, qv_core::log::Level::Info).size(), 1u);
  EXPECT_EQ(logs.find(kStopped).size(), 1u);
}

TEST_F(WaylandInput, AServiceThatHangsCostsAtMostTheCallLimit) {
  QV_REQUIRE_PROGRAMS("dbus-daemon", "gdbus", "/usr/bin/python3");
  setenv("WAYLAND_DISPLAY", "wayland-none", 1);  // no compositor behind it
  setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  start_bus();
  start_service("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "GetIdletime", "t",
                "import time\ntime.sleep(3600)\nret = 1");  // never answers
  WaylandIdleProbe probe;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe.idle_time(), std::nullopt);
  // Ten times the call limit: a wait for the answer would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The X server is read only where it sees the input: an X11 session.
TEST_F(WaylandInput, OnAnX11SessionTheXServerIsRead) {
  QV_REQUIRE_XVFB(xvfb);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  ASSERT_TRUE(qv_testing::x11::fake_motion(xvfb->display(), 12, 34));
  SessionInputProbe probe;
  const auto sample = probe.cursor_position();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->x, 12);
  EXPECT_EQ(sample->y, 34);
  EXPECT_TRUE(probe.idle_time());

  // The same environment on a Wayland session: the X server is not asked.
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("WAYLAND_DISPLAY", "wayland-none", 1);
  setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  EXPECT_EQ(probe.idle_time(), std::nullopt);
  EXPECT_EQ(probe.cursor_position(), std::nullopt);
}

}  // namespace
}  // namespace qv_platform
