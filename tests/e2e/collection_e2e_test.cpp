// Collection end to end: the real agent under a private Xvfb with an active
// test window. After Login and StartTimer the idle, active-window,
// activity-level and system-information observations reach the database
// sealed, and their envelopes reach the outbox sealed too. With the fake
// Odoo server asking for a screenshot every second, a real capture of the
// display travels the whole road: sealed in the database, counted in
// GetHealth, and delivered to the server as a JPEG of the fidelity's size.

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent_harness.hpp"
#include "qv_security/base64.hpp"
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
  auto window = qv_testing::x11::TestWindow::create(xvfb->display(), props);
  ASSERT_TRUE(window);
  window->make_active();

  auto sandbox = x11_sandbox(xvfb->display());
  ASSERT_TRUE(sandbox);
  // Stored settings that cannot be read keep the mock transport offline, so
  // every queued envelope stays in the outbox to be looked at.
  fs::create_directories(sandbox->config_dir());
  std::ofstream(sandbox->config_dir() / "config.toml") << "[odoo\n";

  std::string why;
  auto agent = sandbox->start_serving_agent(&why);
  ASSERT_TRUE(agent) << why;
  auto ask = [&](const std::string& request) {
    auto reply = sandbox->request(request);
    return reply ? reply->value("type", "") : "<" + reply.error() + ">";
  };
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
  agent->signal(SIGTERM);
  const auto status = agent->wait(20s);
  ASSERT_TRUE(status) << "the agent did not stop";
  EXPECT_EQ(*status, 0) << agent->stderr_text();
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
    ASSERT_TRUE(eventually(
        [&] { return !sandbox.log_events("adopted the company's screenshot interval").empty(); }, 10s));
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

// Nobody signed in: tracking cannot be started, so nothing is collected or
// queued; once somebody signs in it can, and the collectors wake up.
TEST_F(CollectionE2E, NothingIsCollectedWhileNobodyIsSignedIn) {
  QV_REQUIRE_XVFB(xvfb);
  auto window = qv_testing::x11::TestWindow::create(xvfb->display(), {});
  ASSERT_TRUE(window);
  window->make_active();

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

  agent->signal(SIGTERM);
  const auto status = agent->wait(20s);
  ASSERT_TRUE(status) << "the agent did not stop";
  EXPECT_EQ(*status, 0) << agent->stderr_text();
}

}  // namespace
}  // namespace qv_e2e
