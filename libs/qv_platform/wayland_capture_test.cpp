#include "qv_platform/wayland_capture.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "qv_platform/screen_capture.hpp"
#include "qv_testing/display_servers.hpp"

namespace qv_platform {
namespace {

using qv_testing::TempDir;
using qv_testing::display::Compositor;

void use_compositor(const Compositor& c) {
  setenv("XDG_RUNTIME_DIR", c.runtime_dir().c_str(), 1);
  setenv("WAYLAND_DISPLAY", c.socket().c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  unsetenv("DISPLAY");
}

TEST(DisplaySystemChoice, FollowsSessionTypeAndWaylandDisplay) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    DisplaySystem want;
  };
  const Case cases[] = {
      {"wayland", nullptr, DisplaySystem::Wayland},  {"x11", nullptr, DisplaySystem::X11},
      {nullptr, "wayland-1", DisplaySystem::Wayland}, {"x11", "WAYLAND-0", DisplaySystem::Wayland},
      {"Wayland", nullptr, DisplaySystem::X11},       {nullptr, "wl-weston", DisplaySystem::X11},
      {nullptr, nullptr, DisplaySystem::X11},         {"tty", "", DisplaySystem::X11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_display_system(c.session_type, c.wayland_display), c.want)
        << (c.session_type ? c.session_type : "(unset)") << " / " << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

TEST(WaylandCapture, SwayOutputComesBackAtItsSizeAndColour) {
  QV_REQUIRE_PROGRAMS("sway", "unshare");
  TempDir dir("qv-sway");
  auto sway = Compositor::sway(dir.path(), 640, 360, "#336699");
  ASSERT_TRUE(sway);
  use_compositor(*sway);

  // The socket's name ("wayland-N") alone selects Wayland as well.
  unsetenv("XDG_SESSION_TYPE");
  auto probe = make_screen_capture_probe();
  auto frame = probe->capture_primary();
  ASSERT_TRUE(frame) << frame.error().message << "\n" << sway->log_text();
  // sway paints its own grey until its background helper (swaybg) has drawn.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frame && frame->rgba.size() >= 4 && frame->rgba[0] != 0x33 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    frame = probe->capture_primary();
  }
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 360u);
  ASSERT_EQ(frame->rgba.size(), 640u * 360u * 4u);
  for (std::size_t i = 0; i < frame->rgba.size(); i += 4) {
    ASSERT_EQ(frame->rgba[i], 0x33) << i;
    ASSERT_EQ(frame->rgba[i + 1], 0x66) << i;
    ASSERT_EQ(frame->rgba[i + 2], 0x99) << i;
    ASSERT_EQ(frame->rgba[i + 3], 0xff) << i;
  }
}

TEST(WaylandCapture, CompositorWithoutScreenCopyFailsWithReasonsAndItsOutput) {
  QV_REQUIRE_PROGRAMS("weston");
  TempDir dir("qv-weston");
  auto weston = Compositor::weston(dir.path());
  ASSERT_TRUE(weston);
  use_compositor(*weston);

  auto outcome = wayland::capture_first_output(std::chrono::seconds(5));
  auto* none = std::get_if<wayland::NoScreencopy>(&outcome);
  ASSERT_NE(none, nullptr) << outcome.index();
  ASSERT_TRUE(none->first_output);
  EXPECT_EQ(none->first_output->width, 320u);
  EXPECT_EQ(none->first_output->height, 240u);

  // Through the probe: no bus either (an address nobody listens on), so every
  // path has failed, each saying why; the compositor exists, so it is not
  // "no display".
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  auto frame = SessionScreenCapture(CaptureLimits{std::chrono::seconds(5)}).capture_primary();
  ASSERT_FALSE(frame);
  EXPECT_NE(frame.error().message.find("wlr-screencopy: the compositor does not offer it"), std::string::npos)
      << frame.error().message;
  EXPECT_NE(frame.error().message.find("xdg-desktop-portal"), std::string::npos) << frame.error().message;
}

TEST(WaylandCapture, NoCompositorAndNoBusIsNoDisplay) {
  TempDir dir("qv-nowl");
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("WAYLAND_DISPLAY", "wayland-9", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  EXPECT_TRUE(std::holds_alternative<wayland::NoCompositor>(wayland::capture_first_output()));
  auto frame = make_screen_capture_probe()->capture_primary();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message, "no display available to capture");
}

}  // namespace
}  // namespace qv_platform
