// The focused-window probe against a real Xvfb, with test windows that set
// the properties a window manager and its clients would.

#include "qv_platform/x11_window.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qv_testing/display_numbers.hpp"
#include "qv_testing/x11.hpp"

namespace qv_platform::x11 {
namespace {

using qv_testing::x11::TestWindow;
using namespace std::string_literals;

TEST(X11Text, Latin1AndWmClass) {
  EXPECT_EQ(latin1_to_utf8("Titl\xE9 ok"), "Titl\xC3\xA9 ok");
  EXPECT_EQ(latin1_to_utf8("\xFF\x7F"), "\xC3\xBF\x7F");
  EXPECT_EQ(application_from_wm_class("inst\0Klass\0"s), "Klass");
  EXPECT_EQ(application_from_wm_class("inst\0\0"s), "inst");
  EXPECT_EQ(application_from_wm_class("inst"s), "inst");
  EXPECT_EQ(application_from_wm_class(""s), "");
}

TEST(X11FocusedWindowProbe, ReadsTheActiveWindowsApplicationAndTitle) {
  QV_REQUIRE_XVFB(xvfb);
  X11FocusedWindowProbe probe(xvfb->display());
  // No window manager yet: nothing is active.
  EXPECT_EQ(probe.focused_window(), std::nullopt);

  TestWindow::Properties props;
  props.wm_class = "spikeinst\0SpikeClass\0"s;
  props.net_wm_name = "Spike \xE2\x80\x93 \xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC";
  props.wm_name = "fallback";
  auto window = TestWindow::create(xvfb->display(), props);
  ASSERT_TRUE(window);
  window->make_active();
  EXPECT_EQ(probe.focused_window(), (FocusedWindow{"SpikeClass", *props.net_wm_name}));
}

TEST(X11FocusedWindowProbe, FallsBackAndRepairsTextFromOtherPrograms) {
  QV_REQUIRE_XVFB(xvfb);
  X11FocusedWindowProbe probe(xvfb->display());
  struct Case {
    const char* name;
    TestWindow::Properties props;
    std::optional<FocusedWindow> expected;
  };
  std::string own_name;
  {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, own_name);
  }
  const std::vector<Case> cases = {
      {"invalid UTF-8 in _NET_WM_NAME",
       {"i\0C\0"s, "bad \xC3\x28 title"s, std::nullopt, std::nullopt},
       FocusedWindow{"C", "bad \xEF\xBF\xBD( title"s}},
      {"WM_NAME in Latin-1", {"xmsgname\0Xmessage\0"s, std::nullopt, "xmessage Titl\xE9"s, std::nullopt},
       FocusedWindow{"Xmessage", "xmessage Titl\xC3\xA9"s}},
      {"instance when the class is empty", {"onlyinst\0\0"s, std::nullopt, std::nullopt, std::nullopt},
       FocusedWindow{"onlyinst", std::nullopt}},
      {"process name of _NET_WM_PID", {std::nullopt, std::nullopt, "t"s, static_cast<std::uint32_t>(::getpid())},
       FocusedWindow{own_name, "t"s}},
      {"no application name at all", {std::nullopt, "named"s, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = TestWindow::create(xvfb->display(), c.props);
    ASSERT_TRUE(window);
    window->make_active();
    EXPECT_EQ(probe.focused_window(), c.expected);
  }
}

TEST(X11Text, CutToCharactersNeverSplitsOne) {
  const std::string four = "\xF0\x9F\x98\x80";  // one character in four bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short text stays", "abc", 5, "abc"},
      {"exactly the limit stays", "abcde", 5, "abcde"},
      {"ASCII is cut by characters", "abcdef", 5, "abcde"},
      {"multi-byte characters are kept whole", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"the cut falls before a four-byte character", "ab" + four + four, 3, "ab" + four},
      {"a limit of zero keeps nothing", "abc", 0, ""},
      {"empty stays empty", "", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_characters(c.text, c.limit), c.expected) << c.name;
}

// A program may set a title of any size; only the first 1,024 characters
// are kept (and read), whatever the encoding.
TEST(X11FocusedWindowProbe, HugeAndOddTitlesAreCutToTheirFirstCharacters) {
  QV_REQUIRE_XVFB(xvfb);
  X11FocusedWindowProbe probe(xvfb->display());
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string smile = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    TestWindow::Properties props;
    std::optional<std::string> title;
    std::string application = "C";
  };
  const std::vector<Case> cases = {
      {"1 MiB of ASCII", {"i\0C\0"s, repeat("a", 1 << 20), std::nullopt, std::nullopt}, repeat("a", 1024)},
      {"1 MiB of four-byte characters",
       {"i\0C\0"s, repeat(smile, 1 << 18), std::nullopt, std::nullopt},
       repeat(smile, 1024)},
      {"a character across the 4 KiB read",
       {"i\0C\0"s, "ab" + repeat(smile, 2000), std::nullopt, std::nullopt},
       "ab" + repeat(smile, 1022)},
      {"exactly 1,024 characters stay whole",
       {"i\0C\0"s, repeat("\xC3\xA9", 1024), std::nullopt, std::nullopt},
       repeat("\xC3\xA9", 1024)},
      {"1 MiB of invalid UTF-8",
       {"i\0C\0"s, repeat("\xFF", 1 << 20), std::nullopt, std::nullopt},
       repeat("\xEF\xBF\xBD", 1024)},
      {"1 MiB of Latin-1 WM_NAME", {"i\0C\0"s, std::nullopt, repeat("\xE9", 1 << 20), std::nullopt},
       repeat("\xC3\xA9", 1024)},
      {"a huge class name", {"i\0"s + repeat("K", 5000) + "\0"s, "t"s, std::nullopt, std::nullopt}, "t",
       repeat("K", 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = TestWindow::create(xvfb->display(), c.props);
    ASSERT_TRUE(window);
    window->make_active();
    const auto focused = probe.focused_window();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->application, c.application);
    EXPECT_EQ(focused->title, c.title);
  }
}

TEST(X11FocusedWindowProbe, StaleOrUnlistedActiveWindowsGiveNone) {
  QV_REQUIRE_XVFB(xvfb);
  X11FocusedWindowProbe probe(xvfb->display());
  TestWindow::Properties props;
  props.wm_class = "a\0A\0"s;
  auto listed = TestWindow::create(xvfb->display(), props);
  ASSERT_TRUE(listed);
  listed->make_active();
  ASSERT_TRUE(probe.focused_window());

  // Active but not among the clients the window manager lists.
  auto other = TestWindow::create(xvfb->display(), props);
  ASSERT_TRUE(other);
  other->make_active(/*with_client_list=*/false);
  EXPECT_EQ(probe.focused_window(), std::nullopt);

  // Listed and active, then its client went away without a window manager
  // tidying up: the id is stale (BadWindow on every request).
  other->make_active();
  ASSERT_TRUE(probe.focused_window());
  other.reset();
  EXPECT_EQ(probe.focused_window(), std::nullopt);
}

TEST(X11FocusedWindowProbe, NoDisplayGivesNone) {
  X11FocusedWindowProbe probe(qv_testing::display_numbers::unused_display());
  EXPECT_EQ(probe.focused_window(), std::nullopt);
}

}  // namespace
}  // namespace qv_platform::x11
