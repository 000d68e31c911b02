/*
 * Tests capture against a private Xvfb, whose root is painted red on the left and blue on the
 * right. Each test of the parameterised suite runs both with MIT-SHM and with it disabled on the
 * server, so the plain-read path is covered too. Monitors are set with xrandr to check which
 * monitor is chosen and where its origin falls. Other tests check that strip sizes do not change
 * the frame, that a frozen, resumed or restarted server is captured again on a kept
 * `X11ScreenCapture`, and that the segment grows with the monitor. A last test checks the
 * no-display error.
 */
#include "qv_platform/x11_capture.hpp"

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "qv_platform/screen_capture.hpp"
#include "qv_platform/x11_connection.hpp"
#include "qv_testing/display_numbers.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/x11.hpp"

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
  explicit Painter(const std::string& display) {
    // No extensions are requested, since painting needs none; `ok()` reports whether the open
    // worked.
    auto opened = x11::Connection::open(x11::Connection::Options{display, x11::kRoundTripLimit, nullptr, {}});
    if (opened) conn_ = std::move(*opened);
  }
  bool ok() const { return conn_ != nullptr; }

  void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, Rgb colour) {
    xcb_connection_t* c = conn_->get();
    const xcb_window_t root = conn_->screen()->root;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    // Packs the colour with red in bits 16–23, green in 8–15 and blue in 0–7.
    const std::uint32_t pixel = (std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b;
    xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE,
                  std::array<std::uint32_t, 2>{pixel, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS}.data());
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c, root, gc, 1, &r);
    xcb_free_gc(c, gc);
    // The round trip makes sure the server has drawn before a capture reads the screen.
    ASSERT_TRUE(conn_->sync());
  }

 private:
  std::unique_ptr<x11::Connection> conn_;
};

// A RandR monitor through xrandr (a '*' before the name makes it primary).
void set_monitor(const std::string& display, const std::string& name, const std::string& geometry) {
  // The geometry is width/mm x height/mm + x + y; "none" gives the monitor no outputs.
  auto r = qv_testing::run_command({"xrandr", "--setmonitor", name, geometry, "none"}, {{"DISPLAY", display}});
  ASSERT_EQ(r.status, 0) << r.err;
}

void expect_pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y, Rgb want) {
  // Row-major RGBA: pixel (159,199) of a 320-wide frame starts at byte (199*320+159)*4.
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
    // The false case disables MIT-SHM on the server, so captures must use plain reads.
    if (!GetParam()) extra = {"-extension", "MIT-SHM"};
    auto started = Xvfb::start(dir_.path(), 320, 200, extra);
    ASSERT_TRUE(started);
    server_.emplace(std::move(*started));
    setenv("DISPLAY", server_->display().c_str(), 1);
    // Cleared so that nothing points the session probe at a Wayland session.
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
  // Pixels either side of x=160 check both halves and their border.
  expect_pixel(*frame, 159, 199, {255, 0, 0});
  expect_pixel(*frame, 160, 0, {0, 0, 255});
  expect_pixel(*frame, 319, 199, {0, 0, 255});
  // Every alpha byte must be 255, whatever the server sends.
  for (std::size_t i = 3; i < frame->rgba.size(); i += 4) ASSERT_EQ(frame->rgba[i], 255);
}

TEST_P(X11Capture, PrimaryMonitorIsTheOneCaptured) {
  // Covers 200..209 by 50..59, inside the right monitor.
  painter_->fill(200, 50, 10, 10, {0, 255, 0});  // a mark inside the right half
  const auto& display = server_->display();
  set_monitor(display, "QV-LEFT", "160/40x200/50+0+0");
  set_monitor(display, "*QV-RIGHT", "160/40x200/50+160+0");
  auto right = x11::capture_primary_monitor();
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_EQ(right->width, 160u);
  EXPECT_EQ(right->height, 200u);
  expect_pixel(*right, 0, 0, {0, 0, 255});
  // The mark minus the monitor origin of 160 lies at 40..49, so (45,55) is inside it.
  expect_pixel(*right, 45, 55, {0, 255, 0});  // the mark, moved by the monitor's origin
  expect_pixel(*right, 159, 199, {0, 0, 255});

  // The monitors are re-added with their roles swapped, to show the choice follows the primary
  // flag and not the order.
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

TEST_P(X11Capture, StripsOfAnySizeGiveTheSameFrameOnAKeptConnection) {
  // A 150x101 rectangle at y=37 ends mid-strip for 7- and 64-row strips.
  painter_->fill(100, 37, 150, 101, {0, 200, 30});  // edges that fall inside strips
  x11::X11ScreenCapture whole;
  auto want = whole.capture();
  ASSERT_TRUE(want) << want.error().message;
  for (std::size_t strip_rows : {1u, 7u, 64u}) {
    x11::X11ScreenCapture::Options options;
    // 7 rows is 8960 bytes, so 200 rows take 28 full strips and one of 4.
    options.strip_bytes = strip_rows * 320 * 4;
    x11::X11ScreenCapture strips(options);
    // The second round runs on the kept connection and segment.
    for (int round = 0; round < 2; ++round) {
      auto got = strips.capture();
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->width, want->width);
      EXPECT_EQ(got->height, want->height);
      EXPECT_TRUE(got->rgba == want->rgba) << strip_rows << " rows a strip";
      // The connection, and the one segment sized for a strip, stay.
      EXPECT_TRUE(strips.holds_connection());
      EXPECT_EQ(strips.holds_segment(), GetParam());
      if (GetParam()) {
        // The whole frame (256000 bytes) exceeds each strip size here, so the segment is exactly
        // `strip_bytes`.
        EXPECT_EQ(strips.segment_bytes(), options.strip_bytes);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11Capture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithMitShm" : "WithoutMitShm"; });

// Hands each strip's height over and keeps nothing.
class CountingSink final : public FrameSink {
 public:
  tl::expected<void, std::string> begin(std::uint32_t w, std::uint32_t h) override {
    width = w;
    height = h;
    return {};
  }
  tl::expected<void, std::string> rows(const FrameStrip& strip) override {
    rows_seen += strip.rows;
    ++strips;
    return {};
  }
  std::uint32_t width = 0, height = 0, rows_seen = 0, strips = 0;
};

TEST(X11CaptureKept, AServerThatRestartsOrFreezesIsCapturedAgainOnceItAnswers) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  QV_REQUIRE_RESTARTABLE_XVFB(xvfb);
  x11::X11ScreenCapture::Options options;
  options.display = xvfb->display();
  options.round_trip_limit = std::chrono::milliseconds(400);
  // With the 800 rows expected below, 100-row strips give 8 strips.
  options.strip_bytes = 1280 * 4 * 100;
  x11::X11ScreenCapture capture(options);
  CountingSink first;
  ASSERT_TRUE(capture.capture_into(first));
  EXPECT_EQ(first.rows_seen, 800u);
  EXPECT_EQ(first.strips, 8u);
  ASSERT_TRUE(capture.holds_segment());

  // Frozen: the capture ends at the limit with its reason, and the
  // connection and segment are let go.
  xvfb->signal(SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  CountingSink frozen;
  auto failed = capture.capture_into(frozen);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "X11 GetGeometry failed: the X server did not answer in time");
  // Frozen until resumed: only the limit ends the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The timeout marked the connection failed, so it and its segment are already dropped.
  EXPECT_FALSE(capture.holds_connection());
  EXPECT_FALSE(capture.holds_segment());
  xvfb->signal(SIGCONT);
  CountingSink resumed;
  // Once resumed, a new connection is opened on this call.
  ASSERT_TRUE(capture.capture_into(resumed));
  EXPECT_EQ(resumed.rows_seen, 800u);

  // Gone, then a new server on the same display: a fresh connection and segment.
  const int number = xvfb->number();
  xvfb->stop();
  CountingSink gone;
  // With the server gone, opening fails and gives the no-display message.
  auto none = capture.capture_into(gone);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no display available to capture");
  std::string why;
  // A new server on the same display number must be reachable through the same object.
  auto again = qv_testing::x11::Xvfb::start({}, &why, number);
  ASSERT_TRUE(again) << why;
  CountingSink back;
  ASSERT_TRUE(capture.capture_into(back));
  EXPECT_EQ(back.rows_seen, 800u);
  EXPECT_TRUE(capture.holds_segment());
}

TEST(X11CaptureKept, AMonitorThatGrowsIsReadWhole) {
  QV_REQUIRE_PROGRAMS("Xvfb", "xrandr");
  TempDir dir("qv-x11resize");
  auto xvfb = Xvfb::start(dir.path(), 640, 400);
  ASSERT_TRUE(xvfb);
  const auto& display = xvfb->display();
  x11::X11ScreenCapture::Options options;
  options.display = display;
  x11::X11ScreenCapture capture(options);
  set_monitor(display, "*QV-SMALL", "200/50x100/25+0+0");
  auto small = capture.capture();
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->width, 200u);
  EXPECT_EQ(small->height, 100u);
  // 80000 bytes fit under the default strip size, so the segment holds the whole area.
  EXPECT_EQ(capture.segment_bytes(), 200u * 100u * 4u) << "a small screen needs no more";

  // The primary monitor is now the whole screen: a larger segment, on the
  // same connection.
  ASSERT_EQ(qv_testing::run_command({"xrandr", "--delmonitor", "QV-SMALL"}, {{"DISPLAY", display}}).status, 0);
  set_monitor(display, "*QV-LARGE", "640/160x400/100+0+0");
  auto large = capture.capture();
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_EQ(large->width, 640u);
  EXPECT_EQ(large->height, 400u);
  // The larger 1024000-byte area still fits within 2 MiB, so the segment grows to it on the same
  // connection.
  EXPECT_EQ(capture.segment_bytes(), 640u * 400u * 4u);
  EXPECT_TRUE(capture.holds_connection());
}

TEST(X11CaptureWithoutServer, NoDisplayIsTheStatedError) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  const std::string nobody = qv_testing::display_numbers::unused_display();
  // The cases are no DISPLAY, a number with no server, and an unparsable name.
  for (const char* display : {static_cast<const char*>(nullptr), nobody.c_str(), "not a display"}) {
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
