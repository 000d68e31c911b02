#include "collectors.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qv_testing/collectors.hpp"
#include "qv_testing/display_numbers.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/samples.hpp"
#include "qv_testing/testing.hpp"

namespace qv_agentd::collectors {
namespace {

using qv_core::WallDuration;
using qv_core::ports::scheduler::Jittered;
using qv_core::ports::scheduler::JobSchedule;
namespace samples = qv_testing::samples;

TEST(CollectorRegistration, GrantsTheFourCapabilitiesTheCollectorsNeed) {
  EXPECT_EQ(granted_capabilities(), (std::set{Capability::ActiveWindowInspection, Capability::InputActivityDetection,
                                              Capability::SystemMetrics, Capability::ScreenCapture}));
}

// The test setting can only shorten the idle threshold, and only with a
// plain number of seconds; anything else leaves the agent's 600 s.
TEST(CollectorRegistration, IdleThresholdTestSettingOnlyShortensIt) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::optional<std::string>, milliseconds>> cases = {
      {std::nullopt, milliseconds(600'000)}, {"20", milliseconds(20'000)}, {"1", milliseconds(1'000)},
      {"600", milliseconds(600'000)},        {"601", milliseconds(600'000)}, {"0", milliseconds(600'000)},
      {"", milliseconds(600'000)},           {"-5", milliseconds(600'000)},  {" 20", milliseconds(600'000)},
      {"20s", milliseconds(600'000)},        {"99999999999", milliseconds(600'000)},
  };
  for (const auto& [setting, expected] : cases) {
    EXPECT_EQ(idle_threshold(setting), expected) << setting.value_or("<unset>");
  }
}

TEST(CollectorRegistration, FidelityTextsAfterTrimmingAndAsciiCase) {
  struct Case {
    std::string text;
    std::optional<ScreenshotFidelity> expected;
  };
  const std::vector<Case> cases = {
      {"  Blurred ", ScreenshotFidelity::Blurred},
      {"LEGIBLE", ScreenshotFidelity::Full},
      {"blur", ScreenshotFidelity::Blurred},
      {"full", ScreenshotFidelity::Full},
      {"\tfull\n", ScreenshotFidelity::Full},
      {"\xC2\xA0"
       "blurred\xE3\x80\x80",
       ScreenshotFidelity::Blurred},  // no-break and ideographic spaces
      {"", std::nullopt},
      {"none", std::nullopt},
      {"full detail", std::nullopt},
      {"BLURRED!", std::nullopt},
      {"\xC3\x89", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fidelity(c.text), c.expected) << c.text;
}

class FidelityFile : public ::testing::Test {
 protected:
  qv_platform::app_dirs::AppDirs dirs() const {
    return {tmp.path() / "data", tmp.path() / "config", tmp.path() / "data" / "logs", tmp.path() / "cache"};
  }
  void write(const std::string& toml) {
    std::filesystem::create_directories(tmp.path() / "config");
    std::ofstream(tmp.path() / "config" / "config.toml") << toml;
  }
  qv_testing::TempDir tmp{"qv-fidelity"};
  qv_testing::LogCapture logs;
};

TEST_F(FidelityFile, ReadsTheKeyAndWarnsOnlyAboutUnknownText) {
  struct Case {
    const char* name;
    std::optional<std::string> toml;
    ScreenshotFidelity expected;
    std::optional<std::string> warned_value;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ScreenshotFidelity::Full, std::nullopt},
      {"no key", "[odoo]\nbase_url = \"https://example.test\"\n", ScreenshotFidelity::Full, std::nullopt},
      {"blurred", "[screenshots]\nfidelity = \"  Blurred \"\n", ScreenshotFidelity::Blurred, std::nullopt},
      {"empty", "[screenshots]\nfidelity = \"\"\n", ScreenshotFidelity::Full, ""},
      {"unknown", "[screenshots]\nfidelity = \" grainy\"\n", ScreenshotFidelity::Full, " grainy"},
      {"not text", "[screenshots]\nfidelity = 3\n", ScreenshotFidelity::Full, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.path() / "config");
    if (c.toml) write(*c.toml);
    const auto before_warn = logs.find("screenshots.fidelity is not one of 'full' or 'blurred'; keeping the default");
    const auto before_info = logs.find("screenshot capture fidelity");
    EXPECT_EQ(screenshot_fidelity(dirs()), c.expected);
    const auto warns = logs.find("screenshots.fidelity is not one of 'full' or 'blurred'; keeping the default",
                                 qv_core::log::Level::Warn);
    const auto infos = logs.find("screenshot capture fidelity", qv_core::log::Level::Info);
    ASSERT_EQ(infos.size(), before_info.size() + 1);
    EXPECT_EQ(infos.back().fields.at("mode"), c.expected == ScreenshotFidelity::Blurred ? "blurred" : "full detail");
    EXPECT_EQ(infos.back().target, "qv_agentd::composition");
    if (c.warned_value) {
      ASSERT_EQ(warns.size(), before_warn.size() + 1);
      EXPECT_EQ(warns.back().fields.at("value"), *c.warned_value);
    } else {
      EXPECT_EQ(warns.size(), before_warn.size());
    }
  }
}

class Registration : public ::testing::Test {
 protected:
  CollectionInputs inputs() {
    CollectionInputs in{samples::kDevice, publisher, clock, tracking, screenshot_gate, runner.executor(),
                        [this] { ++probe_starts; }};
    in.signed_in = signed_in;
    return in;
  }
  std::atomic<int> probe_starts{0};
  qv_testing::Runner runner{2};
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>(samples::kWhen);
  std::shared_ptr<qv_testing::SwitchGate> tracking = std::make_shared<qv_testing::SwitchGate>(false);
  std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_gate =
      std::make_shared<qv_collectors::tracked_interval::TrackedInterval>(tracking, clock);
  std::shared_ptr<qv_testing::SignInSwitch> signed_in = std::make_shared<qv_testing::SignInSwitch>();
};

TEST_F(Registration, EachCollectorKeepsItsIntervalGateAndJitter) {
  auto table = registration_table(inputs(), ScreenshotFidelity::Full);
  // A row the agent's table does not have: one that needs a capability
  // nobody granted.
  auto clipboard = std::make_shared<qv_testing::ScriptedCollector>(
      "Clipboard", [] { return std::vector<qv_core::model::Observation>{}; },
      std::vector{Capability::ClipboardAccess});
  table.insert(table.begin() + 1, {clipboard, std::chrono::seconds(5)});

  qv_testing::LogCapture logs;
  const auto jobs = build_jobs(inputs(), std::move(table), granted_capabilities());
  const auto secs = [](std::uint64_t s) { return WallDuration::from_secs(s); };
  struct Expected {
    std::string name;
    JobSchedule schedule;
    bool screenshot_gate;
  };
  const std::vector<Expected> expected = {
      {"Active Window", Jittered{secs(10), secs(2)}, false},
      {"Idle Detection", Jittered{secs(15), secs(3)}, false},
      {"System Information", Jittered{secs(21600), secs(4320)}, false},
      {"Activity Level", Jittered{secs(1), secs(1)}, false},
      {"Screenshots", Jittered{secs(30), {}}, true},
  };
  ASSERT_EQ(jobs.size(), expected.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(jobs[i]->name(), expected[i].name);
    EXPECT_EQ(jobs[i]->schedule(), expected[i].schedule);
    if (expected[i].screenshot_gate) {
      EXPECT_EQ(jobs[i]->gate(), screenshot_gate);
    } else {
      EXPECT_EQ(jobs[i]->gate(), tracking);
    }
    EXPECT_EQ(jobs[i]->sign_in_scope(), signed_in);
  }
  const auto refused = logs.find("collector not registered: required capability was not granted",
                                 qv_core::log::Level::Warn);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].fields.at("error"),
            "collector 'Clipboard' requires capability ClipboardAccess, which is not granted");
}

TEST_F(Registration, RegisterAllSpawnsTheJobsInTableOrderAndTheyStopInOrder) {
  const qv_scheduler::Scheduler scheduler(runner.executor());
  auto handles = register_all(scheduler, inputs(), ScreenshotFidelity::Full);
  std::vector<std::string> names;
  for (const auto& h : handles) names.push_back(h.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Active Window", "Idle Detection", "System Information",
                                             "Activity Level", "Screenshots"}));
  // Tracking is stopped: nothing is collected, and the probe thread is
  // never started.
  runner.run(qv_scheduler::shutdown_in_order(handles));
  for (const auto& h : handles) EXPECT_TRUE(h.ended());
  EXPECT_TRUE(publisher->envelopes().empty());
  EXPECT_EQ(probe_starts.load(), 0);
}

TEST_F(Registration, TheProbeThreadStartsWithTheFirstCollectionAndAStopEndsEveryJobAtOnce) {
  // No display to read: the probes answer at once with nothing.
  ::setenv("DISPLAY", qv_testing::display_numbers::unused_display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  tracking->open = true;
  const qv_scheduler::Scheduler scheduler(runner.executor());
  auto handles = register_all(scheduler, inputs(), ScreenshotFidelity::Full);
  ASSERT_TRUE(qv_testing::eventually([&] { return probe_starts.load() > 0; }));
  // The activity window (30 s) is under way: the stop ends it at once. A
  // stop that waited the window out would take most of those 30 s; the bound
  // stays well under that and far above a stop that takes milliseconds.
  const auto started = std::chrono::steady_clock::now();
  runner.run(qv_scheduler::shutdown_in_order(handles));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  for (const auto& h : handles) EXPECT_TRUE(h.ended());
}

}  // namespace
}  // namespace qv_agentd::collectors
