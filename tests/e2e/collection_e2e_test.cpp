// Collection end to end: the real agent under a private Xvfb with an active
// test window. After Login and StartTimer the idle, active-window,
// activity-level and system-information observations reach the database
// sealed, and their envelopes reach the outbox sealed too. With the fake
// Odoo server asking for a screenshot every second, a real capture of the
// display travels the whole road: sealed in the database, counted in
// GetHealth, and delivered to the server as a JPEG of the fidelity's size.
// An orderly stop that comes while a large screen is being captured ends the
// agent cleanly and keeps the running timer's time.

#include <sqlite3.h>

#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent_checks.hpp"
#include "agent_harness.hpp"
#include "qv_security/base64.hpp"
#include "qv_core/time.hpp"
#include "qv_security/crypto.hpp"
#include "qv_testing/jpeg_inspect.hpp"
#include "qv_testing/x11.hpp"

namespace qv_e2e {
namespace {

using namespace std::string_literals;

constexpr std::string_view kTitle = "Quarterly plan \xE2\x80\x93 \xC3\x9Cn\xC3\xAF\x63\xC3\xB6\x64\xC3\xA9 \xE2\x9C\x93";

struct Row {
  std::string id;
  std::vector<std::uint8_t> blob;
  std::int64_t flag = 0;
};

// (id, blob, flag) rows of a query, read through a connection of our own.
std::vector<Row> rows(const fs::path& db, const char* sql) {
  std::vector<Row> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return out;
  }
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Row r;
      r.id = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 1));
      r.blob.assign(b, b + sqlite3_column_bytes(stmt, 1));
      r.flag = sqlite3_column_int64(stmt, 2);
      out.push_back(std::move(r));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

class CollectionE2E : public ::testing::Test {
 protected:
  nlohmann::json open_json(std::span<const std::uint8_t> sealed) {
    auto plain = qv_security::crypto::open(**key, sealed);
    if (!plain) return nullptr;
    return nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  }

  // The storage key the agent will find in its keyring: 0..31.
  std::vector<std::uint8_t> key_bytes = [] {
    std::vector<std::uint8_t> b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  std::optional<qv_security::crypto::SharedKey> key = qv_security::crypto::key_from_bytes(key_bytes);

  // The type of the reply to one request, or the failure in angle brackets.
  static std::string reply_type(const Sandbox& sandbox, const std::string& request) {
    auto reply = sandbox.request(request);
    return reply ? reply->value("type", "") : "<" + reply.error() + ">";
  }

  // SIGTERM, then an orderly end with status 0.
  static void expect_orderly_stop(Process& agent) {
    agent.signal(SIGTERM);
    const auto status = agent.wait(20s);
    ASSERT_TRUE(status) << "the agent did not stop";
    EXPECT_EQ(*status, 0) << agent.stderr_text();
  }

  // A test window on `display` that has the input focus; null (with the
  // failure recorded) when it could not be made.
  static std::unique_ptr<qv_testing::x11::TestWindow> focused_window(
      const std::string& display, const qv_testing::x11::TestWindow::Properties& props = {}) {
    auto window = qv_testing::x11::TestWindow::create(display, props);
    if (!window) {
      ADD_FAILURE() << "could not create a test window";
      return nullptr;
    }
    window->make_active();
    return window;
  }

  // A sandbox for an agent on the X11 session `display`, its storage key
  // planted in the keyring; null (with the failure recorded) when it could
  // not be made.
  std::unique_ptr<Sandbox> x11_sandbox(const std::string& display) {
    auto sandbox = Sandbox::create();
    if (!sandbox) {
      ADD_FAILURE() << "could not start a private keyring";
      return nullptr;
    }
    sandbox->set_env("DISPLAY", display);
    sandbox->set_env("WAYLAND_DISPLAY", std::nullopt);
    sandbox->set_env("XDG_SESSION_TYPE", std::nullopt);
    if (!sandbox->keyring().plant({{"service", "com.quelvara.stintdesk"}, {"username", "local-storage-key"}},
                                  qv_security::base64::encode(key_bytes).reveal())) {
      ADD_FAILURE() << "could not plant the storage key";
      return nullptr;
    }
    return sandbox;
  }
};

TEST_F(CollectionE2E, TrackedObservationsAndTheirEnvelopesAreStoredSealed) {
  QV_REQUIRE_XVFB(xvfb);
  qv_testing::x11::TestWindow::Properties props;
  props.wm_class = "e2einst\0E2eClass\0"s;
  props.net_wm_name = std::string(kTitle);
  auto window = focused_window(xvfb->display(), props);
  ASSERT_TRUE(window);

  auto sandbox = x11_sandbox(xvfb->display());
  ASSERT_TRUE(sandbox);
  // Stored settings that cannot be read keep the mock transport offline, so
  // every queued envelope stays in the outbox to be looked at.
  fs::create_directories(sandbox->config_dir());
  std::ofstream(sandbox->config_dir() / "config.toml") << "[odoo\n";

  std::string why;
  auto agent = sandbox->start_serving_agent(&why);
  ASSERT_TRUE(agent) << why;
  auto ask = [&](const std::string& request) { return reply_type(*sandbox, request); };
  ASSERT_EQ(ask(R"({"type":"Login","identifier":"collector","secret":"pw-1"})"), "LoggedIn");
  ASSERT_EQ(ask(R"({"type":"StartTimer","note":null})"), "Ack");

  const fs::path db = sandbox->data_dir() / "quelvara.db";
  std::map<std::string, nlohmann::json> by_type;  // payload type -> one payload
  std::vector<Row> observations;
  const bool all_four = eventually(
      [&] {
        observations = rows(db, "SELECT id, payload, encrypted FROM observations");
        for (const auto& r : observations) {
          auto payload = open_json(r.blob);
          if (payload.is_object()) by_type[payload.value("type", "")] = payload;
        }
        return by_type.size() >= 4;
      },
      120s, 500ms);
  ASSERT_TRUE(all_four) << "payload types seen: " << by_type.size();
  for (const char* type : {"idle_status", "active_window", "activity_level", "system_info"}) {
    EXPECT_TRUE(by_type.contains(type)) << type;
  }
  for (const auto& r : observations) EXPECT_EQ(r.flag, 1) << r.id;

  const auto& active = by_type["active_window"];
  EXPECT_EQ(active.value("application", ""), "E2eClass");
  EXPECT_EQ(active.value("window_title", ""), kTitle);
  EXPECT_EQ(by_type["activity_level"].value("total_samples", 0), 15);
  EXPECT_FALSE(by_type["system_info"].value("hostname", "").empty());

  // Every outbox row is sealed, and each observation's envelope is there.
  const auto outbox = rows(db, "SELECT event_id, envelope, 0 FROM outbox");
  ASSERT_FALSE(outbox.empty());
  std::set<std::string> queued_observations;
  std::set<std::string> kinds;
  for (const auto& r : outbox) {
    ASSERT_FALSE(r.blob.empty());
    EXPECT_EQ(r.blob[0], 0x00) << r.id;
    auto envelope = open_json(std::span<const std::uint8_t>(r.blob).subspan(1));
    ASSERT_TRUE(envelope.is_object()) << r.id;
    const auto& event = envelope["event"];
    kinds.insert(event.value("type", ""));
    if (event.value("type", "") == "ObservationRecorded") {
      queued_observations.insert(event["observation"].value("id", ""));
    }
  }
  EXPECT_TRUE(kinds.contains("CollectorExecuted"));
  EXPECT_TRUE(kinds.contains("TimerStarted"));
  // Observations stored after the outbox was read may still be on their way.
  std::size_t found = 0;
  for (const auto& r : observations) found += queued_observations.contains(r.id) ? 1 : 0;
  EXPECT_GE(found + 2, observations.size());
  EXPECT_GE(found, 4u);

  // An orderly stop that does not wait out the activity window.
  expect_orderly_stop(*agent);
}

// The first object under `j` (itself included) that has the member `key`.
const nlohmann::json* find_with(const nlohmann::json& j, const std::string& key) {
  if (j.is_object() && j.contains(key)) return &j;
  if (j.is_structured()) {
    for (const auto& child : j) {
      if (const auto* found = find_with(child, key)) return found;
    }
  }
  return nullptr;
}

// One agent of the screenshot run, with its own account, keyring and server.
struct ScreenshotRun {
  const char* fidelity;  // as written in config.toml
  std::uint32_t width, height;
  bool blurred;
  int quality;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<FakeOdoo> odoo;
  std::unique_ptr<Process> agent;
};

TEST_F(CollectionE2E, AScreenshotOfEachFidelityIsSealedCountedAndDeliveredAsAJpegOfItsSize) {
  // 2560x1440: full detail comes down to 1600x900, blurred to 960x540.
  QV_REQUIRE_XVFB(xvfb, "-screen", "0", "2560x1440x24");
  auto window = qv_testing::x11::TestWindow::create(xvfb->display(), {});
  ASSERT_TRUE(window);

  ScreenshotRun runs[] = {{"full", 1600, 900, false, 78, {}, {}, {}}, {"blurred", 960, 540, true, 55, {}, {}, {}}};
  // Both agents run side by side: each waits for its screenshot job's next wake.
  for (auto& run : runs) {
    SCOPED_TRACE(run.fidelity);
    run.sandbox = x11_sandbox(xvfb->display());
    ASSERT_TRUE(run.sandbox);
    auto& sandbox = *run.sandbox;
    fs::create_directories(sandbox.config_dir());
    std::ofstream(sandbox.config_dir() / "config.toml") << "[screenshots]\nfidelity = \"" << run.fidelity << "\"\n";

    run.odoo = FakeOdoo::start("screenshot-e2e-key", sandbox.root());
    ASSERT_TRUE(run.odoo) << "could not start fake_odoo";
    // The company asks for a screenshot every second of tracked time.
    ASSERT_TRUE(run.odoo->control_post(
        "/set_reply", R"({"endpoint":"config","status":200,"body":"{\"screenshot_interval_seconds\":1}"})"));
    sandbox.set_env("QUELVARA_ODOO_BASE_URL", run.odoo->base_url());
    sandbox.set_env("QUELVARA_ODOO_API_KEY", "screenshot-e2e-key");

    std::string why;
    run.agent = sandbox.start_serving_agent(&why);
    ASSERT_TRUE(run.agent) << why;
    auto reply = sandbox.request(R"({"type":"Login","identifier":"shots","secret":"pw-1"})");
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->value("type", ""), "LoggedIn");
    ASSERT_FALSE(sandbox.wait_for_log("adopted the company's screenshot interval").empty());
    for (const char* request : {R"({"type":"SetActiveProject","project_id":7,"task_id":3})",
                                R"({"type":"StartTimer","note":null})"}) {
      reply = sandbox.request(request);
      ASSERT_TRUE(reply) << reply.error();
      ASSERT_EQ(reply->value("type", ""), "Ack") << request << " " << reply->dump();
    }
  }

  for (auto& run : runs) {
    SCOPED_TRACE(run.fidelity);
    auto& sandbox = *run.sandbox;
    // Delivered: the JPEG the server received has the fidelity's size and
    // quality. The screenshot job wakes every 30 s, so allow a few wakes.
    nlohmann::json delivered;
    const bool arrived = eventually(
        [&] {
          for (const auto& event : run.odoo->answered_events()) {
            const auto* shot = find_with(event, "image_base64");
            if (event.value("event_type", "") == "observation_recorded" && shot != nullptr) {
              delivered = *shot;
              return true;
            }
          }
          (void)sandbox.request(R"({"type":"TriggerSync"})");
          return false;
        },
        150s, 1s);
    ASSERT_TRUE(arrived) << sandbox.all_stderr();
    EXPECT_EQ(delivered.value("type", ""), "screenshot");
    EXPECT_EQ(delivered.value("width", 0u), run.width);
    EXPECT_EQ(delivered.value("height", 0u), run.height);
    EXPECT_EQ(delivered.value("blurred", !run.blurred), run.blurred);
    auto jpeg = qv_security::base64::decode(delivered.value("image_base64", ""));
    ASSERT_TRUE(jpeg);
    const auto info = qv_testing::jpeg::inspect(jpeg->reveal());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->baseline);
    EXPECT_EQ(info->components, 3);
    EXPECT_EQ(info->width, run.width);
    EXPECT_EQ(info->height, run.height);
    EXPECT_EQ(info->tables.at(0), qv_testing::jpeg::scaled(qv_testing::jpeg::kStandardLuminance, run.quality));

    // Counted: GetHealth reports it.
    auto health = sandbox.request(R"({"type":"GetHealth"})");
    ASSERT_TRUE(health) << health.error();
    EXPECT_GE(health->value("screenshot_count", 0), 1) << health->dump();

    // Stored sealed: the observation row opens to the same screenshot.
    bool sealed_screenshot = false;
    for (const auto& r : rows(sandbox.data_dir() / "quelvara.db", "SELECT id, payload, encrypted FROM observations")) {
      auto payload = open_json(r.blob);
      if (payload.value("type", "") != "screenshot") continue;
      EXPECT_EQ(r.flag, 1) << r.id;
      EXPECT_EQ(payload.value("width", 0u), run.width);
      EXPECT_EQ(payload.value("blurred", !run.blurred), run.blurred);
      sealed_screenshot = true;
    }
    EXPECT_TRUE(sealed_screenshot);
    EXPECT_EQ(run.odoo->stats().value("violations", -1), 0) << run.odoo->control_get("/violations").value_or("");
  }

  for (auto& run : runs) {
    run.agent->signal(SIGTERM);
    const auto status = run.agent->wait(20s);
    ASSERT_TRUE(status) << "the agent did not stop";
    EXPECT_EQ(*status, 0) << run.agent->stderr_text();
  }
}

// The CPU time each of the process's threads has had so far, in
// nanoseconds, by thread id.
std::map<int, std::uint64_t> thread_cpu_ns(pid_t pid) {
  std::map<int, std::uint64_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) out[std::stoi(entry.path().filename().string())] = ns;
  }
  return out;
}

// Until one of the agent's threads that were not there in `before` works
// hard: the probe thread (started with the first probe of tracking) busy
// with a capture's image work. Its probes of input take a fraction of a
// millisecond every few seconds; a capture of a large screen keeps it busy
// for a good part of a second.
bool capture_under_way(pid_t pid, const std::map<int, std::uint64_t>& before, std::chrono::seconds limit) {
  constexpr std::uint64_t kBusyNs = 8'000'000;  // CPU time within the last window
  constexpr auto kWindow = 60ms;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::map<int, std::uint64_t>>> samples;
  return eventually(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        samples.emplace_back(now, thread_cpu_ns(pid));
        while (samples.size() > 1 && now - samples.front().first > kWindow) samples.pop_front();
        const auto& [at, oldest] = samples.front();
        for (const auto& [tid, ns] : samples.back().second) {
          if (before.contains(tid)) continue;
          const auto was = oldest.find(tid);
          if (was != oldest.end() && ns - was->second >= kBusyNs) return true;
        }
        return false;
      },
      limit, 2ms);
}

double seconds_of(const nlohmann::json& duration) {
  return duration.value("secs", 0.0) + duration.value("nanos", 0.0) / 1e9;
}

// Ten orderly stops, each while a 7680x4320 screen is being captured (the
// company asks for a screenshot every second of tracked time): the agent
// ends with status 0 every time, and the next start brings the timer back
// holding the time it had run up to the stop. Two accounts take turns on
// one display, so the stops overlap with the other's wait for a capture.
TEST_F(CollectionE2E, AStopDuringACaptureEndsCleanlyAndKeepsTheRunningTime) {
  QV_REQUIRE_XVFB(xvfb, "-screen", "0", "7680x4320x24");
  auto window = qv_testing::x11::TestWindow::create(xvfb->display(), {});
  ASSERT_TRUE(window);
  window->make_active();

  constexpr int kLanes = 2;
  constexpr int kStopsPerLane = 5;
  constexpr double kSlack = 1.0;  // seconds
  std::atomic<int> cut_mid_capture{0};

  auto lane = [&](int number) {
    SCOPED_TRACE("account " + std::to_string(number));
    auto sandbox = x11_sandbox(xvfb->display());
    if (!sandbox) return;
    auto odoo = FakeOdoo::start("stop-e2e-key", sandbox->root());
    if (!odoo) return ADD_FAILURE() << "could not start fake_odoo";
    if (!odoo->control_post("/set_reply",
                            R"({"endpoint":"config","status":200,"body":"{\"screenshot_interval_seconds\":1}"})")) {
      return ADD_FAILURE() << "could not set the device policy";
    }
    sandbox->set_env("QUELVARA_ODOO_BASE_URL", odoo->base_url());
    sandbox->set_env("QUELVARA_ODOO_API_KEY", "stop-e2e-key");
    const fs::path db = sandbox->data_dir() / "quelvara.db";
    auto screenshots_stored = [&] {
      std::size_t n = 0;
      for (const auto& r : rows(db, "SELECT id, payload, encrypted FROM observations")) {
        n += open_json(r.blob).value("type", "") == "screenshot" ? 1 : 0;
      }
      return n;
    };
    auto ask = [&](const std::string& request) {
      auto reply = sandbox->request(request);
      return reply ? *reply : nlohmann::json{{"type", "<" + reply.error() + ">"}};
    };
    constexpr std::string_view kAdopted = "adopted the company's screenshot interval";

    // What the timer had counted when the last agent was told to stop, and
    // how long that stop took (the time written lies in between).
    std::optional<double> run_at_stop;
    double stop_took = 0;
    for (int stop = 0; stop <= kStopsPerLane; ++stop) {
      SCOPED_TRACE("start " + std::to_string(stop + 1));
      const std::size_t adopted_before = sandbox->log_events(kAdopted).size();
      std::string why;
      auto agent = sandbox->start_serving_agent(&why, 60s);
      if (!agent) return ADD_FAILURE() << why;

      if (!run_at_stop) {
        if (ask(R"({"type":"Login","identifier":"stopper","secret":"pw"})").value("type", "") != "LoggedIn") {
          return ADD_FAILURE() << "login failed";
        }
      } else {
        const auto health = ask(R"({"type":"GetHealth"})");
        const auto& timer = health["timer"];
        EXPECT_EQ(timer["state"].value("status", ""), "paused") << health.dump();
        const double restored = seconds_of(timer["elapsed"]);
        EXPECT_GE(restored, *run_at_stop - kSlack) << health.dump();
        EXPECT_LE(restored, *run_at_stop + stop_took + kSlack) << health.dump();
      }
      if (stop == kStopsPerLane) {
        EXPECT_TRUE(stops_in_time(*agent));
        return;
      }
      // The company's interval applies before tracking starts, so the
      // first wake of the screenshot job captures.
      if (sandbox->wait_for_log(kAdopted, adopted_before + 1).size() <= adopted_before) {
        return ADD_FAILURE() << "the device policy was not read\n" << agent->stderr_text();
      }
      const auto threads_before = thread_cpu_ns(agent->pid());
      const std::size_t shots_before = screenshots_stored();
      const std::string start = run_at_stop ? R"({"type":"ResumeTimer"})" : R"({"type":"StartTimer","note":null})";
      if (!run_at_stop) {
        EXPECT_EQ(ask(R"({"type":"SetActiveProject","project_id":7,"task_id":3})").value("type", ""), "Ack");
      }
      if (const auto reply = ask(start); reply.value("type", "") != "Ack") {
        return ADD_FAILURE() << start << ": " << reply.dump();
      }
      const auto health = ask(R"({"type":"GetHealth"})");
      const auto asked_at = std::chrono::steady_clock::now();
      const double run_then = seconds_of(health["timer"]["elapsed"]);

      if (!capture_under_way(agent->pid(), threads_before, 120s)) {
        return ADD_FAILURE() << "no capture began\n" << agent->stderr_text();
      }
      agent->signal(SIGTERM);
      const auto signalled_at = std::chrono::steady_clock::now();
      const auto status = agent->wait(60s);
      stop_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled_at).count();
      if (!status) return ADD_FAILURE() << "the agent did not stop";
      EXPECT_EQ(*status, 0) << agent->stderr_text();
      run_at_stop = run_then + std::chrono::duration<double>(signalled_at - asked_at).count();
      // A capture the stop cut short leaves no screenshot behind.
      if (screenshots_stored() == shots_before) ++cut_mid_capture;
    }
  };
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) lanes.emplace_back(lane, i + 1);
  for (auto& t : lanes) t.join();
  // Most stops must really have come during a capture, or this test
  // checked nothing.
  std::printf("stops that cut a capture short: %d of %d\n", cut_mid_capture.load(), kLanes * kStopsPerLane);
  EXPECT_GE(cut_mid_capture.load(), kLanes * kStopsPerLane / 2);
}

// Nobody signed in: tracking cannot be started, so nothing is collected or
// queued; once somebody signs in it can, and the collectors wake up.
TEST_F(CollectionE2E, NothingIsCollectedWhileNobodyIsSignedIn) {
  QV_REQUIRE_XVFB(xvfb);
  auto window = focused_window(xvfb->display());
  ASSERT_TRUE(window);

  auto sandbox = x11_sandbox(xvfb->display());
  ASSERT_TRUE(sandbox);
  fs::create_directories(sandbox->config_dir());
  std::ofstream(sandbox->config_dir() / "config.toml") << "[odoo\n";  // the outbox keeps what is queued

  std::string why;
  auto agent = sandbox->start_serving_agent(&why);
  ASSERT_TRUE(agent) << why;
  // The reply as JSON text, its keys in order.
  auto reply = [&](const std::string& request) {
    auto r = sandbox->request(request);
    return r ? r->dump() : "<" + r.error() + ">";
  };
  auto tracking = [&] {
    auto health = sandbox->request(R"({"type":"GetHealth"})");
    return health ? (*health)["tracking"]["state"].value("status", "") : "<no health>";
  };
  const fs::path db = sandbox->data_dir() / "quelvara.db";
  auto count = [&](const char* sql) { return rows(db, sql).size(); };
  // The kinds of the events queued so far.
  auto queued_kinds = [&] {
    std::set<std::string> kinds;
    for (const auto& r : rows(db, "SELECT event_id, envelope, 0 FROM outbox")) {
      if (r.blob.empty()) continue;
      auto envelope = open_json(std::span<const std::uint8_t>(r.blob).subspan(1));
      if (envelope.is_object()) kinds.insert(envelope["event"].value("type", ""));
    }
    return kinds;
  };

  // Signed in and out again first: a sign-out leaves nothing that could be resumed.
  ASSERT_NE(reply(R"({"type":"Login","identifier":"gone","secret":"pw"})").find("LoggedIn"), std::string::npos);
  ASSERT_EQ(reply(R"({"type":"Logout"})"), R"({"type":"Ack"})");
  EXPECT_EQ(reply(R"({"type":"StartTracking"})"),
            R"({"message":"cannot start tracking while logged out","type":"Error"})");
  EXPECT_NE(reply(R"({"type":"ResumeTracking"})").find("cannot resume tracking that is not paused"),
            std::string::npos);
  EXPECT_NE(reply(R"({"type":"ResumeTimer"})").find("no active timer"), std::string::npos);
  EXPECT_EQ(tracking(), "stopped");

  // Long enough for the activity (every 1-2 s) and active-window (every
  // 10-12 s) collectors to have stored something had tracking started.
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(count("SELECT id, payload, encrypted FROM observations"), 0u);
  const auto kinds = queued_kinds();
  EXPECT_TRUE(kinds.contains("UserLoggedOut")) << "the outbox was not read";
  for (const char* kind : {"TrackingStarted", "TrackingResumed", "ObservationRecorded", "CollectorExecuted"}) {
    EXPECT_FALSE(kinds.contains(kind)) << kind;
  }

  // The same request with somebody signed in starts collection.
  ASSERT_NE(reply(R"({"type":"Login","identifier":"here","secret":"pw"})").find("LoggedIn"), std::string::npos);
  EXPECT_EQ(reply(R"({"type":"StartTracking"})"), R"({"type":"Ack"})");
  EXPECT_TRUE(eventually([&] { return count("SELECT id, payload, encrypted FROM observations") > 0; }, 60s, 250ms));

  expect_orderly_stop(*agent);
}


// A Logout while collections are in flight: the activity level's 30-second
// window is open the whole time tracking is, so one is cut short by the
// sign-out. Nothing collected reaches the server once the user has signed
// out: every observation it received was recorded, and announced, before the
// sign-out.
TEST_F(CollectionE2E, NoObservationAfterTheSignOutReachesTheServer) {
  QV_REQUIRE_XVFB(xvfb);
  auto window = focused_window(xvfb->display());
  ASSERT_TRUE(window);

  auto sandbox = x11_sandbox(xvfb->display());
  ASSERT_TRUE(sandbox);
  auto odoo = FakeOdoo::start("logout-e2e-key", sandbox->root());
  ASSERT_TRUE(odoo) << "could not start fake_odoo";
  sandbox->set_env("QUELVARA_ODOO_BASE_URL", odoo->base_url());
  sandbox->set_env("QUELVARA_ODOO_API_KEY", "logout-e2e-key");

  std::string why;
  auto agent = sandbox->start_serving_agent(&why);
  ASSERT_TRUE(agent) << why;
  auto ask = [&](const std::string& request) { return reply_type(*sandbox, request); };
  ASSERT_EQ(ask(R"({"type":"Login","identifier":"leaving","secret":"pw-1"})"), "LoggedIn");
  ASSERT_EQ(ask(R"({"type":"SetActiveProject","project_id":7,"task_id":null})"), "Ack");
  ASSERT_EQ(ask(R"({"type":"StartTimer","note":null})"), "Ack");

  // Collection is under way: the first observations are stored. The activity
  // window began with them and runs for half a minute.
  const fs::path db = sandbox->data_dir() / "quelvara.db";
  ASSERT_TRUE(eventually([&] { return !rows(db, "SELECT id, payload, encrypted FROM observations").empty(); }, 60s,
                         100ms))
      << sandbox->all_stderr();
  ASSERT_EQ(ask(R"({"type":"Logout"})"), "Ack");

  // The window in flight ends at the sign-out, not half a minute later, and
  // is dropped.
  const std::string discarded = "collection discarded: the sign-in it was made for has ended";
  auto activity_discarded = [&] {
    for (const auto& line : sandbox->log_events(discarded)) {
      if (line["fields"].value("collector", "") == "Activity Level") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(activity_discarded, 20s, 100ms)) << "no activity window was cut short";

  // Everything queued reaches the server.
  auto pending = [&] {
    auto health = sandbox->request(R"({"type":"GetHealth"})");
    return health ? health->value("pending_sync_entries", -1) : -1;
  };
  ASSERT_TRUE(eventually(
      [&] {
        if (pending() == 0) return true;
        (void)sandbox->request(R"({"type":"TriggerSync"})");
        return false;
      },
      60s, 250ms))
      << "entries left: " << pending();

  std::optional<qv_core::Timestamp> signed_out;
  std::vector<nlohmann::json> observations;
  for (const auto& event : odoo->answered_events()) {
    const std::string type = event.value("event_type", "");
    if (type == "user_logged_out") signed_out = qv_core::Timestamp::parse_rfc3339(event.value("event_timestamp", ""));
    if (type == "observation_recorded") observations.push_back(event);
  }
  ASSERT_TRUE(signed_out) << "the sign-out never reached the server";
  ASSERT_FALSE(observations.empty()) << "nothing was collected before the sign-out";
  for (const auto& event : observations) {
    const auto announced = qv_core::Timestamp::parse_rfc3339(event.value("event_timestamp", ""));
    const auto& observation = event["payload"]["observation"];
    const auto taken = qv_core::Timestamp::parse_rfc3339(observation.value("occurred_at", ""));
    ASSERT_TRUE(announced && taken) << event.dump();
    EXPECT_LT(*announced, *signed_out) << event.dump();
    EXPECT_LT(*taken, *signed_out) << event.dump();
  }
  EXPECT_EQ(odoo->stats().value("violations", -1), 0) << odoo->control_get("/violations").value_or("");

  expect_orderly_stop(*agent);
}

}  // namespace
}  // namespace qv_e2e
