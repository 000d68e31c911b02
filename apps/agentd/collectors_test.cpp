#include "collectors.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qv_app/auth.hpp"
#include "qv_app/idle_watchdog.hpp"
#include "qv_app/mock_auth.hpp"
#include "qv_app/publishing.hpp"
#include "qv_app/session.hpp"
#include "qv_app/work.hpp"
#include "qv_collectors/idle.hpp"
#include "qv_collectors/runner.hpp"
#include "qv_testing/collectors.hpp"
#include "qv_testing/repositories.hpp"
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

// ---- a sign-out that cancels a collection with a committed change ----

// Runs `task` on the one-threaded `io` to its end.
template <typename T>
T drive(boost::asio::io_context& io, qv_core::Task<T> task) {
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

// Everything ready to run has run: what is left waits on something.
void settle(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) io.restart();
}

// The idle collector finds the display gone and reports the time away; the
// watchdog's pause (the timer's and tracking's, in one commit) is written to
// the database, and right then
// the user signs out, which cancels the collection. The pause the database
// holds (and the server will hear of) is applied and its decision recorded,
// so the sign-out settles it as any pending away time: what the outbox says
// and what the agent did agree, and the away time is not stored as work.
TEST(CollectionAndSignOut, AChangeCommittedBeforeTheCancellationIsAppliedWhole) {
  namespace asio = boost::asio;
  asio::io_context io;  // one thread: every step below happens in a known order
  auto clock = std::make_shared<qv_testing::FakeClock>();
  const auto device = qv_core::DeviceId::new_v7();
  auto entries = std::make_shared<qv_testing::InMemoryTimeEntryRepository>();
  auto users = std::make_shared<qv_testing::InMemoryUserRepository>();
  auto sessions = std::make_shared<qv_testing::InMemorySessionRepository>();
  auto outbox = std::make_shared<qv_testing::InMemoryJournal>(entries, users, sessions);
  auto held = std::make_shared<qv_testing::HeldJournal>(outbox);
  auto publisher = std::make_shared<qv_testing::RecordingPublisher>();
  auto journal = std::make_shared<qv_app::publishing::AnnouncingJournal>(held, publisher);
  auto auth = std::make_shared<qv_app::auth::AuthService>(
      std::make_shared<qv_app::mock_auth::MockAuthProvider>(), users, sessions, journal, clock, device);
  auto timer = std::make_shared<qv_app::timer::TimerService>(entries, journal, clock, device);
  auto tracking = std::make_shared<qv_app::tracking::TrackingService>(journal, clock, device);
  auto work = std::make_shared<qv_app::work::WorkService>(timer, tracking, auth, journal, nullptr);
  auto session = std::make_shared<qv_app::session::SessionService>(auth, work);
  auto watchdog = work->idle_watchdog();

  ASSERT_TRUE(drive(io, session->sign_in({"ana", qv_core::SecretString(std::string("pw"))})));
  ASSERT_TRUE(drive(io, session->start_timer(std::nullopt)));
  clock->advance_secs(600);

  // A reading, then none: the display went away. Two unreadable runs a
  // second apart reach the (shortened) threshold.
  auto probe = std::make_shared<qv_testing::QueuedInputProbe>(std::vector<qv_testing::QueuedInputProbe::Reading>{
      qv_platform::ActivitySample{std::chrono::milliseconds(0), 1, 1}, std::nullopt});
  auto collector = std::make_shared<qv_collectors::idle::IdleCollector>(
      probe, clock, device, std::chrono::seconds(1), qv_collectors::ProbeWork(io.get_executor()),
      [watchdog](WallDuration away) { return watchdog->on_input_lost(away); });
  ASSERT_TRUE(drive(io, collector->collect()));  // read
  // ... and told to the watchdog, as the agent passes on every reading.
  drive(io, watchdog->on_idle(false, WallDuration()));
  ASSERT_TRUE(drive(io, collector->collect()));  // unreadable: the count begins
  clock->advance_secs(60);

  auto job = std::make_shared<qv_collectors::runner::CollectorJob>(
      device, std::make_shared<qv_testing::SwitchGate>(true), collector,
      std::make_shared<qv_app::publishing::JournalPublisher>(journal), clock, qv_core::ports::scheduler::Once{},
      session);
  held->hold_next_written();
  auto collecting = asio::co_spawn(io, job->run(), asio::use_future);
  settle(io);
  ASSERT_TRUE(held->holding()) << "the pause was not committed";
  ASSERT_EQ(outbox->kinds().back(), qv_core::event::EventKind::TrackingPaused);

  // The sign-out ends the sign-in, and the collection is cancelled while the
  // written pause has not returned yet.
  auto signing_out = asio::co_spawn(io, session->sign_out(), asio::use_future);
  settle(io);
  held->release();
  io.restart();
  io.run();
  ASSERT_EQ(signing_out.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const auto signed_out = signing_out.get();
  EXPECT_TRUE(signed_out) << qv_app::work::display(signed_out.error());
  ASSERT_EQ(collecting.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  auto names = [](const std::vector<qv_core::event::EventKind>& kinds) {
    std::vector<std::string> out;
    for (auto k : kinds) out.emplace_back(qv_core::event::as_str(k));
    return out;
  };
  EXPECT_EQ(names(outbox->kinds()),
            (std::vector<std::string>{"user_logged_in", "timer_started", "tracking_started", "timer_paused",
                                      "tracking_paused", "timer_stopped", "tracking_stopped", "user_logged_out"}));
  EXPECT_EQ(names(publisher->kinds()), names(outbox->kinds())) << "every committed change was announced";
  ASSERT_EQ(entries->all().size(), 1u);
  EXPECT_TRUE(entries->all().front().ended_at);
  // 660 s ran, of which the last 60 s were away and are given back.
  EXPECT_EQ(entries->all().front().duration.secs(), 600u);
  EXPECT_TRUE(drive(io, timer->snapshot()).state.is_stopped());
  EXPECT_TRUE(drive(io, tracking->state()).is_stopped());
  EXPECT_EQ(drive(io, watchdog->pending()), std::nullopt);
}

}  // namespace
}  // namespace qv_agentd::collectors
