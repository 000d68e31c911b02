#pragma once

// A private X server for tests, and the little X clients they need: a window
// with chosen properties made the active one, and input through XTEST.
//
// Tests that need a display call QV_REQUIRE_XVFB(xvfb): outside CI a machine
// without Xvfb skips them with a message; in CI (CI=true) that is a failure.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv_testing/process.hpp"

namespace qv_platform::x11 {
class Connection;
}  // namespace qv_platform::x11

namespace qv_testing::x11 {

bool in_ci();

// An Xvfb of its own (-noreset, no TCP), stopped by its pid on destruction.
class Xvfb {
 public:
  // extra: further Xvfb arguments, e.g. {"-extension", "MIT-SCREEN-SAVER"}.
  // nullptr (with the reason in *why) when it cannot be started.
  // number: the display number to take (to restart a server in place);
  // nothing picks a free one. Either way the server started must be the one
  // that answers on its number: a free number served by a stranger is left
  // for another, a given one fails saying who serves it.
  static std::unique_ptr<Xvfb> start(const std::vector<std::string>& extra = {}, std::string* why = nullptr,
                                     std::optional<int> number = std::nullopt);
  // A server on a display number that another test's server will not take
  // while this one is stopped, so it can be restarted on the same display.
  static std::unique_ptr<Xvfb> start_restartable(const std::vector<std::string>& extra = {},
                                                 std::string* why = nullptr);
  ~Xvfb();

  // ":N"
  const std::string& display() const { return display_; }
  int number() const { return std::stoi(display_.substr(1)); }
  // The server's pid; -1 once stopped.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Stops the server now (as a crash or restart would).
  void stop();
  // Sends a signal to the server: SIGSTOP freezes it as a hung X server
  // (or one grabbed by another client) would be, SIGCONT resumes it.
  void signal(int signal_number);

 private:
  Xvfb() = default;
  // One server on `number` (the lowest free one when none is given), checked
  // to be the one answering there.
  static std::unique_ptr<Xvfb> launch_one(const std::vector<std::string>& extra, std::string* why,
                                          std::optional<int> number);
  std::unique_ptr<TempDir> log_;
  std::optional<ChildProcess> process_;
  std::string display_;
};

// One X client connection with a window of its own, mapped at creation.
class TestWindow {
 public:
  struct Properties {
    std::optional<std::string> wm_class;      // raw bytes, e.g. "inst\0Klass\0"
    std::optional<std::string> net_wm_name;   // UTF8_STRING bytes
    std::optional<std::string> wm_name;       // STRING bytes (Latin-1)
    std::optional<std::uint32_t> net_wm_pid;
  };
  static std::unique_ptr<TestWindow> create(const std::string& display, const Properties& props);
  // Destroys the window, and returns once the server has done so.
  ~TestWindow();

  std::uint32_t id() const { return window_; }
  // Sets the root's _NET_ACTIVE_WINDOW (and _NET_CLIENT_LIST, when
  // with_client_list) to this window, as a window manager would.
  void make_active(bool with_client_list = true);

 private:
  TestWindow() = default;
  std::unique_ptr<qv_platform::x11::Connection> conn_;
  std::uint32_t window_ = 0;
  std::uint32_t root_ = 0;
};

// Moves the pointer with an XTEST motion (real input for the server: idle
// time drops). False when it could not be sent.
bool fake_motion(const std::string& display, int x, int y);

// Makes `rgba` (width * height * 4 bytes, RGBA) the root window's
// background, so the screen shows it for as long as the server runs. False
// when it could not be done.
bool paint_root(const std::string& display, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& rgba);

// A picture with the detail of a photograph: soft shapes, gradients and
// texture at every scale, so a JPEG of it is as large as one of a real
// desktop showing photos and pages, not of a flat colour.
std::vector<std::uint8_t> photo_like(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 7);

}  // namespace qv_testing::x11

// Gives `var` a started Xvfb, or skips (outside CI) / fails (CI) the test.
#define QV_REQUIRE_XVFB(var, ...) QV_REQUIRE_XVFB_FROM(var, start, __VA_ARGS__)
// The same with a server that can be restarted on its display.
#define QV_REQUIRE_RESTARTABLE_XVFB(var, ...) QV_REQUIRE_XVFB_FROM(var, start_restartable, __VA_ARGS__)
#define QV_REQUIRE_XVFB_FROM(var, how, ...)                                              \
  std::string var##_why;                                                                 \
  auto var = ::qv_testing::x11::Xvfb::how({__VA_ARGS__}, &var##_why);                    \
  if (!var) {                                                                            \
    if (::qv_testing::x11::in_ci()) FAIL() << "no X server in CI: " << var##_why;        \
    GTEST_SKIP() << "needs Xvfb, which could not be started here: " << var##_why;        \
  }
