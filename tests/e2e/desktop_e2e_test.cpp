// The real quelvara-desktop under Xvfb in a private D-Bus session: its
// window, single instance, agent start, tray, shortcut and the page bridge
// driven through WebKitWebDriver.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <regex>
#include <thread>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "desktop_test_fixture.hpp"
#include "qv_testing/locale.hpp"
#include "qv_testing/unix_socket.hpp"

namespace qv_desktop_e2e {
namespace {

using ::testing::HasSubstr;
using qv_e2e::eventually;

// The error text the desktop's commands carry when the agent's socket cannot be reached. Most
// tests match it as a substring; the German-locale test expects it exactly, followed by the system
// error in parentheses, e.g. " (Connection refused (os error 111))".
const std::string kUnreachable = "could not reach the Quelvara agent \xE2\x80\x94 is it running?";
// The page's own explanation for an agent that is down. The German-locale test looks for it
// verbatim in the page text, so a change of wording in the page must be made here too.
const std::string kAgentDown = "The background agent isn't running. Quelvara will keep trying to reach it.";

// A socket file on the agent's path that accepts connections and never
// answers: an agent that hangs. It reads what the desktop sends and notes,
// per connection, when a whole request frame arrived and when the desktop
// ended the connection, i.e. gave up on that request.
class SilentAgent {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets up a nonblocking listener on the agent's socket path, with backlog 128, and a self-pipe
  // for stopping. The serving thread starts only when every step succeeded. When listening() is
  // false there is no thread, and the destructor only closes the descriptors that were opened.
  explicit SilentAgent(const fs::path& socket_path) {
    // Nonblocking, so the accept loop in serve() can take every waiting connection and stop at
    // EAGAIN instead of blocking the serving thread.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The chain short-circuits: if socket() fails, bind is never tried. If pipe2 fails, stop_
    // keeps its -1 values, which the destructor skips when it closes descriptors.
    listening_ = fd_ >= 0 && qv_testing::bind_unix(fd_, socket_path.string()) == 0 && ::listen(fd_, 128) == 0 &&
                 ::pipe2(stop_, O_CLOEXEC) == 0;
    // Started last, once fd_ and stop_ are ready, because serve() polls both from its first round.
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  // Stops the serving thread by making the pipe's read end readable. The join comes before any
  // connection is closed, because connections_ belongs to the serving thread until it has
  // returned.
  ~SilentAgent() {
    if (thread_.joinable()) {
      // The byte's value does not matter: any readable data on stop_[0] makes serve() return.
      const char byte = 0;
      (void)!::write(stop_[1], &byte, 1);
      thread_.join();
    }
    // Closed only after the join, so the serving thread can no longer be reading from these
    // descriptors.
    for (const auto& c : connections_) ::close(c.fd);
    // A slot still at -1 (never opened) is skipped.
    for (const int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Not copyable: the serving thread holds `this`, so a copy would share or outlive the state that
  // the thread uses.
  SilentAgent(const SilentAgent&) = delete;
  SilentAgent& operator=(const SilentAgent&) = delete;

  // False when the socket, bind, listen or pipe step failed; in that case no connection is ever
  // accepted.
  bool listening() const { return listening_; }
  // Whole request frames read so far, over every connection.
  std::size_t requests() const {
    // Locked because the serving thread appends to request_times_ while a test reads the count.
    std::lock_guard lock(mutex_);
    return request_times_.size();
  }
  // Connections the desktop has ended so far.
  std::size_t given_up() const {
    // Locked for the same reason: read_from appends give-up times from the serving thread.
    std::lock_guard lock(mutex_);
    return give_up_times_.size();
  }
  // Returns a copy, so the caller can walk the times without holding the lock while the thread
  // keeps appending.
  std::vector<Clock::time_point> request_times() const {
    std::lock_guard lock(mutex_);
    return request_times_;
  }
  // A copy, in the order the desktop ended its connections. The shortcut test prints these as
  // milliseconds after the launch.
  std::vector<Clock::time_point> give_up_times() const {
    std::lock_guard lock(mutex_);
    return give_up_times_;
  }

 private:
  // Per-connection read state, touched only by the serving thread.
  struct Connection {
    // The accepted descriptor, which stays open until the destructor closes it.
    int fd = -1;
    // Bytes received but not yet forming a whole frame. They are kept across reads, so a frame
    // split over several reads is counted once it is complete.
    std::string pending;  // bytes of a frame not yet complete
    // Set once a read reports end of stream or an error. The entry stays in connections_ so that
    // pollfd indexes keep matching; it is polled as fd -1, which poll() ignores.
    bool ended = false;
  };

  // Rebuilds the pollfd list each round: slot 0 is the stop pipe, slot 1 the listener, and slot
  // 2+i is connections_[i]. Connections are only ever appended and never removed, so this mapping
  // holds for the whole run.
  void serve() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (const auto& c : connections_) fds.push_back({c.ended ? -1 : c.fd, POLLIN, 0});
      // No timeout: the thread sleeps until something happens. EINTR is retried; any other poll
      // error ends the thread.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the stop pipe ends serving, whether data or a hangup.
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        // Accepts until accept4 fails, normally with EAGAIN once the queue is empty. Accepted
        // sockets are nonblocking so that read_from can drain them.
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          connections_.push_back({c, {}, false});
        }
      }
      // fds.size() was fixed before this round's accepts. Connections accepted just now get their
      // slots in the next round, so the index i - 2 never points past the list that was polled.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // A nonzero revents covers POLLHUP and POLLERR too. For these, read_from sees 0 or an
        // error and marks the connection ended.
        if (fds[i].revents != 0) read_from(connections_[i - 2]);
      }
    }
  }

  // Drains the socket until it would block. Each read is parsed at once, and the end of the
  // stream, or a reset, is recorded as one give-up.
  void read_from(Connection& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n > 0) {
        // Appending before parsing lets a frame header that arrived in an earlier read be joined
        // with its body.
        c.pending.append(buf, static_cast<std::size_t>(n));
        take_frames(c);
        continue;
      }
      // Nothing more to read for now; the connection stays open and is polled again.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // A read cut short by a signal is simply retried.
      if (n < 0 && errno == EINTR) continue;
      // End of stream or a reset: the desktop ended the connection.
      c.ended = true;
      // Only the shared vector is locked; c itself is the serving thread's own.
      std::lock_guard lock(mutex_);
      give_up_times_.push_back(Clock::now());
      return;
    }
  }

  // Frames are a 4-byte big-endian body length, then the body.
  void take_frames(Connection& c) {
    // Takes every whole frame in pending. For example, 00 00 00 05 followed by five body bytes
    // gives body = 5: nine bytes are dropped and one request time is recorded. With only seven
    // bytes present, the loop waits for more.
    while (c.pending.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(c.pending.data());
      // Big-endian: the header bytes 00 00 01 00 give a body of 256 bytes.
      const std::size_t body = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
      // Incomplete frame: the bytes stay in pending until the next read completes it.
      if (c.pending.size() < 4 + body) return;
      // The body is discarded unread; no reply is ever written, which is what makes this agent
      // hang.
      c.pending.erase(0, 4 + body);
      std::lock_guard lock(mutex_);
      request_times_.push_back(Clock::now());
    }
  }

  // The listening socket; -1 until socket() succeeds.
  int fd_ = -1;
  // The self-pipe: [0] is polled by serve(), and the destructor writes to [1].
  int stop_[2] = {-1, -1};
  bool listening_ = false;
  // Read and written without the mutex, so only serve() and read_from may touch it while the
  // thread runs.
  std::vector<Connection> connections_;  // the serving thread's own
  std::thread thread_;
  // Mutable so the const getters can lock it.
  mutable std::mutex mutex_;
  // One entry per whole frame, in order of arrival, over all connections.
  std::vector<Clock::time_point> request_times_;
  // One entry per connection that reached end of stream or an error.
  std::vector<Clock::time_point> give_up_times_;
};

// A socket file left behind by an agent that died: connections are refused.
bool leave_dead_socket(const fs::path& socket_path) {
  // Binds a socket file and closes it without listening. The file stays on disk but nobody
  // accepts, so a connect to it is refused; the German test expects exactly "Connection refused
  // (os error 111)".
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && qv_testing::bind_unix(fd, socket_path.string()) == 0;
  if (fd >= 0) ::close(fd);
  // True only when the socket file was created by bind.
  return bound;
}

// Adds the running desktop process and window lookups to the sandbox fixture, which supplies
// sandbox_ and display_.
class DesktopE2E : public DesktopSandboxTest {
 protected:
  void TearDown() override {
    // The desktop handle is released before the base teardown removes the sandbox and display that
    // the desktop runs in.
    desktop_.reset();
    DesktopSandboxTest::TearDown();
  }

  // The desktop as the user starts it.
  void launch(const std::string& program = desktop_program()) {
    // ASSERT_TRUE here ends only launch() itself; callers go on and use desktop_ right after.
    desktop_ = start(*sandbox_, {program}, "desktop");
    ASSERT_TRUE(desktop_);
  }

  // The first main window that is mapped and viewable. A hidden window is still listed by
  // main_windows but yields nullopt here, which is how the tests see a close as a hide.
  std::optional<WindowInfo> shown_window() const {
    for (const auto& w : main_windows(display_->name())) {
      if (w.viewable) return w;
    }
    return std::nullopt;
  }

  bool stderr_has(const std::string& text) const {
    // False when no desktop was launched through this fixture, as in the tests that start it
    // through WebDriver.
    return desktop_ && desktop_->stderr_text().find(text) != std::string::npos;
  }

  // Set only by launch(); tests that open the desktop through WebDriver leave it empty.
  std::unique_ptr<Process> desktop_;
};

TEST_F(DesktopE2E, OneFramelessWindowThatHidesOnCloseAndReturnsOnASecondLaunch) {
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  launch();
  // Waits up to 20 s for the window to map; the desktop's stderr is printed when it never does.
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 20s)) << desktop_->stderr_text();
  const auto windows = main_windows(display_->name());
  // Exactly one main window, with the fixed size and no window-manager decorations.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 440);
  EXPECT_EQ(windows[0].height, 760);
  EXPECT_TRUE(windows[0].undecorated);

  // Asks the window manager to close the window, as the title bar's close button would.
  request_close(display_->name(), windows[0].id);
  ASSERT_TRUE(eventually([&] { return !shown_window(); }, 10s)) << desktop_->stderr_text();
  // Gives the desktop time to exit, if a close were to end it, before running() is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(desktop_->running()) << "closing the window must not end the program";

  // The second launch is expected to exit at once with status 0, after making the first instance
  // show its window again.
  auto second = run_in(*sandbox_, {desktop_program()});
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 20s))
      << "the first instance shows its window; " << desktop_->stderr_text();
  // Still one main window: the second instance opened none of its own.
  EXPECT_EQ(main_windows(display_->name()).size(), 1u);
  EXPECT_TRUE(desktop_->running());

  // SIGTERM ends the main loop in order.
  desktop_->signal(SIGTERM);
  // wait() returns the exit status; 0 means the signal ended the main loop in order rather than
  // killing the process.
  EXPECT_EQ(desktop_->wait(20s), 0) << desktop_->stderr_text();
}

TEST_F(DesktopE2E, StartsTheAgentBesideItselfAndThePagesFirstRequestsSucceed) {
  // No agent exists before the desktop opens, so the agent found afterwards can only be one the
  // desktop launched.
  ASSERT_TRUE(agents_of(*sandbox_).empty());
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();
  // Sent at once: the bridge holds it until the agent check has ended.
  auto health = (*driver)->invoke("get_health");
  // The reply is an object with "ok" on success or "error" on failure; get_health must succeed
  // once the agent check is done.
  ASSERT_TRUE(health.contains("ok")) << health.dump() << (*driver)->stderr_text();
  EXPECT_EQ(health["ok"]["timer"]["state"]["status"], "stopped");

  const auto agents = agents_of(*sandbox_);
  ASSERT_EQ(agents.size(), 1u);
  const pid_t agent = agents[0];
  // The desktop launches the agent program found in its own folder.
  EXPECT_EQ(fs::path(executable_of(agent)), fs::path(desktop_program()).parent_path() / "quelvara-agentd");
  // An agent whose session id equals its pid leads its own session.
  EXPECT_EQ(session_of(agent), agent) << "the agent runs in a session of its own";

  // who_am_i replies with ok null while nobody is signed in.
  EXPECT_EQ((*driver)->invoke("who_am_i"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ((*driver)->invoke("toggle_timer_shortcut_label"), (nlohmann::json{{"ok", "Ctrl+Alt+T"}}));
  EXPECT_EQ((*driver)->invoke("bring_to_front"), (nlohmann::json{{"ok", nullptr}}));
  // Command names are case-sensitive: "Ping" is unknown, while "ping" answers true.
  EXPECT_EQ((*driver)->invoke("Ping"), (nlohmann::json{{"error", "Command Ping not found"}}));
  EXPECT_EQ((*driver)->invoke("ping"), (nlohmann::json{{"ok", true}}));
}

// A copy of the desktop in a folder with no agent program: launching the agent fails with ENOENT
// (os error 2), commands that need the agent report kUnreachable, and the shortcut label, which
// needs no agent, still answers.
TEST_F(DesktopE2E, WithoutAnAgentProgramTheWindowStillWorksAndCommandsSayWhy) {
  // A desktop alone in its folder: no agent beside it.
  const fs::path alone = sandbox_->root() / "alone";
  fs::create_directories(alone);
  // Copying the program, rather than linking it, moves the folder the desktop searches for the
  // agent.
  fs::copy_file(desktop_program(), alone / "quelvara-desktop");
  auto driver = WebDriver::open(*sandbox_, (alone / "quelvara-desktop").string());
  ASSERT_TRUE(driver) << driver.error();
  auto health = (*driver)->invoke("get_health");
  ASSERT_TRUE(health.contains("error")) << health.dump();
  EXPECT_THAT(health["error"].get<std::string>(), HasSubstr(kUnreachable));
  EXPECT_EQ((*driver)->invoke("toggle_timer_shortcut_label"), (nlohmann::json{{"ok", "Ctrl+Alt+T"}}));
  EXPECT_THAT((*driver)->stderr_text(),
              HasSubstr("could not launch the Quelvara agent automatically: No such file or directory (os error 2)\n"));
  // The failed launch leaves no agent process behind.
  EXPECT_TRUE(agents_of(*sandbox_).empty());
}

TEST_F(DesktopE2E, ThePageBridgeOpensOnlyWebAddressesAndShowsNotifications) {
  // Scripted replies: StartDeviceLink answers with a file: address, which the bridge must refuse,
  // and GetDashboardLink with an https address, which must reach the fake browser. The browser
  // writes each address it is given as one line.
  auto agent = ScriptedAgent::start(
      *sandbox_, {R"(StartDeviceLink={"type":"DeviceLinkStarted","auth_url":"file:///etc/passwd"})",
                  R"(GetDashboardLink={"type":"DashboardLink","url":"https://odoo.test/my?x=1"})"});
  ASSERT_TRUE(agent);
  auto fakes = Fakes::start(*sandbox_);
  ASSERT_TRUE(fakes);
  const fs::path browser = install_fake_browser(*sandbox_);
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();

  auto refused = (*driver)->invoke("start_device_link");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  // The file: address is refused with an error naming an invalid url.
  EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("invalid url"));

  // open_dashboard answers ok null once the address has been handed to the browser.
  EXPECT_EQ((*driver)->invoke("open_dashboard"), (nlohmann::json{{"ok", nullptr}})) << (*driver)->stderr_text();
  ASSERT_TRUE(eventually([&] { return !lines_of(browser).empty(); }, 10s));
  // The https address reaches the browser exactly as the agent sent it, query string included.
  EXPECT_EQ(lines_of(browser), std::vector<std::string>{"https://odoo.test/my?x=1"});

  // Runs in the page. The last argument is the callback that ends the async script; any failure is
  // returned as {failed} instead of leaving the call waiting.
  auto bridge = (*driver)->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const n = window.quelvara.notification;
    (async () => {
      const out = {};
      out.granted = await n.isPermissionGranted();
      out.permission = await n.requestPermission();
      out.sent = await n.send({ title: "Quelvara Stintdesk", body: "Screenshot captured" });
      out.unknown = await window.webkit.messageHandlers.quelvara.postMessage(JSON.stringify({ op: "window.destroy" }));
      out.alias = window.invoke === window.quelvara.invoke;
      return out;
    })().then(done, e => done({ failed: String(e) }));
  )JS");
  // The script returns either the object built above or {failed}; each expectation below reads one
  // of its fields.
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ((*bridge)["granted"], true);
  EXPECT_EQ((*bridge)["permission"], "granted");
  // send resolves to nothing once the notification is passed on.
  EXPECT_TRUE((*bridge)["sent"].is_null());
  // An unknown bridge operation resolves to a JSON string, not an object, so the comparison is
  // with the raw text.
  EXPECT_EQ((*bridge)["unknown"], R"({"ok":false,"error":"unknown bridge operation: window.destroy"})");
  EXPECT_EQ((*bridge)["alias"], true);
  // The fake notification server records each notification it receives, with the app name, summary
  // and body.
  ASSERT_TRUE(eventually([&] { return !fakes->notifications().empty(); }, 10s));
  EXPECT_EQ(fakes->notifications()[0],
            (nlohmann::json{{"app_name", "Quelvara Stintdesk"}, {"summary", "Quelvara Stintdesk"},
                            {"body", "Screenshot captured"}}));
  // Still one line: only the https address ever reached the browser.
  EXPECT_EQ(lines_of(browser).size(), 1u) << "the file address never reached the browser";

  // The page stays the app's own: no new windows, no navigation elsewhere.
  auto stayed = (*driver)->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const opened = window.open("quelvara://app/index.html");
    location.assign("http://127.0.0.1:9/elsewhere");
    setTimeout(() => done({ opened: opened === null, href: location.href }), 700);
  )JS");
  ASSERT_TRUE(stayed) << stayed.error();
  // window.open is refused (null), and after 700 ms the page is still at its own address despite
  // the navigation attempt.
  EXPECT_EQ((*stayed)["opened"], true);
  EXPECT_EQ((*stayed)["href"], "quelvara://app/index.html");
}

// The desktop registers two tray items, and the menu of the second one drives the agent. Exit ends
// the desktop with status 0 while the agent keeps answering.
TEST_F(DesktopE2E, TrayIconsAndTheirMenuDriveTheAgentAndExitLeavesItRunning) {
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  auto fakes = Fakes::start(*sandbox_);
  ASSERT_TRUE(fakes);
  launch();
  std::vector<nlohmann::json> items;
  // Polled until exactly two items are registered; the last list seen is kept in items.
  ASSERT_TRUE(eventually([&] { return (items = fakes->items()).size() == 2; }, 20s)) << desktop_->stderr_text();
  // Sorted by id because the order of registration is not fixed: "main" comes before "main-tray".
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(items[0]["id"], "main");
  EXPECT_EQ(items[0]["title"], "Quelvara Stintdesk");
  EXPECT_TRUE(items[0]["labels"].empty());
  EXPECT_EQ(items[1]["id"], "main-tray");
  EXPECT_EQ(items[1]["title"], "Quelvara Stintdesk");
  // "-" entries are menu separators.
  EXPECT_EQ(items[1]["labels"], (nlohmann::json{"Dashboard", "My Dashboard (web)", "Settings", "-", "Start Tracking",
                                                "Pause Tracking", "Resume Tracking", "Stop Tracking", "-", "Exit"}));

  // A click on a tray menu entry is forwarded to the agent as the matching request.
  ASSERT_TRUE(fakes->click("main-tray", "Start Tracking"));
  ASSERT_TRUE(eventually([&] {
    auto r = agent->requests();
    return std::find(r.begin(), r.end(), "StartTracking") != r.end();
  }, 10s));

  // Settings raises a hidden window.
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 10s));
  request_close(display_->name(), shown_window()->id);
  ASSERT_TRUE(eventually([&] { return !shown_window(); }, 10s));
  ASSERT_TRUE(fakes->click("main-tray", "Settings"));
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 10s));

  ASSERT_TRUE(fakes->click("main-tray", "Exit"));
  // Exit ends the desktop in order, with status 0.
  EXPECT_EQ(desktop_->wait(10s), 0);
  // The agent must still answer after the desktop has gone.
  EXPECT_TRUE(sandbox_->ping()) << "the agent keeps running";
}

TEST_F(DesktopE2E, TheShortcutTogglesTheTimerAndRaisesTheWindow) {
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  launch();
  // The registration line on stderr marks the shortcut as ready before a key is sent.
  ASSERT_TRUE(eventually([&] { return stderr_has("[quelvara] global shortcut Ctrl+Alt+T registered\n"); }, 20s))
      << desktop_->stderr_text();
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 10s));
  // The window is hidden first, so the shortcut has to raise it as well.
  request_close(display_->name(), shown_window()->id);
  ASSERT_TRUE(eventually([&] { return !shown_window(); }, 10s));

  // xdotool sends the key chord to the Xvfb display.
  auto key = run_in(*sandbox_, {"xdotool", "key", "ctrl+alt+t"});
  ASSERT_EQ(key.status, 0) << key.err;
  ASSERT_TRUE(eventually([&] {
    auto r = agent->requests();
    return std::find(r.begin(), r.end(), "StartTimer") != r.end();
  }, 10s)) << desktop_->stderr_text();
  // The timer state was read before the timer was started.
  const auto requests = agent->requests();
  const auto started = std::find(requests.begin(), requests.end(), "StartTimer");
  // A GetHealth somewhere before the first StartTimer shows that the timer state was read before
  // the toggle chose to start it.
  EXPECT_NE(std::find(requests.begin(), started, "GetHealth"), started);
  // One key press leads to exactly one StartTimer.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "StartTimer"), 1);
  EXPECT_TRUE(eventually([&] { return shown_window().has_value(); }, 10s));
  // A normal registration prints no warning.
  EXPECT_THAT(desktop_->stderr_text(), ::testing::Not(HasSubstr("warning")));
}

TEST_F(DesktopE2E, AShortcutHeldByAnotherClientIsReportedAndStartUpCompletes) {
  // Another X client holds the grab for the same chord, so the desktop's registration fails.
  KeyGrab other(display_->name());
  ASSERT_TRUE(other.held());
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  auto fakes = Fakes::start(*sandbox_);
  ASSERT_TRUE(fakes);
  launch();
  // The warning names the shortcut and carries the reason after the colon; the sentence that
  // follows is checked on its own.
  ASSERT_TRUE(eventually([&] { return stderr_has("[quelvara] warning: could not register the global shortcut "
                                                 "Ctrl+Alt+T: "); }, 20s))
      << desktop_->stderr_text();
  EXPECT_TRUE(stderr_has(". The app works normally; the hotkey simply will not fire.\n"));
  // The tray comes up despite the failure: two items are registered.
  EXPECT_TRUE(eventually([&] { return fakes->items().size() == 2; }, 10s)) << "the tray is up";
  EXPECT_TRUE(shown_window().has_value());
  EXPECT_TRUE(desktop_->running());
}

// ---- browser sign-in against the real agent and the fake Odoo server ----

std::map<std::string, std::string> query_of(const std::string& url) {
  // Splits the text after the first '?' on '&' and unescapes each value. Parts without '=' are
  // skipped, and a key seen twice keeps its last value. For example, "x?port=41000&state=a%2Bb"
  // gives port "41000" and state "a+b".
  std::map<std::string, std::string> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::istringstream parts(url.substr(q + 1));
  std::string part;
  while (std::getline(parts, part, '&')) {
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    int n = 0;
    // The length returned in n is used, so a value that decodes to a NUL byte is kept whole.
    char* value = curl_easy_unescape(nullptr, part.c_str() + eq + 1, static_cast<int>(part.size() - eq - 1), &n);
    out[part.substr(0, eq)] = std::string(value, static_cast<std::size_t>(n));
    curl_free(value);
  }
  return out;
}

// True when curl completes the transfer. An HTTP error status still counts as success here,
// because no option turns it into a failure. The body is discarded and the transfer is limited to
// 10 s.
bool http_get(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The unary + turns the captureless lambda into a plain function pointer, the form that curl's
  // variadic setopt expects. Returning s * n tells curl the whole chunk was taken.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  return ok;
}

// The user approves in the browser: the fake Odoo server sends the browser
// back to the agent's listener that the sign-in address names, with the key
// and the user. False when the address names no listener.
bool approve_in_browser(const std::string& auth_url, const std::string& user_name, const std::string& user_login) {
  // The sign-in address names the agent's local listener by its port, and the sign-in by its
  // state. Both are needed to build the callback.
  auto query = query_of(auth_url);
  if (!query.count("port") || !query.count("state")) return false;
  // Escapes the state and user fields, which may hold spaces such as "Ana Lima".
  auto escaped = [](const std::string& text) {
    char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out(e);
    curl_free(e);
    return out;
  };
  return http_get("http://127.0.0.1:" + query["port"] + "/callback?state=" + escaped(query["state"]) +
                  "&key=fake-odoo-api-key&user_name=" + escaped(user_name) + "&user_login=" + escaped(user_login));
}

TEST_F(DesktopE2E, AnApprovedBrowserSignInTakesEffectAfterRestartAgent) {
  // The fake server's key must match the one approve_in_browser sends back.
  auto odoo = qv_e2e::FakeOdoo::start("fake-odoo-api-key", sandbox_->root() / "odoo");
  ASSERT_TRUE(odoo);
  fs::create_directories(sandbox_->config_dir());
  // Points the agent at the fake server before the desktop starts it.
  std::ofstream(sandbox_->config_dir() / "config.toml") << "[odoo]\nbase_url = \"" << odoo->base_url() << "\"\n";
  const fs::path browser = install_fake_browser(*sandbox_);
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();

  // start_device_link answers ok null and opens the sign-in address in the fake browser.
  EXPECT_EQ((*driver)->invoke("start_device_link"), (nlohmann::json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !lines_of(browser).empty(); }, 10s));
  const std::string auth_url = lines_of(browser).at(0);
  // The browser got the server's device-link page, with its query string.
  EXPECT_TRUE(auth_url.starts_with(odoo->base_url() + "/quelvara/link_device?")) << auth_url;
  ASSERT_TRUE(approve_in_browser(auth_url, "Ana", "ana")) << auth_url;
  nlohmann::json status;
  // Polled until the status is no longer Pending; the last reply is kept for the failure message.
  ASSERT_TRUE(eventually([&] {
    status = (*driver)->invoke("get_device_link_status");
    return status.contains("ok") && status["ok"]["status"] != "Pending";
  }, 20s)) << status.dump();
  // Approved, with the user name from the callback.
  EXPECT_EQ(status, (nlohmann::json{{"ok", {{"status", "Approved"}, {"display_name", "Ana"}}}}));

  const auto before = agents_of(*sandbox_);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ((*driver)->invoke("restart_agent"), (nlohmann::json{{"ok", nullptr}}));
  // restart_agent answers only after the new agent runs, so the list is read at once without
  // polling.
  const auto after = agents_of(*sandbox_);
  ASSERT_EQ(after.size(), 1u) << "one agent serves after the restart";
  // A different pid shows that the agent really was replaced.
  EXPECT_NE(after[0], before[0]);

  auto projects = (*driver)->invoke("list_projects");
  ASSERT_TRUE(projects.contains("ok")) << projects.dump();
  // The fake server's two projects, listed through the new agent, show that the approved sign-in
  // is in use.
  ASSERT_EQ(projects["ok"].size(), 2u) << projects.dump();
  EXPECT_EQ(projects["ok"][0]["name"], "Internal");
  EXPECT_EQ(projects["ok"][1]["name"], "Website");
}

// ---- make run ----

// What the login view does when the user enters the server and presses the
// button: the page's own sign-in, started through its controls.
const char* kSubmitSignIn = R"JS(
  const done = arguments[arguments.length - 1];
  const address = arguments[0];
  const deadline = Date.now() + 30000;
  const attempt = () => {
    const field = document.getElementById("odoo-base-url");
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Log in with Odoo");
    if (field && button && !button.disabled) {
      field.value = address;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      button.click();
      done(true);
    } else if (Date.now() > deadline) {
      done(false);
    } else {
      setTimeout(attempt, 100);
    }
  };
  attempt();
)JS";

TEST_F(DesktopE2E, MakeRunKeepsTheDesktopAndAnAgentThroughABrowserSignInAndStopsTheAgentAtTheEnd) {
  // The server that the page's sign-in form is filled with.
  auto odoo = qv_e2e::FakeOdoo::start("fake-odoo-api-key", sandbox_->root() / "odoo");
  ASSERT_TRUE(odoo);
  const fs::path browser = install_fake_browser(*sandbox_);
  // make run's script starts the agent, then the desktop; the driver finds
  // the desktop through the environment it hands down.
  auto driver = WebDriver::open(*sandbox_, run_local_script(), {build_folder()});
  // The driver starts the run-local script with the build folder as its argument.
  ASSERT_TRUE(driver) << driver.error();
  std::vector<pid_t> first;
  // Waits for one agent that also answers ping, so the pid recorded belongs to the agent that
  // serves.
  ASSERT_TRUE(eventually([&] { return (first = agents_of(*sandbox_)).size() == 1 && sandbox_->ping(); }, 30s));
  // Exactly one run-local script process is expected.
  const auto scripts = processes_of(*sandbox_, "scripts/run-local");
  ASSERT_EQ(scripts.size(), 1u);
  // The first agent is the script's child, not one the desktop launched.
  EXPECT_EQ(parent_of(first[0]), scripts[0]) << "make run started the first agent";

  std::string script = kSubmitSignIn;
  // The script is run without arguments, so its "arguments[0]" (12 characters) is replaced by the
  // address as a JSON string literal, quoted and escaped for JavaScript. Only the first occurrence
  // is replaced, and the script holds just one.
  script.replace(script.find("arguments[0]"), 12, nlohmann::json(odoo->base_url()).dump());
  auto submitted = (*driver)->execute_async(script, 60s);
  // The script returns false when the form field or the button did not become usable within 30 s.
  ASSERT_TRUE(submitted && *submitted == true) << (submitted ? submitted->dump() : submitted.error());
  ASSERT_TRUE(eventually([&] { return !lines_of(browser).empty(); }, 20s)) << (*driver)->page_text();
  // The first address the browser was given is the sign-in address to approve.
  ASSERT_TRUE(approve_in_browser(lines_of(browser).at(0), "Ana Lima", "ana")) << lines_of(browser).at(0);

  // Approved: the page restarts the agent and shows the dashboard; the run
  // goes on with the desktop and the new agent.
  ASSERT_TRUE(eventually([&] { return (*driver)->page_text().find("Ana Lima") != std::string::npos; }, 60s))
      << (*driver)->page_text() << (*driver)->stderr_text();
  std::vector<pid_t> now;
  // One agent with a new pid: the page replaced the first agent after the approval.
  ASSERT_TRUE(eventually([&] { return (now = agents_of(*sandbox_)).size() == 1 && now[0] != first[0]; }, 30s));
  EXPECT_TRUE(sandbox_->ping());
  // The same script pid is still there: the run did not end with the first agent.
  EXPECT_EQ(processes_of(*sandbox_, "scripts/run-local"), scripts) << (*driver)->stderr_text();
  EXPECT_EQ(processes_of(*sandbox_, "bin/quelvara-desktop").size(), 1u) << (*driver)->stderr_text();
  auto projects = (*driver)->invoke("list_projects");
  ASSERT_TRUE(projects.contains("ok")) << projects.dump();
  // The new agent reaches the fake server and lists its two projects.
  EXPECT_EQ(projects["ok"].size(), 2u) << "the new agent talks to the server";

  // The end of the run (Ctrl+C, or the script stopped) takes the desktop and
  // the agent that serves now with it.
  ::kill(scripts[0], SIGTERM);
  EXPECT_TRUE(eventually([&] {
    return processes_of(*sandbox_, "scripts/run-local").empty() &&
           processes_of(*sandbox_, "bin/quelvara-desktop").empty() && agents_of(*sandbox_).empty();
  }, 30s)) << (*driver)->stderr_text();
}

TEST_F(DesktopE2E, MakeRunUsesAnAgentThatAlreadyServesAndLeavesItRunning) {
  std::string why;
  // An agent that already serves the socket before make run starts.
  auto existing = sandbox_->start_serving_agent(&why);
  ASSERT_TRUE(existing) << why;
  // The script's notice up to the ';' after the pid; the rest of the line is not checked.
  const std::string says = "run: quelvara-agentd already serves " + sandbox_->socket_path().string() + " (pid " +
                           std::to_string(existing->pid()) + ";";

  // Without a display there is nothing more to start.
  sandbox_->set_env("DISPLAY", std::nullopt);
  auto headless = start(*sandbox_, {run_local_script(), build_folder()}, "run-headless");
  sandbox_->set_env("DISPLAY", display_->name());
  ASSERT_TRUE(headless);
  // Without a display the script only checks for an agent and ends with status 0.
  EXPECT_EQ(headless->wait(60s), 0) << headless->stdout_text() << headless->stderr_text();
  EXPECT_THAT(headless->stdout_text(), HasSubstr(says));
  // Finding a serving agent must not be reported as a conflict.
  EXPECT_THAT(headless->stdout_text() + headless->stderr_text(), ::testing::Not(HasSubstr("already running")));

  // With one, the desktop joins the agent; at the end the agent stays.
  auto run = start(*sandbox_, {run_local_script(), build_folder()}, "run");
  ASSERT_TRUE(run);
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 30s)) << run->stdout_text() << run->stderr_text();
  EXPECT_THAT(run->stdout_text(), HasSubstr(says));
  // The desktop uses the existing agent; no second one appears.
  EXPECT_EQ(agents_of(*sandbox_), std::vector<pid_t>{existing->pid()}) << "no second agent was started";
  run->signal(SIGTERM);
  // The exit status is not checked; the checks that follow are that the desktop has gone and the
  // agent has not.
  run->wait(30s);
  EXPECT_TRUE(eventually([&] { return processes_of(*sandbox_, "bin/quelvara-desktop").empty(); }, 20s));
  // The agent make run found is left running when the run ends.
  EXPECT_TRUE(existing->running());
  EXPECT_TRUE(sandbox_->ping());
}

// ---- an agent that dies, or never answers ----

TEST_F(DesktopE2E, AnAgentKilledWhileTheDesktopRunsIsStartedAgainByTheDesktop) {
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();
  std::vector<pid_t> first;
  // Waits for one agent that answers ping before anything is killed.
  ASSERT_TRUE(eventually([&] { return (first = agents_of(*sandbox_)).size() == 1 && sandbox_->ping(); }, 30s));
  // The page polls the agent's health.
  ASSERT_TRUE(eventually([&] { return (*driver)->page_text().find("Ready") != std::string::npos; }, 30s))
      << (*driver)->page_text();

  ::kill(first[0], SIGKILL);
  // The revival time is measured from the kill.
  const auto killed = std::chrono::steady_clock::now();
  pid_t revived = 0;
  ASSERT_TRUE(eventually([&] {
    auto now = agents_of(*sandbox_);
    // Only a different pid that also answers ping counts as a revival.
    if (now.size() != 1 || now[0] == first[0] || !sandbox_->ping()) return false;
    revived = now[0];
    return true;
  }, 60s)) << (*driver)->stderr_text();
  const auto took = std::chrono::steady_clock::now() - killed;
  std::cout << "an agent answered again " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the kill\n";
  // Only tells a revival from none: the desktop notices the loss on its
  // health polls, 3 s apart, and then gives a new agent up to 5 s to serve.
  EXPECT_LT(took, 45s);
  // The new agent is again the program beside the desktop.
  EXPECT_EQ(fs::path(executable_of(revived)), fs::path(desktop_program()).parent_path() / "quelvara-agentd");
  EXPECT_EQ(session_of(revived), revived) << "started by the desktop's launcher, in a session of its own";
  EXPECT_TRUE(eventually([&] { return (*driver)->page_text().find("Ready") != std::string::npos; }, 30s));
}

TEST_F(DesktopE2E, AnAgentThatNeverAnswersDoesNotHoldUpTheTrayOrTheShortcut) {
  // Holds the agent's socket path: connections are accepted but never answered.
  SilentAgent silent(sandbox_->socket_path());
  ASSERT_TRUE(silent.listening());
  auto fakes = Fakes::start(*sandbox_);
  ASSERT_TRUE(fakes);
  using Clock = SilentAgent::Clock;
  // The time origin for every figure printed below.
  const auto launched = Clock::now();
  launch();
  // The agent check ends when the desktop has given up on its second probe
  // (a first attempt and one resend). Waiting for the agent would put the
  // tray and the shortcut after that, however fast or slow the machine is;
  // so at the moment both are seen registered, fewer than two give-ups may
  // have happened.
  std::optional<Clock::time_point> shortcut_at, tray_at;
  // The number of give-ups recorded at the moment the shortcut or the tray was first seen
  // registered.
  std::size_t given_up_at_shortcut = 0, given_up_at_tray = 0;
  // The default timeout applies. Each registration is timestamped only the first time it is seen,
  // so a later poll cannot move it.
  ASSERT_TRUE(eventually([&] {
    if (!shortcut_at && stderr_has("[quelvara] global shortcut Ctrl+Alt+T registered\n")) {
      given_up_at_shortcut = silent.given_up();
      shortcut_at = Clock::now();
    }
    if (!tray_at && fakes->registered() == 2) {
      given_up_at_tray = silent.given_up();
      tray_at = Clock::now();
    }
    return shortcut_at && tray_at;
  }))
      << desktop_->stderr_text();
  // Formats a time point as milliseconds after the launch.
  const auto ms = [&](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - launched).count()) + " ms";
  };
  std::string give_ups;
  for (const auto t : silent.give_up_times()) give_ups += " " + ms(t);
  // Printed in every case, so a run on a slow machine shows how close the timings came.
  const std::string figures = "after the launch: shortcut " + ms(*shortcut_at) + ", tray " + ms(*tray_at) +
                              ", the desktop gave up on the agent at" + (give_ups.empty() ? " -" : give_ups);
  std::cout << figures << "\n";
  // Fewer than two give-ups: the shortcut was registered before the agent check ended.
  EXPECT_LT(given_up_at_shortcut, 2u) << "the shortcut waited until the desktop gave up on the agent; " << figures;
  // The same bound for the tray.
  EXPECT_LT(given_up_at_tray, 2u) << "the tray waited until the desktop gave up on the agent; " << figures;
  EXPECT_EQ(fakes->items().size(), 2u);
  // The desktop did ask the stand-in: the scenario is the one meant.
  EXPECT_TRUE(eventually([&] { return silent.requests() >= 1; })) << "the desktop never asked the agent";
  // The socket is taken, so the desktop must not launch an agent beside it.
  EXPECT_TRUE(agents_of(*sandbox_).empty()) << "no agent is started beside one that holds the socket";
}

// ---- texts ----

TEST_F(DesktopE2E, UnderAGermanLocaleTheAgentDownTextsStayEnglishAndThePageExplainsThem) {
  auto locale = qv_testing::german_locale_path();
  ASSERT_TRUE(locale) << locale.error();
  // The German locale settings, passed to every program started in this test.
  const std::vector<std::string> german = {"LOCPATH=" + locale->string(), "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8",
                                           "LANGUAGE=de"};
  // The environment does switch programs to German here.
  auto probe = start(*sandbox_, {"/bin/ls", "/nonexistent-qv"}, "german-probe", german);
  ASSERT_TRUE(probe);
  probe->wait(10s);
  ASSERT_THAT(probe->stderr_text(), HasSubstr("Datei oder Verzeichnis nicht gefunden"));

  // A refused connection gives the exact OS error text checked below.
  ASSERT_TRUE(leave_dead_socket(sandbox_->socket_path()));
  const fs::path alone = sandbox_->root() / "alone";
  fs::create_directories(alone);
  // Alone in its folder, the desktop cannot launch an agent either, so the page stays on its
  // agent-down text.
  fs::copy_file(desktop_program(), alone / "quelvara-desktop");
  auto driver = WebDriver::open(*sandbox_, (alone / "quelvara-desktop").string(), {}, german);
  ASSERT_TRUE(driver) << driver.error();

  auto health = (*driver)->invoke("get_health");
  ASSERT_TRUE(health.contains("error")) << health.dump();
  // The desktop's own text and the OS error text both stay English under the German locale.
  EXPECT_EQ(health["error"], kUnreachable + " (Connection refused (os error 111))");
  EXPECT_TRUE(eventually([&] { return (*driver)->page_text().find(kAgentDown) != std::string::npos; }, 30s))
      << (*driver)->page_text();
  // The ENOENT reason for the failed launch is printed in English too.
  EXPECT_THAT((*driver)->stderr_text(),
              HasSubstr("could not launch the Quelvara agent automatically: No such file or directory (os error 2)\n"));
}

// What the login view shows when no browser could be opened: its error line,
// its hint and the address to open by hand ("" where absent or hidden).
const char* kSignInByHand = R"JS(
  const done = arguments[arguments.length - 1];
  const shown = (selector) => {
    const el = document.querySelector(selector);
    return el && !el.classList.contains("hidden") ? el.textContent.trim() : "";
  };
  done({ error: shown(".error-text"), hint: shown(".login__hint"), address: shown(".login__address") });
)JS";

TEST_F(DesktopE2E, WithoutADefaultBrowserTheSignInSaysSoInEnglishGivesTheAddressAndFindsABrowserInstalledLater) {
  auto locale = qv_testing::german_locale_path();
  ASSERT_TRUE(locale) << locale.error();
  // The same German locale as in the test above.
  const std::vector<std::string> german = {"LOCPATH=" + locale->string(), "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8",
                                           "LANGUAGE=de"};
  auto odoo = qv_e2e::FakeOdoo::start("fake-odoo-api-key", sandbox_->root() / "odoo");
  ASSERT_TRUE(odoo);
  // A tray host: without one the indicator library takes a path that
  // crashes under AddressSanitizer.
  auto fakes = Fakes::start(*sandbox_);
  ASSERT_TRUE(fakes);
  auto driver = WebDriver::open(*sandbox_, desktop_program(), {}, german);
  ASSERT_TRUE(driver) << driver.error();
  std::string submit = kSubmitSignIn;
  // The same substitution of the address literal as in the make run test.
  submit.replace(submit.find("arguments[0]"), 12, nlohmann::json(odoo->base_url()).dump());

  auto submitted = (*driver)->execute_async(submit, 60s);
  ASSERT_TRUE(submitted && *submitted == true) << (submitted ? submitted->dump() : submitted.error());
  nlohmann::json shown;
  // Read repeatedly until the by-hand address appears; the last reading is kept for the failure
  // message.
  ASSERT_TRUE(eventually([&] {
    auto got = (*driver)->execute_async(kSignInByHand);
    if (got) shown = *got;
    return got && !(*got)["address"].get<std::string>().empty();
  }, 30s)) << shown.dump() << (*driver)->stderr_text();
  // The page's texts stay English under the German locale.
  EXPECT_EQ(shown["error"], "No web browser could be opened.");
  EXPECT_EQ(shown["hint"], "Open this address in a browser to sign in:");
  const std::string address = shown["address"];
  EXPECT_TRUE(address.starts_with(odoo->base_url() + "/quelvara/link_device?")) << address;
  // The desktop did run in German: GIO's own text, which the page never sees.
  EXPECT_THAT((*driver)->stderr_text(),
              HasSubstr("[quelvara] warning: no web browser could be opened: Vorgang wird nicht unterst"));

  // A browser installed meanwhile serves the next attempt.
  auto cancelled = (*driver)->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const cancel = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Cancel");
    if (cancel) cancel.click();
    done(Boolean(cancel));
  )JS");
  // The Cancel button must exist and be clicked before a second attempt.
  ASSERT_TRUE(cancelled && *cancelled == true);
  // Installing a browser now lets the next attempt open one.
  const fs::path browser = install_fake_browser(*sandbox_);
  // The same submission as before, now with a browser present.
  submitted = (*driver)->execute_async(submit, 60s);
  ASSERT_TRUE(submitted && *submitted == true) << (submitted ? submitted->dump() : submitted.error());
  ASSERT_TRUE(eventually([&] { return !lines_of(browser).empty(); }, 20s)) << (*driver)->page_text();
  const std::string opened = lines_of(browser).at(0);
  // The second attempt reaches the browser with a fresh sign-in address.
  EXPECT_TRUE(opened.starts_with(odoo->base_url() + "/quelvara/link_device?")) << opened;
  auto after = (*driver)->execute_async(kSignInByHand);
  ASSERT_TRUE(after);
  // With a browser opened, the error and the address are gone and only the waiting hint shows.
  EXPECT_EQ(*after, (nlohmann::json{{"error", ""}, {"hint", "Waiting for you to approve in your browser..."},
                                    {"address", ""}}));

  // Approved in the browser: the page goes on to the dashboard.
  ASSERT_TRUE(approve_in_browser(opened, "Ana Lima", "ana")) << opened;
  // The approved user's name on the page shows the dashboard.
  EXPECT_TRUE(eventually([&] { return (*driver)->page_text().find("Ana Lima") != std::string::npos; }, 60s))
      << (*driver)->page_text() << (*driver)->stderr_text();
}

TEST_F(DesktopE2E, AShortcutThatCouldNotBeRegisteredIsNotAdvertised) {
  KeyGrab other(display_->name());
  // The chord is taken before the desktop starts, so its registration fails.
  ASSERT_TRUE(other.held());
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();
  // The label command reports the failed registration instead of a label.
  EXPECT_EQ((*driver)->invoke("toggle_timer_shortcut_label"),
            (nlohmann::json{{"error", "the global shortcut Ctrl+Alt+T is not registered"}}));
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = (*driver)->page_text();
    // The footer with the version shows the page has rendered; only then does the missing chord
    // text mean something.
    return text.find("Quelvara Stintdesk \xC2\xB7 v0.1.0") != std::string::npos;
  }, 30s)) << text;
  // The page does not show the chord anywhere.
  EXPECT_EQ(text.find("Ctrl+Alt+T"), std::string::npos) << text;
}

// ---- the window's colours ----

TEST_F(DesktopE2E, TheWindowNeverShowsALightBackgroundBeforeTheDarkPagePaints) {
  // The scripted agent answers the page's first requests; the first GetHealth it receives marks
  // the page as painted.
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  launch();
  // Watch one point of the page's background (the left edge, half way down)
  // from the moment the window maps until well after the page first asked
  // for the agent's health, by which time it has painted. A busy machine
  // takes fewer samples in that time; the watch goes on until there are
  // enough.
  double brightest = 0;
  // The brightest pixel seen, kept for the failure message.
  unsigned brightest_rgb = 0;
  int samples = 0;
  std::optional<std::chrono::steady_clock::time_point> painted;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Samples as fast as possible: each pass reads the window's rectangle and one pixel afresh.
  while (std::chrono::steady_clock::now() < give_up) {
    // The first GetHealth received starts the 1.5 s of watching after the paint.
    if (!painted && agent->first("GetHealth")) painted = std::chrono::steady_clock::now();
    // Ends only with both 1.5 s past the paint and more than 10 samples taken, however slow the
    // machine.
    if (painted && std::chrono::steady_clock::now() > *painted + 1500ms && samples > 10) break;
    auto window = shown_window();
    // The window may not be mapped yet, or may be unmapped for a moment; such passes take no
    // sample.
    if (!window) continue;
    auto rect = screen_rect_of(display_->name(), window->id);
    if (!rect) continue;
    // Six pixels in from the left edge, half way down the window.
    auto pixel = screen_pixel(display_->name(), rect->x + 6, rect->y + rect->height / 2);
    if (!pixel) continue;
    ++samples;
    if (luminance(*pixel) > brightest) {
      brightest = luminance(*pixel);
      brightest_rgb = *pixel;
    }
  }
  ASSERT_TRUE(painted) << desktop_->stderr_text();
  ASSERT_GT(samples, 10);
  // A luminance below 0.2 counts as dark; the brightest colour is printed in hex.
  EXPECT_LT(brightest, 0.2) << "the window showed #" << std::hex << brightest_rgb;
}

// The share of light pixels in a column three quarters across a pop-up.
double light_share(const std::string& display, const ScreenRect& popup) {
  // Every second row of one column is sampled, three quarters across the pop-up, with 3 pixels
  // skipped at the top and bottom. For a pop-up 100 pixels high, rows y+3 to y+95 give 47 samples.
  int light = 0, all = 0;
  for (int y = popup.y + 3; y < popup.y + popup.height - 3; y += 2) {
    auto pixel = screen_pixel(display, popup.x + popup.width * 3 / 4, y);
    if (!pixel) continue;
    ++all;
    // A pixel with luminance above 0.5 counts as light.
    if (luminance(*pixel) > 0.5) ++light;
  }
  // -1 when no pixel could be read; otherwise the light share, from 0 to 1.
  return all == 0 ? -1 : static_cast<double>(light) / all;
}

TEST_F(DesktopE2E, TheOpenListOfASelectFollowsThePagesTheme) {
  // Builds a ListProjects reply with six projects, ids 1 to 6, named "Project 1" to "Project 6",
  // each with no tasks.
  std::string projects = R"(ListProjects={"type":"Projects","projects":[)";
  for (int i = 1; i <= 6; ++i) {
    if (i > 1) projects += ',';
    projects += R"({"id":)" + std::to_string(i) + R"(,"name":"Project )" + std::to_string(i) + R"(","tasks":[]})";
  }
  projects += "]}";
  // The replies also give a signed-in user and no active project, so the page shows the project
  // select.
  auto agent = ScriptedAgent::start(*sandbox_, {R"(WhoAmI={"type":"CurrentUser","display_name":"Ana"})", projects,
                                                R"(GetActiveProject={"type":"ActiveProjectInfo","active":null})"});
  ASSERT_TRUE(agent);
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();
  std::optional<WindowInfo> window;
  // The window's id is kept, to turn page coordinates into screen coordinates.
  ASSERT_TRUE(eventually([&] { return (window = shown_window()).has_value(); }, 30s));

  // The dark theme is checked first, then the light one, in the same page.
  for (const std::string theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    // The page's own theme toggle, until the page shows the theme wanted.
    auto rect = (*driver)->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const wanted = )JS" + nlohmann::json(theme).dump() + R"JS(;
      const deadline = Date.now() + 30000;
      const step = () => {
        const select = document.getElementById("project-select");
        const ready = select && select.options.length > 6;
        if (ready && document.documentElement.getAttribute("data-theme") === wanted) {
          // The colours follow the theme in short transitions; the list is
          // opened once they have ended (animations that repeat never end).
          const settled = () => document.getAnimations().every(
              (a) => a.playState !== "running" || a.effect.getComputedTiming().iterations === Infinity);
          const measure = () => {
            if (!settled() && Date.now() < deadline) return setTimeout(measure, 20);
            if (!settled()) return done(null);
            const r = select.getBoundingClientRect();
            done({ x: r.left + r.width / 2, y: r.top + r.height / 2 });
          };
          measure();
          return;
        }
        if (Date.now() > deadline) return done(null);
        const toggle = document.querySelector("button[title='Toggle theme'], button[aria-label='Toggle theme']");
        if (ready && toggle) toggle.click();
        setTimeout(step, 300);
      };
      step();
    )JS", 60s);
    // The script returns null when the theme never took effect or the animations never settled
    // within 30 s.
    ASSERT_TRUE(rect && rect->is_object()) << (rect ? rect->dump() : rect.error()) << (*driver)->page_text();
    auto origin = screen_rect_of(display_->name(), window->id);
    ASSERT_TRUE(origin);
    // The centre of the select in page pixels, plus the window's position on the screen.
    const int x = origin->x + static_cast<int>((*rect)["x"].get<double>());
    const int y = origin->y + static_cast<int>((*rect)["y"].get<double>());
    // --sync waits until the pointer has arrived before the click, so the click lands on the
    // select.
    auto click = run_in(*sandbox_, {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_EQ(click.status, 0) << click.err;
    std::vector<ScreenRect> popups;
    // A pop-up window appears when the select's list opens.
    ASSERT_TRUE(eventually([&] { return !(popups = popup_windows(display_->name())).empty(); }, 10s))
        << "the select's list did not open";
    // The list may still be on its first paint: look until it shows the
    // theme's colours, and report the last share seen when it never does.
    double share = -1;
    const bool dark = theme == "dark";
    // Dark passes when under 30 % of the column is light, light when over 70 % is.
    const bool drawn = eventually([&] {
      share = light_share(display_->name(), popups.front());
      return dark ? share < 0.3 : share > 0.7;
    }, 10s);
    if (dark) {
      EXPECT_TRUE(drawn) << "the list is drawn light in the dark theme: light share " << share;
    } else {
      EXPECT_TRUE(drawn) << "the list is drawn dark in the light theme: light share " << share;
    }
    // Escape closes the list.
    auto escape = run_in(*sandbox_, {"xdotool", "key", "Escape"});
    ASSERT_EQ(escape.status, 0) << escape.err;
    // The pop-up must be gone before the next theme is set, so the next check sees a fresh list.
    ASSERT_TRUE(eventually([&] { return popup_windows(display_->name()).empty(); }, 10s));
  }
}

}  // namespace
}  // namespace qv_desktop_e2e
