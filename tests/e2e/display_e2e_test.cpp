// The real agent while its display has a bad day: an X server frozen with
// SIGSTOP (as a hung server, or a client that grabbed it, leaves it), an X
// server that dies and comes back, one that dies for good while the timer
// runs, and a desktop portal that takes a screenshot request and never
// answers. The agent keeps answering, delivers what it queues, publishes no
// reading it did not take, counts no time for a display nobody can use, and
// stops on time.

#include <algorithm>
#include <csignal>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent_checks.hpp"
#include "agent_harness.hpp"
#include "qv_core/time.hpp"
#include "qv_testing/display_servers.hpp"
#include "qv_testing/x11.hpp"

namespace qv_e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr const char* kApiKey = "display-e2e-api-key";
constexpr std::string_view kReadingsStopped =
    "input activity cannot be read from the display; no idle or activity observations until it can";
constexpr std::string_view kReadingsBack = "input activity can be read from the display again";
constexpr std::string_view kPausedAsIdle =
    "input activity has been unreadable for the idle threshold; paused as idle, with the time since it stopped as "
    "the away time";

double wall_ms() { return std::chrono::duration<double, std::milli>(Wall::now().time_since_epoch()).count(); }

// An observation the fake server received: its payload type and when it was
// measured (ms since the epoch).
struct Delivered {
  std::string type;
  double at_ms = 0;
};

std::vector<Delivered> delivered_observations(const FakeOdoo& odoo) {
  std::vector<Delivered> out;
  std::set<std::string> seen;
  for (const auto& e : odoo.answered_events()) {
    if (e.value("event_type", "") != "observation_recorded") continue;
    const auto& observation = e["payload"]["observation"];
    if (!seen.insert(observation.value("id", "")).second) continue;  // a redelivery
    const auto at = qv_core::Timestamp::parse_rfc3339(observation.value("occurred_at", ""));
    if (!at) continue;
    out.push_back({observation["payload"].value("type", ""), static_cast<double>(at->to_epoch_millis())});
  }
  return out;
}

// Input observations (idle or activity) measured after `after_ms`.
std::size_t input_observations_after(const FakeOdoo& odoo, double after_ms, std::string_view type = {}) {
  std::size_t n = 0;
  for (const auto& d : delivered_observations(odoo)) {
    const bool input = d.type == "idle_status" || d.type == "activity_level";
    if (input && (type.empty() || d.type == type) && d.at_ms > after_ms) ++n;
  }
  return n;
}

// For failure messages: how many events of each type the server took.
std::string delivered_summary(const FakeOdoo& odoo) {
  std::map<std::string, int> types;
  for (const auto& e : odoo.answered_events()) {
    std::string type = e.value("event_type", "");
    if (type == "observation_recorded") type += "/" + e["payload"]["observation"]["payload"].value("type", "");
    ++types[type];
  }
  for (const auto& r : odoo.requests()) {
    if (r.value("status", 0) != 200) ++types[r.value("target", "") + " status " + std::to_string(r.value("status", 0))];
  }
  std::string out;
  for (const auto& [type, n] : types) out += type + " x" + std::to_string(n) + "; ";
  return out.empty() ? "nothing delivered" : out;
}

class DisplayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox = Sandbox::create();
    ASSERT_TRUE(sandbox) << "could not start a private keyring";
    odoo = FakeOdoo::start(kApiKey, sandbox->root());
    ASSERT_TRUE(odoo) << "could not start fake_odoo";
    sandbox->set_env("QUELVARA_ODOO_BASE_URL", odoo->base_url());
    sandbox->set_env("QUELVARA_ODOO_API_KEY", kApiKey);
  }

  void use_display(const std::string& display) {
    sandbox->set_env("DISPLAY", display);
    sandbox->set_env("WAYLAND_DISPLAY", std::nullopt);
    sandbox->set_env("XDG_SESSION_TYPE", std::nullopt);
  }

  // Signed in with a running timer on a project (so it reaches the server).
  void start_tracking() {
    ASSERT_EQ(type_of(R"({"type":"Login","identifier":"dora","secret":"pw"})"), "LoggedIn");
    ASSERT_EQ(type_of(R"({"type":"SetActiveProject","project_id":7,"task_id":3})"), "Ack");
    ASSERT_EQ(type_of(R"({"type":"StartTimer","note":null})"), "Ack");
  }

  // An agent on `display`, signed in with a running timer, whose idle
  // readings have reached the server; null (with the failure recorded) when
  // a step fails.
  std::unique_ptr<Process> collecting_agent(const std::string& display) {
    use_display(display);
    std::string why;
    auto agent = sandbox->start_serving_agent(&why);
    if (!agent) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    start_tracking();
    if (HasFatalFailure()) return nullptr;
    if (!eventually([&] { return synced_input_after(0, "idle_status") > 0; }, 60s, 250ms)) {
      ADD_FAILURE() << "collection never started: " << delivered_summary(*odoo) << "\nhealth: " << health()
                    << "\nagent log:\n" << log_text();
      return nullptr;
    }
    return agent;
  }

  std::string type_of(const std::string& request, std::chrono::milliseconds limit = 10s) {
    auto reply = sandbox->request(request, limit);
    return reply ? reply->value("type", "") : "<" + reply.error() + ">";
  }

  // The reply's type, and whether it came within `limit`.
  std::pair<std::string, bool> answered_within(const std::string& request, std::chrono::milliseconds limit) {
    const auto started = Clock::now();
    auto type = type_of(request, std::max(limit * 4, std::chrono::milliseconds(10s)));
    return {type, Clock::now() - started < limit};
  }

  std::size_t delivered_of(std::string_view event_type) {
    std::set<std::string> ids;
    for (const auto& e : odoo->answered_events()) {
      if (e.value("event_type", "") == event_type) ids.insert(e["metadata"].value("event_id", ""));
    }
    return ids.size();
  }

  // Input observations the server has received that were measured after
  // `after_ms`; a sync is asked for first (observations are otherwise
  // delivered on the sync schedule).
  std::size_t synced_input_after(double after_ms, std::string_view type = {}) {
    (void)sandbox->request(R"({"type":"TriggerSync"})");
    return input_observations_after(*odoo, after_ms, type);
  }

  // Every queued event delivered (at most 30 s).
  bool drained() {
    return eventually(
        [&] {
          (void)sandbox->request(R"({"type":"TriggerSync"})");
          auto health = sandbox->request(R"({"type":"GetHealth"})");
          return health && health->value("pending_sync_entries", -1) == 0;
        },
        30s, 250ms);
  }

  std::string health() const {
    auto reply = sandbox->request(R"({"type":"GetHealth"})");
    return reply ? reply->dump() : reply.error();
  }

  std::string log_text() const {
    std::string out;
    for (const auto& line : sandbox->log_lines()) out += line + "\n";
    return out;
  }

  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<FakeOdoo> odoo;
};

TEST_F(DisplayE2E, AFrozenXServerDelaysNoRequestNoDeliveryAndNoStop) {
  QV_REQUIRE_XVFB(xvfb);
  auto agent = collecting_agent(xvfb->display());
  ASSERT_TRUE(agent);

  xvfb->signal(SIGSTOP);
  // Long enough for the probes to be stuck on the server (each round trip
  // may wait 5 s).
  std::this_thread::sleep_for(7s);
  const std::size_t started_before = delivered_of("timer_started");
  // A request that waited for a stuck probe would wait for its 5 s round-trip
  // limit; half of that tells it apart from one that did not.
  for (const char* request : {R"({"type":"GetHealth"})", R"({"type":"GetOdooConfig"})", R"({"type":"StopTimer"})",
                              R"({"type":"StartTimer","note":null})"}) {
    const auto [type, quick] = answered_within(request, 2'500ms);
    EXPECT_TRUE(quick) << request << " took 2.5 s or more";
    EXPECT_FALSE(type.empty() || type.front() == '<') << request << " gave " << type;
    EXPECT_NE(type, "Error") << request;
  }
  // What the requests queued reaches the server while the display is frozen.
  EXPECT_TRUE(eventually([&] { return delivered_of("timer_started") > started_before; }, 20s, 100ms))
      << "no queued event reached the server";

  // Resumed: collection goes on.
  xvfb->signal(SIGCONT);
  const double resumed = wall_ms();
  EXPECT_TRUE(eventually([&] { return synced_input_after(resumed) > 0; }, 60s, 250ms))
      << "no idle or activity observation after the server came back";

  // Frozen again, the agent stops on time, probes in flight or not: a stop
  // that waited for a stuck probe would see its round trip fail, and say so,
  // before the agent's last line.
  xvfb->signal(SIGSTOP);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(stops_in_time(*agent));
  xvfb->signal(SIGCONT);
  const auto messages = sandbox->log_messages();
  const auto stopping = std::find(messages.begin(), messages.end(), "shutdown signal received; stopping gracefully");
  ASSERT_NE(stopping, messages.end()) << log_text();
  const auto stopped = std::find(stopping, messages.end(), "quelvara-agentd stopped");
  ASSERT_NE(stopped, messages.end()) << log_text();
  EXPECT_EQ(std::find(stopping, stopped, kReadingsStopped), stopped)
      << "the stop waited for a probe on the frozen server:\n" << log_text();
}

TEST_F(DisplayE2E, AnXServerThatDiesStopsInputObservationsWithOneWarningUntilItIsBack) {
  QV_REQUIRE_RESTARTABLE_XVFB(xvfb);
  const int number = xvfb->number();
  auto agent = collecting_agent(xvfb->display());
  ASSERT_TRUE(agent);

  xvfb->stop();
  const double killed = wall_ms();
  // Two idle ticks and more than an activity window with no display.
  std::this_thread::sleep_for(40s);
  ASSERT_EQ(sandbox->wait_for_log(kReadingsStopped).size(), 1u) << log_text();
  ASSERT_TRUE(drained());
  // An idle reading taken after the kill, or an activity window that began
  // after it, would be a reading nobody took. (A window under way at the
  // kill reports the samples it did read.)
  EXPECT_EQ(input_observations_after(*odoo, killed + 1'000, "idle_status"), 0u);
  EXPECT_EQ(input_observations_after(*odoo, killed + 32'000, "activity_level"), 0u);
  EXPECT_EQ(sandbox->log_events(kReadingsStopped).size(), 1u) << "one WARN, however many readings failed";
  EXPECT_TRUE(sandbox->log_events(kReadingsBack).empty());

  // A new X server on the same display: readings come back, said once.
  std::string why;
  auto again = qv_testing::x11::Xvfb::start({}, &why, number);
  ASSERT_TRUE(again) << why;
  const double back = wall_ms();
  EXPECT_TRUE(eventually([&] { return synced_input_after(back, "idle_status") > 0; }, 60s, 250ms))
      << "no idle observation after the display came back";
  EXPECT_EQ(sandbox->wait_for_log(kReadingsBack).size(), 1u) << log_text();
  EXPECT_EQ(sandbox->log_events(kReadingsStopped).size(), 1u);
  EXPECT_TRUE(stops_in_time(*agent));
}

// The X server dies for good while the timer runs (it crashed, or the user
// logged out of the desktop and the agent ran on). With the idle threshold
// shortened to 20 s, the timer pauses once that much tracked time has passed
// without input readings, with the time since as the pending away-time
// decision, and the log says why; no idle reading is made up meanwhile.
TEST_F(DisplayE2E, AVanishedDisplayPausesTheTimerAtTheIdleThresholdWithADecisionPending) {
  // On a number no other test's server takes once this one is gone: a
  // stranger's idle server there would pause the timer for its own reasons.
  QV_REQUIRE_RESTARTABLE_XVFB(xvfb);
  constexpr std::uint64_t kThresholdSecs = 20;
  sandbox->set_env("QUELVARA_TEST_IDLE_THRESHOLD_SECONDS", std::to_string(kThresholdSecs));
  auto agent = collecting_agent(xvfb->display());
  ASSERT_TRUE(agent);

  auto before = sandbox->request(R"({"type":"GetHealth"})");
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ((*before)["timer"]["state"].value("status", ""), "running") << before->dump();
  const std::uint64_t run_before_kill = (*before)["timer"]["elapsed"].value("secs", 0u);
  xvfb->stop();
  const double killed = wall_ms();

  nlohmann::json paused;
  ASSERT_TRUE(eventually(
      [&] {
        auto reply = sandbox->request(R"({"type":"GetHealth"})");
        if (!reply || (*reply)["timer"]["state"].value("status", "") != "paused") return false;
        paused = *reply;
        return true;
      },
      180s, 250ms))
      << "the timer still runs: " << health() << "\nagent log:\n" << log_text();
  const auto& pending = paused["pending_idle_decision"];
  ASSERT_TRUE(pending.is_object()) << "no away-time decision pending: " << paused.dump();
  EXPECT_GE(pending.value("secs", 0u), kThresholdSecs) << paused.dump();
  EXPECT_EQ(paused["tracking"]["state"].value("status", ""), "paused") << paused.dump();
  // Not before the threshold: the timer ran at least that long past the kill.
  EXPECT_GE(paused["timer"]["elapsed"].value("secs", 0u), run_before_kill + kThresholdSecs) << paused.dump();
  const auto said = sandbox->wait_for_log(kPausedAsIdle);
  ASSERT_EQ(said.size(), 1u) << log_text();
  EXPECT_EQ(said[0].value("level", ""), "WARN");
  EXPECT_EQ(said[0]["fields"].value("away_secs", 0u), pending.value("secs", 0u));

  ASSERT_TRUE(drained());
  EXPECT_EQ(input_observations_after(*odoo, killed + 1'000, "idle_status"), 0u);
  EXPECT_TRUE(stops_in_time(*agent));
}

TEST_F(DisplayE2E, APortalThatNeverAnswersDoesNotHoldTheStop) {
  QV_REQUIRE_PROGRAMS("/usr/bin/python3", "gdbus");
  if (qv_testing::run_command({"/usr/bin/python3", "-c", "import dbusmock"}).status != 0) {
    if (qv_testing::display::in_ci()) FAIL() << "python3-dbusmock is needed and missing";
    GTEST_SKIP() << "python3-dbusmock is not installed; run scripts/install-deps";
  }
  // A Wayland session without a compositor to copy from: the capture goes to
  // the portal on the agent's session bus, which takes the request and
  // never answers it.
  const std::string bus = sandbox->keyring().bus_address();
  auto portal = qv_testing::display::mock_on_bus(
      bus, "org.freedesktop.portal.Desktop",
      {"-t", QV_PORTAL_TEMPLATE, "-p", R"({"response": 0, "uri": "", "delay_ms": -1})"}, sandbox->root());
  ASSERT_TRUE(portal);
  sandbox->set_env("DISPLAY", std::nullopt);
  sandbox->set_env("XDG_SESSION_TYPE", "wayland");
  sandbox->set_env("WAYLAND_DISPLAY", "wayland-none");
  // A screenshot at the screenshot job's first tick of tracking.
  const nlohmann::json policy = {
      {"endpoint", "config"},
      {"status", 200},
      {"body", R"({"screenshot_interval_seconds":1,"idle_threshold_seconds":300})"}};
  ASSERT_TRUE(odoo->control_post("/set_reply", policy.dump()));
  std::string why;
  auto agent = sandbox->start_serving_agent(&why);
  ASSERT_TRUE(agent) << why;
  start_tracking();

  auto asked = [&] {
    auto calls = qv_testing::display::call_on_bus(
        bus, {"-d", "org.freedesktop.portal.Desktop", "-o", "/org/freedesktop/portal/desktop", "-m",
              "org.freedesktop.DBus.Mock.GetCalls"});
    return calls && calls->find("Screenshot") != std::string::npos;
  };
  ASSERT_TRUE(eventually(asked, 90s, 250ms)) << "the agent never asked the portal for a screenshot";
  // The portal holds the request for good; a reply that waited for it would
  // wait for the capture's 30 s limit.
  const auto [type, quick] = answered_within(R"({"type":"GetHealth"})", 10s);
  EXPECT_EQ(type, "Health");
  EXPECT_TRUE(quick);
  EXPECT_TRUE(stops_in_time(*agent));
}

}  // namespace
}  // namespace qv_e2e
