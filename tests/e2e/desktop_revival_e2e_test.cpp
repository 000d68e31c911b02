// The real quelvara-desktop over minutes of an agent that keeps dying: killed
// again and again while the desktop runs, or unable to start at all, and
// killed under a running timer while the window is closed to the tray or
// covered by another program's window. The
// desktop brings the agent back at most once every 30 s, so these tests run
// for minutes (label "long").

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_harness.hpp"
#include "desktop_test_fixture.hpp"

namespace qv_desktop_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qv_e2e::eventually;
using Clock = std::chrono::steady_clock;

const std::string kAgentDown = "The background agent isn't running. Quelvara will keep trying to reach it.";
const std::string kTimerRestored = "The agent restarted; your timer is paused. Resume to go on.";

long long seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

class DesktopRevival : public DesktopSandboxTest {
 protected:
  void SetUp() override {
    DesktopSandboxTest::SetUp();
    if (HasFatalFailure()) return;
    // The tray host; without one the indicator library would also take a
    // path that crashes under AddressSanitizer.
    fakes_ = Fakes::start(*sandbox_);
    ASSERT_TRUE(fakes_) << "no tray host";
  }
  void TearDown() override {
    driver_.reset();
    DesktopSandboxTest::TearDown();
  }

  // The desktop `program` as the driver starts it, once its page and both
  // tray items are there; the process is found by `name`.
  void open_desktop(const std::string& program, const std::string& name) {
    auto driver = WebDriver::open(*sandbox_, program);
    ASSERT_TRUE(driver) << driver.error();
    driver_ = std::move(*driver);
    ASSERT_TRUE(eventually([&] { return fakes_->registered() == 2; }, 60s)) << driver_->stderr_text();
    const auto desktops = processes_of(*sandbox_, name);
    ASSERT_EQ(desktops.size(), 1u);
    desktop_ = desktops[0];
    name_ = name;
  }

  // The desktop opened first still runs. Looked up among the processes of
  // its name, not compared with them: while the desktop starts an agent its
  // forked child carries the same name until it runs the agent program.
  bool desktop_runs() const { return std::ranges::count(processes_of(*sandbox_, name_), desktop_) == 1; }

  bool page_shows(const std::string& text) const {
    return driver_->page_text().find(text) != std::string::npos;
  }

  // Runs `body` (a function body) in the page and hands back what it returns.
  nlohmann::json page(const std::string& body) {
    auto got = driver_->execute_async("arguments[arguments.length - 1]((() => {" + body + "})());");
    return got ? *got : nlohmann::json();
  }

  std::optional<WindowInfo> shown_window() const {
    for (const auto& w : main_windows(display_->name())) {
      if (w.viewable) return w;
    }
    return std::nullopt;
  }

  // Closes the window to the tray as the user does: a pointer click on the
  // close button of its title bar.
  void close_to_tray() {
    nlohmann::json button;
    ASSERT_TRUE(eventually([&] {
      button = page("const b = document.querySelector(\"button[title='Close to tray']\"); if (!b) return null;"
                    " const r = b.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };");
      return button.is_object();
    }, 30s)) << driver_->page_text();
    const auto window = shown_window();
    ASSERT_TRUE(window);
    const auto origin = screen_rect_of(display_->name(), window->id);
    ASSERT_TRUE(origin);
    const int x = origin->x + static_cast<int>(button["x"].get<double>());
    const int y = origin->y + static_cast<int>(button["y"].get<double>());
    auto clicked =
        run_in(*sandbox_, {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    ASSERT_EQ(clicked.status, 0) << clicked.err;
    ASSERT_TRUE(eventually([&] { return !shown_window(); }, 30s)) << driver_->stderr_text();
  }

  // The time of the last health report the page took in: every poll's
  // report carries its own, so a new one means another poll came and went.
  // Read from the page's own module, which the document has loaded already.
  std::string last_report_time() {
    auto got = driver_->execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      import(new URL("assets/app.js", document.baseURI).href).then(
        (m) => done(String(m.uiState.health?.as_of ?? "")), (e) => done("failed: " + e));
    )JS");
    return got && got->is_string() ? got->get<std::string>() : std::string();
  }

  // Waits until the page has taken in `count` more health reports.
  bool polls_pass(int count) {
    std::string last = last_report_time();
    int seen = 0;
    return eventually([&] {
      const std::string now = last_report_time();
      if (!now.empty() && now != last) {
        ++seen;
        last = now;
      }
      return seen >= count;
    }, 120s, 250ms);
  }

  std::vector<nlohmann::json> notifications_saying(const std::string& body) const {
    std::vector<nlohmann::json> out;
    for (auto& n : fakes_->notifications()) {
      if (n.value("body", "") == body) out.push_back(n);
    }
    return out;
  }

  bool page_shows_tracking() {
    return page("return document.querySelector('.timer-hero__label')?.textContent;") == "Tracking";
  }

  bool page_has_focus() { return page("return document.hasFocus();") == true; }

  // Kills the agent under its running timer and waits until the desktop has
  // brought another one back, with the timer paused.
  void kill_the_agent_under_a_running_timer() {
    const auto before = agents_of(*sandbox_);
    ASSERT_EQ(before.size(), 1u);
    ::kill(before[0], SIGKILL);
    ASSERT_TRUE(eventually([&] {
      const auto now = agents_of(*sandbox_);
      return now.size() == 1 && now[0] != before[0] && sandbox_->ping();
    }, 150s)) << driver_->stderr_text();
    auto health = sandbox_->request(R"({"type":"GetHealth"})");
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ((*health)["timer"]["state"].value("status", ""), "paused") << health->dump();
  }

  // The one notification that says the timer came back paused.
  static std::vector<nlohmann::json> restored_notification_once() {
    return {{{"app_name", "Quelvara Stintdesk"}, {"summary", "Quelvara Stintdesk"}, {"body", kTimerRestored}}};
  }

  // A serving agent with "finn" signed in, so the page shows the dashboard;
  // null (with the reason reported) when it could not be had.
  std::unique_ptr<qv_e2e::Process> agent_with_finn_signed_in() {
    std::string why;
    auto agent = sandbox_->start_serving_agent(&why);
    EXPECT_TRUE(agent) << why;
    if (!agent) return nullptr;
    auto login = sandbox_->request(R"({"type":"Login","identifier":"finn","secret":"s"})");
    const bool signed_in = login && (*login)["type"] == "LoggedIn";
    EXPECT_TRUE(signed_in) << (login ? login->dump() : login.error());
    return signed_in ? std::move(agent) : nullptr;
  }

  // A request the agent answers with Ack.
  void expect_ack(const std::string& request) {
    auto reply = sandbox_->request(request);
    ASSERT_TRUE(reply && (*reply)["type"] == "Ack") << request << ": " << (reply ? reply->dump() : reply.error());
  }

  // The desktop showing finn's running timer; `agent` gets the agent that
  // runs it (ended with the handle).
  void open_desktop_over_a_running_timer(std::unique_ptr<qv_e2e::Process>& agent) {
    agent = agent_with_finn_signed_in();
    ASSERT_TRUE(agent);
    ASSERT_NO_FATAL_FAILURE(expect_ack(R"({"type":"StartTimer","note":null})"));
    ASSERT_NO_FATAL_FAILURE(open_desktop(desktop_program(), "bin/quelvara-desktop"));
    ASSERT_TRUE(eventually([&] { return page_shows("finn") && page_shows_tracking(); }, 60s))
        << driver_->page_text();
  }

  // The tray's Exit ends the desktop, in order and without a sanitizer's report.
  void exit_through_the_tray() {
    ASSERT_TRUE(fakes_->click("main-tray", "Exit"));
    EXPECT_TRUE(eventually([&] { return processes_of(*sandbox_, name_).empty(); }, 60s)) << driver_->stderr_text();
    EXPECT_THAT(driver_->stderr_text(), Not(HasSubstr("Sanitizer")));
  }

  std::unique_ptr<Fakes> fakes_;
  std::unique_ptr<WebDriver> driver_;
  pid_t desktop_ = 0;
  std::string name_;
};

TEST_F(DesktopRevival, TheDesktopLivesThroughAnAgentKilledFourTimesInARow) {
  auto first = agent_with_finn_signed_in();
  ASSERT_TRUE(first);
  open_desktop(desktop_program(), "bin/quelvara-desktop");
  ASSERT_TRUE(eventually([&] { return page_shows("finn") && page_shows("Ready"); }, 60s)) << driver_->page_text();

  const auto began = Clock::now();
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    const auto before = agents_of(*sandbox_);
    ASSERT_EQ(before.size(), 1u);
    ::kill(before[0], SIGKILL);
    // At most one start every 30 s, each noticed within two health polls.
    pid_t revived = 0;
    ASSERT_TRUE(eventually([&] {
      const auto now = agents_of(*sandbox_);
      if (now.size() != 1 || now[0] == before[0] || !sandbox_->ping()) return false;
      revived = now[0];
      return true;
    }, 150s)) << driver_->stderr_text();
    std::cout << "kill " << round << ": agent " << revived << " answers, " << seconds_since(began)
              << " s after the first kill\n";
    ASSERT_TRUE(desktop_runs()) << driver_->stderr_text();
  }

  // The tray reaches the agent that serves now, for the user it restored.
  ASSERT_TRUE(fakes_->click("main-tray", "Start Tracking"));
  nlohmann::json health;
  EXPECT_TRUE(eventually([&] {
    auto got = sandbox_->request(R"({"type":"GetHealth"})");
    if (got) health = *got;
    return got && (*got)["tracking"]["state"].value("status", "") == "active";
  }, 30s)) << health.dump();
  // The page is still the dashboard, and it answers.
  EXPECT_TRUE(eventually([&] { return page_shows("finn") && page_shows("Sync now") && page_shows("Ready"); },
                         60s))
      << driver_->page_text();
  auto reply = driver_->invoke("who_am_i");
  EXPECT_EQ(reply, (nlohmann::json{{"ok", "finn"}}));
  exit_through_the_tray();
}

TEST_F(DesktopRevival, ATimerBroughtBackPausedWhileTheWindowIsInTheTrayIsNotifiedOnce) {
  std::unique_ptr<qv_e2e::Process> first;
  ASSERT_NO_FATAL_FAILURE(open_desktop_over_a_running_timer(first));

  // Closed to the tray, the page knows that nobody sees it.
  close_to_tray();
  ASSERT_TRUE(eventually([&] { return page("return document.visibilityState;") == "hidden"; }, 30s));

  ASSERT_NO_FATAL_FAILURE(kill_the_agent_under_a_running_timer());

  // Said once, and not again at the polls that follow.
  ASSERT_TRUE(eventually([&] { return !notifications_saying(kTimerRestored).empty(); }, 60s))
      << driver_->stderr_text();
  ASSERT_TRUE(polls_pass(3)) << "the page stopped polling";
  EXPECT_EQ(notifications_saying(kTimerRestored), restored_notification_once());

  // Shown again, the page says it itself; nothing more goes out.
  ASSERT_TRUE(fakes_->click("main-tray", "Dashboard"));
  ASSERT_TRUE(eventually([&] { return shown_window().has_value(); }, 30s));
  ASSERT_TRUE(eventually([&] { return page("return document.visibilityState;") == "visible"; }, 30s));
  EXPECT_TRUE(eventually([&] { return page_shows(kTimerRestored); }, 30s)) << driver_->page_text();
  ASSERT_TRUE(polls_pass(2)) << "the page stopped polling";
  EXPECT_EQ(notifications_saying(kTimerRestored).size(), 1u);
  exit_through_the_tray();
}

// A window shown under another program's window stays "visible" to its
// page; only the focus tells that nobody sees the page's notice, and then
// the desktop says it too, once. In front and active, the page says it
// itself and nothing goes out.
TEST_F(DesktopRevival, ATimerBroughtBackPausedWhileAnotherWindowCoversTheWindowIsNotifiedOnce) {
  std::unique_ptr<qv_e2e::Process> first;
  ASSERT_NO_FATAL_FAILURE(open_desktop_over_a_running_timer(first));

  // In front and active, as the tray's Dashboard leaves it.
  ASSERT_TRUE(fakes_->click("main-tray", "Dashboard"));
  ASSERT_TRUE(eventually([&] { return page_has_focus(); }, 30s)) << "the shown window never got the focus";
  ASSERT_NO_FATAL_FAILURE(kill_the_agent_under_a_running_timer());
  ASSERT_TRUE(eventually([&] { return page_shows(kTimerRestored); }, 60s)) << driver_->page_text();
  ASSERT_TRUE(polls_pass(3)) << "the page stopped polling";
  EXPECT_TRUE(page_has_focus());
  EXPECT_EQ(notifications_saying(kTimerRestored), std::vector<nlohmann::json>{});

  // Resumed; then another program opens its window over this one and takes
  // the focus.
  ASSERT_NO_FATAL_FAILURE(expect_ack(R"({"type":"ResumeTimer"})"));
  ASSERT_TRUE(eventually([&] { return page_shows_tracking(); }, 60s)) << driver_->page_text();
  const auto window = shown_window();
  ASSERT_TRUE(window);
  const auto area = screen_rect_of(display_->name(), window->id);
  ASSERT_TRUE(area);
  auto cover = CoveringWindow::open(display_->name(), *area);
  ASSERT_TRUE(cover) << "no window of another program could be mapped and focused";
  ASSERT_TRUE(eventually([&] { return !page_has_focus(); }, 30s)) << "the page kept the focus";
  EXPECT_EQ(page("return document.visibilityState;"), "visible");

  ASSERT_NO_FATAL_FAILURE(kill_the_agent_under_a_running_timer());
  ASSERT_TRUE(eventually([&] { return !notifications_saying(kTimerRestored).empty(); }, 60s))
      << driver_->stderr_text();
  ASSERT_TRUE(polls_pass(3)) << "the page stopped polling";
  EXPECT_EQ(notifications_saying(kTimerRestored), restored_notification_once());
  EXPECT_TRUE(cover->focused()) << "the desktop took the focus from the other window";
  cover.reset();
  exit_through_the_tray();
}

TEST_F(DesktopRevival, AnAgentProgramThatExitsAtOnceIsTriedAtMostEvery30sWhileTheDesktopAnswers) {
  // The desktop beside an agent program that notes its start and exits.
  const fs::path folder = sandbox_->root() / "exits";
  fs::create_directories(folder);
  fs::copy_file(desktop_program(), folder / "quelvara-desktop");
  const fs::path starts = sandbox_->root() / "agent-starts";
  std::ofstream(folder / "quelvara-agentd") << "#!/bin/sh\ncut -d' ' -f1 /proc/uptime >> '" << starts.string()
                                            << "'\nexit 1\n";
  fs::permissions(folder / "quelvara-agentd", fs::perms::owner_all);
  const auto launched = Clock::now();
  open_desktop((folder / "quelvara-desktop").string(), "exits/quelvara-desktop");

  // Two minutes, and at least two attempts after the one at start-up; the
  // desktop runs all the while.
  auto attempts = [&] { return lines_of(starts).size(); };
  ASSERT_TRUE(eventually([&] {
    if (!desktop_runs()) return true;
    return Clock::now() - launched >= 120s && attempts() >= 3;
  }, 240s, 1s)) << "attempts: " << attempts();
  ASSERT_TRUE(desktop_runs()) << driver_->stderr_text();
  std::cout << attempts() << " starts of the agent program in " << seconds_since(launched) << " s\n";

  // Never sooner than 30 s after the one before. Each start notes when it
  // ran; one that a busy machine delayed makes the gap after it look shorter
  // by that delay, hence the allowance.
  const auto lines = lines_of(starts);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const double gap = std::stod(lines[i]) - std::stod(lines[i - 1]);
    EXPECT_GE(gap, 28.0) << "start " << i << " came " << gap << " s after the one before";
  }

  // The page answers and keeps saying why nothing works.
  EXPECT_EQ(driver_->invoke("toggle_timer_shortcut_label"), (nlohmann::json{{"ok", "Ctrl+Alt+T"}}));
  EXPECT_TRUE(eventually([&] { return page_shows(kAgentDown) && page_shows("Reconnecting"); }, 30s))
      << driver_->page_text();
  exit_through_the_tray();
}

}  // namespace
}  // namespace qv_desktop_e2e
