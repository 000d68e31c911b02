// The input probe against a real Xvfb: idle time moved by XTEST input, the
// pointer read back, a server without MIT-SCREEN-SAVER, no server at all, and
// a server that restarts under a lasting connection.

#include "qv_platform/x11_input.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/testing.hpp"
#include "qv_testing/x11.hpp"

namespace qv_platform::x11 {
namespace {

using namespace std::chrono_literals;
using qv_testing::x11::fake_motion;

TEST(X11InputProbe, IdleTimeGrowsAndDropsAfterInputAndThePointerIsReadBack) {
  QV_REQUIRE_XVFB(xvfb);
  X11InputProbe probe(xvfb->display());
  ASSERT_TRUE(fake_motion(xvfb->display(), 10, 10));
  std::this_thread::sleep_for(1200ms);
  const auto before = probe.idle_time();
  EXPECT_GE(before, 1000ms);
  EXPECT_TRUE(probe.connected());

  ASSERT_TRUE(fake_motion(xvfb->display(), 321, 123));
  const auto sample = probe.cursor_position();
  ASSERT_TRUE(sample);
  EXPECT_LT(sample->idle, before);
  EXPECT_LT(sample->idle, 1000ms);
  EXPECT_EQ(sample->x, 321);
  EXPECT_EQ(sample->y, 123);
  EXPECT_LT(probe.idle_time(), before);
}

TEST(X11InputProbe, WithoutTheScreenSaverExtensionIdleIsZeroAndTheConnectionStays) {
  QV_REQUIRE_XVFB(xvfb, "-extension", "MIT-SCREEN-SAVER");
  X11InputProbe probe(xvfb->display());
  ASSERT_TRUE(fake_motion(xvfb->display(), 40, 50));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe.idle_time(), 0ms);
  EXPECT_TRUE(probe.connected());
  // The connection is still good for the pointer.
  EXPECT_EQ(probe.cursor_position(), (ActivitySample{0ms, 40, 50}));
  EXPECT_EQ(probe.idle_time(), 0ms);
  EXPECT_TRUE(probe.connected());
}

TEST(X11InputProbe, NoDisplayAnswersZeroAndTriesAgainOnEveryCall) {
  qv_testing::LogCapture logs;
  // A display number nothing listens on.
  X11InputProbe probe(std::string(":4093"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(probe.idle_time(), 0ms);
    EXPECT_FALSE(probe.connected());
  }
  EXPECT_EQ(probe.cursor_position(), ActivitySample{});
  const auto idle_lines = logs.find("no X11 display for idle detection", qv_core::log::Level::Debug);
  ASSERT_EQ(idle_lines.size(), 3u);  // two idle readings, and the sample's
  EXPECT_EQ(idle_lines[0].target, "qv_platform::idle::linux_impl");
  EXPECT_FALSE(idle_lines[0].fields.at("error").empty());
  const auto cursor_lines = logs.find("no X11 display for cursor sampling", qv_core::log::Level::Debug);
  ASSERT_EQ(cursor_lines.size(), 1u);
  EXPECT_EQ(cursor_lines[0].target, "qv_platform::activity::linux_impl");

  // DISPLAY unset: the same.
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  X11InputProbe from_environment;
  EXPECT_EQ(from_environment.idle_time(), 0ms);
  EXPECT_EQ(from_environment.cursor_position(), ActivitySample{});
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST(X11InputProbe, ABrokenConnectionIsDroppedAndReopenedAfterTheServerRestarts) {
  QV_REQUIRE_XVFB(xvfb);
  const int number = xvfb->number();
  X11InputProbe probe(xvfb->display());
  std::this_thread::sleep_for(1100ms);
  ASSERT_GE(probe.idle_time(), 1000ms);
  ASSERT_TRUE(probe.connected());

  xvfb->stop();
  EXPECT_EQ(probe.idle_time(), 0ms);
  EXPECT_FALSE(probe.connected());

  std::string why;
  auto again = qv_testing::x11::Xvfb::start({}, &why, number);
  ASSERT_TRUE(again) << why;
  ASSERT_TRUE(fake_motion(again->display(), 77, 88));
  std::this_thread::sleep_for(1100ms);
  // Real readings again, on a fresh connection.
  const auto sample = probe.cursor_position();
  EXPECT_TRUE(probe.connected());
  ASSERT_TRUE(sample);
  EXPECT_GE(sample->idle, 1000ms);
  EXPECT_EQ(sample->x, 77);
  EXPECT_EQ(sample->y, 88);
}

}  // namespace
}  // namespace qv_platform::x11
