/*
 * Tests the hotkey logic without a display or an agent: the status check on health JSON, the press
 * latch, the toggle run against a fake host, and the registration warning. toggle() runs
 * toggle_timer to completion with run_sync on a FakeHost that answers each request through the
 * given function. It returns that host, with the requests it received and how often it raised the
 * window, together with the warnings collected.
 */
#include "shortcut.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host_test_support.hpp"
#include "qv_core/records.hpp"
#include "qv_testing/testing.hpp"

namespace quelvara_desktop_lib::shortcut {
namespace {

using namespace qv_ipc::protocol;

TEST(Shortcut, OnlyARunningTimerCountsAsRunning) {
  struct Case {
    std::string_view json;
    bool running;
  };
  // Only the exact lowercase string at the third level counts; other case, a number, an empty
  // level, a string one level too high and unparsable text all read as not running.
  const Case cases[] = {
      {R"({"timer":{"state":{"status":"running"}}})", true},
      {R"({"timer":{"state":{"status":"stopped"}}})", false},
      {R"({"timer":{"state":{"status":"paused"}}})", false},
      {R"({"timer":{"state":{"status":"Running"}}})", false},
      {R"({"timer":{"state":{"status":1}}})", false},
      {R"({"timer":{"state":{}}})", false},
      {R"({"timer":{}})", false},
      {R"({"timer":"running"})", false},
      {R"({})", false},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(timer_running(c.json), c.running) << c.json;
}

TEST(Shortcut, AHeldKeyActsOnceUntilItIsReleased) {
  PressLatch latch;
  EXPECT_TRUE(latch.press());
  EXPECT_FALSE(latch.press());  // auto-repeat
  EXPECT_FALSE(latch.press());
  latch.release();
  EXPECT_TRUE(latch.press());
}

// Builds a report that is default apart from the timer state, so the toggle's choice depends on
// that state alone.
qv_core::records::HealthReport health(qv_core::model::TimerState state) {
  qv_core::records::HealthReport r;
  r.timer.state = std::move(state);
  return r;
}

struct Toggle {
  std::shared_ptr<testing::FakeHost> host;
  std::vector<std::string> warnings;
};

Toggle toggle(testing::FakeHost::Answer answer) {
  Toggle t{std::make_shared<testing::FakeHost>(std::move(answer)), {}};
  // The warning lambda holds t by reference, and run_sync returns only after the task has
  // finished, so no warning arrives after toggle returns.
  qv_testing::run_sync(toggle_timer(t.host, [&t](std::string line) { t.warnings.push_back(std::move(line)); }));
  return t;
}

TEST(Shortcut, AStoppedTimerStartsAndARunningOneStops) {
  auto stopped = toggle([](const IpcRequest& r) -> ipc_client::CallResult {
    if (std::holds_alternative<request::GetHealth>(r)) return response::Health{health(qv_core::model::TimerState::stopped())};
    return response::Ack{};
  });
  // StartTimer carries no note, which the std::nullopt spells out.
  EXPECT_EQ(stopped.host->requests, (std::vector<IpcRequest>{request::GetHealth{}, request::StartTimer{std::nullopt}}));
  EXPECT_TRUE(stopped.warnings.empty());
  EXPECT_EQ(stopped.host->raised, 1);

  auto running = toggle([](const IpcRequest& r) -> ipc_client::CallResult {
    if (std::holds_alternative<request::GetHealth>(r)) {
      return response::Health{health(qv_core::model::TimerState(qv_core::model::TimerState::Variant(qv_core::model::TimerRunning{})))};
    }
    return response::Ack{};
  });
  EXPECT_EQ(running.host->requests, (std::vector<IpcRequest>{request::GetHealth{}, request::StopTimer{}}));
  EXPECT_EQ(running.host->raised, 1);
}

TEST(Shortcut, FailuresAreWarnedAndTheWindowStillComesUp) {
  // Every call fails here, so the GetHealth read fails, no start or stop follows, and only the
  // read warning is given.
  auto down = toggle([](const IpcRequest&) { return ipc_client::CallResult(tl::unexpected(std::string("no agent"))); });
  EXPECT_EQ(down.warnings, std::vector<std::string>{"[quelvara] warning: hotkey could not read timer state: no agent"});
  EXPECT_EQ(down.host->requests.size(), 1u);  // nothing but GetHealth
  EXPECT_EQ(down.host->raised, 1);

  auto refused = toggle([](const IpcRequest& r) -> ipc_client::CallResult {
    // Health succeeds, so a start or stop request is sent, and the Error reply to it becomes the
    // toggle warning.
    if (std::holds_alternative<request::GetHealth>(r)) return response::Health{};
    return response::Error{"cannot start a timer while logged out"};
  });
  EXPECT_EQ(refused.warnings, std::vector<std::string>{
                                  "[quelvara] warning: hotkey could not toggle the timer: cannot start a timer while "
                                  "logged out"});
  EXPECT_EQ(refused.host->raised, 1);

  // A Pong in answer to get_health is rejected by commands::run, and its text is carried in the
  // read warning.
  auto odd = toggle([](const IpcRequest&) -> ipc_client::CallResult { return response::Pong{}; });
  EXPECT_EQ(odd.warnings, std::vector<std::string>{
                              "[quelvara] warning: hotkey could not read timer state: unexpected response to "
                              "get_health: Pong"});
}

TEST(Shortcut, RegistrationTexts) {
  EXPECT_EQ(not_registered("BadAccess"),
            "[quelvara] warning: could not register the global shortcut Ctrl+Alt+T: BadAccess. The app works "
            "normally; the hotkey simply will not fire.");
}

}  // namespace
}  // namespace quelvara_desktop_lib::shortcut
