#include "qv_platform/x11_capture.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "qv_platform/screen_capture.hpp"
#include "qv_testing/display_servers.hpp"

namespace qv_platform {
namespace {

using qv_testing::TempDir;
using qv_testing::display::Xvfb;

struct Rgb {
  std::uint8_t r, g, b;
};

// A client of the test's own X server that paints the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Painter() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, Rgb colour) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t pixel = (std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b;
    xcb_create_gc(c_, gc, screen_->root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE,
                  std::array<std::uint32_t, 2>{pixel, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS}.data());
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

// A RandR monitor through xrandr (a '*' before the name makes it primary).
void set_monitor(const std::string& display, const std::string& name, const std::string& geometry) {
  auto r = qv_testing::run_command({"xrandr", "--setmonitor", name, geometry, "none"}, {{"DISPLAY", display}});
  ASSERT_EQ(r.status, 0) << r.err;
}

void expect_pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y, Rgb want) {
  const std::uint8_t* p = &f.rgba[(std::size_t{y} * f.width + x) * 4];
  EXPECT_EQ(p[0], want.r) << x << "," << y;
  EXPECT_EQ(p[1], want.g) << x << "," << y;
  EXPECT_EQ(p[2], want.b) << x << "," << y;
  EXPECT_EQ(p[3], 255) << x << "," << y;
}

class X11Capture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    QV_REQUIRE_PROGRAMS("Xvfb", "xrandr");
    std::vector<std::string> extra;
    if (!GetParam()) extra = {"-extension", "MIT-SHM"};
    auto started = Xvfb::start(dir_.path(), 320, 200, extra);
    ASSERT_TRUE(started);
    server_.emplace(std::move(*started));
    setenv("DISPLAY", server_->display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    painter_.emplace(server_->display());
    ASSERT_TRUE(painter_->ok());
    painter_->fill(0, 0, 160, 200, {255, 0, 0});
    painter_->fill(160, 0, 160, 200, {0, 0, 255});
  }

  TempDir dir_{"qv-x11cap"};
  std::optional<Xvfb> server_;
  std::optional<Painter> painter_;
};

TEST_P(X11Capture, WholeScreenWithoutPrimaryMonitorInOpaqueRgba) {
  SessionScreenCapture probe;
  auto frame = probe.capture_primary();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->height, 200u);
  ASSERT_EQ(frame->rgba.size(), 320u * 200u * 4u);
  expect_pixel(*frame, 0, 0, {255, 0, 0});
  expect_pixel(*frame, 159, 199, {255, 0, 0});
  expect_pixel(*frame, 160, 0, {0, 0, 255});
  expect_pixel(*frame, 319, 199, {0, 0, 255});
  for (std::size_t i = 3; i < frame->rgba.size(); i += 4) ASSERT_EQ(frame->rgba[i], 255);
}

TEST_P(X11Capture, PrimaryMonitorIsTheOneCaptured) {
  painter_->fill(200, 50, 10, 10, {0, 255, 0});  // a mark inside the right half
  const auto& display = server_->display();
  set_monitor(display, "QV-LEFT", "160/40x200/50+0+0");
  set_monitor(display, "*QV-RIGHT", "160/40x200/50+160+0");
  auto right = x11::capture_primary_monitor();
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_EQ(right->width, 160u);
  EXPECT_EQ(right->height, 200u);
  expect_pixel(*right, 0, 0, {0, 0, 255});
  expect_pixel(*right, 45, 55, {0, 255, 0});  // the mark, moved by the monitor's origin
  expect_pixel(*right, 159, 199, {0, 0, 255});

  for (const char* name : {"QV-LEFT", "QV-RIGHT"}) {
    ASSERT_EQ(qv_testing::run_command({"xrandr", "--delmonitor", name}, {{"DISPLAY", display}}).status, 0);
  }
  set_monitor(display, "QV-RIGHT", "160/40x200/50+160+0");
  set_monitor(display, "*QV-LEFT", "160/40x200/50+0+0");
  auto left = x11::capture_primary_monitor();
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(left->width, 160u);
  expect_pixel(*left, 0, 0, {255, 0, 0});
  expect_pixel(*left, 159, 199, {255, 0, 0});
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11Capture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithMitShm" : "WithoutMitShm"; });

TEST(X11CaptureWithoutServer, NoDisplayIsTheStatedError) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  for (const char* display : {static_cast<const char*>(nullptr), ":4999", "not a display"}) {
    if (display == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", display, 1);
    }
    auto frame = make_screen_capture_probe()->capture_primary();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, "no display available to capture");
  }
}

}  // namespace
}  // namespace qv_platform
