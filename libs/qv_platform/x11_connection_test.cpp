// The one way the agent talks to an X server, against a real Xvfb: a server
// frozen with SIGSTOP (as a hung server or a client's grab would leave it)
// makes a round trip -- and a connection set-up -- end at the limit instead
// of never; a stop ends a wait at once; X errors are reported and do not
// pile up on a lasting connection.

#include "qv_platform/x11_connection.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "qv_testing/display_numbers.hpp"
#include "qv_testing/x11.hpp"

namespace qv_platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = RoundTripFailure::Kind;

Connection::Options options(const std::string& display, std::chrono::milliseconds limit,
                            std::shared_ptr<const Cancellation> cancel = nullptr) {
  return Connection::Options{display, limit, std::move(cancel), {}};
}

TEST(X11Connection, AFrozenServerEndsEveryWaitAtTheLimit) {
  QV_REQUIRE_XVFB(xvfb);
  auto conn = Connection::open(options(xvfb->display(), 400ms));
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE((*conn)->sync());
  ASSERT_TRUE((*conn)->usable());

  xvfb->signal(SIGSTOP);
  auto started = Clock::now();
  auto focus = (*conn)->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus((*conn)->get()));
  ASSERT_FALSE(focus);
  EXPECT_EQ(focus.error().kind, Kind::TimedOut);
  EXPECT_EQ(focus.error().text("X11 GetInputFocus"), "X11 GetInputFocus failed: the X server did not answer in time");
  // Frozen until resumed: only the limit ends the wait.
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_FALSE((*conn)->usable()) << "a late reply must not be taken for the next question";

  // A new connection to the frozen server: its set-up ends at the limit too.
  started = Clock::now();
  auto again = Connection::open(options(xvfb->display(), 400ms));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the X server did not answer in time");
  EXPECT_LT(Clock::now() - started, 20s);

  // Resumed, it is reachable again; the kept connection opens afresh.
  xvfb->signal(SIGCONT);
  KeptConnection kept(options(xvfb->display(), 5s));
  auto fresh = kept.get();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE((*fresh)->sync());
  EXPECT_FALSE(kept.drop_if_unusable());
  EXPECT_TRUE(kept.held());
}

TEST(X11Connection, AStopEndsAWaitAtOnceWhateverTheLimit) {
  QV_REQUIRE_XVFB(xvfb);
  auto stop = std::make_shared<Cancellation>();
  auto conn = Connection::open(options(xvfb->display(), 120s, stop));
  ASSERT_TRUE(conn) << conn.error();
  xvfb->signal(SIGSTOP);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop->cancel();
  });
  const auto started = Clock::now();
  auto focus = (*conn)->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus((*conn)->get()));
  stopper.join();
  ASSERT_FALSE(focus);
  EXPECT_EQ(focus.error().kind, Kind::Cancelled);
  EXPECT_LT(Clock::now() - started, 60s);  // half the limit it must not wait for
  EXPECT_FALSE((*conn)->usable());

  // Once stopped, nothing is opened any more.
  auto later = Connection::open(options(xvfb->display(), 120s, stop));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "connecting to the X server was cancelled");
  xvfb->signal(SIGCONT);
}

TEST(X11Connection, DisplaysThatCannotBeReachedSayWhy) {
  struct Case {
    const char* display;
    const char* error;
  };
  const std::string nobody = qv_testing::display_numbers::unused_display();
  const Case cases[] = {
      {nobody.c_str(), "could not connect to the X server (xcb error 1)"},
      {"not a display", "no X display is set or its name cannot be parsed"},
      {"", "no X display is set or its name cannot be parsed"},
  };
  for (const auto& c : cases) {
    auto conn = Connection::open(options(c.display, 2s));
    ASSERT_FALSE(conn) << c.display;
    EXPECT_EQ(conn.error(), c.error) << c.display;
  }
}

TEST(X11Connection, XErrorsAreReportedAndDoNotPileUp) {
  QV_REQUIRE_XVFB(xvfb);
  auto conn = Connection::open(options(xvfb->display(), 5s));
  ASSERT_TRUE(conn) << conn.error();
  // A window id nobody made: BadDrawable (9), however often it is asked.
  for (int i = 0; i < 1000; ++i) {
    auto geometry = (*conn)->reply<xcb_get_geometry_reply_t>(xcb_get_geometry((*conn)->get(), 0x1234567));
    ASSERT_FALSE(geometry);
    ASSERT_EQ(geometry.error().kind, Kind::XError);
    ASSERT_EQ(geometry.error().error_code, 9);
  }
  EXPECT_TRUE((*conn)->usable());
  EXPECT_EQ(xcb_poll_for_queued_event((*conn)->get()), nullptr) << "no error left behind as an event";
  auto root = (*conn)->reply<xcb_get_geometry_reply_t>(xcb_get_geometry((*conn)->get(), (*conn)->screen()->root));
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->width, 1280);
}

}  // namespace
}  // namespace qv_platform::x11
