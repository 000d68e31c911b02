/*
 * Tests commands.cpp through run, answer_at_once, open_dashboard and check_browser_url, against a
 * FakeHost that records each request it gets and each address it opens. A table of 23 rows covers
 * every command that sends a request with four kinds of reply: the expected one, an agent Error, a
 * response of the wrong kind, and a failed call. Further tests cover the three commands that send
 * nothing, exact name matching, optional and bad arguments, null values, keeping the API key out
 * of error texts, browser failures and the address check.
 */
#include "commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host_test_support.hpp"
#include "qv_core/records.hpp"
#include "qv_testing/testing.hpp"

namespace quelvara_desktop_lib::commands {
namespace {

using namespace qv_ipc::protocol;
using qv_testing::run_sync;
using testing::FakeHost;
using ::testing::HasSubstr;

// The tests expect this text of a failed call to reach the page unchanged.
constexpr std::string_view kUnreachable =
    "could not reach the Quelvara agent \xE2\x80\x94 is it running? (No such file or directory (os error 2))";

// Empty text gives a default Value, which run treats as an empty object. Non-empty text is assumed
// to parse.
qv_core::json::Value args_of(std::string_view text) {
  if (text.empty()) return {};
  return *qv_core::json::parse(text);
}

// run_sync drives the command's task until it finishes and returns its reply.
Reply invoke(std::shared_ptr<FakeHost> host, std::string_view name, std::string_view args = {}) {
  return run_sync(run(host, std::string(name), args_of(args)));
}

// Every request gets this same reply, whatever it asks for.
std::shared_ptr<FakeHost> answering(ipc_client::CallResult reply) {
  return std::make_shared<FakeHost>([reply](const IpcRequest&) { return reply; });
}

// The expected get_health value comes from the same writer the command uses.
std::string health_json(const qv_core::records::HealthReport& r) {
  std::string out;
  qv_core::records::write_json(out, r);
  return out;
}

// Used in the list_projects row; the expected text there is this record's JSON.
qv_core::records::ProjectSummary project() {
  qv_core::records::ProjectSummary p;
  p.id = 7;
  p.name = "Fieldwork";
  p.tasks.push_back({71, "Survey"});
  return p;
}

// One row per command that sends a request: the arguments, the request they
// must produce, a good reply with the value the page gets, and the prefix of
// the unexpected-reply text.
struct Row {
  // The command name as the page sends it.
  std::string_view name;
  // JSON argument text; empty means none.
  std::string_view args;
  IpcRequest request;
  IpcResponse good;
  // For url rows this is the address opened, while the page itself gets null.
  std::string value;  // a JSON text; for the two url rows the address opened
  // Ack rows use kFromAgent; every other row uses its own "unexpected response to <command>: ".
  std::string_view unexpected_prefix;
  bool opens_url = false;
};

// The prefix the tests expect for an Ack row's wrong response.
constexpr std::string_view kFromAgent = "unexpected response from agent: ";

std::vector<Row> rows() {
  const qv_core::records::HealthReport health;
  // Among the rows: login's display name has embedded quotes to check escaping, taskId -3 checks
  // negative ids, and set_odoo_config's spaces show that arguments are not trimmed.
  return {
      {"ping", "", request::Ping{}, response::Pong{}, "true", "unexpected response to ping: "},
      {"get_health", "", request::GetHealth{}, response::Health{health}, health_json(health),
       "unexpected response to get_health: "},
      {"login", R"({"identifier":"ana","secret":"s3"})",
       request::Login{"ana", qv_core::SecretString(std::string("s3"))}, response::LoggedIn{"Ana \"A\""},
       R"("Ana \"A\"")", "unexpected response to login: "},
      {"logout", "", request::Logout{}, response::Ack{}, "null", kFromAgent},
      {"start_timer", "", request::StartTimer{std::nullopt}, response::Ack{}, "null", kFromAgent},
      {"pause_timer", "", request::PauseTimer{}, response::Ack{}, "null", kFromAgent},
      {"resume_timer", "", request::ResumeTimer{}, response::Ack{}, "null", kFromAgent},
      {"stop_timer", "", request::StopTimer{}, response::Ack{}, "null", kFromAgent},
      {"start_tracking", "", request::StartTracking{}, response::Ack{}, "null", kFromAgent},
      {"pause_tracking", "", request::PauseTracking{}, response::Ack{}, "null", kFromAgent},
      {"resume_tracking", "", request::ResumeTracking{}, response::Ack{}, "null", kFromAgent},
      {"stop_tracking", "", request::StopTracking{}, response::Ack{}, "null", kFromAgent},
      {"trigger_sync", "", request::TriggerSync{}, response::Ack{}, "null", kFromAgent},
      {"who_am_i", "", request::WhoAmI{}, response::CurrentUser{"Ana"}, R"("Ana")",
       "unexpected response to who_am_i: "},
      {"list_projects", "", request::ListProjects{}, response::Projects{{project()}},
       R"([{"id":7,"name":"Fieldwork","tasks":[{"id":71,"name":"Survey"}]}])",
       "unexpected response to list_projects: "},
      {"set_active_project", R"({"projectId":7,"taskId":-3})", request::SetActiveProject{7, -3}, response::Ack{},
       "null", kFromAgent},
      {"get_active_project", "", request::GetActiveProject{},
       response::ActiveProjectInfo{qv_core::records::ActiveProject{7, 71}}, R"({"project_id":7,"task_id":71})",
       "unexpected response to get_active_project: "},
      {"resolve_idle_time", R"({"keep":false})", request::ResolveIdleTime{false}, response::Ack{}, "null", kFromAgent},
      {"open_dashboard", "", request::GetDashboardLink{}, response::DashboardLink{"https://odoo.test/my"},
       "https://odoo.test/my", "unexpected response to get_dashboard_link: ", true},
      {"get_odoo_config", "", request::GetOdooConfig{},
       response::OdooConfig{"https://odoo.test", qv_core::SecretString(std::string("k-1"))},
       R"({"base_url":"https://odoo.test","api_key":"k-1"})", "unexpected response to get_odoo_config: "},
      {"set_odoo_config", R"({"baseUrl":" https://odoo.test ","apiKey":"k-2"})",
       request::SetOdooConfig{" https://odoo.test ", qv_core::SecretString(std::string("k-2"))}, response::Ack{},
       "null", kFromAgent},
      {"start_device_link", "", request::StartDeviceLink{}, response::DeviceLinkStarted{"https://odoo.test/link?x=1"},
       "https://odoo.test/link?x=1", "unexpected response to start_device_link: ", true},
      {"get_device_link_status", "", request::GetDeviceLinkStatus{},
       response::DeviceLinkStatus{device_link::Approved{"Ana"}}, R"({"status":"Approved","display_name":"Ana"})",
       "unexpected response to get_device_link_status: "},
  };
}

TEST(Commands, EveryRequestCommandSendsItsRequestAndMapsEachKindOfReply) {
  const auto table = rows();
  // 23 is the 26 commands minus the three that send nothing.
  ASSERT_EQ(table.size(), 23u);
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(row.name));

    auto good = answering(row.good);
    auto got = invoke(good, row.name, row.args);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(good->requests.size(), 1u);
    EXPECT_EQ(good->requests[0], row.request);
    if (row.opens_url) {
      // The page gets only null; the address goes to the Host's open_url.
      EXPECT_EQ(*got, "null");  // the address reaches only the browser
      EXPECT_EQ(good->opened, std::vector<std::string>{row.value});
    } else {
      EXPECT_EQ(*got, row.value);
      EXPECT_TRUE(good->opened.empty());
    }

    auto refused = invoke(answering(response::Error{"agent says no"}), row.name, row.args);
    ASSERT_FALSE(refused);
    // ping is the only row that keeps the Error's debug form, because ping_reply does not unwrap
    // Error.
    if (row.name == "ping") {
      EXPECT_EQ(refused.error(), R"(unexpected response to ping: Error { message: "agent says no" })");
    } else {
      EXPECT_EQ(refused.error(), "agent says no");
    }

    // An Ack row gets Pong as the odd reply, every other row Ack.
    const bool ack_row = row.unexpected_prefix == kFromAgent;
    auto odd_host = answering(ack_row ? IpcResponse(response::Pong{}) : IpcResponse(response::Ack{}));
    auto odd = invoke(odd_host, row.name, row.args);
    ASSERT_FALSE(odd);
    // E.g. logout answered with Pong gives "unexpected response from agent: Pong".
    EXPECT_EQ(odd.error(), std::string(row.unexpected_prefix) + (ack_row ? "Pong" : "Ack"));
    // A wrong response must not reach the browser, even for a url row.
    EXPECT_TRUE(odd_host->opened.empty());

    auto down = invoke(answering(tl::unexpected(std::string(kUnreachable))), row.name, row.args);
    ASSERT_FALSE(down);
    // A failed call's text passes through unchanged for every row.
    EXPECT_EQ(down.error(), kUnreachable);
  }
}

TEST(Commands, TheThreeThatSendNothing) {
  auto host = std::make_shared<FakeHost>();
  EXPECT_EQ(invoke(host, "toggle_timer_shortcut_label"), Reply(R"("Ctrl+Alt+T")"));
  EXPECT_EQ(*answer_at_once("toggle_timer_shortcut_label", *host), Reply(R"("Ctrl+Alt+T")"));
  // Any name other than the Label row gives nullopt.
  EXPECT_FALSE(answer_at_once("get_health", *host).has_value());
  // A key that was never registered is not advertised.
  host->shortcut = false;
  const Reply unregistered = tl::unexpected(std::string("the global shortcut Ctrl+Alt+T is not registered"));
  EXPECT_EQ(invoke(host, "toggle_timer_shortcut_label"), unregistered);
  // answer_at_once and run give the same rejection.
  EXPECT_EQ(*answer_at_once("toggle_timer_shortcut_label", *host), unregistered);
  EXPECT_EQ(invoke(host, "bring_to_front"), Reply("null"));
  EXPECT_EQ(host->raised, 1);
  EXPECT_EQ(invoke(host, "restart_agent"), Reply("null"));
  host->restart_result = tl::unexpected(std::string("could not relaunch the Quelvara agent: boom"));
  EXPECT_EQ(invoke(host, "restart_agent"), Reply(tl::unexpected(std::string("could not relaunch the Quelvara agent: boom"))));
  // Both calls count, the failing one included.
  EXPECT_EQ(host->restarts, 2);
  // None of the three sends a request to the agent.
  EXPECT_TRUE(host->requests.empty());
}

TEST(Commands, OnlyTheTwentySixExactNamesAreKnown) {
  EXPECT_EQ(names().size(), 26u);
  EXPECT_EQ(names().front(), "ping");
  EXPECT_EQ(names().back(), "toggle_timer_shortcut_label");
  // Case changes, a trailing space, the empty name and names outside the table are all unknown.
  for (std::string_view name : {"Ping", "get_health ", "GET_HEALTH", "", "open_url", "notification.send"}) {
    SCOPED_TRACE(std::string(name));
    auto host = std::make_shared<FakeHost>();
    auto got = invoke(host, name);
    ASSERT_FALSE(got);
    // No request is sent for an unknown name.
    EXPECT_EQ(got.error(), "Command " + std::string(name) + " not found");
    EXPECT_TRUE(host->requests.empty());
  }
}

TEST(Commands, OptionalArgumentsMayBeAbsentOrNull) {
  struct Case {
    std::string_view name;
    std::string_view args;
    IpcRequest request;
  };
  // INT64_MIN is accepted as a project id, and an unused key on a command with no arguments is
  // ignored.
  const Case cases[] = {
      {"start_timer", R"({})", request::StartTimer{std::nullopt}},
      {"start_timer", R"({"note":null})", request::StartTimer{std::nullopt}},
      {"start_timer", R"({"note":"call"})", request::StartTimer{"call"}},
      {"set_active_project", R"({})", request::SetActiveProject{std::nullopt, std::nullopt}},
      {"set_active_project", R"({"projectId":9,"taskId":null})", request::SetActiveProject{9, std::nullopt}},
      {"set_active_project", R"({"projectId":-9223372036854775808})",
       request::SetActiveProject{INT64_MIN, std::nullopt}},
      {"logout", R"({"unused":1})", request::Logout{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    auto host = answering(response::Ack{});
    ASSERT_TRUE(invoke(host, c.name, c.args));
    ASSERT_EQ(host->requests.size(), 1u);
    EXPECT_EQ(host->requests[0], c.request);
  }
}

TEST(Commands, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view names_arg;
  };
  // Covers a missing required key, a wrong type, a non-integer, a value past INT64_MAX, and an
  // array where an object is expected.
  const Case cases[] = {
      {"resolve_idle_time", R"({})", "`keep` for command `resolve_idle_time`"},
      {"resolve_idle_time", R"({"keep":"yes"})", "`keep` for command `resolve_idle_time`"},
      {"login", R"({"identifier":"ana"})", "`secret` for command `login`"},
      {"login", R"({"identifier":5,"secret":"x"})", "`identifier` for command `login`"},
      {"set_odoo_config", R"({"baseUrl":"https://x"})", "`apiKey` for command `set_odoo_config`"},
      {"set_active_project", R"({"projectId":1.5})", "`projectId` for command `set_active_project`"},
      {"set_active_project", R"({"taskId":9223372036854775808})", "`taskId` for command `set_active_project`"},
      {"start_timer", R"({"note":false})", "`note` for command `start_timer`"},
      {"get_health", R"([1])", "for command `get_health`: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    auto host = answering(response::Ack{});
    auto got = invoke(host, c.name, c.args);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr("invalid args "));
    EXPECT_THAT(got.error(), HasSubstr(c.names_arg));
    // Each argument rejection happens before any request is sent.
    EXPECT_TRUE(host->requests.empty());
  }
}

TEST(Commands, NullValuesReachThePageAsNull) {
  EXPECT_EQ(invoke(answering(response::CurrentUser{std::nullopt}), "who_am_i"), Reply("null"));
  EXPECT_EQ(invoke(answering(response::ActiveProjectInfo{std::nullopt}), "get_active_project"), Reply("null"));
  EXPECT_EQ(invoke(answering(response::OdooConfig{}), "get_odoo_config"),
            Reply(R"({"base_url":null,"api_key":null})"));
  EXPECT_EQ(invoke(answering(response::Projects{}), "list_projects"), Reply("[]"));
  // An Idle status is written with no display_name key.
  EXPECT_EQ(invoke(answering(response::DeviceLinkStatus{device_link::Idle{}}), "get_device_link_status"),
            Reply(R"({"status":"Idle"})"));
}

TEST(Commands, TheApiKeyNeverAppearsInAnUnexpectedReplyText) {
  // The reply is of the wrong kind for who_am_i, so the error includes the response's debug text.
  auto host = answering(response::OdooConfig{"https://odoo.test", qv_core::SecretString(std::string("very-secret"))});
  auto got = invoke(host, "who_am_i");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), HasSubstr("unexpected response to who_am_i: OdooConfig { base_url: Some(\"https://odoo.test\")"));
  // The debug text shows base_url but must not contain the key's value.
  EXPECT_THAT(got.error(), ::testing::Not(HasSubstr("very-secret")));
}

TEST(Commands, ABrowserThatCouldNotBeOpenedIsSaidInEnglishAndTheSignInAddressIsGiven) {
  // What GIO says under a German locale when no browser is set.
  const std::string german = "Vorgang wird nicht unterst\xC3\xBCtzt.";
  // The address has a query string, so the test checks that it is passed on unchanged.
  auto host = answering(response::DeviceLinkStarted{"https://odoo.test/link?port=4711&state=a%20b"});
  host->open_result = tl::unexpected(german);
  EXPECT_EQ(invoke(host, "start_device_link"),
            Reply(tl::unexpected(std::string("No web browser could be opened. Open this address in a browser to sign "
                                             "in: https://odoo.test/link?port=4711&state=a%20b"))));
  // One attempt was made to open the address before the failure.
  EXPECT_EQ(host->opened.size(), 1u);

  auto dashboard = answering(response::DashboardLink{"https://odoo.test/my?token=t"});
  dashboard->open_result = tl::unexpected(german);
  EXPECT_EQ(invoke(dashboard, "open_dashboard"),
            Reply(tl::unexpected(std::string("No web browser could be opened."))));
  // The tray path gives the same English text as the page.
  auto from_tray = run_sync(open_dashboard(dashboard));
  ASSERT_FALSE(from_tray);
  EXPECT_EQ(from_tray.error(), "No web browser could be opened.");

  // A file address is refused before any open is attempted.
  auto local = answering(response::DashboardLink{"file:///etc/passwd"});
  auto got = invoke(local, "open_dashboard");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), HasSubstr("invalid url"));
  EXPECT_TRUE(local->opened.empty());

  auto refused = answering(response::Error{"no Odoo server configured"});
  // An agent Error reaches the tray path as its bare message, and nothing is opened.
  auto opened = run_sync(open_dashboard(refused));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no Odoo server configured");
  EXPECT_TRUE(refused->opened.empty());
}

TEST(Commands, OnlyAbsoluteWebAddressesGoToTheBrowser) {
  // Accepted: an IP host with a port, an upper-case scheme, a query and fragment, and user info.
  for (std::string_view good : {"http://127.0.0.1:8069/x", "https://odoo.test", "HTTPS://odoo.test/a?b=c#d",
                                "https://user@odoo.test:8443/"}) {
    EXPECT_TRUE(check_browser_url(good)) << good;
  }
  // Refused: other schemes, relative and scheme-less forms, an empty or missing host, a port with
  // no host, a blank, a newline, and the empty string.
  for (std::string_view bad : {"file:///etc/passwd", "javascript:alert(1)", "odoo.test", "/relative", "https://",
                               "https:///path", "http://:80/", "ftp://odoo.test", "https://odoo.test/a b",
                               "https://odoo.test/\n--arg", ""}) {
    auto got = check_browser_url(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error(), HasSubstr("invalid url")) << bad;
  }
}

}  // namespace
}  // namespace quelvara_desktop_lib::commands
