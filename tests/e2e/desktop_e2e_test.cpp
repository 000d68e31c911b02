// The real quelvara-desktop under Xvfb in a private D-Bus session: its
// window, single instance, agent start, tray, shortcut and the page bridge
// driven through WebKitWebDriver.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <thread>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_harness.hpp"

namespace qv_desktop_e2e {
namespace {

using ::testing::HasSubstr;
using qv_e2e::eventually;

const std::string kUnreachable = "could not reach the Quelvara agent \xE2\x80\x94 is it running?";

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = Sandbox::create();
    ASSERT_TRUE(sandbox_) << "no sandbox (is scripts/with-session around the tests?)";
    display_ = PrivateDisplay::start(*sandbox_);
    ASSERT_TRUE(display_) << "no Xvfb";
  }
  void TearDown() override {
    desktop_.reset();
    if (sandbox_) kill_agents_of(*sandbox_);
  }

  // The desktop as the user starts it.
  void launch(const std::string& program = desktop_program()) {
    desktop_ = start(*sandbox_, {program}, "desktop");
    ASSERT_TRUE(desktop_);
  }

  std::optional<WindowInfo> shown_window() const {
    for (const auto& w : main_windows(display_->name())) {
      if (w.viewable) return w;
    }
    return std::nullopt;
  }

  bool stderr_has(const std::string& text) const {
    return desktop_ && desktop_->stderr_text().find(text) != std::string::npos;
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<PrivateDisplay> display_;
  std::unique_ptr<Process> desktop_;
};

TEST_F(DesktopE2E, OneFramelessWindowThatHidesOnCloseAndReturnsOnASecondLaunch) {
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  launch();
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 20s)) << desktop_->stderr_text();
  const auto windows = main_windows(display_->name());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].width, 440);
  EXPECT_EQ(windows[0].height, 760);
  EXPECT_TRUE(windows[0].undecorated);

  request_close(display_->name(), windows[0].id);
  ASSERT_TRUE(eventually([&] { return !shown_window(); }, 10s)) << desktop_->stderr_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(desktop_->running()) << "closing the window must not end the program";

  auto second = run_in(*sandbox_, {desktop_program()});
  EXPECT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 20s))
      << "the first instance shows its window; " << desktop_->stderr_text();
  EXPECT_EQ(main_windows(display_->name()).size(), 1u);
  EXPECT_TRUE(desktop_->running());

  // SIGTERM ends the main loop in order.
  desktop_->signal(SIGTERM);
  EXPECT_EQ(desktop_->wait(20s), 0) << desktop_->stderr_text();
}

TEST_F(DesktopE2E, StartsTheAgentBesideItselfAndThePagesFirstRequestsSucceed) {
  ASSERT_TRUE(agents_of(*sandbox_).empty());
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();
  // Sent at once: the bridge holds it until the agent check has ended.
  auto health = (*driver)->invoke("get_health");
  ASSERT_TRUE(health.contains("ok")) << health.dump() << (*driver)->stderr_text();
  EXPECT_EQ(health["ok"]["timer"]["state"]["status"], "stopped");

  const auto agents = agents_of(*sandbox_);
  ASSERT_EQ(agents.size(), 1u);
  const pid_t agent = agents[0];
  EXPECT_EQ(fs::path(executable_of(agent)), fs::path(desktop_program()).parent_path() / "quelvara-agentd");
  EXPECT_EQ(session_of(agent), agent) << "the agent runs in a session of its own";

  EXPECT_EQ((*driver)->invoke("who_am_i"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ((*driver)->invoke("toggle_timer_shortcut_label"), (nlohmann::json{{"ok", "Ctrl+Alt+T"}}));
  EXPECT_EQ((*driver)->invoke("bring_to_front"), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ((*driver)->invoke("Ping"), (nlohmann::json{{"error", "Command Ping not found"}}));
  EXPECT_EQ((*driver)->invoke("ping"), (nlohmann::json{{"ok", true}}));
}

TEST_F(DesktopE2E, WithoutAnAgentProgramTheWindowStillWorksAndCommandsSayWhy) {
  // A desktop alone in its folder: no agent beside it.
  const fs::path alone = sandbox_->root() / "alone";
  fs::create_directories(alone);
  fs::copy_file(desktop_program(), alone / "quelvara-desktop");
  auto driver = WebDriver::open(*sandbox_, (alone / "quelvara-desktop").string());
  ASSERT_TRUE(driver) << driver.error();
  auto health = (*driver)->invoke("get_health");
  ASSERT_TRUE(health.contains("error")) << health.dump();
  EXPECT_THAT(health["error"].get<std::string>(), HasSubstr(kUnreachable));
  EXPECT_EQ((*driver)->invoke("toggle_timer_shortcut_label"), (nlohmann::json{{"ok", "Ctrl+Alt+T"}}));
  EXPECT_THAT((*driver)->stderr_text(),
              HasSubstr("could not launch the Quelvara agent automatically: No such file or directory (os error 2)\n"));
  EXPECT_TRUE(agents_of(*sandbox_).empty());
}

TEST_F(DesktopE2E, ThePageBridgeOpensOnlyWebAddressesAndShowsNotifications) {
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
  EXPECT_THAT(refused["error"].get<std::string>(), HasSubstr("invalid url"));

  EXPECT_EQ((*driver)->invoke("open_dashboard"), (nlohmann::json{{"ok", nullptr}})) << (*driver)->stderr_text();
  ASSERT_TRUE(eventually([&] { return !lines_of(browser).empty(); }, 10s));
  EXPECT_EQ(lines_of(browser), std::vector<std::string>{"https://odoo.test/my?x=1"});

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
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ((*bridge)["granted"], true);
  EXPECT_EQ((*bridge)["permission"], "granted");
  EXPECT_TRUE((*bridge)["sent"].is_null());
  EXPECT_EQ((*bridge)["unknown"], R"({"ok":false,"error":"unknown bridge operation: window.destroy"})");
  EXPECT_EQ((*bridge)["alias"], true);
  ASSERT_TRUE(eventually([&] { return !fakes->notifications().empty(); }, 10s));
  EXPECT_EQ(fakes->notifications()[0],
            (nlohmann::json{{"app_name", "Quelvara Stintdesk"}, {"summary", "Quelvara Stintdesk"},
                            {"body", "Screenshot captured"}}));
  EXPECT_EQ(lines_of(browser).size(), 1u) << "the file address never reached the browser";

  // The page stays the app's own: no new windows, no navigation elsewhere.
  auto stayed = (*driver)->execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const opened = window.open("quelvara://app/index.html");
    location.assign("http://127.0.0.1:9/elsewhere");
    setTimeout(() => done({ opened: opened === null, href: location.href }), 700);
  )JS");
  ASSERT_TRUE(stayed) << stayed.error();
  EXPECT_EQ((*stayed)["opened"], true);
  EXPECT_EQ((*stayed)["href"], "quelvara://app/index.html");
}

TEST_F(DesktopE2E, TrayIconsAndTheirMenuDriveTheAgentAndExitLeavesItRunning) {
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  auto fakes = Fakes::start(*sandbox_);
  ASSERT_TRUE(fakes);
  launch();
  std::vector<nlohmann::json> items;
  ASSERT_TRUE(eventually([&] { return (items = fakes->items()).size() == 2; }, 20s)) << desktop_->stderr_text();
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(items[0]["id"], "main");
  EXPECT_EQ(items[0]["title"], "Quelvara Stintdesk");
  EXPECT_TRUE(items[0]["labels"].empty());
  EXPECT_EQ(items[1]["id"], "main-tray");
  EXPECT_EQ(items[1]["title"], "Quelvara Stintdesk");
  EXPECT_EQ(items[1]["labels"], (nlohmann::json{"Dashboard", "My Dashboard (web)", "Settings", "-", "Start Tracking",
                                                "Pause Tracking", "Resume Tracking", "Stop Tracking", "-", "Exit"}));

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
  EXPECT_EQ(desktop_->wait(10s), 0);
  EXPECT_TRUE(sandbox_->ping()) << "the agent keeps running";
}

TEST_F(DesktopE2E, TheShortcutTogglesTheTimerAndRaisesTheWindow) {
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  launch();
  ASSERT_TRUE(eventually([&] { return stderr_has("[quelvara] global shortcut Ctrl+Alt+T registered\n"); }, 20s))
      << desktop_->stderr_text();
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 10s));
  request_close(display_->name(), shown_window()->id);
  ASSERT_TRUE(eventually([&] { return !shown_window(); }, 10s));

  auto key = run_in(*sandbox_, {"xdotool", "key", "ctrl+alt+t"});
  ASSERT_EQ(key.status, 0) << key.err;
  ASSERT_TRUE(eventually([&] {
    auto r = agent->requests();
    return std::find(r.begin(), r.end(), "StartTimer") != r.end();
  }, 10s)) << desktop_->stderr_text();
  // The timer state was read before the timer was started.
  const auto requests = agent->requests();
  const auto started = std::find(requests.begin(), requests.end(), "StartTimer");
  EXPECT_NE(std::find(requests.begin(), started, "GetHealth"), started);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "StartTimer"), 1);
  EXPECT_TRUE(eventually([&] { return shown_window().has_value(); }, 10s));
  EXPECT_THAT(desktop_->stderr_text(), ::testing::Not(HasSubstr("warning")));
}

TEST_F(DesktopE2E, AShortcutHeldByAnotherClientIsReportedAndStartUpCompletes) {
  KeyGrab other(display_->name());
  ASSERT_TRUE(other.held());
  auto agent = ScriptedAgent::start(*sandbox_);
  ASSERT_TRUE(agent);
  auto fakes = Fakes::start(*sandbox_);
  ASSERT_TRUE(fakes);
  launch();
  ASSERT_TRUE(eventually([&] { return stderr_has("[quelvara] warning: could not register the global shortcut "
                                                 "Ctrl+Alt+T: "); }, 20s))
      << desktop_->stderr_text();
  EXPECT_TRUE(stderr_has(". The app works normally; the hotkey simply will not fire.\n"));
  EXPECT_TRUE(eventually([&] { return fakes->items().size() == 2; }, 10s)) << "the tray is up";
  EXPECT_TRUE(shown_window().has_value());
  EXPECT_TRUE(desktop_->running());
}

// ---- browser sign-in against the real agent and the fake Odoo server ----

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::istringstream parts(url.substr(q + 1));
  std::string part;
  while (std::getline(parts, part, '&')) {
    const auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    int n = 0;
    char* value = curl_easy_unescape(nullptr, part.c_str() + eq + 1, static_cast<int>(part.size() - eq - 1), &n);
    out[part.substr(0, eq)] = std::string(value, static_cast<std::size_t>(n));
    curl_free(value);
  }
  return out;
}

bool http_get(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  return ok;
}

TEST_F(DesktopE2E, AnApprovedBrowserSignInTakesEffectAfterRestartAgent) {
  auto odoo = qv_e2e::FakeOdoo::start("fake-odoo-api-key", sandbox_->root() / "odoo");
  ASSERT_TRUE(odoo);
  fs::create_directories(sandbox_->config_dir());
  std::ofstream(sandbox_->config_dir() / "config.toml") << "[odoo]\nbase_url = \"" << odoo->base_url() << "\"\n";
  const fs::path browser = install_fake_browser(*sandbox_);
  auto driver = WebDriver::open(*sandbox_, desktop_program());
  ASSERT_TRUE(driver) << driver.error();

  EXPECT_EQ((*driver)->invoke("start_device_link"), (nlohmann::json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !lines_of(browser).empty(); }, 10s));
  const std::string auth_url = lines_of(browser).at(0);
  EXPECT_TRUE(auth_url.starts_with(odoo->base_url() + "/quelvara/link_device?")) << auth_url;
  auto query = query_of(auth_url);
  ASSERT_TRUE(query.count("port") && query.count("state")) << auth_url;

  // The user approves in the browser: Odoo sends it back to the agent.
  char* state = curl_easy_escape(nullptr, query["state"].c_str(), static_cast<int>(query["state"].size()));
  const std::string callback = "http://127.0.0.1:" + query["port"] + "/callback?state=" + state +
                               "&key=fake-odoo-api-key&user_name=Ana&user_login=ana";
  curl_free(state);
  ASSERT_TRUE(http_get(callback));
  nlohmann::json status;
  ASSERT_TRUE(eventually([&] {
    status = (*driver)->invoke("get_device_link_status");
    return status.contains("ok") && status["ok"]["status"] != "Pending";
  }, 20s)) << status.dump();
  EXPECT_EQ(status, (nlohmann::json{{"ok", {{"status", "Approved"}, {"display_name", "Ana"}}}}));

  const auto before = agents_of(*sandbox_);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ((*driver)->invoke("restart_agent"), (nlohmann::json{{"ok", nullptr}}));
  const auto after = agents_of(*sandbox_);
  ASSERT_EQ(after.size(), 1u) << "one agent serves after the restart";
  EXPECT_NE(after[0], before[0]);

  auto projects = (*driver)->invoke("list_projects");
  ASSERT_TRUE(projects.contains("ok")) << projects.dump();
  ASSERT_EQ(projects["ok"].size(), 2u) << projects.dump();
  EXPECT_EQ(projects["ok"][0]["name"], "Internal");
  EXPECT_EQ(projects["ok"][1]["name"], "Website");
}

}  // namespace
}  // namespace qv_desktop_e2e
