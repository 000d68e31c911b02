#pragma once

// Running the real quelvara-desktop for end-to-end tests and the desktop
// benchmark, inside scripts/with-session (which provides the X server).
//
// Everything lives in a qv_e2e::Sandbox: its own HOME, XDG folders, TMPDIR
// (so its own agent socket) and D-Bus session, on which the desktop, the
// agents it starts and the fake desktop services all meet:
//   - Fakes: a StatusNotifierWatcher (the tray host) and a notification
//     service (tests/support/desktop_fakes.py, Debian's python3);
//   - the fake default browser: a desktop entry for http and https whose
//     program appends each address it is given to a file;
//   - a scripted agent (scripted_agentd) for failure cases;
//   - WebKitWebDriver driving the real page in the test-only automation mode.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "agent_harness.hpp"
#include "qv_testing/process.hpp"

namespace qv_desktop_e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv_e2e::Process;
using qv_e2e::Sandbox;

// The desktop in the build's bin folder (the agent lies beside it).
std::string desktop_program();
std::string scripted_agent_program();
// scripts/run-local of the source tree, and the build folder it takes.
std::string run_local_script();
std::string build_folder();

// The sandbox's environment with extra variables.
std::vector<std::string> environment(const Sandbox& sandbox, const std::vector<std::string>& extra = {});

// A command run to completion inside the sandbox's environment.
qv_testing::CommandResult run_in(const Sandbox& sandbox, const std::vector<std::string>& argv);

// Starts a program with the sandbox's environment; output to files named `tag`.
std::unique_ptr<Process> start(const Sandbox& sandbox, const std::vector<std::string>& argv, const std::string& tag,
                               const std::vector<std::string>& extra_env = {});

// The pids of agent processes (any program) whose TMPDIR is the sandbox's;
// SIGKILL to all of them.
std::vector<pid_t> agents_of(const Sandbox& sandbox);
void kill_agents_of(const Sandbox& sandbox);
// The pids of processes whose TMPDIR is the sandbox's and whose command line
// contains `part` (e.g. "quelvara-desktop", "scripts/run-local").
std::vector<pid_t> processes_of(const Sandbox& sandbox, const std::string& part);
// The program a process runs ("" when it is gone).
std::string executable_of(pid_t pid);
// The session id of a process (-1 when it is gone).
pid_t session_of(pid_t pid);
pid_t parent_of(pid_t pid);

// ---- the fake desktop services ----

class Fakes {
 public:
  static std::unique_ptr<Fakes> start(const Sandbox& sandbox);
  // One JSON object per registered tray item (bus name, path, id, title,
  // menu labels with "-" for separators).
  std::vector<nlohmann::json> items() const;
  // How many items have registered so far (read from the host's record, with
  // no bus round trip, so it can be watched closely).
  std::size_t registered() const;
  bool click(const std::string& item_id, const std::string& label) const;
  // The notifications shown so far.
  std::vector<nlohmann::json> notifications() const;

 private:
  const Sandbox* sandbox_ = nullptr;
  std::unique_ptr<Process> process_;
  fs::path notify_record_;
};

// Registers a desktop entry as the default for http and https in the
// sandbox's XDG folders; returns the file that receives each opened address.
fs::path install_fake_browser(const Sandbox& sandbox);
std::vector<std::string> lines_of(const fs::path& file);

// ---- the scripted agent ----

class ScriptedAgent {
 public:
  // replies: "Type=JSON" as scripted_agentd takes them.
  static std::unique_ptr<ScriptedAgent> start(const Sandbox& sandbox, const std::vector<std::string>& replies = {});
  // The request types received so far, in order.
  std::vector<std::string> requests() const;
  // Arrival time of the first request of this type (monotonic clock).
  std::optional<std::chrono::steady_clock::time_point> first(const std::string& type) const;
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<Process> process_;
  fs::path record_;
};

// ---- WebKitWebDriver ----

class WebDriver {
 public:
  // Starts the driver with the sandbox's environment and the automation
  // switch (and `extra_env`), and opens a session on `binary` started with
  // `args`; the page is loaded.
  static tl::expected<std::unique_ptr<WebDriver>, std::string> open(const Sandbox& sandbox,
                                                                    const std::string& binary,
                                                                    const std::vector<std::string>& args = {},
                                                                    const std::vector<std::string>& extra_env = {});
  ~WebDriver();

  // Runs an asynchronous script (the last argument is the callback).
  tl::expected<nlohmann::json, std::string> execute_async(const std::string& script,
                                                          std::chrono::seconds limit = 30s);
  // window.quelvara.invoke(cmd, args): {"ok":value} or {"error":text}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // The text the page shows (document.body.innerText); "" when it cannot be read.
  std::string page_text();
  // The driver's standard error, which carries the browser's.
  std::string stderr_text() const { return driver_->stderr_text(); }

 private:
  WebDriver() = default;
  tl::expected<nlohmann::json, std::string> request(const std::string& method, const std::string& path,
                                                    const nlohmann::json& body, std::chrono::seconds limit);
  std::unique_ptr<Process> driver_;
  unsigned port_ = 0;
  std::string session_;
};

// ---- X11 ----

// An Xvfb of the test's own (1280x800x24), so tests that grab keys and look
// for windows can run side by side; its DISPLAY is set on the sandbox.
class PrivateDisplay {
 public:
  // An Xvfb of the sandbox's own, checked to be the server answering on its
  // number; nothing when none could be had (and why, when asked).
  static std::unique_ptr<PrivateDisplay> start(Sandbox& sandbox, std::string* why = nullptr);
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<Process> xvfb_;
  std::string name_;
};

// The functions below use the display named by DISPLAY in this process, or
// the one given.

struct WindowInfo {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
  bool undecorated = false;  // _MOTIF_WM_HINTS asks for no decorations
};

// Top-level windows titled `title` of at least 100x100 pixels (the main
// window, not the tray's or GTK's helper windows).
std::vector<WindowInfo> main_windows(const std::string& display, const std::string& title = "Quelvara Stintdesk");
// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
void request_close(const std::string& display, unsigned long window);

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// Where a window lies on the screen.
std::optional<ScreenRect> screen_rect_of(const std::string& display, unsigned long window);
// Mapped windows that bypass the window manager (menus, the open list of a
// select), at least 20x20 pixels.
std::vector<ScreenRect> popup_windows(const std::string& display);
// The colour of one pixel on the screen as 0xRRGGBB.
std::optional<unsigned> screen_pixel(const std::string& display, int x, int y);
// Relative luminance of a 0xRRGGBB colour, 0 (black) to 1 (white).
double luminance(unsigned rgb);

// Another program's window, mapped over `over` and given the input focus,
// as a window manager does for a window the user opens; destroyed with it.
class CoveringWindow {
 public:
  // Null when it could not be mapped and focused within the time limit.
  static std::unique_ptr<CoveringWindow> open(const std::string& display, const ScreenRect& over);
  ~CoveringWindow();
  CoveringWindow(const CoveringWindow&) = delete;
  CoveringWindow& operator=(const CoveringWindow&) = delete;

  // It still has the input focus.
  bool focused() const;

 private:
  CoveringWindow() = default;
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

// Holds Ctrl+Alt+T (all four lock variants) from a client of its own.
class KeyGrab {
 public:
  explicit KeyGrab(const std::string& display);
  ~KeyGrab();
  bool held() const { return held_; }

 private:
  void* display_ = nullptr;
  bool held_ = false;
};

}  // namespace qv_desktop_e2e
