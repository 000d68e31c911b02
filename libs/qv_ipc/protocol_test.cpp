#include "qv_ipc/protocol.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_ipc/codec.hpp"

namespace qv_ipc::protocol {
namespace {

using codec::decode_request;
using codec::decode_response;
using codec::encode_request;
using codec::encode_response;
using qv_core::SecretString;
using ::testing::HasSubstr;
using ::testing::Not;

qv_core::records::HealthReport sample_report() {
  using namespace qv_core;
  const Timestamp as_of = Timestamp::from_epoch_millis(1'750'000'000'000);
  const Timestamp started = Timestamp::from_epoch_millis(1'749'999'000'250);
  const TimeEntryId entry(*Uuid::parse("01960000-0000-7000-8000-0000000000a3"));
  qv_core::records::HealthReport r;
  r.as_of = as_of;
  r.timer = model::TimerSnapshot{model::TimerState(model::TimerRunning{entry, started, WallDuration::from_secs(5)}),
                                 WallDuration::from_millis(1'004'750), as_of};
  r.tracking = model::TrackingSnapshot{model::TrackingState(model::TrackingActive{started}), as_of};
  r.pending_sync_entries = 3;
  r.screenshot_count = 18'446'744'073'709'551'615ULL;
  r.pending_idle_decision = WallDuration::from_secs(240);
  r.recorded_today_seconds = 3600;
  return r;
}

constexpr const char* kReportJson =
    R"("as_of":"2025-06-15T15:06:40Z",)"
    R"("timer":{"state":{"status":"running","time_entry_id":"01960000-0000-7000-8000-0000000000a3",)"
    R"("started_at":"2025-06-15T14:50:00.250Z","accumulated":{"secs":5,"nanos":0}},)"
    R"("elapsed":{"secs":1004,"nanos":750000000},"as_of":"2025-06-15T15:06:40Z"},)"
    R"("tracking":{"state":{"status":"active","started_at":"2025-06-15T14:50:00.250Z"},)"
    R"("as_of":"2025-06-15T15:06:40Z"},)"
    R"("pending_sync_entries":3,"screenshot_count":18446744073709551615,)"
    R"("pending_idle_decision":{"secs":240,"nanos":0},"recorded_today_seconds":3600)";

struct RequestCase {
  IpcRequest request;
  std::string json;
};

std::vector<RequestCase> request_table() {
  return {
      {request::Ping{}, R"({"type":"Ping"})"},
      {request::GetHealth{}, R"({"type":"GetHealth"})"},
      {request::Login{"ana@example.com", SecretString(std::string("pa\"ss\\w\n\x01rd"))},
       R"({"type":"Login","identifier":"ana@example.com","secret":"pa\"ss\\w\n\u0001rd"})"},
      {request::Logout{}, R"({"type":"Logout"})"},
      {request::StartTimer{}, R"({"type":"StartTimer","note":null})"},
      {request::StartTimer{"café ☕"}, R"({"type":"StartTimer","note":"café ☕"})"},
      {request::PauseTimer{}, R"({"type":"PauseTimer"})"},
      {request::ResumeTimer{}, R"({"type":"ResumeTimer"})"},
      {request::StopTimer{}, R"({"type":"StopTimer"})"},
      {request::StartTracking{}, R"({"type":"StartTracking"})"},
      {request::PauseTracking{}, R"({"type":"PauseTracking"})"},
      {request::ResumeTracking{}, R"({"type":"ResumeTracking"})"},
      {request::StopTracking{}, R"({"type":"StopTracking"})"},
      {request::TriggerSync{}, R"({"type":"TriggerSync"})"},
      {request::ListProjects{}, R"({"type":"ListProjects"})"},
      {request::SetActiveProject{-5, std::nullopt}, R"({"type":"SetActiveProject","project_id":-5,"task_id":null})"},
      {request::SetActiveProject{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
       R"({"type":"SetActiveProject","project_id":9223372036854775807,"task_id":-9223372036854775808})"},
      {request::SetActiveProject{}, R"({"type":"SetActiveProject","project_id":null,"task_id":null})"},
      {request::GetActiveProject{}, R"({"type":"GetActiveProject"})"},
      {request::WhoAmI{}, R"({"type":"WhoAmI"})"},
      {request::ResolveIdleTime{true}, R"({"type":"ResolveIdleTime","keep":true})"},
      {request::ResolveIdleTime{false}, R"({"type":"ResolveIdleTime","keep":false})"},
      {request::GetDashboardLink{}, R"({"type":"GetDashboardLink"})"},
      {request::GetOdooConfig{}, R"({"type":"GetOdooConfig"})"},
      {request::SetOdooConfig{"https://odoo.example.com", SecretString(std::string("k-123"))},
       R"({"type":"SetOdooConfig","base_url":"https://odoo.example.com","api_key":"k-123"})"},
      {request::StartDeviceLink{}, R"({"type":"StartDeviceLink"})"},
      {request::GetDeviceLinkStatus{}, R"({"type":"GetDeviceLinkStatus"})"},
  };
}

struct ResponseCase {
  IpcResponse response;
  std::string json;
};

std::vector<ResponseCase> response_table() {
  using qv_core::records::ActiveProject;
  using qv_core::records::ProjectSummary;
  using qv_core::records::TaskSummary;
  return {
      {response::Pong{}, R"({"type":"Pong"})"},
      {response::Health{sample_report()}, std::string(R"({"type":"Health",)") + kReportJson + "}"},
      {response::LoggedIn{"Ana Lima"}, R"({"type":"LoggedIn","display_name":"Ana Lima"})"},
      {response::CurrentUser{"Ana"}, R"({"type":"CurrentUser","display_name":"Ana"})"},
      {response::CurrentUser{}, R"({"type":"CurrentUser","display_name":null})"},
      {response::Ack{}, R"({"type":"Ack"})"},
      {response::Projects{}, R"({"type":"Projects","projects":[]})"},
      {response::Projects{{ProjectSummary{7, "Website", {TaskSummary{70, "Design"}, TaskSummary{-71, "Build"}}},
                           ProjectSummary{8, "Ops", {}}}},
       R"({"type":"Projects","projects":[{"id":7,"name":"Website","tasks":[{"id":70,"name":"Design"},)"
       R"({"id":-71,"name":"Build"}]},{"id":8,"name":"Ops","tasks":[]}]})"},
      {response::ActiveProjectInfo{ActiveProject{7, 70}},
       R"({"type":"ActiveProjectInfo","active":{"project_id":7,"task_id":70}})"},
      {response::ActiveProjectInfo{ActiveProject{7, std::nullopt}},
       R"({"type":"ActiveProjectInfo","active":{"project_id":7,"task_id":null}})"},
      {response::ActiveProjectInfo{}, R"({"type":"ActiveProjectInfo","active":null})"},
      {response::Error{"no user is currently logged in"},
       R"({"type":"Error","message":"no user is currently logged in"})"},
      {response::DashboardLink{"https://odoo.example.com/my"},
       R"({"type":"DashboardLink","url":"https://odoo.example.com/my"})"},
      {response::OdooConfig{}, R"({"type":"OdooConfig","base_url":null,"api_key":null})"},
      {response::OdooConfig{"https://o.example", SecretString(std::string("key"))},
       R"({"type":"OdooConfig","base_url":"https://o.example","api_key":"key"})"},
      {response::DeviceLinkStarted{"https://o.example/link?c=1&d=2"},
       R"({"type":"DeviceLinkStarted","auth_url":"https://o.example/link?c=1&d=2"})"},
      {response::DeviceLinkStatus{device_link::Idle{}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Idle"}})"},
      {response::DeviceLinkStatus{device_link::Pending{}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Pending"}})"},
      {response::DeviceLinkStatus{device_link::Approved{"Ana"}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Approved","display_name":"Ana"}})"},
      {response::DeviceLinkStatus{device_link::Denied{}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Denied"}})"},
      {response::DeviceLinkStatus{device_link::Failed{"timed out waiting for approval in the browser"}},
       R"({"type":"DeviceLinkStatus","status":{"status":"Failed","message":"timed out waiting for approval in the browser"}})"},
  };
}

TEST(IpcProtocol, EveryRequestHasItsExactJsonAndReadsBackUnchanged) {
  auto table = request_table();
  std::vector<bool> seen(std::variant_size_v<IpcRequest>);
  for (const auto& c : table) {
    SCOPED_TRACE(c.json);
    seen[c.request.index()] = true;
    const RequestEnvelope envelope{1, 1, c.request};
    const std::string body = encode_request(envelope);
    EXPECT_EQ(body, R"({"id":1,"version":1,"request":)" + c.json + "}");
    auto back = decode_request(body);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, envelope);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "request " << i << " not in the table";
}

TEST(IpcProtocol, EveryResponseHasItsExactJsonAndReadsBackUnchanged) {
  auto table = response_table();
  std::vector<bool> seen(std::variant_size_v<IpcResponse>);
  for (const auto& c : table) {
    SCOPED_TRACE(c.json);
    seen[c.response.index()] = true;
    const ResponseEnvelope envelope{42, 1, c.response};
    const std::string body = encode_response(envelope);
    EXPECT_EQ(body, R"({"id":42,"version":1,"response":)" + c.json + "}");
    auto back = decode_response(body);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, envelope);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "response " << i << " not in the table";
}

TEST(IpcProtocol, PingFrameIsA46ByteBodyBehindItsLength) {
  const std::string frame = codec::encode_request_frame(RequestEnvelope{1, 1, request::Ping{}});
  ASSERT_EQ(frame.size(), 50u);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x00\x2e", 4));
  EXPECT_EQ(frame.substr(4), R"({"id":1,"version":1,"request":{"type":"Ping"}})");
}

TEST(IpcProtocol, ExtremeIdsAndVersionsRoundTripWithoutFloatingPoint) {
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{9'007'199'254'740'993ULL},
                           std::numeric_limits<std::uint64_t>::max()}) {
    const RequestEnvelope request{id, 65535, request::Ping{}};
    auto back = decode_request(encode_request(request));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, request);
    const ResponseEnvelope response{id, 0, response::Ack{}};
    auto back2 = decode_response(encode_response(response));
    ASSERT_TRUE(back2);
    EXPECT_EQ(*back2, response);
  }
  EXPECT_EQ(encode_request({18'446'744'073'709'551'615ULL, 1, request::Ping{}}),
            R"({"id":18446744073709551615,"version":1,"request":{"type":"Ping"}})");
}

// Bodies a reader accepts although no writer produces them.
TEST(IpcProtocol, ReadsTheLenientFormsTheRulesAllow) {
  struct Case {
    std::string body;
    RequestEnvelope expected;
  };
  const std::vector<Case> cases = {
      {R"({"id":3,"version":1,"request":{"type":"Ping","extra":[1,{"a":null}]}})", {3, 1, request::Ping{}}},
      {R"({"request":{"note":"n","type":"StartTimer"},"version":1,"id":4})", {4, 1, request::StartTimer{"n"}}},
      {R"({"id":5,"version":1,"request":{"type":"StartTimer"}})", {5, 1, request::StartTimer{}}},
      {R"({"id":5,"version":1,"request":{"type":"StartTimer","note":null}})", {5, 1, request::StartTimer{}}},
      {R"({"id":6,"version":1,"request":{"type":"SetActiveProject"}})", {6, 1, request::SetActiveProject{}}},
      {R"({"id":6,"version":1,"request":{"type":"SetActiveProject","project_id":-5}})",
       {6, 1, request::SetActiveProject{-5, std::nullopt}}},
      {R"({"id":7,"version":1,"unknown":true,"request":{"type":"WhoAmI"}})", {7, 1, request::WhoAmI{}}},
      {R"([8,1,{"type":"Logout"}])", {8, 1, request::Logout{}}},
      {"{\"id\":9,\"version\":1,\"request\":{\"type\":\"Ping\"}}\n", {9, 1, request::Ping{}}},
      {" \t\r\n{\"id\":9,\"version\":1,\"request\":{\"type\":\"Ping\"}} \r\n\t", {9, 1, request::Ping{}}},
      // The codec leaves the version to the agent.
      {R"({"id":10,"version":2,"request":{"type":"Ping"}})", {10, 2, request::Ping{}}},
      {R"({"id":11,"version":1,"request":{"type":"Login","identifier":"a\u00e9","secret":"\ud83d\ude00"}})",
       {11, 1, request::Login{"a\xc3\xa9", SecretString(std::string("\xf0\x9f\x98\x80"))}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_request(c.body);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.expected);
  }

  auto response = decode_response(R"([1,1,{"extra":1,"type":"Projects","projects":[{"tasks":[],"name":"P","id":1,"x":[]}]}])");
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->response,
            IpcResponse(response::Projects{{qv_core::records::ProjectSummary{1, "P", {}}}}));
}

TEST(IpcProtocol, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string body;
    std::string error;  // part of the deserialization text
  };
  const std::string ok_head = R"({"id":1,"version":1,"request":)";
  const std::vector<Case> cases = {
      // the tag
      {ok_head + R"({"type":"Pong"}})", "unknown variant `Pong`"},
      {ok_head + R"({"type":"ping"}})", "unknown variant `ping`"},
      {ok_head + R"({"type":"Ping","type":"Ping"}})", "type"},
      {ok_head + R"({"type":"Ping","type":"Logout"}})", "type"},
      {ok_head + R"({"type":7}})", "invalid type: integer `7`"},
      {ok_head + R"({"type":null}})", "invalid type: null"},
      {ok_head + R"({}})", "missing field `type`"},
      {ok_head + R"("Ping"})", "invalid type: string \"Ping\""},
      {ok_head + R"(["Ping"]})", "invalid type: sequence"},
      {ok_head + R"(["Login","a","b"]})", "invalid type: sequence"},
      // missing or null fields
      {ok_head + R"({"type":"Login","identifier":"a"}})", "missing field `secret`"},
      {ok_head + R"({"type":"Login","identifier":"a","secret":null}})", "invalid type: null, expected a string"},
      {ok_head + R"({"type":"ResolveIdleTime"}})", "missing field `keep`"},
      {ok_head + R"({"type":"ResolveIdleTime","keep":null}})", "invalid type: null, expected a boolean"},
      {ok_head + R"({"type":"SetOdooConfig","base_url":"u"}})", "missing field `api_key`"},
      {R"({"id":1,"request":{"type":"Ping"}})", "missing field `version`"},
      {R"({"version":1,"request":{"type":"Ping"}})", "missing field `id`"},
      {R"({"id":1,"version":1})", "missing field `request`"},
      {R"({"id":1,"version":1,"request":null})", "invalid type: null"},
      // repeated keys at any level
      {R"({"id":1,"id":2,"version":1,"request":{"type":"Ping"}})", "id"},
      {ok_head + R"({"type":"Login","identifier":"a","secret":"b","secret":"c"}})", "secret"},
      {ok_head + R"({"type":"Ping","x":{"a":1,"a":1}}})", "a"},
      // numbers
      {R"({"id":1.5,"version":1,"request":{"type":"Ping"}})", "invalid type: floating point"},
      {R"({"id":1e3,"version":1,"request":{"type":"Ping"}})", "invalid type: floating point"},
      {R"({"id":-1,"version":1,"request":{"type":"Ping"}})", "invalid value: integer `-1`"},
      {R"({"id":"1","version":1,"request":{"type":"Ping"}})", "invalid type: string"},
      {R"({"id":18446744073709551616,"version":1,"request":{"type":"Ping"}})", ""},
      {R"({"id":1,"version":65536,"request":{"type":"Ping"}})", "invalid value: integer `65536`"},
      {R"({"id":1,"version":-1,"request":{"type":"Ping"}})", "invalid value: integer `-1`"},
      {R"({"id":1,"version":1.0,"request":{"type":"Ping"}})", "invalid type: floating point"},
      {ok_head + R"({"type":"SetActiveProject","project_id":1.5}})", "invalid type: floating point"},
      {ok_head + R"({"type":"SetActiveProject","task_id":9223372036854775808}})", "invalid value"},
      {ok_head + R"({"type":"SetActiveProject","project_id":"7"}})", "invalid type: string"},
      {ok_head + R"({"type":"ResolveIdleTime","keep":1}})", "invalid type: integer `1`, expected a boolean"},
      {ok_head + R"({"type":"ResolveIdleTime","keep":"true"}})", "expected a boolean"},
      {ok_head + R"({"type":"StartTimer","note":5}})", "invalid type: integer `5`, expected a string"},
      // the envelope's array form takes exactly three values
      {R"([1,1])", "invalid length 2"},
      {R"([1,1,{"type":"Ping"},4])", "invalid length 4"},
      {R"("Ping")", "invalid type: string"},
      {R"(null)", "invalid type: null"},
      // one JSON value, UTF-8, no byte-order mark
      {ok_head + R"({"type":"Ping"}}{"id":2})", "trailing characters"},
      {ok_head + R"({"type":"Ping"}} 1)", "trailing characters"},
      {ok_head + R"({"type":"Ping"}}x)", "trailing characters"},
      {"\xEF\xBB\xBF" + ok_head + R"({"type":"Ping"}})", "byte-order mark"},
      {ok_head + "{\"type\":\"StartTimer\",\"note\":\"\xff\"}}", ""},
      {ok_head + "{\"type\":\"StartTimer\",\"note\":\"\xc3\"}}", ""},
      {ok_head + "{\"type\":\"StartTimer\",\"note\":\"\xed\xa0\x80\"}}", ""},
      {ok_head + "{\"type\":\"StartTimer\",\"note\":\"\\ud800\"}}", ""},
      {"", "EOF"},
      {"   ", "EOF"},
      {ok_head + R"({"type":"Ping"})", "EOF"},
      {std::string(200, '[') + std::string(200, ']'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_request(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), codec::CodecError::Kind::Deserialize);
    EXPECT_THAT(got.error().display(), ::testing::StartsWith("IPC message deserialization failed: "));
    EXPECT_THAT(got.error().display(), HasSubstr(c.error));
    EXPECT_THAT(got.error().display(), ::testing::MatchesRegex(".* at line [0-9]+ column [0-9]+"));
  }
}

TEST(IpcProtocol, RefusesMalformedResponses) {
  const std::string head = R"({"id":1,"version":1,"response":)";
  const std::string report = std::string("{\"type\":\"Health\",") + kReportJson + "}";
  auto replace = [&](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + R"({"type":"Ping"}})", "unknown variant `Ping`"},
      {head + R"({"type":"Error"}})", "missing field `message`"},
      {head + R"({"type":"LoggedIn","display_name":null}})", "invalid type: null"},
      {head + R"({"type":"CurrentUser","display_name":5}})", "invalid type: integer `5`"},
      {head + R"({"type":"Projects"}})", "missing field `projects`"},
      {head + R"({"type":"Projects","projects":null}})", "invalid type: null"},
      {head + R"({"type":"Projects","projects":[[1,"P",[]]]}})", "invalid type: sequence, expected struct ProjectSummary"},
      {head + R"({"type":"Projects","projects":[{"id":1,"name":"P","tasks":[[2,"T"]]}]}})",
       "invalid type: sequence, expected struct TaskSummary"},
      {head + R"({"type":"Projects","projects":[{"id":1.0,"name":"P","tasks":[]}]}})", "floating point"},
      {head + R"({"type":"ActiveProjectInfo","active":[1,null]}})", "invalid type: sequence"},
      {head + R"({"type":"ActiveProjectInfo","active":{"task_id":3}}})", "missing field `project_id`"},
      {head + R"({"type":"OdooConfig","base_url":null,"api_key":1}})", "invalid type: integer `1`"},
      {head + R"({"type":"DeviceLinkStatus"}})", "missing field `status`"},
      {head + R"({"type":"DeviceLinkStatus","status":"Idle"}})", "invalid type: string"},
      {head + R"({"type":"DeviceLinkStatus","status":{"status":"idle"}}})", "unknown variant `idle`"},
      {head + R"({"type":"DeviceLinkStatus","status":{"status":"Approved"}}})", "missing field `display_name`"},
      {head + R"({"type":"DeviceLinkStatus","status":{"status":"Failed","message":"a","message":"b"}}})", "message"},
      {head + R"({"type":"DeviceLinkStatus","status":["Idle"]}})", "invalid type: sequence"},
      {head + replace(report, R"({"secs":240,"nanos":0})", "[240,0]") + "}", "expected struct Duration"},
      {head + replace(report, R"("elapsed":{"secs":1004,"nanos":750000000})", R"("elapsed":[1004,750000000])") + "}",
       "expected struct Duration"},
      {head + replace(report, R"("accumulated":{"secs":5,"nanos":0})", R"("accumulated":[5,0])") + "}",
       "expected struct Duration"},
      {head + replace(report, R"("pending_sync_entries":3,)", "") + "}", "missing field `pending_sync_entries`"},
      {head + replace(report, R"("recorded_today_seconds":3600)", R"("recorded_today_seconds":-1)") + "}",
       "invalid value: integer `-1`"},
      {R"({"id":1,"version":1,"request":{"type":"Ping"}})", "missing field `response`"},
      {R"({"id":1,"response":{"type":"Pong"}})", "missing field `version`"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    auto got = decode_response(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), codec::CodecError::Kind::Deserialize);
    EXPECT_THAT(got.error().display(), HasSubstr(error));
  }
  // The report's fields beside "type" may also come in any order and with
  // "type" last; a null idle decision reads as absent.
  auto ok = decode_response(head + "{" + kReportJson + R"(,"type":"Health"})" + "}");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->response, IpcResponse(response::Health{sample_report()}));
  auto no_idle = decode_response(head + replace(report, R"({"secs":240,"nanos":0})", "null") + "}");
  ASSERT_TRUE(no_idle) << no_idle.error().display();
  EXPECT_FALSE(std::get<response::Health>(no_idle->response).report.pending_idle_decision.has_value());
}

TEST(IpcProtocol, LogFormShowsFieldsButNeverTheSecretsNorTheirLength) {
  EXPECT_EQ(log_form(request::Ping{}), "Ping");
  EXPECT_EQ(log_form(request::StopTimer{}), "StopTimer");
  EXPECT_EQ(log_form(request::StartTimer{}), "StartTimer { note: None }");
  EXPECT_EQ(log_form(request::StartTimer{"a \"b\""}), R"(StartTimer { note: Some("a \"b\"") })");
  EXPECT_EQ(log_form(request::SetActiveProject{7, std::nullopt}),
            "SetActiveProject { project_id: Some(7), task_id: None }");
  EXPECT_EQ(log_form(request::ResolveIdleTime{true}), "ResolveIdleTime { keep: true }");

  const std::string short_login = log_form(request::Login{"ana", SecretString(std::string("hunter2"))});
  const std::string long_login =
      log_form(request::Login{"ana", SecretString(std::string("correct horse battery staple"))});
  EXPECT_EQ(short_login, R"(Login { identifier: "ana", secret: <withheld> })");
  EXPECT_EQ(short_login, long_login);
  EXPECT_THAT(short_login, Not(HasSubstr("hunter2")));

  const std::string config =
      log_form(request::SetOdooConfig{"https://o.example", SecretString(std::string("sk-live-123456"))});
  EXPECT_EQ(config, R"(SetOdooConfig { base_url: "https://o.example", api_key: <withheld> })");
  EXPECT_EQ(config, log_form(request::SetOdooConfig{"https://o.example", SecretString(std::string("x"))}));
}

TEST(IpcProtocol, NamesFollowTheProtocolTables) {
  EXPECT_EQ(name(IpcRequest(request::GetDeviceLinkStatus{})), "GetDeviceLinkStatus");
  EXPECT_EQ(name(IpcResponse(response::DeviceLinkStatus{})), "DeviceLinkStatus");
  EXPECT_EQ(name(DeviceLinkStatus(device_link::Failed{})), "Failed");
  EXPECT_EQ(std::variant_size_v<IpcRequest>, 23u);
  EXPECT_EQ(std::variant_size_v<IpcResponse>, 12u);
}

}  // namespace
}  // namespace qv_ipc::protocol
