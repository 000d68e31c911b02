#pragma once

// Display servers and buses that tests start for themselves and stop by pid:
// Xvfb, a headless sway (rootless, inside a user namespace, since sway
// refuses uid 0), a headless weston and a private D-Bus session bus with
// python3-dbusmock services on it.
//
// Tests that need one of the programs skip with a message when it is missing,
// except under CI (CI=true), where a missing program fails the test.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_testing::display {

bool in_ci();
// The first of `programs` that cannot be found in PATH (or as an absolute
// path), or none when all are there.
std::optional<std::string> missing_program(const std::vector<std::string>& programs);

// Skips the test (fails it in CI) when a program is missing.
#define QV_REQUIRE_PROGRAMS(...)                                                               \
  do {                                                                                         \
    if (auto missing_ = ::qv_testing::display::missing_program({__VA_ARGS__})) {              \
      if (::qv_testing::display::in_ci()) FAIL() << *missing_ << " is needed and missing";     \
      GTEST_SKIP() << *missing_ << " is not installed; run scripts/install-deps";              \
    }                                                                                          \
  } while (0)

// Stderr of the servers goes to a log file in the test's folder, not into
// the test output; the log is printed when a start fails.
class Server {
 public:
  Server(ChildProcess process, std::filesystem::path log) : process_(std::move(process)), log_(std::move(log)) {}
  pid_t pid() const { return process_.pid(); }
  std::string log_text() const;

 protected:
  ChildProcess process_;
  std::filesystem::path log_;
};

class Xvfb : public Server {
 public:
  // `extra` goes on Xvfb's command line (e.g. "-extension", "MIT-SHM").
  static std::optional<Xvfb> start(const std::filesystem::path& dir, unsigned width, unsigned height,
                                   const std::vector<std::string>& extra = {});
  const std::string& display() const { return display_; }  // ":N"

 private:
  Xvfb(ChildProcess p, std::filesystem::path log, std::string display)
      : Server(std::move(p), std::move(log)), display_(std::move(display)) {}
  std::string display_;
};

// A Wayland compositor with its own XDG_RUNTIME_DIR.
class Compositor : public Server {
 public:
  // sway, rootless, one headless output of the given mode and solid colour
  // ("#rrggbb").
  static std::optional<Compositor> sway(const std::filesystem::path& dir, unsigned width, unsigned height,
                                        const std::string& colour);
  // The same with an image file stretched over the output as its background.
  static std::optional<Compositor> sway_with_image(const std::filesystem::path& dir, unsigned width, unsigned height,
                                                   const std::filesystem::path& image);
  // The same with Xwayland started at once, as a desktop session has it.
  static std::optional<Compositor> sway_with_xwayland(const std::filesystem::path& dir, unsigned width,
                                                      unsigned height);
  // weston's headless back end (it offers no screen copy).
  static std::optional<Compositor> weston(const std::filesystem::path& dir);

  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::string& socket() const { return socket_; }  // WAYLAND_DISPLAY
  // Xwayland's DISPLAY (":N"), once it accepts connections; empty when it
  // was not started or did not come up.
  std::string x_display() const;
  // swaymsg with this sway's IPC socket, e.g. {"seat", "seat0", "cursor",
  // "move", "5", "5"}; true when it succeeded.
  bool swaymsg(const std::vector<std::string>& args) const;

 private:
  Compositor(ChildProcess p, std::filesystem::path log, std::filesystem::path runtime, std::string socket)
      : Server(std::move(p), std::move(log)), runtime_dir_(std::move(runtime)), socket_(std::move(socket)) {}
  static std::optional<Compositor> start_sway(const std::filesystem::path& dir, const std::string& output_line,
                                              bool xwayland = false);
  static std::optional<Compositor> wait_for_socket(ChildProcess p, std::filesystem::path log,
                                                   std::filesystem::path runtime, const std::string& prefix);
  std::filesystem::path runtime_dir_;
  std::string socket_;
};

// A private session bus; services started with `mock` live on it.
class SessionBus : public Server {
 public:
  static std::optional<SessionBus> start(const std::filesystem::path& dir);
  const std::string& address() const { return address_; }

  // python3-dbusmock on this bus: `args` after "-m dbusmock --session";
  // waits until `name` is owned.
  std::optional<Server> mock(const std::string& name, const std::vector<std::string>& args,
                             const std::filesystem::path& dir) const;
  // gdbus call on this bus; its output, or none when it failed.
  std::optional<std::string> call(const std::vector<std::string>& args) const;

 private:
  SessionBus(ChildProcess p, std::filesystem::path log, std::string address)
      : Server(std::move(p), std::move(log)), address_(std::move(address)) {}
  std::string address_;
};

}  // namespace qv_testing::display
