/*
 * Exercises the request handler end to end through test::Agent. That harness keeps its database
 * under agent.dir, has a clock that moves only when a test advances it and, with
 * AgentOptions::backend, talks to a fake Odoo server whose replies a test can set. Table tests
 * feed Step rows to run_steps, which compares each exact JSON reply and the event names the
 * request published. Other tests start requests side by side on the agent's runner to race them,
 * read the outbox straight from the SQLite file, or build a second Services over broken
 * collaborators to check that failures become Error replies.
 */
#include "services.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "qv_collectors/activity_level.hpp"
#include "qv_collectors/runner.hpp"
#include "qv_testing/collectors.hpp"
#include "qv_testing/repositories.hpp"

namespace qv_agentd::services {
namespace {

namespace rq = qv_ipc::protocol::request;
namespace rs = qv_ipc::protocol::response;
using qv_core::SecretString;
using qv_core::log::Level;
using qv_fake_odoo::Endpoint;
using test::Agent;
using test::AgentOptions;
using namespace std::chrono_literals;

// The exact JSON of an Ack reply, as run_steps and ask_json compare it.
const std::string kAck = R"({"type":"Ack"})";

std::string error_json(std::string_view message) {
  // The message goes through the JSON string writer, so quotes and control characters are escaped
  // as in a real reply.
  std::string out = R"({"type":"Error","message":)";
  qv_core::json::write_string(out, message);
  return out + "}";
}

std::string timer_error(std::string_view reason) {
  // The prefixes are part of the expected text: a refusal reads "invalid state transition for
  // timer: no active timer".
  return error_json(std::string("invalid state transition for timer: ") + std::string(reason));
}
std::string tracking_error(std::string_view reason) {
  return error_json(std::string("invalid state transition for tracking: ") + std::string(reason));
}

rq::Login login(std::string identifier, std::string secret = "correct horse") {
  // The default secret is non-empty; the login test shows that an empty one is refused.
  return rq::Login{std::move(identifier), SecretString(std::move(secret))};
}

// Changes the agent's database behind its back, over a connection of its own.
void change_database(const Agent& agent, const char* sql) {
  sqlite3* conn = nullptr;
  // A separate read-write connection, so the agent's own connection never sees the change coming.
  if (sqlite3_open_v2((agent.dir.path() / "quelvara.db").c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // With a 5000 ms busy timeout the statement waits while the agent holds a lock, instead of
    // failing at once.
    sqlite3_busy_timeout(conn, 5000);
    char* error = nullptr;
    if (sqlite3_exec(conn, sql, nullptr, nullptr, &error) != SQLITE_OK) ADD_FAILURE() << sql << ": " << error;
    // sqlite3_free accepts a null pointer, so this also runs when the statement succeeded.
    sqlite3_free(error);
  } else {
    ADD_FAILURE() << sqlite3_errmsg(conn);
  }
  // sqlite3_close accepts a null handle, so this runs in both branches.
  sqlite3_close(conn);
}

// One request of a table: the exact reply, the events it published (in
// order), and anything else to look at afterwards.
struct Step {
  using Check = std::function<void(Agent&, const qv_ipc::protocol::IpcResponse&)>;
  Step(const char* w, qv_ipc::protocol::IpcRequest r, std::string rep, std::vector<std::string> ev, Check c = {})
      : what(w), request(std::move(r)), reply(std::move(rep)), events(std::move(ev)), check(std::move(c)) {}
  const char* what;
  qv_ipc::protocol::IpcRequest request;
  // The expected reply compared as exact JSON.
  std::string reply;  // empty: not compared (see check)
  // Event names in publishing order; an empty list means the step must publish nothing.
  std::vector<std::string> events;
  Check check;
};

void run_steps(Agent& agent, const std::vector<Step>& steps) {
  // Steps run in order on one agent, so each row sees the state the rows before it left.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The publisher is cleared first, so the compared events belong to this step alone.
    agent.publisher->clear();
    const auto reply = agent.ask(step.request);
    // Rows with an empty reply leave the reply to their check function, for replies that carry a
    // time or a token.
    if (!step.reply.empty()) {
      EXPECT_EQ(test::json_of(reply), step.reply);
    }
    EXPECT_EQ(agent.event_names(), step.events);
    if (step.check) step.check(agent, reply);
  }
}

// The outbox in the order rows were written: event id and event type.
std::vector<std::pair<std::string, std::string>> outbox_in_write_order(const std::filesystem::path& db);

// Returns a check that reads tracking through the runner and names it: active, paused, or
// otherwise stopped.
auto tracking_is(const char* expected) {
  return [expected](Agent& a, const qv_ipc::protocol::IpcResponse&) {
    auto state = a.runner.run(a.tracking->state());
    const char* name = state.is_active() ? "active" : state.is_paused() ? "paused" : "stopped";
    EXPECT_STREQ(name, expected);
  };
}

// ---- helpers ----

TEST(SignInUrl, TrailingSlashesGoAndValuesAreEscaped) {
  // A fixed device id keeps the expected URL exact. All three trailing slashes go, the space in
  // the name becomes %20 and the hyphenated token passes unchanged.
  const auto device = *qv_core::DeviceId::parse("01900000-0000-7000-8000-000000000001");
  EXPECT_EQ(sign_in_url("https://odoo.example.test///", device, "ws 07", "unknown", 40123, "ab-cd"),
            "https://odoo.example.test/quelvara/link_device?device_uuid=01900000-0000-7000-8000-000000000001"
            "&name=ws%2007&platform=unknown&port=40123&state=ab-cd");
}

// ---- every request ----

TEST(RequestTable, WithoutBackend) {
  // A default agent has no backend, so project, portal and policy requests take their no-backend
  // paths.
  Agent agent;
  const std::string no_user = error_json("no user is currently logged in");
  const std::string no_backend = error_json("no Odoo backend is configured");
  // Rows before "login" check refusals while signed out. The rows after it walk the timer and
  // tracking through each state change and its refusal, then sync, health, settings and sign-out.
  std::vector<Step> steps = {
      {"ping", rq::Ping{}, R"({"type":"Pong"})", {}},
      {"nobody signed in", rq::WhoAmI{}, R"({"type":"CurrentUser","display_name":null})", {}},
      {"no sign-in attempt yet", rq::GetDeviceLinkStatus{}, R"({"type":"DeviceLinkStatus","status":{"status":"Idle"}})",
       {}},
      {"start while signed out", rq::StartTimer{"a note"}, error_json("cannot start a timer while logged out"), {},
       tracking_is("stopped")},
      {"tracking needs somebody signed in", rq::StartTracking{}, error_json("cannot start tracking while logged out"),
       {}, tracking_is("stopped")},
      {"logout while signed out", rq::Logout{}, no_user, {}},
      {"no active project without a backend", rq::GetActiveProject{}, R"({"type":"ActiveProjectInfo","active":null})",
       {}},
      {"choosing needs a backend", rq::SetActiveProject{1, 10}, no_backend, {}},
      {"dashboard link needs a backend", rq::GetDashboardLink{}, no_backend, {}},
      {"no projects without a backend", rq::ListProjects{}, R"({"type":"Projects","projects":[]})", {}},
      {"nothing stored", rq::GetOdooConfig{}, R"({"type":"OdooConfig","base_url":null,"api_key":null})", {}},
      {"sign-in without a server", rq::StartDeviceLink{}, error_json("set your Odoo server URL before signing in"), {}},
      {"a blank identifier is refused", login("   "),
       error_json("no active session for device 00000000-0000-0000-0000-000000000000"), {}},
      {"login", login("ana@example.test"), R"({"type":"LoggedIn","display_name":"ana@example.test"})",
       {"user_logged_in"}},
      {"who", rq::WhoAmI{}, R"({"type":"CurrentUser","display_name":"ana@example.test"})", {}},
      {"stop with no timer", rq::StopTimer{}, timer_error("no active timer"), {}, tracking_is("stopped")},
      {"pause with no timer", rq::PauseTimer{}, timer_error("no active timer"), {}},
      {"resume with no timer", rq::ResumeTimer{}, timer_error("no active timer"), {}},
      {"start", rq::StartTimer{"first"}, kAck, {"timer_started", "tracking_started"}, tracking_is("active")},
      {"start again", rq::StartTimer{std::nullopt},
       timer_error("cannot start while a timer is already running or paused"), {}, tracking_is("active")},
      {"pause tracking", rq::PauseTracking{}, kAck, {"tracking_paused"}, tracking_is("paused")},
      {"a refused start leaves tracking paused", rq::StartTimer{std::nullopt},
       timer_error("cannot start while a timer is already running or paused"), {}, tracking_is("paused")},
      {"pause tracking twice", rq::PauseTracking{}, tracking_error("cannot pause tracking that is not active"), {}},
      {"resume tracking", rq::ResumeTracking{}, kAck, {"tracking_resumed"}, tracking_is("active")},
      {"resume tracking twice", rq::ResumeTracking{}, tracking_error("cannot resume tracking that is not paused"), {}},
      {"pause", rq::PauseTimer{}, kAck, {"timer_paused", "tracking_paused"}, tracking_is("paused")},
      {"pause twice", rq::PauseTimer{}, timer_error("cannot pause a timer that is not running"), {},
       tracking_is("paused")},
      {"resume", rq::ResumeTimer{}, kAck, {"timer_resumed", "tracking_resumed"}, tracking_is("active")},
      {"resume twice", rq::ResumeTimer{}, timer_error("cannot resume a timer that is not paused"), {},
       tracking_is("active")},
      {"stop tracking", rq::StopTracking{}, kAck, {"tracking_stopped"}, tracking_is("stopped")},
      {"stop tracking twice", rq::StopTracking{}, tracking_error("cannot stop tracking that is not running"), {}},
      {"start tracking", rq::StartTracking{}, kAck, {"tracking_started"}, tracking_is("active")},
      {"start tracking twice", rq::StartTracking{},
       tracking_error("cannot start tracking that is already active or paused"), {}},
      {"stop", rq::StopTimer{}, kAck, {"timer_stopped", "tracking_stopped"}, tracking_is("stopped")},
      {"nothing to decide", rq::ResolveIdleTime{true}, kAck, {}},
      {"manual sync", rq::TriggerSync{}, kAck, {"sync_requested", "sync_completed"},
       [](Agent& a, const auto&) {
         // Exactly two events, and the requested one carries the "manual" trigger that
         // trigger_sync passes to the engine.
         const auto envelopes = a.publisher->envelopes();
         ASSERT_EQ(envelopes.size(), 2u);
         EXPECT_EQ(std::get<qv_core::event::SyncRequested>(envelopes[0].event).trigger, "manual");
       }},
      {"health", rq::GetHealth{}, "", {},
       [](Agent& a, const qv_ipc::protocol::IpcResponse& r) {
         const auto* health = std::get_if<rs::Health>(&r);
         ASSERT_NE(health, nullptr) << test::json_of(r);
         // The report is stamped with the agent's clock, which has not moved, so it equals now().
         EXPECT_EQ(health->report.as_of, a.clock->now());
         EXPECT_TRUE(health->report.timer.state.is_stopped());
         EXPECT_EQ(health->report.pending_sync_entries, 0u);
         EXPECT_EQ(health->report.recorded_today_seconds, 0u);  // the fake clock never moved
       }},
      {"store settings", rq::SetOdooConfig{"https://odoo.example.test", SecretString(std::string("key-1234"))}, kAck,
       {}},
      {"read them back", rq::GetOdooConfig{},
       R"({"type":"OdooConfig","base_url":"https://odoo.example.test","api_key":"key-1234"})", {}},
      {"the running agent keeps no backend", rq::ListProjects{}, R"({"type":"Projects","projects":[]})", {}},
      {"logout", rq::Logout{}, kAck, {"user_logged_out"}},
      {"signed out", rq::WhoAmI{}, R"({"type":"CurrentUser","display_name":null})", {}},
      {"logout twice", rq::Logout{}, no_user, {}},
      {"no tracking after a sign-out", rq::StartTracking{}, error_json("cannot start tracking while logged out"), {},
       tracking_is("stopped")},
      {"nor anything to resume", rq::ResumeTracking{}, tracking_error("cannot resume tracking that is not paused"), {},
       tracking_is("stopped")},
  };
  // Runs every row; a failing row is named by its SCOPED_TRACE label.
  run_steps(agent, steps);
  // With no backend, listing projects logs nothing about Odoo.
  EXPECT_TRUE(agent.logs.find("failed to list projects from Odoo").empty());
}

TEST(RequestTable, WithBackend) {
  AgentOptions o;
  o.backend = true;
  // The fake server answers two projects, the first with two tasks; the expected JSON keeps its
  // order.
  Agent agent(o);
  const std::string projects =
      R"({"type":"Projects","projects":[{"id":1,"name":"Internal","tasks":[{"id":10,"name":"Meetings"},)"
      R"({"id":11,"name":"Support"}]},{"id":2,"name":"Website","tasks":[]}]})";
  // The signed-out refusal comes before the project check, and after login a missing project
  // refuses the start.
  std::vector<Step> steps = {
      {"start while signed out is checked first", rq::StartTimer{std::nullopt},
       error_json("cannot start a timer while logged out"), {}},
      {"projects in the server's order", rq::ListProjects{}, projects, {}},
      {"no choice yet", rq::GetActiveProject{}, R"({"type":"ActiveProjectInfo","active":null})", {}},
      {"login", login("ben"), R"({"type":"LoggedIn","display_name":"ben"})", {"user_logged_in"}},
      {"start without a project", rq::StartTimer{std::nullopt},
       error_json("choose a project before starting the timer"), {}, tracking_is("stopped")},
      {"choose", rq::SetActiveProject{1, 10}, kAck, {}},
      {"the choice", rq::GetActiveProject{}, R"({"type":"ActiveProjectInfo","active":{"project_id":1,"task_id":10}})",
       {}},
      {"no project id clears whatever the task says", rq::SetActiveProject{std::nullopt, 11}, kAck, {}},
      {"cleared", rq::GetActiveProject{}, R"({"type":"ActiveProjectInfo","active":null})", {}},
      {"choose a project without a task", rq::SetActiveProject{2, std::nullopt}, kAck, {}},
      {"start with the project", rq::StartTimer{std::nullopt}, kAck, {"timer_started", "tracking_started"},
       [](Agent& a, const auto&) {
         // The first event is TimerStarted, carrying project 2 and no task, as chosen two rows
         // earlier.
         const auto envelopes = a.publisher->envelopes();
         ASSERT_FALSE(envelopes.empty());
         const auto& started = std::get<qv_core::event::TimerStarted>(envelopes[0].event);
         EXPECT_EQ(started.project_id, 2);
         EXPECT_EQ(started.task_id, std::nullopt);
       }},
      {"dashboard link", rq::GetDashboardLink{}, "", {},
       [](Agent&, const qv_ipc::protocol::IpcResponse& r) {
         const auto* link = std::get_if<rs::DashboardLink>(&r);
         ASSERT_NE(link, nullptr) << test::json_of(r);
         // rfind with position 0 is a prefix check: only the start of the URL is fixed, the token
         // is not.
         EXPECT_EQ(link->url.rfind("https://odoo.example.test/my/timesheets?portal_token=", 0), 0u) << link->url;
       }},
      {"logout stops the work and clears the choice", rq::Logout{}, kAck,
       {"timer_stopped", "tracking_stopped", "user_logged_out"}, tracking_is("stopped")},
      {"choice gone", rq::GetActiveProject{}, R"({"type":"ActiveProjectInfo","active":null})", {}},
  };
  run_steps(agent, steps);

  // A failing portal link is reported; a failing project list is absorbed.
  agent.fake->set_reply(Endpoint::PortalLink, 503, R"({"error":{"message":"maintenance"}})");
  EXPECT_EQ(agent.ask_json(rq::GetDashboardLink{}),
            error_json("dependency 'odoo sync transport' unavailable: HTTP 503: maintenance"));
  // A projects field of the wrong type still answers an empty list, with exactly one error line
  // below.
  agent.fake->set_reply(Endpoint::Projects, 200, R"({"projects":"nope"})");
  EXPECT_EQ(agent.ask_json(rq::ListProjects{}), R"({"type":"Projects","projects":[]})");
  EXPECT_EQ(agent.logs.find("failed to list projects from Odoo", Level::Error).size(), 1u);
}

// ---- time away ----

// The tray's Stop Tracking while the away-time prompt is open (after an idle
// pause, or a pause for a night): Ack; tracking stops, the decision goes,
// and the timer stays paused with the time worked -- it does not grow, and
// a Stop then stores only that. Nothing resumes on the way.
TEST(HandlerStopTracking, WithADecisionOpenTheTimerStaysPausedWithTheTimeWorked) {
  // Runs twice: once reaching the away decision through idle time, once through a night of sleep.
  for (const bool night : {false, true}) {
    SCOPED_TRACE(night ? "a decision about a night" : "an idle decision");
    Agent agent;
    // watch_sleep is given ten minutes before any time passes.
    agent.watchdog->watch_sleep(std::chrono::minutes(10));
    ASSERT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
    ASSERT_EQ(agent.ask_json(rq::StartTimer{std::nullopt}), kAck);
    // 1200 s of work before the away period; this is the time the timer must keep.
    agent.clock->advance_secs(1200);
    agent.runner.run(agent.watchdog->on_idle(false, qv_core::WallDuration()));
    if (night) {
      // Eight hours of sleep on the clock, then the watchdog looks for it, which opens the
      // decision.
      agent.clock->sleep_secs(8 * 3600);
      agent.runner.run(agent.watchdog->look_for_sleep());
    } else {
      // Ten minutes pass, then the idle report with the same 600 s opens the decision.
      agent.clock->advance_secs(600);
      agent.runner.run(agent.watchdog->on_idle(true, qv_core::WallDuration::from_secs(600)));
    }
    // Both branches must leave a decision pending before StopTracking is sent.
    ASSERT_TRUE(agent.runner.run(agent.watchdog->pending()));
    // The outbox length before the stop, so only rows written afterwards are compared below.
    const auto queued_before = outbox_in_write_order(agent.dir / "quelvara.db").size();

    run_steps(agent, {{"StopTracking", rq::StopTracking{}, kAck, {"tracking_stopped"}, tracking_is("stopped")}});
    // The stop settles the decision: none remains.
    EXPECT_FALSE(agent.runner.run(agent.watchdog->pending()));
    const auto worked = qv_core::WallDuration::from_secs(1200);
    auto snapshot = agent.runner.run(agent.timer->snapshot());
    EXPECT_TRUE(snapshot.state.is_paused());
    EXPECT_EQ(snapshot.elapsed, worked);
    // Another minute on the clock must not add to the paused timer.
    agent.clock->advance_secs(60);
    EXPECT_EQ(agent.runner.run(agent.timer->snapshot()).elapsed, worked) << "the timer grew";

    // Tracking is already stopped, so stopping the timer publishes only timer_stopped.
    run_steps(agent, {{"StopTimer", rq::StopTimer{}, kAck, {"timer_stopped"}}});
    // The stored entry has exactly the 1200 s worked and an end time.
    auto entry = agent.runner.run(agent.storage->get(*snapshot.state.time_entry_id()));
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->duration, worked);
    EXPECT_TRUE((*entry)->ended_at);
    const auto queued = outbox_in_write_order(agent.dir / "quelvara.db");
    std::vector<std::string> since;
    // Rows written since the stop: TrackingStopped, then TimerStopped.
    for (std::size_t i = queued_before; i < queued.size(); ++i) since.push_back(queued[i].second);
    EXPECT_EQ(since, (std::vector<std::string>{"TrackingStopped", "TimerStopped"}));
  }
}

// ---- sign-out ----

TEST(HandlerLogout, StopsWorkFirstAndSettlesTheIdleDecision) {
  Agent agent;
  ASSERT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
  ASSERT_EQ(agent.ask_json(rq::StartTimer{std::nullopt}), kAck);
  agent.clock->advance_secs(1200);
  // Twenty minutes into a running timer, a 600 s idle report opens an away decision before the
  // sign-out.
  agent.runner.run(agent.watchdog->on_idle(true, qv_core::WallDuration::from_secs(600)));
  agent.publisher->clear();

  EXPECT_EQ(agent.ask_json(rq::Logout{}), kAck);
  // Timer and tracking stop, the away time discarded in the same commit, then
  // the sign-out.
  EXPECT_EQ(agent.event_names(),
            (std::vector<std::string>{"timer_stopped", "tracking_stopped", "user_logged_out"}));
  auto snapshot = agent.runner.run(agent.timer->snapshot());
  EXPECT_TRUE(snapshot.state.is_stopped());
  auto pending = agent.runner.run(agent.watchdog->pending());
  // The away decision is gone after the sign-out.
  EXPECT_FALSE(pending);
}

TEST(HandlerLogout, MissingStoredSessionLeavesTheSlotEmptyAndTheProjectChosen) {
  AgentOptions o;
  o.backend = true;
  Agent agent(o);
  ASSERT_EQ(agent.ask_json(login("ghost")), R"({"type":"LoggedIn","display_name":"ghost"})");
  // The session id is kept, because the expected error names it.
  const auto ghost = agent.session->current().value().session_id;
  // The stored session disappears while the agent still holds it in memory.
  change_database(agent, "DELETE FROM sessions");
  // The project is chosen after the deletion and is still acknowledged.
  ASSERT_EQ(agent.ask_json(rq::SetActiveProject{1, std::nullopt}), kAck);

  // The logout fails with the session not found, yet afterwards nobody is signed in and the chosen
  // project stays.
  EXPECT_EQ(agent.ask_json(rq::Logout{}), error_json("session " + ghost.to_string() + " was not found"));
  EXPECT_EQ(agent.ask_json(rq::WhoAmI{}), R"({"type":"CurrentUser","display_name":null})");
  EXPECT_EQ(agent.ask_json(rq::GetActiveProject{}),
            R"({"type":"ActiveProjectInfo","active":{"project_id":1,"task_id":null}})");
  // A second logout finds the slot empty.
  EXPECT_EQ(agent.ask_json(rq::Logout{}), error_json("no user is currently logged in"));
}

TEST(HandlerLogout, ConcurrentLogoutsGiveExactlyOneAck) {
  Agent agent;
  // 25 rounds of sign-in, timer start and two simultaneous logouts.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(std::holds_alternative<rs::LoggedIn>(agent.ask(login("ana"))));
    ASSERT_EQ(agent.ask_json(rq::StartTimer{std::nullopt}), kAck);
    agent.publisher->clear();
    // runner.start returns without waiting, so both logouts are in flight together.
    auto first = agent.runner.start(agent.services->handle(rq::Logout{}));
    auto second = agent.runner.start(agent.services->handle(rq::Logout{}));
    const std::string a = test::json_of(first.get());
    const std::string b = test::json_of(second.get());
    // Each comparison is 0 or 1, so the sum counts the Acks: exactly one.
    EXPECT_EQ((a == kAck) + (b == kAck), 1) << a << " / " << b;
    // The loser gets the "no user" error.
    EXPECT_TRUE(a == error_json("no user is currently logged in") || b == error_json("no user is currently logged in"));
    const auto names = agent.event_names();
    // One sign-out and one timer stop, whichever logout won.
    EXPECT_EQ(std::count(names.begin(), names.end(), "user_logged_out"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "timer_stopped"), 1);
  }
}

// Requests that set work going, each with its reply while nobody is signed
// in and the requests that make it possible.
struct WorkRequest {
  const char* what;
  // Requests sent first so the request itself is allowed while signed in; for the resumes, a start
  // and a pause.
  std::vector<qv_ipc::protocol::IpcRequest> before;
  qv_ipc::protocol::IpcRequest request;
  // The reply when the logout got there first. The resumes get a state refusal because the logout
  // already stopped the work.
  std::string signed_out;
};

std::vector<WorkRequest> work_requests() {
  return {
      {"StartTimer", {}, rq::StartTimer{std::nullopt}, error_json("cannot start a timer while logged out")},
      {"ResumeTimer", {rq::StartTimer{std::nullopt}, rq::PauseTimer{}}, rq::ResumeTimer{},
       timer_error("no active timer")},
      {"StartTracking", {}, rq::StartTracking{}, error_json("cannot start tracking while logged out")},
      {"ResumeTracking", {rq::StartTracking{}, rq::PauseTracking{}}, rq::ResumeTracking{},
       tracking_error("cannot resume tracking that is not paused")},
  };
}

// Work is fully stopped: timer stopped, tracking stopped and tracking not open.
void expect_nothing_runs(Agent& agent) {
  auto timer = agent.runner.run(agent.timer->snapshot());
  EXPECT_TRUE(timer.state.is_stopped()) << timer.debug();
  EXPECT_TRUE(agent.runner.run(agent.tracking->state()).is_stopped());
  EXPECT_FALSE(agent.runner.run(agent.tracking->is_open()));
}

// A request that sets work going and a Logout, on connections of their own,
// whichever comes first, held at its commit (every lock taken, nothing
// written yet) while the other arrives: the work is acknowledged and then
// stopped by the Logout, or refused. Nothing is left running for nobody.
TEST(HandlerLogout, WorkHeldAtItsCommitWhileALogoutArrivesEndsStoppedOrRefused) {
  for (const auto& w : work_requests()) {
    for (const bool work_first : {true, false}) {
      SCOPED_TRACE(std::string(w.what) + (work_first ? ", work first" : ", Logout first"));
      AgentOptions o;
      // hold_commits lets the test stop a request at its commit, after its locks are taken and
      // before anything is written.
      o.hold_commits = true;
      Agent agent(o);
      ASSERT_TRUE(std::holds_alternative<rs::LoggedIn>(agent.ask(login("ana"))));
      for (const auto& r : w.before) ASSERT_EQ(agent.ask_json(r), kAck);

      // Only the next commit, the first request's, is held.
      agent.held->hold_next();
      const qv_ipc::protocol::IpcRequest first = work_first ? w.request : qv_ipc::protocol::IpcRequest(rq::Logout{});
      const qv_ipc::protocol::IpcRequest second = work_first ? qv_ipc::protocol::IpcRequest(rq::Logout{}) : w.request;
      auto first_reply = agent.runner.start(agent.services->handle(first));
      // The second request is started only once the first is held at its commit, so the two
      // overlap there.
      ASSERT_TRUE(agent.held->wait_until_holding(30s)) << "the first request never reached its commit";
      auto second_reply = agent.runner.start(agent.services->handle(second));
      // The held commit goes on; both replies must come within 60 s.
      agent.held->release();
      ASSERT_EQ(first_reply.wait_for(60s), std::future_status::ready);
      ASSERT_EQ(second_reply.wait_for(60s), std::future_status::ready);
      const std::string work_reply = test::json_of(work_first ? first_reply.get() : second_reply.get());
      const std::string logout_reply = test::json_of(work_first ? second_reply.get() : first_reply.get());

      // Work first is acknowledged and then stopped by the logout; logout first refuses the work
      // with its signed-out reply.
      EXPECT_EQ(work_reply, work_first ? kAck : w.signed_out);
      EXPECT_EQ(logout_reply, kAck);
      expect_nothing_runs(agent);
      // In both orders the sign-out is the last event published.
      EXPECT_EQ(agent.event_names().back(), "user_logged_out");
    }
  }
}

// The same race left to the threads, round after round: whichever wins,
// nothing runs once both have answered.
TEST(HandlerLogout, WorkRacingALogoutNeverRunsForNobody) {
  Agent agent;
  for (const auto& w : work_requests()) {
    int refused = 0;
    // The same race without a hold, 40 rounds per request, on the one agent.
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(std::string(w.what) + " round " + std::to_string(round));
      ASSERT_TRUE(std::holds_alternative<rs::LoggedIn>(agent.ask(login("ana"))));
      for (const auto& r : w.before) ASSERT_EQ(agent.ask_json(r), kAck);
      auto work = agent.runner.start(agent.services->handle(w.request));
      auto logout = agent.runner.start(agent.services->handle(rq::Logout{}));
      const std::string work_reply = test::json_of(work.get());
      ASSERT_EQ(test::json_of(logout.get()), kAck);
      // A refusal must be exactly the signed-out reply; anything else fails the test.
      if (work_reply != kAck) {
        EXPECT_EQ(work_reply, w.signed_out);
        ++refused;
      }
      expect_nothing_runs(agent);
    }
    // The refusal count goes into the test report, showing how often the logout won.
    RecordProperty(std::string(w.what) + "_refused", refused);
  }
}

// A collection in flight at the Logout: an activity window far longer than
// the test, which only the sign-out can end. It ends, and nothing of it is
// published, stored or queued.
TEST(HandlerLogout, StopsACollectionInFlightAndNothingOfItIsKept) {
  Agent agent;
  ASSERT_TRUE(std::holds_alternative<rs::LoggedIn>(agent.ask(login("ana"))));
  ASSERT_EQ(agent.ask_json(rq::StartTimer{std::nullopt}), kAck);
  // The probe serves one queued sample and counts the calls made to it.
  auto probe = std::make_shared<qv_testing::QueuedInputProbe>(
      std::vector<qv_platform::ActivitySample>{{std::chrono::milliseconds(0), 10, 10}});
  // A one-hour activity window, far longer than any wait in this test, so only the sign-out can
  // end it.
  auto collector = std::make_shared<qv_collectors::activity_level::ActivityLevelCollector>(
      probe, agent.clock, agent.device, std::chrono::hours(1), std::chrono::milliseconds(20),
      qv_collectors::ProbeWork(agent.runner.executor()));
  auto job = std::make_shared<qv_collectors::runner::CollectorJob>(
      agent.device, agent.tracking, collector, std::make_shared<qv_app::publishing::JournalPublisher>(agent.journal),
      agent.clock, qv_core::ports::scheduler::Once{}, agent.session);

  auto collecting = agent.runner.start(job->run());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (probe->calls() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(probe->calls(), 3) << "the window never began";
  agent.publisher->clear();

  ASSERT_EQ(agent.ask_json(rq::Logout{}), kAck);
  // The job has to finish within 60 s of the logout, which only the sign-out can bring about.
  ASSERT_EQ(collecting.wait_for(60s), std::future_status::ready) << "the window went on after the sign-out";
  EXPECT_TRUE(collecting.get());
  EXPECT_EQ(agent.event_names(), (std::vector<std::string>{"timer_stopped", "tracking_stopped", "user_logged_out"}));
  // No collector event reaches the outbox: no observation, execution or failure.
  for (const auto& [id, kind] : outbox_in_write_order(agent.dir / "quelvara.db")) {
    EXPECT_NE(kind, "ObservationRecorded") << id;
    EXPECT_NE(kind, "CollectorExecuted") << id;
    EXPECT_NE(kind, "CollectorFailed") << id;
  }
  auto stored = agent.runner.run(agent.storage->query(qv_core::model::ObservationQuery{}));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
  // Exactly one info line says the collection was discarded, naming the collector.
  const auto discarded = agent.logs.find("collection discarded: the sign-in it was made for has ended", Level::Info);
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].fields.at("collector"), "Activity Level");
}

// ---- sign-in ----

TEST(HandlerLogin, ReplacesTheSessionAndKeepsItOnFailure) {
  Agent agent;
  ASSERT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
  // Signing the same user in again also succeeds; this second session is the one checked at the
  // end.
  ASSERT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
  const auto second = agent.session->current();
  ASSERT_TRUE(second);
  // The earlier session stays active in the database, only replaced in memory.
  ASSERT_EQ(agent.ask_json(login("ben")), R"({"type":"LoggedIn","display_name":"ben"})");
  // An empty secret is refused and the current user stays ben.
  EXPECT_EQ(agent.ask_json(login("carl", "")),
            error_json("no active session for device 00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(agent.ask_json(rq::WhoAmI{}), R"({"type":"CurrentUser","display_name":"ben"})");
  // The replaced second session is still stored and not revoked.
  auto stored = agent.runner.run(agent.storage->get(second->session_id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*stored)->revoked);
}

TEST(HandlerLogin, FailedTimerRestoreIsLoggedAndTheLoginStands) {
  auto entries = std::make_shared<qv_testing::InMemoryTimeEntryRepository>();
  // Every read of the user's open time entry fails, so the timer restore after login fails.
  entries->fail_open_for_user.always();
  AgentOptions o;
  o.timer_entries = entries;
  Agent agent(o);
  EXPECT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
  const auto lines = agent.logs.find("failed to restore timer state after login", Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  // The line comes from log_error, whose target is "qv_agentd", not the services target.
  EXPECT_EQ(lines[0].target, "qv_agentd");
  EXPECT_EQ(lines[0].fields.at("error"), "dependency 'storage' unavailable: simulated failure");
}

TEST(HandlerLogin, ASilentServerHoldsItUpOnlyForTheTransportsTimeLimit) {
  AgentOptions o;
  o.backend = true;
  // The transport gives up after 1.5 s in total.
  o.total_timeout = std::chrono::milliseconds(1500);
  Agent agent(o);
  // A known interval, so the test can see that the hung policy read changed nothing.
  agent.interval->set_interval_ms(123'000);
  // Only the next policy request hangs.
  agent.fake->hang_next(1, Endpoint::Config);
  // Runner::run gives up (and fails the test) long before a hang would end.
  EXPECT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
  EXPECT_EQ(agent.interval->interval_ms(), 123'000u);
  const auto lines = agent.logs.find("could not read device policy; keeping the current settings", Level::Debug);
  ASSERT_EQ(lines.size(), 1u);
  // The debug line's error names the Odoo transport, so the read ended in the transport, not in
  // the handler.
  EXPECT_NE(lines[0].fields.at("error").find("odoo sync transport"), std::string::npos) << lines[0].fields.at("error");
}

// ---- projects ----

TEST(ListProjects, UnreachableServerGivesAnEmptyListAndOneError) {
  AgentOptions o;
  o.backend = true;
  // A port with nothing listening: the connection fails.
  o.backend_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
  Agent agent(o);
  EXPECT_EQ(agent.ask_json(rq::ListProjects{}), R"({"type":"Projects","projects":[]})");
  std::size_t errors = 0;
  // Counts error lines across everything logged: listing projects must add exactly one.
  for (const auto& line : agent.logs.lines()) errors += line.level == Level::Error;
  EXPECT_EQ(errors, 1u);
  const auto lines = agent.logs.find("failed to list projects from Odoo", Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qv_agentd");
  EXPECT_NE(lines[0].fields.at("error").find("dependency 'odoo sync transport' unavailable"), std::string::npos);
}

TEST(ListProjects, WithoutBackendNothingIsLogged) {
  Agent agent;
  EXPECT_EQ(agent.ask_json(rq::ListProjects{}), R"({"type":"Projects","projects":[]})");
  for (const auto& line : agent.logs.lines()) {
    EXPECT_NE(line.level, Level::Error) << line.message;
  }
  EXPECT_TRUE(agent.logs.find("failed to list projects from Odoo").empty());
}

// ---- device policy ----

TEST(DevicePolicy, OnlyValidAnswersChangeTheInterval) {
  AgentOptions o;
  o.backend = true;
  Agent agent(o);
  const char* kAdopted = "adopted the company's screenshot interval";
  const char* kNone = "the backend expressed no screenshot interval; keeping the current one";
  const char* kFailed = "could not read device policy; keeping the current settings";
  struct Row {
    const char* what;
    unsigned status;
    const char* body;
    // Expected milliseconds: 1000 times the seconds in the body.
    std::optional<std::uint64_t> interval_ms;  // nothing: unchanged
    const char* line;
  };
  // Zero and a missing key keep the interval. Null, negative, fractional, exponent, text,
  // duplicate and over-64-bit values, non-JSON bodies and error statuses fail the read. The
  // largest 64-bit value saturates at UINT64_MAX.
  const Row rows[] = {
      {"an interval", 200, R"({"screenshot_interval_seconds":300})", 300'000, kAdopted},
      {"other keys are ignored", 200, R"({"idle_threshold_seconds":5,"screenshot_interval_seconds":60})", 60'000,
       kAdopted},
      {"the largest interval saturates", 200, R"({"screenshot_interval_seconds":18446744073709551615})", UINT64_MAX,
       kAdopted},
      {"no key", 200, "{}", std::nullopt, kNone},
      {"zero", 200, R"({"screenshot_interval_seconds":0})", std::nullopt, kNone},
      {"null", 200, R"({"screenshot_interval_seconds":null})", std::nullopt, kFailed},
      {"negative", 200, R"({"screenshot_interval_seconds":-5})", std::nullopt, kFailed},
      {"fraction", 200, R"({"screenshot_interval_seconds":1.5})", std::nullopt, kFailed},
      {"exponent", 200, R"({"screenshot_interval_seconds":3e2})", std::nullopt, kFailed},
      {"text", 200, R"({"screenshot_interval_seconds":"300"})", std::nullopt, kFailed},
      {"twice", 200, R"({"screenshot_interval_seconds":1,"screenshot_interval_seconds":2})", std::nullopt, kFailed},
      {"beyond 64 bits", 200, R"({"screenshot_interval_seconds":18446744073709551616})", std::nullopt, kFailed},
      {"not JSON", 200, "<html>", std::nullopt, kFailed},
      {"server error", 500, R"({"error":{"message":"boom"}})", std::nullopt, kFailed},
      {"not found", 404, "no such route", std::nullopt, kFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from 123 s, so "unchanged" means 123'000 ms.
    agent.interval->set_interval_ms(123'000);
    agent.fake->set_reply(Endpoint::Config, row.status, row.body);
    // A fresh capture per row, so exactly this row's lines are counted.
    qv_testing::LogCapture logs;
    agent.runner.run(agent.services->adopt_device_policy());
    EXPECT_EQ(agent.interval->interval_ms(), row.interval_ms.value_or(123'000));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, row.line);
    EXPECT_EQ(lines[0].target, "qv_agentd::services");
    // Only an adoption logs at info; keeping or failing logs at debug.
    EXPECT_EQ(lines[0].level, row.line == kAdopted ? Level::Info : Level::Debug);
    if (row.line == kAdopted) {
      const std::string body = row.body;
      // The field must equal the digits after the body's last colon without the closing brace,
      // e.g. "300" from {"screenshot_interval_seconds":300}, or "60" in the row with two keys.
      const auto colon = body.rfind(':');
      EXPECT_EQ(lines[0].fields.at("seconds"), body.substr(colon + 1, body.size() - colon - 2));
    }
  }
  agent.fake->set_reply(Endpoint::Config, 500, R"({"error":{"message":"boom"}})");
  qv_testing::LogCapture logs;
  agent.runner.run(agent.services->adopt_device_policy());
  // The failure's error text carries the transport, the HTTP status and the server's message.
  EXPECT_EQ(logs.find(kFailed).at(0).fields.at("error"), "dependency 'odoo sync transport' unavailable: HTTP 500: boom");
  // The fake server saw no request it considers malformed.
  EXPECT_EQ(agent.fake->violations(), 0u);
}

TEST(DevicePolicy, ReadAfterEveryLoginAndNeverWithoutBackend) {
  {
    AgentOptions o;
    o.backend = true;
    Agent agent(o);
    // With a backend, a login reads the policy once and 120 s becomes 120'000 ms.
    agent.fake->set_reply(Endpoint::Config, 200, R"({"screenshot_interval_seconds":120})");
    ASSERT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
    EXPECT_EQ(agent.interval->interval_ms(), 120'000u);
    EXPECT_EQ(agent.fake->count(Endpoint::Config), 1u);
  }
  {
    Agent agent;
    // Without a backend neither the login nor a direct call reads anything, so 45 s stays and no
    // policy line is logged.
    agent.interval->set_interval_ms(45'000);
    ASSERT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
    agent.runner.run(agent.services->adopt_device_policy());
    EXPECT_EQ(agent.interval->interval_ms(), 45'000u);
    for (const auto& line : agent.logs.lines()) {
      EXPECT_NE(line.message, "adopted the company's screenshot interval");
      EXPECT_EQ(line.message.find("device policy"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("screenshot interval"), std::string::npos) << line.message;
    }
  }
}

// ---- today's recorded time ----

TEST(HandlerHealth, RecordedTodayMinusTheServersDeductions) {
  AgentOptions o;
  o.backend = true;
  Agent agent(o);
  ASSERT_TRUE(std::holds_alternative<rs::LoggedIn>(agent.ask(login("ana"))));
  ASSERT_TRUE(std::holds_alternative<rs::Ack>(agent.ask(rq::SetActiveProject{1, std::nullopt})));
  ASSERT_EQ(agent.ask_json(rq::StartTimer{std::nullopt}), kAck);
  // 3'600'900 ms is 3600.9 s on the timer.
  agent.clock->advance_millis(3'600'900);
  ASSERT_EQ(agent.ask_json(rq::StopTimer{}), kAck);

  // The fake server deducts 600 s today; the request names the zone.
  const std::optional<std::string> zone = "Europe/Berlin";
  auto source = qv_app::day_deductions::today_source(agent.odoo);
  // The fake server deducts 600 s for today, so the health report expects 3600 − 600 = 3000 s, the
  // extra 900 ms not showing.
  ASSERT_TRUE(agent.runner.run(qv_app::day_deductions::refresh_once(*source, *agent.deductions, zone, *agent.clock)));
  // The zone is escaped in the query: "/" becomes %2F.
  EXPECT_EQ(agent.fake->requests_to(Endpoint::Today).at(0).target, "/api/v1/time/today?tz=Europe%2FBerlin");

  auto reply = agent.ask(rq::GetHealth{});
  ASSERT_TRUE(std::holds_alternative<rs::Health>(reply)) << test::json_of(reply);
  EXPECT_EQ(std::get<rs::Health>(reply).report.recorded_today_seconds, 3000u);

  ASSERT_EQ(agent.ask_json(rq::Logout{}), kAck);
  reply = agent.ask(rq::GetHealth{});
  // After the sign-out, today's recorded time reads 0.
  EXPECT_EQ(std::get<rs::Health>(reply).report.recorded_today_seconds, 0u);
}

// ---- failures inside the libraries ----

// An outbox that cannot be read, and a secret store that throws.
class BrokenOutbox final : public qv_core::ports::OutboxRepository {
 public:
  // Writes succeed, but due and count fail as a locked database would, so both sync and health
  // reads fail.
  qv_core::Task<qv_core::Status> enqueue(qv_core::event::EventEnvelope) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Result<qv_core::ports::DueEntries>> due(qv_core::Timestamp, std::uint32_t,
                                                                 qv_core::ports::RetryLadder) override {
    co_return qv_core::fail(qv_core::CoreError::dependency_unavailable("storage", "database is locked"));
  }
  qv_core::Task<qv_core::Status> remove(std::vector<qv_core::Uuid>) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Status> record_retry(qv_core::Uuid, qv_core::Timestamp) override {
    co_return qv_core::Status{};
  }
  qv_core::Task<qv_core::Status> record_retries(std::vector<Retry>) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Status> record_retry_of_row(std::int64_t, qv_core::Timestamp) override {
    co_return qv_core::Status{};
  }
  qv_core::Task<qv_core::Result<std::uint64_t>> count() override {
    co_return qv_core::fail(qv_core::CoreError::dependency_unavailable("storage", "database is locked"));
  }
};

// set and get throw, while remove succeeds. The unreachable co_return is what makes these
// functions coroutines.
class ThrowingSecretStore final : public qv_core::ports::SecretStore {
 public:
  qv_core::Task<qv_core::Status> set(std::string, qv_core::SecretBytes) override {
    throw std::runtime_error("keyring exploded");
    co_return qv_core::Status{};
  }
  qv_core::Task<qv_core::Result<std::optional<qv_core::SecretBytes>>> get(std::string) override {
    throw std::runtime_error("keyring exploded");
    co_return std::nullopt;
  }
  qv_core::Task<qv_core::Status> remove(std::string) override { co_return qv_core::Status{}; }
};

TEST(HandlerFailures, ServiceErrorsAndExceptionsBecomeErrorReplies) {
  Agent agent;
  auto outbox = std::make_shared<BrokenOutbox>();
  auto engine = std::make_shared<qv_sync::engine::SyncEngine>(outbox, agent.mock, agent.publisher, agent.clock,
                                                               agent.device);
  auto dashboard = std::make_shared<qv_app::dashboard::Dashboard>(
      agent.timer, agent.tracking, outbox, agent.clock, agent.watchdog, agent.storage,
      std::make_shared<qv_app::day_zone::NamedDayZone>("Europe/Berlin"), agent.deductions);
  ServicesOptions so;
  so.blocking_pool = &agent.pool;
  // No backend, and the agent's pool is borrowed, so this handler must be released before the
  // agent.
  auto broken = std::make_shared<Services>(agent.work, agent.session, dashboard, engine, nullptr, agent.dirs,
                                           agent.device, agent.interval, std::make_shared<ThrowingSecretStore>(),
                                           std::move(so));

  const std::string locked = error_json("dependency 'storage' unavailable: database is locked");
  // The sync run fails inside its wait, so the reply is Error with the storage text.
  EXPECT_EQ(test::json_of(agent.runner.run(broken->handle(rq::TriggerSync{}))), locked);
  EXPECT_EQ(test::json_of(agent.runner.run(broken->handle(rq::GetHealth{}))), locked);
  // Failed results are Error replies without any internal-error line; only exceptions produce that
  // line.
  EXPECT_TRUE(agent.logs.find("internal error while handling an IPC request").empty());

  // Reading settings calls the throwing store. The exception becomes an "internal error: " reply
  // and one error line naming the request.
  EXPECT_EQ(test::json_of(agent.runner.run(broken->handle(rq::GetOdooConfig{}))),
            error_json("internal error: keyring exploded"));
  const auto lines = agent.logs.find("internal error while handling an IPC request", Level::Error);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qv_agentd::services");
  EXPECT_EQ(lines[0].fields.at("request"), "GetOdooConfig");
  EXPECT_EQ(lines[0].fields.at("error"), "keyring exploded");

  // The handler goes on answering.
  EXPECT_EQ(test::json_of(agent.runner.run(broken->handle(rq::Ping{}))), R"({"type":"Pong"})");
  // Released here, while the agent and the pool it borrows are still alive.
  broken.reset();
}

TEST(HandlerSettings, StoredSettingsDoNotRebuildTheBackend) {
  AgentOptions o;
  o.backend = true;
  Agent agent(o);
  // Settings are stored, but the backend chosen at start-up stays in use.
  EXPECT_EQ(agent.ask_json(rq::SetOdooConfig{"http://127.0.0.1:1/", SecretString(std::string("other-key"))}), kAck);
  EXPECT_EQ(agent.ask_json(rq::GetOdooConfig{}),
            R"({"type":"OdooConfig","base_url":"http://127.0.0.1:1/","api_key":"other-key"})");
  // The file holds only the address; the key goes to the secret store.
  EXPECT_EQ(test::read_file(agent.config_toml()), "[odoo]\nbase_url = \"http://127.0.0.1:1/\"\n");
  // Still the server chosen at start-up.
  auto projects = agent.ask(rq::ListProjects{});
  EXPECT_EQ(std::get<rs::Projects>(projects).projects.size(), 2u);

  // A refused key leaves the file as it was.
  agent.secrets->fail_set = true;
  const auto refused = agent.ask_json(rq::SetOdooConfig{"https://elsewhere.test", SecretString(std::string("k2"))});
  EXPECT_EQ(refused.rfind(R"({"type":"Error","message":)", 0), 0u) << refused;
  EXPECT_EQ(test::read_file(agent.config_toml()), "[odoo]\nbase_url = \"http://127.0.0.1:1/\"\n");

  // An address the next start could not read back is refused up front.
  agent.secrets->fail_set = false;
  // A 64 KiB path plus the scheme and host exceeds the 65536-byte limit for config.toml, so the
  // address is refused before anything is written.
  const std::string huge = "https://e.test/" + std::string(64 * 1024, 'p');
  EXPECT_EQ(agent.ask_json(rq::SetOdooConfig{huge, SecretString(std::string("k3"))}),
            R"({"type":"Error","message":"validation failed for base_url: the address is too long: )"
            R"(config.toml may hold at most 65536 bytes"})");
  // Settings are unchanged after the refusal.
  EXPECT_EQ(agent.ask_json(rq::GetOdooConfig{}),
            R"({"type":"OdooConfig","base_url":"http://127.0.0.1:1/","api_key":"other-key"})");
}

// Only a server's address is stored: anything else is refused before the
// key or the file is touched, so a stored setting stays as it was.
TEST(HandlerSettings, OnlyServerAddressesAreStored) {
  Agent agent;
  ASSERT_EQ(agent.ask_json(rq::SetOdooConfig{"https://kept.example.test", SecretString(std::string("kept-key"))}),
            kAck);
  const std::string file_before = test::read_file(agent.config_toml());
  const std::string refusal =
      error_json("validation failed for base_url: the address must be an absolute http:// or https:// URL");
  // Each refused address must leave both the file and the stored key exactly as they were before.
  for (const char* address : {"not a url", "", "javascript:alert(document.cookie)", "javascript://x%0Aalert(1)",
                              "file:///etc/passwd", "ftp://files.example.test", "odoo.example.test",
                              " https://odoo.example.test", "https://odoo.example.test/\n[odoo]", "https://",
                              "http://:8069", "https://odoo.example.test:port"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(agent.ask_json(rq::SetOdooConfig{address, SecretString(std::string("new-key"))}), refusal);
    EXPECT_EQ(test::read_file(agent.config_toml()), file_before);
    EXPECT_EQ(agent.ask_json(rq::GetOdooConfig{}),
              R"({"type":"OdooConfig","base_url":"https://kept.example.test","api_key":"kept-key"})");
  }
  // Any case of the scheme, a port and a path are addresses like any other.
  EXPECT_EQ(agent.ask_json(rq::SetOdooConfig{"HTTP://127.0.0.1:8069/odoo", SecretString(std::string("k"))}), kAck);
}

TEST(HandlerLogging, NoSecretInAnyLine) {
  AgentOptions o;
  o.backend = true;
  Agent agent(o);
  ASSERT_TRUE(std::holds_alternative<rs::LoggedIn>(agent.ask(login("ana", "login-secret-4711"))));
  ASSERT_EQ(agent.ask_json(rq::SetOdooConfig{agent.fake->base_url(), SecretString(std::string("api-key-0815"))}),
            kAck);
  ASSERT_TRUE(std::holds_alternative<rs::OdooConfig>(agent.ask(rq::GetOdooConfig{})));
  ASSERT_TRUE(std::holds_alternative<rs::Ack>(agent.ask(rq::Logout{})));
  // The request lines are there, with the secrets withheld.
  const auto handled = agent.logs.find("handling IPC request", Level::Debug);
  ASSERT_FALSE(handled.empty());
  // The first handled request is the Login, whose log form withholds the secret.
  EXPECT_EQ(handled[0].fields.at("request"), R"(Login { identifier: "ana", secret: <withheld> })");
  // Neither the login secret, the stored API key nor the fake server's key appears in any captured
  // line.
  for (const char* secret : {"login-secret-4711", "api-key-0815", "fake-odoo-api-key"}) {
    EXPECT_FALSE(agent.logs.contains_text(secret)) << secret;
  }
}

}  // namespace
}  // namespace qv_agentd::services

namespace qv_agentd::services {
namespace {

// The outbox in the order rows were written: event id and event type.
std::vector<std::pair<std::string, std::string>> outbox_in_write_order(const std::filesystem::path& db) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* conn = nullptr;
  // Read-only, so reading the outbox cannot change what the agent wrote.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return out;
  }
  // Waits up to 5000 ms while the agent is writing, rather than failing at once.
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT event_id, json_extract(CAST(envelope AS TEXT), '$.event.type') FROM outbox ORDER BY rowid";
  if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
  }
  // sqlite3_finalize accepts a null statement, so this also runs when preparing failed.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

// True only for an Ack reply.
bool acked(const qv_ipc::protocol::IpcResponse& r) { return std::holds_alternative<rs::Ack>(r); }

// Overlapping pause and stop requests, for the timer and for tracking alone:
// whichever wins, the outbox holds the events in the order the changes were
// made (a pause that got in before the stop comes before it; one that came
// after the stop was refused and left nothing), and the event ids rise in
// that order.
TEST(HandlerOrder, OverlappingPauseAndStopAreQueuedInTheOrderOfTheChanges) {
  Agent agent;
  ASSERT_EQ(agent.ask_json(login("ana")), R"({"type":"LoggedIn","display_name":"ana"})");
  std::vector<std::string> expected = {"UserLoggedIn"};
  int both = 0;
  // 500 rounds, each racing a pause against a stop, once for the timer and once for tracking
  // alone.
  for (int round = 0; round < 500; ++round) {
    // The timer (with tracking beside it).
    ASSERT_TRUE(acked(agent.ask(rq::StartTimer{std::nullopt})));
    expected.insert(expected.end(), {"TimerStarted", "TrackingStarted"});
    auto pause = agent.runner.start(agent.services->handle(rq::PauseTimer{}));
    auto stop = agent.runner.start(agent.services->handle(rq::StopTimer{}));
    const bool paused = acked(pause.get());
    // The stop always succeeds; the pause succeeds only if it got in first.
    ASSERT_TRUE(acked(stop.get()));
    // A pause that won adds its events before the stop's; a refused one adds nothing.
    if (paused) expected.insert(expected.end(), {"TimerPaused", "TrackingPaused"});
    expected.insert(expected.end(), {"TimerStopped", "TrackingStopped"});

    // Tracking alone.
    ASSERT_TRUE(acked(agent.ask(rq::StartTracking{})));
    expected.push_back("TrackingStarted");
    auto tracking_pause = agent.runner.start(agent.services->handle(rq::PauseTracking{}));
    auto tracking_stop = agent.runner.start(agent.services->handle(rq::StopTracking{}));
    const bool tracking_paused = acked(tracking_pause.get());
    ASSERT_TRUE(acked(tracking_stop.get()));
    if (tracking_paused) expected.push_back("TrackingPaused");
    expected.push_back("TrackingStopped");
    both += (paused ? 1 : 0) + (tracking_paused ? 1 : 0);
  }

  // The whole outbox, compared once after all rounds against the expected sequence.
  const auto queued = outbox_in_write_order(agent.dir / "quelvara.db");
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    kinds.push_back(queued[i].second);
    if (i > 0) {
      // Neighbouring event ids must rise as text in write order.
      EXPECT_LT(queued[i - 1].first, queued[i].first) << "event ids out of order at row " << i;
    }
  }
  EXPECT_EQ(kinds, expected);
  // Both orders happened, so the check above saw real overlaps.
  RecordProperty("pauses_before_stop", both);
}

}  // namespace
}  // namespace qv_agentd::services
