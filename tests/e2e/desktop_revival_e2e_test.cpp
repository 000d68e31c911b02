// The real quelvara-desktop over minutes of an agent that keeps dying: killed
// again and again while the desktop runs, or unable to start at all. The
// desktop brings the agent back at most once every 30 s, so these tests run
// for minutes (label "long").

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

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
  // A signed-in user, so the page shows the dashboard.
  std::string why;
  auto first = sandbox_->start_serving_agent(&why);
  ASSERT_TRUE(first) << why;
  auto login = sandbox_->request(R"({"type":"Login","identifier":"finn","secret":"s"})");
  ASSERT_TRUE(login && (*login)["type"] == "LoggedIn") << (login ? login->dump() : login.error());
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
