/*
 * Drives the fake server over real HTTP through libcurl and checks it from the outside: that
 * contract breaches are refused and counted, that valid requests are answered like the real
 * server, that scripted failures take effect, that the browser sign-in page and icon stay outside
 * the record, that the record file holds no secrets, and that the standalone program can be
 * scripted through its control port. Every request goes through raw(), which sends exactly the
 * headers a case lists. Most tests use a fixture that owns a server with default Options and
 * fetches a fresh token through the token endpoint before calling the others.
 */
#include "fake_odoo_server.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qv_core/identity.hpp"
#include "qv_testing/process.hpp"

// posix_spawn takes the environment explicitly; passing environ gives the spawned program the
// test's own environment.
extern char** environ;

namespace qv_fake_odoo {
namespace {

// status stays 0 when no response head arrived; failed is set whenever curl_easy_perform did not
// return CURLE_OK, which can happen even with status 200 when the body is cut off.
struct Raw {
  long status = 0;
  std::string body;
  bool failed = false;
};

// libcurl write callback: returning size * n tells libcurl every byte was taken, and a shorter
// count would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with exactly the given headers (libcurl's own Accept, Expect
// and form Content-Type are removed unless given).
Raw raw(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
        std::optional<std::string> body = {}, long timeout_ms = 5000) {
  CURL* h = curl_easy_init();
  Raw out;
  curl_slist* list = nullptr;
  // An empty "Name:" line makes libcurl drop that header, so the fake sees neither Expect nor the
  // form Content-Type that CURLOPT_POSTFIELDS would otherwise add.
  headers.push_back("Expect:");
  bool has_type = false;
  // rfind(prefix, 0) == 0 is a prefix test, so a case that names its own Content-Type keeps it and
  // no blanking line is added.
  for (const auto& line : headers) has_type = has_type || line.rfind("Content-Type", 0) == 0;
  if (!has_type) headers.push_back("Content-Type:");
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // CURLOPT_CUSTOMREQUEST only replaces the method word, so a body set below is still sent with
  // "GET", which the "projects with a body" case relies on.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Without signals, timeouts still work when requests run on several threads, as the std::async
  // call in ScriptedMisbehaviour does.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    // The size is set explicitly so an empty string is sent as a zero-length body rather than as
    // no body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  out.failed = curl_easy_perform(h) != CURLE_OK;
  // RESPONSE_CODE stays 0 when no response head was received, as with a hung request.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return out;
}

// One event with its keys sorted and no spaces, and a "+00:00" offset with milliseconds; event_id
// comes from the caller so a test can send it twice, while the correlation and time entry ids are
// new on each call.
std::string event_body(const std::string& event_id) {
  return fmt::format(
      R"({{"events":[{{"event_timestamp":"2025-03-04T10:15:30.120+00:00","event_type":"timer_started",)"
      R"("metadata":{{"correlation_id":"{}","event_id":"{}","project_id":42,"task_id":7}},)"
      R"("payload":{{"project_id":42,"task_id":7,"time_entry_id":"{}","type":"TimerStarted"}},)"
      R"("schema_version":1}}]}})",
      qv_core::Uuid::new_v7(), event_id, qv_core::Uuid::new_v7());
}

class FakeOdooTest : public ::testing::Test {
 protected:
  std::string url(std::string_view path) { return fake_.base_url() + std::string(path); }
  std::string token() {
    // expires_in must be 3600, the Options default, because the fixture never changes it.
    auto r = raw("POST", url("/api/v1/auth/token"), {"Content-Type: application/json"},
                 R"({"api_key":")" + fake_.api_key() + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["expires_in"], 3600);
    return j["access_token"].get<std::string>();
  }
  // Each call issues a new token, which is how a test gets a usable one after revoke_tokens().
  std::string bearer() { return "Authorization: Bearer " + token(); }

  FakeOdooServer fake_;
};

// Each case breaks exactly one rule, so the violation count must rise by exactly one per case.
TEST_F(FakeOdooTest, ContractBreachesAreRefusedAndCounted) {
  const std::string auth = bearer();
  const std::string id = qv_core::Uuid::new_v7().to_string();
  const std::string json = "Content-Type: application/json";
  const std::string good_event = event_body(id);
  std::string unsorted = good_event;
  {
    // The payload's keys out of order.
    const std::string sorted = R"("payload":{"project_id":42,"task_id":7,)";
    // Only the payload object starts with project_id followed by task_id, so this swaps the keys
    // there and leaves metadata sorted.
    unsorted.replace(unsorted.find(sorted), sorted.size(), R"("payload":{"task_id":7,"project_id":42,)");
  }
  struct Case {
    std::string what;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
  };
  // Expected statuses: 405 for a wrong method, 404 for an unknown path, 400 for every other
  // breach.
  const std::vector<Case> cases = {
      {"portal link as GET", "GET", "/api/v1/portal/link", {auth}, {}, 405},
      {"portal link with a type", "POST", "/api/v1/portal/link", {auth, json}, std::string(), 400},
      {"unknown path", "GET", "/api/v2/projects", {auth}, {}, 404},
      {"projects without token", "GET", "/api/v1/projects", {}, {}, 400},
      {"projects with a body", "GET", "/api/v1/projects", {auth}, std::string("{}"), 400},
      {"projects with a query", "GET", "/api/v1/projects?all=1", {auth}, {}, 400},
      {"token with spaces", "POST", "/api/v1/auth/token", {json}, std::string(R"({"api_key": "k"})"), 400},
      {"token with bearer", "POST", "/api/v1/auth/token", {json, auth}, std::string(R"({"api_key":"k"})"), 400},
      {"token as text", "POST", "/api/v1/auth/token", {"Content-Type: text/plain"}, std::string(R"({"api_key":"k"})"), 400},
      {"events unsorted", "POST", "/api/v1/events", {auth, json}, unsorted, 400},
      {"events with spaces", "POST", "/api/v1/events", {auth, json}, "{\"events\": []}", 400},
      {"events with none", "POST", "/api/v1/events", {auth, json}, R"({"events":[]})", 400},
      {"events Z timestamp", "POST", "/api/v1/events", {auth, json},
       [&] {
         std::string b = good_event;
         // 9 is the length of "120+00:00", so the millisecond part is kept and only the offset
         // becomes "Z".
         b.replace(b.find("120+00:00"), 9, "120Z");
         return b;
       }(),
       400},
      {"register out of order", "POST", "/api/v1/devices/register", {json},
       fmt::format(R"({{"name":"h","app_version":"0.1.0","device_uuid":"{}","platform":"p"}})", id), 400},
      {"register upper-case uuid", "POST", "/api/v1/devices/register", {json},
       fmt::format(R"({{"app_version":"0.1.0","device_uuid":"{}","name":"h","platform":"p"}})",
                   "0190A1B2-0000-7000-8000-000000000000"),
       400},
      {"today lower-case escape", "GET", "/api/v1/time/today?tz=Etc%2fGMT", {auth}, {}, 400},
      {"today unescaped slash", "GET", "/api/v1/time/today?tz=Etc/GMT", {auth}, {}, 400},
  };
  // Counts cumulatively, because violations() is never reset between cases.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = raw(c.method, url(c.path), c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Every refusal, whatever its status, names "contract violation" in its body.
    EXPECT_NE(r.body.find("contract violation"), std::string::npos) << r.body;
    EXPECT_EQ(fake_.violations(), ++expected);
  }

  // The same requests in their proper form are served.
  EXPECT_EQ(raw("POST", url("/api/v1/events"), {auth, json}, good_event).status, 200);
  // Upper-case escapes are accepted: "Etc%2FGMT%2B5" decodes to "Etc/GMT+5", whereas the refused
  // cases used "%2f" or an unescaped slash.
  EXPECT_EQ(raw("GET", url("/api/v1/time/today?tz=Etc%2FGMT%2B5"), {auth}).status, 200);
  // Portal link is valid as a POST with an empty body and no Content-Type; the same request with a
  // type was refused above.
  EXPECT_EQ(raw("POST", url("/api/v1/portal/link"), {auth}, std::string()).status, 200);
  EXPECT_EQ(fake_.violations(), expected);
}

TEST_F(FakeOdooTest, AnswersLikeTheServer) {
  const std::string auth = bearer();
  const std::string json = "Content-Type: application/json";
  const std::string id = qv_core::Uuid::new_v7().to_string();
  // The same event id is sent twice: the first is accepted (1), the repeat gets 0, and the id is
  // listed only once at the end.
  auto first = raw("POST", url("/api/v1/events"), {auth, json}, event_body(id));
  auto again = raw("POST", url("/api/v1/events"), {auth, json}, event_body(id));
  EXPECT_EQ(nlohmann::json::parse(first.body)["accepted"], 1);
  EXPECT_EQ(nlohmann::json::parse(again.body)["accepted"], 0);
  EXPECT_TRUE(nlohmann::json::parse(first.body)["server_time"].get<std::string>().ends_with("+00:00"));

  // A well-formed bearer that was never issued is refused with 401 but is not a violation, as the
  // zero count below shows.
  EXPECT_EQ(raw("GET", url("/api/v1/projects"), {"Authorization: Bearer not-issued"}).status, 401);
  auto bad_key = raw("POST", url("/api/v1/auth/token"), {json}, R"({"api_key":"wrong"})");
  EXPECT_EQ(bad_key.status, 401);
  EXPECT_EQ(bad_key.body, R"({"error":{"message":"invalid api key"}})");

  fake_.revoke_tokens();
  // The token fetched before revoke_tokens() is now refused, while bearer() fetches a new one that
  // is served.
  EXPECT_EQ(raw("GET", url("/api/v1/config"), {auth}).body, R"({"error":{"message":"access denied"}})");
  EXPECT_EQ(raw("GET", url("/api/v1/config"), {bearer()}).status, 200);
  EXPECT_EQ(fake_.violations(), 0u);
  EXPECT_EQ(fake_.accepted_event_ids(), std::vector<std::string>{id});
}

TEST_F(FakeOdooTest, ScriptedMisbehaviour) {
  const std::string auth = bearer();
  // Limited to Config, so the projects request below does not use up any of the two failures.
  fake_.fail_next(2, 503, "busy", Endpoint::Config);
  EXPECT_EQ(raw("GET", url("/api/v1/projects"), {auth}).status, 200);
  EXPECT_EQ(raw("GET", url("/api/v1/config"), {auth}).body, "busy");
  EXPECT_EQ(raw("GET", url("/api/v1/config"), {auth}).status, 503);
  EXPECT_EQ(raw("GET", url("/api/v1/config"), {auth}).status, 200);

  fake_.close_mid_reply_next(1);
  auto cut = raw("GET", url("/api/v1/projects"), {auth});
  EXPECT_TRUE(cut.failed);
  // The head arrived (status 200) but the body was cut, so libcurl reports a failure.
  EXPECT_EQ(cut.status, 200);

  fake_.hang_next(1);
  // A 500 ms timeout keeps the hung request from stalling the test for the default 5 s; status
  // stays 0 because no head was ever sent.
  auto hung = raw("GET", url("/api/v1/projects"), {auth}, {}, 500);
  EXPECT_TRUE(hung.failed);
  EXPECT_EQ(hung.status, 0);

  // Pause after one event: the second waits until resume().
  const std::string json = "Content-Type: application/json";
  fake_.pause_after_events(1);
  EXPECT_EQ(raw("POST", url("/api/v1/events"), {auth, json}, event_body(qv_core::Uuid::new_v7().to_string())).status,
            200);
  auto held = std::async(std::launch::async, [&] {
    return raw("POST", url("/api/v1/events"), {auth, json}, event_body(qv_core::Uuid::new_v7().to_string()));
  });
  // Waiting 300 ms and timing out shows that the second event is held, not lost; resume() then
  // lets it through with 200.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  fake_.resume();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(fake_.accepted_event_ids().size(), 2u);
  EXPECT_EQ(fake_.violations(), 0u);
}

TEST_F(FakeOdooTest, TheSignInPageSendsTheBrowserBackToTheAgent) {
  // The agent's sign-in address, with a token that needs escaping.
  auto page = raw("GET", url("/quelvara/link_device?device_uuid=u&name=box&platform=linux&port=5123&state=a%2Bb%2Fc%3D"));
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string back = "http://127.0.0.1:5123/callback?state=a%2Bb%2Fc%3D";
  // In the HTML, ampersands appear as "&amp;" and the space in "Demo User" as "%20".
  EXPECT_NE(page.body.find("href=\"" + back + "&amp;key=fake-odoo-api-key&amp;user_name=Demo%20User&amp;user_login=demo\""),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("href=\"" + back + "&amp;error=denied\""), std::string::npos) << page.body;

  // Missing port or state, port 0, 65536 (above 16 bits), non-digit or empty values are each
  // refused with 400.
  for (const std::string query : {"state=s", "port=5123", "port=0&state=s", "port=65536&state=s", "port=12a&state=s",
                                  "port=&state=s", "port=5123&state="}) {
    EXPECT_EQ(raw("GET", url("/quelvara/link_device?" + query)).status, 400) << query;
  }
  // A browser's requests are not the agent's: nothing recorded, nothing counted.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(fake_.violations(), 0u);
}

TEST_F(FakeOdooTest, TheIconABrowserAsksForWithTheSignInPageIsNotTheAgents) {
  // A browser that shows the page asks for the site's icon beside it, also
  // after Approve has sent it on to the agent.
  const std::string page_url = url("/quelvara/link_device?port=5123&state=s");
  const std::vector<std::string> browser = {"User-Agent: Mozilla/5.0 (X11; Linux x86_64)", "Referer: " + page_url,
                                            "Accept: image/avif,image/webp,image/*,*/*;q=0.8"};
  ASSERT_EQ(raw("GET", page_url, {"User-Agent: Mozilla/5.0 (X11; Linux x86_64)", "Accept: text/html"}).status, 200);
  // Asked twice, as a browser may ask again after Approve; each time it gets 404 over a connection
  // that stays usable.
  for (int asked = 0; asked < 2; ++asked) {
    auto icon = raw("GET", url("/favicon.ico"), browser);
    EXPECT_FALSE(icon.failed);
    EXPECT_EQ(icon.status, 404) << icon.body;
  }
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(fake_.violations(), 0u);

  // Nothing else passes for the browser's: the checks stand for every other request.
  const std::vector<std::pair<std::string, std::string>> agents = {{"POST", "/favicon.ico"},
                                                                   {"GET", "/api/v1/favicon.ico"},
                                                                   {"GET", "/favicon.png"}};
  for (const auto& [method, path] : agents) {
    SCOPED_TRACE(method + " " + path);
    // POST gets an empty body so it carries a length; GET gets none.
    auto r = raw(method, url(path), {}, method == "POST" ? std::optional<std::string>("") : std::nullopt);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_NE(r.body.find("contract violation"), std::string::npos) << r.body;
  }
  EXPECT_EQ(fake_.requests().size(), agents.size());
  EXPECT_EQ(fake_.violations(), agents.size());
}

TEST(FakeOdooRecord, WritesOneJsonLinePerRequestWithoutSecrets) {
  const qv_testing::TempDir tmp("qv-fake-odoo");
  const auto path = tmp / "record.jsonl";
  std::string token;
  {
    Options o;
    o.record_file = path.string();
    o.api_key = "key-that-must-not-be-recorded";
    FakeOdooServer fake(o);
    auto r = raw("POST", fake.base_url() + "/api/v1/auth/token", {"Content-Type: application/json"},
                 R"({"api_key":"key-that-must-not-be-recorded"})");
    token = nlohmann::json::parse(r.body)["access_token"].get<std::string>();
    raw("GET", fake.base_url() + "/api/v1/projects", {"Authorization: Bearer " + token});
    raw("GET", fake.base_url() + "/nowhere");
  }
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  std::string text, line;
  while (std::getline(in, line)) {
    text += line;
    lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["target"], "/api/v1/auth/token");
  EXPECT_EQ(lines[1]["status"], 200);
  // A valid request's violation is null; a breach's is a string.
  EXPECT_TRUE(lines[1]["violation"].is_null());
  EXPECT_EQ(lines[2]["status"], 404);
  EXPECT_TRUE(lines[2]["violation"].is_string());
  // Neither the API key nor the issued token may appear anywhere in the file.
  EXPECT_EQ(text.find("key-that-must-not-be-recorded"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);
}

#ifdef QV_FAKE_ODOO_PROGRAM
// Runs the standalone program, reads KEY=VALUE lines from its stdout until "READY", scripts it
// through its control port, then shuts it down and expects a clean exit with "VIOLATIONS=0" as its
// last output.
TEST(FakeOdooProgram, TellsItsPortsAndIsScriptedThroughControl) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child's copy of the read end is closed, so it keeps only the stdout end of the pipe.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const qv_testing::TempDir tmp("qv-fake-odoo");
  const auto port_file = tmp / "port";
  std::string program = QV_FAKE_ODOO_PROGRAM, flag = "--port-file", file = port_file.string();
  char* argv[] = {program.data(), flag.data(), file.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so fgets sees end of file once the child exits; otherwise the
  // final read loop would never end.
  close(out[1]);
  FILE* stream = fdopen(out[0], "r");
  std::map<std::string, std::string> said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, stream) != nullptr) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    if (l == "READY") break;
    const auto eq = l.find('=');
    // Lines without '=' (other than READY) are ignored.
    if (eq != std::string::npos) said[l.substr(0, eq)] = l.substr(eq + 1);
  }
  ASSERT_TRUE(said.count("PORT"));
  ASSERT_TRUE(said.count("CONTROL_PORT"));
  std::ifstream pf(port_file);
  std::string from_file;
  pf >> from_file;
  EXPECT_EQ(from_file, said["PORT"]);
  EXPECT_EQ(said["BASE_URL"], "http://127.0.0.1:" + said["PORT"]);

  const std::string control = "http://127.0.0.1:" + said["CONTROL_PORT"];
  const std::string base = said["BASE_URL"];
  const std::string json = "Content-Type: application/json";
  // Scripted by endpoint name: only the next token request gets 418 "teapot".
  EXPECT_EQ(raw("POST", control + "/fail_next", {json}, R"({"count":1,"status":418,"body":"teapot","endpoint":"token"})").status,
            200);
  auto scripted = raw("POST", base + "/api/v1/auth/token", {json}, R"({"api_key":"fake-odoo-api-key"})");
  EXPECT_EQ(scripted.status, 418);
  EXPECT_EQ(scripted.body, "teapot");
  EXPECT_EQ(raw("POST", base + "/api/v1/auth/token", {json}, R"({"api_key":"fake-odoo-api-key"})").status, 200);
  auto stats = nlohmann::json::parse(raw("GET", control + "/stats").body);
  // The scripted token request counts too, so two token requests were seen.
  EXPECT_EQ(stats["token_requests"], 2);
  EXPECT_EQ(stats["violations"], 0);
  EXPECT_GE(stats["connections"].get<int>(), 1);

  EXPECT_EQ(raw("POST", control + "/shutdown").status, 200);
  std::string rest;
  while (std::fgets(buf, sizeof buf, stream) != nullptr) rest += buf;
  fclose(stream);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(rest, "VIOLATIONS=0\n");
}
#endif

}  // namespace
}  // namespace qv_fake_odoo
