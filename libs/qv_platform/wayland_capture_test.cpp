#include "qv_platform/wayland_capture.hpp"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <array>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <thread>

#include <gtest/gtest.h>

#include "qv_platform/screen_capture.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/images.hpp"
#include "qv_testing/png_file.hpp"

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
  auto painted = [&] { return !frame || frame->rgba.size() < 4 || frame->rgba[0] == 0x33; };
  (void)qv_testing::eventually(
      [&] {
        if (!painted()) frame = probe->capture_primary();
        return painted();
      },
      qv_testing::kHangLimit, std::chrono::milliseconds(100));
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

// Quadrants red, green / blue, white: a flipped or mirrored copy, or swapped
// channels, each put a wrong colour in some corner.
TEST(WaylandCapture, SwayImageKeepsItsOrientation) {
  QV_REQUIRE_PROGRAMS("sway", "swaybg", "unshare");
  TempDir dir("qv-sway");
  const std::uint32_t w = 64, h = 36;
  const auto px = qv_testing::images::painted(w, h, [&](std::uint32_t x, std::uint32_t y) {
    const bool left = x < w / 2, top = y < h / 2;
    return qv_testing::images::lit((top && left) || (!top && !left), (top && !left) || (!top && !left), !top);
  });
  const auto file = dir / "quadrants.png";
  ASSERT_TRUE(qv_testing::images::write_png(file, w, h, px));

  auto sway = Compositor::sway_with_image(dir.path(), 640, 360, file);
  ASSERT_TRUE(sway);
  use_compositor(*sway);
  auto probe = make_screen_capture_probe();
  auto at = [](const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    const auto* p = &f.rgba[(std::size_t{y} * f.width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto frame = probe->capture_primary();
  auto painted = [&] { return !frame || frame->rgba.size() < 4 || at(*frame, 160, 90) == std::array{255, 0, 0}; };
  (void)qv_testing::eventually(
      [&] {
        if (!painted()) frame = probe->capture_primary();
        return painted();
      },
      qv_testing::kHangLimit, std::chrono::milliseconds(100));
  ASSERT_TRUE(frame) << frame.error().message;
  ASSERT_EQ(frame->width, 640u);
  EXPECT_EQ(at(*frame, 160, 90), (std::array{255, 0, 0}));
  EXPECT_EQ(at(*frame, 480, 90), (std::array{0, 255, 0}));
  EXPECT_EQ(at(*frame, 160, 270), (std::array{0, 0, 255}));
  EXPECT_EQ(at(*frame, 480, 270), (std::array{255, 255, 255}));
}

// A socket that takes the connection and never says a word: every round
// trip has its time limit, so the capture ends.
TEST(WaylandCapture, SilentCompositorTimesOut) {
  TempDir dir("qv-hang");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto path = (dir / "wayland-silent").string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("WAYLAND_DISPLAY", "wayland-silent", 1);
  auto outcome = wayland::capture_first_output(std::chrono::milliseconds(500));
  close(fd);
  auto* failed = std::get_if<wayland::Failed>(&outcome);
  ASSERT_NE(failed, nullptr) << outcome.index();
  EXPECT_EQ(failed->text, "Wayland registry: the compositor did not answer in time");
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
