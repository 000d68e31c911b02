// The input probe against a real Xvfb: idle time moved by XTEST input, the
// pointer read back, a server without MIT-SCREEN-SAVER, no server at all, a
// server that restarts under a lasting connection, and one that freezes.
// What cannot be read is none, never zero; the shared watch says so once.

#include "qv_platform/x11_input.hpp"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/display_numbers.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/testing.hpp"
#include "qv_testing/x11.hpp"

namespace qv_platform::x11 {
namespace {

using namespace std::chrono_literals;
using qv_core::log::Level;
using qv_testing::x11::fake_motion;

constexpr std::string_view kStopped =
    "input activity cannot be read from the display; no idle or activity observations until it can";
constexpr std::string_view kBack = "input activity can be read from the display again";

TEST(X11InputProbe, IdleTimeGrowsAndDropsAfterInputAndThePointerIsReadBack) {
  QV_REQUIRE_XVFB(xvfb);
  X11InputProbe probe(xvfb->display());
  ASSERT_TRUE(fake_motion(xvfb->display(), 10, 10));
  std::optional<std::chrono::milliseconds> before;
  EXPECT_TRUE(qv_testing::eventually([&] {
    before = probe.idle_time();
    return before && *before >= 1000ms;
  }));
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 1000ms);
  EXPECT_TRUE(probe.connected());

  // The idle time after input counts from that input.
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(fake_motion(xvfb->display(), 321, 123));
  const auto sample = probe.cursor_position();
  ASSERT_TRUE(sample);
  EXPECT_LT(sample->idle, *before);
  EXPECT_LE(sample->idle, std::chrono::steady_clock::now() - moved + 100ms);
  EXPECT_EQ(sample->x, 321);
  EXPECT_EQ(sample->y, 123);
  EXPECT_LT(probe.idle_time(), before);
}

TEST(X11InputProbe, WithoutTheScreenSaverExtensionNothingIsReadAndTheConnectionStays) {
  QV_REQUIRE_XVFB(xvfb, "-extension", "MIT-SCREEN-SAVER");
  qv_testing::LogCapture logs;
  X11InputProbe probe(xvfb->display());
  ASSERT_TRUE(fake_motion(xvfb->display(), 40, 50));
  EXPECT_EQ(probe.idle_time(), std::nullopt);
  EXPECT_TRUE(probe.connected());
  // No idle time, no sample: a pointer alone does not say whether anyone works.
  EXPECT_EQ(probe.cursor_position(), std::nullopt);
  EXPECT_TRUE(probe.connected());
  const auto warned = logs.find(kStopped, Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("error"), "the X server has no MIT-SCREEN-SAVER extension");
}

TEST(X11InputProbe, NoDisplayReadsNothingAndTriesAgainOnEveryCall) {
  qv_testing::LogCapture logs;
  // A display number nothing listens on.
  X11InputProbe probe(qv_testing::display_numbers::unused_display());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(probe.idle_time(), std::nullopt);
    EXPECT_FALSE(probe.connected());
  }
  EXPECT_EQ(probe.cursor_position(), std::nullopt);
  const auto idle_lines = logs.find("no X11 display for idle detection", Level::Debug);
  ASSERT_EQ(idle_lines.size(), 2u);
  EXPECT_EQ(idle_lines[0].target, "qv_platform::idle::linux_impl");
  EXPECT_FALSE(idle_lines[0].fields.at("error").empty());
  const auto cursor_lines = logs.find("no X11 display for cursor sampling", Level::Debug);
  ASSERT_EQ(cursor_lines.size(), 1u);
  EXPECT_EQ(cursor_lines[0].target, "qv_platform::activity::linux_impl");
  EXPECT_EQ(logs.find(kStopped, Level::Warn).size(), 1u) << "one WARN, not one per reading";

  // DISPLAY unset: the same.
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  X11InputProbe from_environment;
  EXPECT_EQ(from_environment.idle_time(), std::nullopt);
  EXPECT_EQ(from_environment.cursor_position(), std::nullopt);
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST(X11InputProbe, AServerThatGoesAwayIsReportedOnceAndReadAgainWhenItIsBack) {
  QV_REQUIRE_RESTARTABLE_XVFB(xvfb);
  qv_testing::LogCapture logs;
  const int number = xvfb->number();
  // The agent's two input probes, sharing their watch.
  auto watch = std::make_shared<ReadingWatch>();
  auto make = [&] {
    X11InputProbe::Options o;
    o.display = xvfb->display();
    o.watch = watch;
    return std::make_unique<X11InputProbe>(std::move(o));
  };
  auto idle = make();
  auto activity = make();
  ASSERT_TRUE(qv_testing::eventually([&] { return idle->idle_time().value_or(0ms) >= 1000ms; }));
  ASSERT_TRUE(activity->cursor_position());
  ASSERT_TRUE(idle->connected());

  xvfb->stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(idle->idle_time(), std::nullopt);
    EXPECT_EQ(activity->cursor_position(), std::nullopt);
  }
  EXPECT_FALSE(idle->connected());
  EXPECT_EQ(logs.find(kStopped, Level::Warn).size(), 1u);

  std::string why;
  auto again = qv_testing::x11::Xvfb::start({}, &why, number);
  ASSERT_TRUE(again) << why;
  ASSERT_TRUE(fake_motion(again->display(), 77, 88));
  // Real readings again, on fresh connections, and one INFO for both.
  decltype(activity->cursor_position()) sample;
  EXPECT_TRUE(qv_testing::eventually([&] {
    sample = activity->cursor_position();
    return sample && sample->idle >= 1000ms;
  }));
  ASSERT_TRUE(sample);
  EXPECT_TRUE(activity->connected());
  EXPECT_GE(sample->idle, 1000ms);
  EXPECT_EQ(sample->x, 77);
  EXPECT_EQ(sample->y, 88);
  EXPECT_GE(idle->idle_time().value_or(0ms), 1000ms);
  EXPECT_EQ(logs.find(kBack, Level::Info).size(), 1u);
  EXPECT_EQ(logs.find(kStopped, Level::Warn).size(), 1u);
}

TEST(X11InputProbe, AFrozenServerGivesNoReadingWithinTheLimitAndReadingsComeBack) {
  QV_REQUIRE_XVFB(xvfb);
  X11InputProbe::Options o;
  o.display = xvfb->display();
  o.round_trip_limit = 300ms;
  X11InputProbe probe(std::move(o));
  ASSERT_TRUE(probe.idle_time());

  xvfb->signal(SIGSTOP);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe.idle_time(), std::nullopt);
  EXPECT_FALSE(probe.connected()) << "a connection that timed out is dropped";
  EXPECT_EQ(probe.cursor_position(), std::nullopt);  // a fresh connection cannot be made either
  // Frozen until resumed: only the limits end the waits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  xvfb->signal(SIGCONT);
  EXPECT_TRUE(probe.cursor_position());
  EXPECT_TRUE(probe.connected());
}

}  // namespace
}  // namespace qv_platform::x11
