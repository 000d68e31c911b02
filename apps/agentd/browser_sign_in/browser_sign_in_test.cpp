/*
 * Tests browser sign-in in two layers. First, the pure functions (query_of_request, head_end, the
 * token helpers, outcome_of, http_answer and page_for) are checked against fixed inputs. Second,
 * whole attempts run through a test Agent, using its fake server and a real loopback port. Each
 * SignIn test sets a server address and asks for a StartDeviceLink. start() then pulls the port
 * and token out of the returned sign-in address. The test writes raw bytes to the listener and
 * checks the status JSON, stored key, config file, published events and logs. Listener limits are
 * shrunk through AgentOptions::link, so timing cases finish in milliseconds.
 */
#include "browser_sign_in.hpp"

#include <algorithm>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "qv_testing/eventually.hpp"

namespace qv_agentd::browser_sign_in {
namespace {

namespace rq = qv_ipc::protocol::request;
namespace rs = qv_ipc::protocol::response;
using test::Agent;
using test::AgentOptions;
using namespace std::chrono_literals;

// ---- parsing ----

TEST(RequestHead, QueryOfAnOriginFormRequest) {
  using Map = std::map<std::string, std::string>;
  // One case: a label for SCOPED_TRACE, the raw request head, and the decoded query expected; an
  // empty map means either a refused head or one without a query, since both give the same result.
  struct Row {
    const char* what;
    std::string head;
    Map query;
  };
  // The last row pads a single header to 2 * (8 KiB + 32 KiB) = 81920 bytes, past every size bound
  // the header declares, while the "a body announced" row shows a Content-Length alone does not
  // make a head fail.
  const Row rows[] = {
      {"plain", "GET /cb?x=1&y=a+b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {{"x", "1"}, {"y", "a b"}}},
      {"a later ? is part of the value", "GET /cb?x=1?y=2 HTTP/1.1\r\n\r\n", {{"x", "1?y=2"}}},
      {"bare line feeds", "GET /cb?x=1 HTTP/1.1\nHost: h\n\n", {{"x", "1"}}},
      {"no version", "GET /cb?x=1\n\n", {{"x", "1"}}},
      {"cut off after the request line", "GET /cb?x=1 HTTP/1.1\r\n", {{"x", "1"}}},
      {"cut off inside a header", "GET /cb?x=1 HTTP/1.1\r\nHost: h", {{"x", "1"}}},
      {"any method", "POST /cb?x=1 HTTP/1.1\r\n\r\n", {{"x", "1"}}},
      {"no query", "GET /cb HTTP/1.1\r\n\r\n", {}},
      {"empty query", "GET /cb? HTTP/1.1\r\n\r\n", {}},
      {"absolute form", "GET http://127.0.0.1:9/cb?x=1 HTTP/1.1\r\n\r\n", {}},
      {"authority form", "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n", {}},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", {}},
      {"runs of white space", "  GET\t\t/cb?x=1   HTTP/1.1\r\n\r\n", {}},
      {"one word", "GET\r\n\r\n", {}},
      {"nothing", "", {}},
      {"not HTTP", "GET /cb?x=1 SPDY/3\r\n\r\n", {}},
      {"a header without a colon", "GET /cb?x=1 HTTP/1.1\r\nHost\r\n\r\n", {}},
      {"a stray carriage return", "GET /cb?x=1 HTTP/1.1\rHost: h\r\n\r\n", {}},
      {"a body announced", "POST /cb?x=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\n", {{"x", "1"}}},
      {"not UTF-8", "GET /cb?x=\xff\xfe HTTP/1.1\r\n\r\n", {}},
      {"headers beyond every bound",
       "GET /cb?x=1 HTTP/1.1\r\nX-Pad: " + std::string(2 * (kMaxRequestLine + kMaxHeaderBytes), 'p') + "\r\n\r\n",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // std::map equality compares every key and value, so a row fails on an extra, missing or
    // differently decoded parameter; for instance "a+b" must come out as "a b".
    EXPECT_EQ(query_of_request(row.head), row.query);
  }
}

TEST(HeadEnd, BlankLineAfterTheHeaders) {
  // Worked: "GET / HTTP/1.1" is 14 characters, its CR LF makes 16, and the blank CR LF makes 18,
  // the index just past the head.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\n\r\n"), 18u);
  EXPECT_EQ(head_end("GET /\n\n"), 7u);
  // 16 for the request line, 9 for "Host: x\r\n", 6 for "A: b\r\n" and 2 for the blank line give
  // 33, so the trailing "body" is not part of the head.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\nbody"), 33u);
  // Line endings may be mixed: 16 for the request line, 8 for "Host: x\n" and 1 for the bare blank
  // line give 25.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\n\n"), 25u);
  EXPECT_FALSE(head_end(""));
  EXPECT_FALSE(head_end("GET / HTTP/1.1"));
  // A single line end is not a blank line, and a lone CR after it is not one yet either, so these
  // heads are still incomplete.
  EXPECT_FALSE(head_end("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(head_end("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_FALSE(head_end("GET / HTTP/1.1\r\n\r"));
}

// ---- the token ----

TEST(StateToken, SeventyTwoCharactersFromTheRandomSource) {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  // Byte i is i*9 cut to 8 bits, so the first group starts 00 09 12 1b, and the last two bytes are
  // 270 mod 256 = 0x0e and 279 mod 256 = 0x17, the "0e17" at the end.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 9);
  EXPECT_EQ(format_token(bytes),
            "0009121b-242d-363f-4851-5a636c757e87"
            "9099a2ab-b4bd-c6cf-d8e1-eaf3fc050e17");

  // Two 36-character UUID shapes back to back, with nothing between them, make the 72 characters
  // of kTokenChars.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
                         "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  auto a = new_state_token();
  auto b = new_state_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kTokenChars);
  EXPECT_TRUE(std::regex_match(std::string(a->reveal()), shape)) << a->reveal();
  // Two draws from the random source are expected to differ.
  EXPECT_NE(a->reveal(), b->reveal());

  EXPECT_TRUE(tokens_equal(a->reveal(), a->reveal()));
  EXPECT_FALSE(tokens_equal(a->reveal(), b->reveal()));
  std::string last_differs(a->reveal());
  // Changing only the last character keeps the length at 72, so a match can only be refused by
  // looking at every byte; the next two checks show a shorter string never matches.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  EXPECT_FALSE(tokens_equal(a->reveal(), last_differs));
  EXPECT_FALSE(tokens_equal(a->reveal(), a->reveal().substr(0, 71)));
  EXPECT_FALSE(tokens_equal(a->reveal(), ""));
}

// ---- outcome and page ----

TEST(CallbackOutcome, WhatACallbackWithTheRightTokenSays) {
  using Map = std::map<std::string, std::string>;
  // std::get throws when the outcome is not Failed, so a wrong alternative fails the test instead
  // of yielding a message.
  auto failed = [](const DeviceLinkState& s) { return std::get<state::Failed>(s).message; };
  // An "error" of "denied" wins over a key in the same query: the result is Denied, not Approved.
  EXPECT_TRUE(std::holds_alternative<state::Denied>(outcome_of(Map{{"error", "denied"}, {"key", "k"}})));
  // Any other error text is carried as the Failed message as it stands.
  EXPECT_EQ(failed(outcome_of(Map{{"error", "access refused"}})), "access refused");
  EXPECT_EQ(failed(outcome_of(Map{{"user_name", "x"}})), "Odoo did not return an API key");
  // An empty key counts as no key and gives the same kNoApiKey failure.
  EXPECT_EQ(failed(outcome_of(Map{{"key", ""}})), "Odoo did not return an API key");
  // Parameters absent from the query come out as empty strings, as user_login does here.
  auto approved = std::get<state::Approved>(outcome_of(Map{{"key", "k-1"}, {"user_name", "Team Lead"}}));
  EXPECT_EQ(approved.key.reveal(), "k-1");
  EXPECT_EQ(approved.user_name, "Team Lead");
  EXPECT_EQ(approved.user_login, "");
}

TEST(CallbackAnswer, PagesAndHeaders) {
  const std::string linked = http_answer(Page::Linked);
  const std::string body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Device linked</title></head>"
      "<body style=\"font-family:sans-serif;text-align:center;padding:48px;\"><h2>Device linked</h2>"
      "<p>You're signed in to Quelvara Stintdesk. You can close this tab and return to the desktop app.</p>"
      "</body></html>";
  // The Content-Length must equal the page's byte length, and Connection: close is the last header
  // before the blank line.
  EXPECT_EQ(linked, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_NE(http_answer(Page::Cancelled).find("<title>Sign-in cancelled</title>"), std::string::npos);
  EXPECT_NE(http_answer(Page::Failed).find("<title>Sign-in failed</title>"), std::string::npos);
  // rfind with position 0 can only match at the start, so this checks the answer begins with the
  // 400 status line.
  EXPECT_EQ(http_answer(Page::NotRecognised).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  // page_for looks only at the alternative: a default Approved with an empty key still maps to
  // Linked.
  EXPECT_EQ(page_for(state::Approved{}), Page::Linked);
  EXPECT_EQ(page_for(state::Denied{}), Page::Cancelled);
  EXPECT_EQ(page_for(state::Failed{"x"}), Page::Failed);
}

// ---- the sign-in over loopback ----

struct Attempt {
  std::string url;
  std::uint16_t port = 0;
  std::string token;
};

// Parses the sign-in address the agent returns. The port lies between "&port=" and "&state=", and
// the token is everything after "&state=", so the state must be the address's last parameter. A
// reply that is not DeviceLinkStarted records a failure and gives an empty Attempt with port 0.
Attempt start(Agent& agent) {
  auto reply = agent.ask(rq::StartDeviceLink{});
  const auto* started = std::get_if<rs::DeviceLinkStarted>(&reply);
  EXPECT_NE(started, nullptr) << test::json_of(reply);
  if (started == nullptr) return {};
  Attempt a;
  a.url = started->auth_url;
  const auto port_at = a.url.find("&port=");
  const auto state_at = a.url.find("&state=");
  EXPECT_NE(port_at, std::string::npos);
  EXPECT_NE(state_at, std::string::npos);
  // Offsets 6 and 7 are the lengths of "&port=" and "&state="; for "...&port=41234&state=T" the
  // substring is "41234" and the token is "T".
  a.port = static_cast<std::uint16_t>(std::stoul(a.url.substr(port_at + 6, state_at - port_at - 6)));
  a.token = a.url.substr(state_at + 7);
  return a;
}

std::string status_json(Agent& agent) { return agent.ask_json(rq::GetDeviceLinkStatus{}); }

const std::string kPending = R"({"type":"DeviceLinkStatus","status":{"status":"Pending"}})";
const std::string kDenied = R"({"type":"DeviceLinkStatus","status":{"status":"Denied"}})";

std::string approved_json(std::string_view name) {
  std::string out = R"({"type":"DeviceLinkStatus","status":{"status":"Approved","display_name":)";
  // write_string appends the name as a JSON string literal, so names needing escapes still compare
  // exactly.
  qv_core::json::write_string(out, name);
  return out + "}}";
}
std::string failed_json(std::string_view message) {
  std::string out = R"({"type":"DeviceLinkStatus","status":{"status":"Failed","message":)";
  qv_core::json::write_string(out, message);
  return out + "}}";
}

// A minimal complete head with CR LF endings and a Host header.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The +7 skips "<title>"; "<no page>" stands for an answer without an HTML page, such as an empty
// reply.
std::string title_of(const std::string& answer) {
  const auto open = answer.find("<title>");
  const auto close = answer.find("</title>");
  if (open == std::string::npos || close == std::string::npos) return "<no page>";
  return answer.substr(open + 7, close - open - 7);
}

// backend and facts are handed to the Agent; the third fact, "ws 07", turns up percent-encoded as
// the name parameter in EndToEnd.
AgentOptions signin_options() {
  AgentOptions o;
  o.backend = true;
  o.facts = {"unknown", "unknown", "ws 07", 0};
  return o;
}

using qv_testing::eventually;

TEST(SignIn, EndToEnd) {
  Agent agent(signin_options());
  // The trailing "//" is kept as given in the config written after approval, while the sign-in
  // address below starts from the bare base URL.
  const std::string server = agent.fake->base_url() + "//";
  agent.set_server(server);
  EXPECT_EQ(status_json(agent), R"({"type":"DeviceLinkStatus","status":{"status":"Idle"}})");

  const Attempt a = start(agent);
  // rfind at position 0 checks a prefix: device_uuid, the name percent-encoded, platform, then the
  // port the listener was given.
  EXPECT_EQ(a.url.rfind(agent.fake->base_url() + "/quelvara/link_device?device_uuid=" + agent.device.to_string() +
                            "&name=ws%2007&platform=unknown&port=",
                        0),
            0u)
      << a.url;
  EXPECT_EQ(a.token.size(), 72u);
  EXPECT_EQ(status_json(agent), kPending);

  // A recognisable key text, so the log checks at the end can search for it.
  const std::string key = "odoo-device-key-5d1f8a";
  // "Team+Lead" decodes to "Team Lead", which the status then reports as display name in
  // preference to the login "lead".
  const std::string answer = test::http_exchange(a.port, get("/quelvara/callback?state=" + a.token + "&key=" + key +
                                                             "&user_name=Team+Lead&user_login=lead"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(title_of(answer), "Device linked");
  // One callback ends the attempt: the port is closed.
  EXPECT_TRUE(eventually([&] { return test::port_closed(a.port); }));

  // Clearing the publisher first means event_names shows only what this status read published.
  agent.publisher->clear();
  // The first status read after the approval stores the key, writes the config and signs in.
  EXPECT_EQ(status_json(agent), approved_json("Team Lead"));
  EXPECT_EQ(test::read_file(agent.config_toml()), "[odoo]\nbase_url = \"" + server + "\"\n");
  EXPECT_EQ(agent.stored_key(), key);
  EXPECT_EQ(agent.ask_json(rq::WhoAmI{}), R"({"type":"CurrentUser","display_name":"Team Lead"})");
  EXPECT_EQ(agent.event_names(), std::vector<std::string>{"user_logged_in"});
  // The sign-in read the company's policy like any login.
  EXPECT_EQ(agent.fake->count(qv_fake_odoo::Endpoint::Config), 1u);

  // Later reads repeat the answer without signing in again.
  EXPECT_EQ(status_json(agent), approved_json("Team Lead"));
  // The repeated read published no second user_logged_in, because the approval is marked completed
  // once.
  EXPECT_EQ(agent.event_names(), std::vector<std::string>{"user_logged_in"});

  // Neither the key nor the token may appear anywhere in the captured logs.
  EXPECT_FALSE(agent.logs.contains_text(key));
  EXPECT_FALSE(agent.logs.contains_text(a.token));
}

TEST(SignIn, RequestsThatAreNotTheCallbackLeaveTheAttemptPending) {
  AgentOptions o = signin_options();
  // A shorter connection limit bounds how long any row that leaves its connection open can stall
  // the loop.
  o.link.connection_time_limit = 5s;
  Agent agent(o);
  agent.set_server(agent.fake->base_url());
  const Attempt a = start(agent);
  std::string wrong = a.token;
  // Changing only the last character keeps the wrong token at 72 characters.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';

  struct Row {
    const char* what;
    std::string bytes;
    bool close_send;
    const char* reply_start;  // "" when no answer is due
  };
  // Every row but one must get the 400 "Not a sign-in callback" page and leave the attempt
  // pending. "empty request" half-closes without sending and must get no answer at all. The
  // 9000-byte pad passes kMaxRequestLine (8 KiB) and the 40000-byte header passes kMaxHeaderBytes
  // (32 KiB). A second, wrong state spoils the request even when the first one is right. The
  // "garbage" bytes are built with an explicit length of 15 because they hold a NUL.
  const Row rows[] = {
      {"favicon", get("/favicon.ico"), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"no state", get("/cb?key=stolen&user_name=x"), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"wrong state", get("/cb?key=stolen&state=" + wrong), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"short state", get("/cb?key=stolen&state=abc"), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"state twice, the right one first", get("/cb?state=" + a.token + "&key=k&state=" + wrong), false,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"request line over 8 KiB", get("/cb?state=" + a.token + "&key=k&pad=" + std::string(9000, 'a')), false,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"headers over their bound",
       "GET /cb?state=" + a.token + "&key=k HTTP/1.1\r\nX-Pad: " + std::string(40'000, 'p') + "\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"not UTF-8", get("/cb?state=" + a.token + "&key=k\xff\xfe"), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"absolute-form target", get("http://127.0.0.1:" + std::to_string(a.port) + "/cb?state=" + a.token + "&key=k"),
       false, "HTTP/1.1 400 Bad Request\r\n"},
      {"bad request line", "GET /cb?state=" + a.token + "&key=k HTTP/1.1 extra\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"missing query", get("/cb"), false, "HTTP/1.1 400 Bad Request\r\n"},
      {"empty request", "", true, ""},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), false,
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string reply = test::http_exchange(a.port, row.bytes, row.close_send);
    // A reply_start of "" marks rows with no answer due; its first character is then the
    // terminating NUL.
    if (*row.reply_start == '\0') {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_EQ(reply.rfind(row.reply_start, 0), 0u) << reply.substr(0, 80);
      EXPECT_EQ(title_of(reply), "Not a sign-in callback");
    }
    EXPECT_EQ(status_json(agent), kPending);
  }
  // None of the refused requests, some of which carried a key, stored anything.
  EXPECT_FALSE(agent.stored_key());

  // The real callback still lands.
  const std::string answer = test::http_exchange(a.port, get("/cb?state=" + a.token + "&key=k-9&user_login=lee"));
  // The path is not checked, so "/cb" is accepted; without user_name the login "lee" becomes the
  // display name.
  EXPECT_EQ(title_of(answer), "Device linked");
  EXPECT_EQ(status_json(agent), approved_json("lee"));
  EXPECT_EQ(agent.stored_key(), "k-9");
}

// Each row starts a fresh attempt, which replaces the previous one, so every callback goes to a
// new port with a new token.
TEST(SignIn, CallbackOutcomes) {
  Agent agent(signin_options());
  agent.set_server(agent.fake->base_url());
  struct Row {
    const char* what;
    std::string query;  // after the state
    std::string page;
    std::string status;
  };
  const Row rows[] = {
      {"denied", "&error=denied", "Sign-in cancelled", kDenied},
      {"another error", "&error=access%20refused&key=k", "Sign-in failed", failed_json("access refused")},
      {"no key", "&user_name=x", "Sign-in failed", failed_json("Odoo did not return an API key")},
      {"empty key", "&key=&user_name=x", "Sign-in failed", failed_json("Odoo did not return an API key")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Attempt a = start(agent);
    const std::string answer = test::http_exchange(a.port, get("/cb?state=" + a.token + row.query));
    // Denials and failures still get a 200 page; only requests that are not the callback get 400.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(title_of(answer), row.page);
    EXPECT_EQ(status_json(agent), row.status);
    // Reading twice checks that a Denied or Failed outcome is kept and answered again unchanged.
    EXPECT_EQ(status_json(agent), row.status);
  }
  EXPECT_FALSE(agent.stored_key());
  EXPECT_EQ(agent.ask_json(rq::WhoAmI{}), R"({"type":"CurrentUser","display_name":null})");

  // Bare line feeds, no headers, and a stream that ends after the line are all fine.
  for (const auto& [bytes, close_send] : {std::pair<std::string, bool>{"GET /cb?state=@&key=k1&user_login=a\n\n", false},
                                          {"GET /cb?state=@&key=k2&user_login=b HTTP/1.1\r\n", true}}) {
    const Attempt a = start(agent);
    std::string request = bytes;
    // "@" marks where the token goes; replace swaps that one character for the 72-character token.
    request.replace(request.find('@'), 1, a.token);
    // The first request has bare line feeds and neither version nor headers; the second ends the
    // stream after its request line, so its head never gets a blank line.
    EXPECT_EQ(title_of(test::http_exchange(a.port, request, close_send)), "Device linked");
  }
}

TEST(SignIn, SilentConnectionsDoNotHoldTheCallbackUp) {
  AgentOptions o = signin_options();
  // With a 60 s connection limit, only the silent limit or the attempt ending can free the two
  // sockets; the callback must still be answered within 30 s.
  o.link.connection_time_limit = 60s;
  Agent agent(o);
  agent.set_server(agent.fake->base_url());
  const Attempt a = start(agent);

  // A browser's speculative connection that never speaks, and a client that
  // stops halfway through its request line.
  test::asio::io_context io;
  test::asio::ip::tcp::socket idle(io);
  idle.connect({test::asio::ip::address_v4::loopback(), a.port});
  test::asio::ip::tcp::socket half(io);
  half.connect({test::asio::ip::address_v4::loopback(), a.port});
  test::asio::write(half, test::asio::buffer(std::string("GET /cb?state=")));

  // The callback runs on another thread, so wait_for can bound how long it takes to be answered.
  auto answer = std::async(std::launch::async, [&] {
    return test::http_exchange(a.port, get("/cb?state=" + a.token + "&key=k&user_login=ana"));
  });
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the callback waited for the silent connections";
  EXPECT_EQ(title_of(answer.get()), "Device linked");

  // The attempt is over: the silent connections are dropped at once, not
  // when their own time limit runs out.
  for (auto* s : {&idle, &half}) {
    // The same probe as closed_by_peer: would_block means still open, while end of stream or a
    // reset means the listener closed the socket.
    s->non_blocking(true);
    EXPECT_TRUE(eventually([s] {
      boost::system::error_code ec;
      std::array<char, 16> buf{};
      s->read_some(test::asio::buffer(buf), ec);
      return ec && ec != test::asio::error::would_block;
    })) << "a silent connection is still open";
  }
}

// Whether the peer has closed `s` (or reset it); false while it is open.
bool closed_by_peer(test::asio::ip::tcp::socket& s) {
  // A non-blocking read: would_block is the only error meaning still open. End of stream also sets
  // ec, so a closed peer gives true, and bytes that arrive are read without an error and give
  // false.
  s.non_blocking(true);
  boost::system::error_code ec;
  std::array<char, 16> buf{};
  s.read_some(test::asio::buffer(buf), ec);
  return ec && ec != test::asio::error::would_block;
}

// For each stalled form, kMaxConnections sockets fill every slot before the callback connects, so
// serving the callback's extra connection needs a stalled one evicted.
TEST(SignIn, ConnectionsHoldingEverySlotDoNotLockTheCallbackOut) {
  AgentOptions o = signin_options();
  o.link.connection_time_limit = 60s;
  o.link.silent_limit = 60s;  // only making room may close them here

  // Every slot taken by a connection that stalled in its request head: in
  // the request line, or after it in the headers.
  for (const std::string stalled : {"GET /x", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "}) {
    SCOPED_TRACE(stalled);
    Agent agent(o);
    agent.set_server(agent.fake->base_url());
    const Attempt a = start(agent);
    test::asio::io_context io;
    std::vector<std::unique_ptr<test::asio::ip::tcp::socket>> holders;
    // The loop fills exactly the default limit, which o leaves unchanged.
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      holders.push_back(std::make_unique<test::asio::ip::tcp::socket>(io));
      holders.back()->connect({test::asio::ip::address_v4::loopback(), a.port});
      test::asio::write(*holders.back(), test::asio::buffer(stalled));
      std::this_thread::sleep_for(5ms);  // accepted in this order
    }
    // The callback connects after all holders, so it is the newcomer that triggers making room.
    auto answer = std::async(std::launch::async, [&] {
      return test::http_exchange(a.port, get("/cb?state=" + a.token + "&key=k&user_login=ana"));
    });
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the callback was locked out";
    EXPECT_EQ(title_of(answer.get()), "Device linked");
    // The oldest holder made room; the attempt being over closes the rest.
    EXPECT_TRUE(eventually([&] { return closed_by_peer(*holders.front()); }));
  }
}

TEST(SignIn, AConnectionThatSendsNothingIsClosedEarly) {
  AgentOptions o = signin_options();
  o.link.connection_time_limit = 60s;
  // The silent limit is shortened to 200 ms, while the 60 s connection limit stays out of reach
  // during the test.
  o.link.silent_limit = 200ms;
  Agent agent(o);
  agent.set_server(agent.fake->base_url());
  const Attempt a = start(agent);
  test::asio::io_context io;
  test::asio::ip::tcp::socket silent(io);
  silent.connect({test::asio::ip::address_v4::loopback(), a.port});
  test::asio::ip::tcp::socket speaking(io);
  speaking.connect({test::asio::ip::address_v4::loopback(), a.port});
  // speaking stops partway through its request line, which keeps the full connection limit.
  test::asio::write(speaking, test::asio::buffer(std::string("GET /cb?st")));
  // A whole request line, then headers a few bytes at a time: not a browser.
  test::asio::ip::tcp::socket dribbling(io);
  dribbling.connect({test::asio::ip::address_v4::loopback(), a.port});
  // dribbling carries the real token and key, yet its head never completes, so it must be closed
  // rather than approved.
  test::asio::write(dribbling, test::asio::buffer("GET /cb?state=" + a.token + "&key=k HTTP/1.1\r\nHost: 127"));
  // Each retry writes one more byte to dribbling, so it keeps sending and is closed anyway; the
  // write's error is ignored because the socket may already be closed.
  EXPECT_TRUE(eventually([&] {
    boost::system::error_code ec;
    test::asio::write(dribbling, test::asio::buffer(std::string("x")), ec);
    return closed_by_peer(silent) && closed_by_peer(dribbling);
  }));
  EXPECT_FALSE(closed_by_peer(speaking));  // a request line under way keeps its whole limit
  // None of the three connections ended the attempt.
  EXPECT_EQ(status_json(agent), kPending);
}

TEST(SignIn, ADawdlingClientIsDroppedAndTheAttemptStaysPending) {
  AgentOptions o = signin_options();
  // A request line still under way gets only this 200 ms before the connection is dropped.
  o.link.connection_time_limit = 200ms;
  Agent agent(o);
  agent.set_server(agent.fake->base_url());
  const Attempt a = start(agent);
  test::asio::io_context io;
  test::asio::ip::tcp::socket slow(io);
  slow.connect({test::asio::ip::address_v4::loopback(), a.port});
  test::asio::write(slow, test::asio::buffer(std::string("GET /cb?state=")));
  std::string got;
  boost::system::error_code ec;
  // Reads until an error; the server closing the socket ends the read with end of stream.
  test::asio::read(slow, test::asio::dynamic_buffer(got), ec);  // ends when the server drops it
  EXPECT_TRUE(ec);
  // A dropped connection gets no page: nothing is sent before the close.
  EXPECT_EQ(got, "");
  EXPECT_EQ(status_json(agent), kPending);
}

TEST(SignIn, DeadlineEndsTheAttempt) {
  AgentOptions o = signin_options();
  // A 300 ms deadline with no callback settles the attempt as Failed with the kTimedOut text.
  o.link.deadline = 300ms;
  Agent agent(o);
  agent.set_server(agent.fake->base_url());
  const Attempt a = start(agent);
  const std::string timed_out = failed_json("timed out waiting for approval in the browser");
  EXPECT_TRUE(eventually([&] { return status_json(agent) == timed_out; }));
  // The status can turn before the listener has closed its socket.
  EXPECT_TRUE(eventually([&] { return test::port_closed(a.port); }));
}

TEST(SignIn, ANewAttemptClosesThePreviousOne) {
  Agent agent(signin_options());
  agent.set_server(agent.fake->base_url());
  const Attempt first = start(agent);
  const Attempt second = start(agent);
  // Each attempt opens its own listener and draws its own token.
  EXPECT_NE(first.port, second.port);
  EXPECT_NE(first.token, second.token);
  EXPECT_TRUE(eventually([&] { return test::port_closed(first.port); }));
  // The pending status now belongs to the second attempt.
  EXPECT_EQ(status_json(agent), kPending);
  // The bare "/" target with the right query is accepted as the callback.
  EXPECT_EQ(title_of(test::http_exchange(second.port, get("/?state=" + second.token + "&key=k2&user_login=b"))),
            "Device linked");
  EXPECT_EQ(status_json(agent), approved_json("b"));
}

TEST(SignIn, AServerAddressIsRequired) {
  Agent agent(signin_options());
  // Every refusal in this test gives the same message.
  const std::string refused = R"({"type":"Error","message":"set your Odoo server URL before signing in"})";
  EXPECT_EQ(agent.ask_json(rq::StartDeviceLink{}), refused);  // no config.toml

  agent.set_server(agent.fake->base_url());
  const Attempt earlier = start(agent);
  // An empty address, one without a scheme, another scheme, a scheme without a host and a script
  // address are all refused.
  for (const char* bad : {"", "odoo.example.test", "ftp://odoo.example.test", "https://", "javascript:alert(1)"}) {
    SCOPED_TRACE(bad);
    agent.set_server(bad);
    EXPECT_EQ(agent.ask_json(rq::StartDeviceLink{}), refused);
  }
  // A base_url that is a TOML number instead of a string is refused as well.
  test::write_file(agent.config_toml(), "[odoo]\nbase_url = 8069\n");
  EXPECT_EQ(agent.ask_json(rq::StartDeviceLink{}), refused);
  // The earlier attempt is still the one that counts.
  EXPECT_EQ(status_json(agent), kPending);
  // A refused start leaves the earlier attempt running: its status stays Pending and its port
  // stays open.
  EXPECT_FALSE(test::port_closed(earlier.port));
}

TEST(SignIn, TheKeyIsStoredOnlyWithTheAddressThatAskedForIt) {
  Agent agent(signin_options());
  const std::string server = agent.fake->base_url();
  agent.set_server(server);
  const Attempt a = start(agent);
  ASSERT_EQ(title_of(test::http_exchange(a.port, get("/?state=" + a.token + "&key=k-77&user_login=ana"))),
            "Device linked");

  // The address changes after the callback but before any status read; the read then reports the
  // change, stores nothing, and leaves the new address in the config.
  agent.set_server("https://attacker.example.test");
  EXPECT_EQ(status_json(agent), failed_json("the server URL changed while signing in -- please start the sign-in again"));
  EXPECT_FALSE(agent.stored_key());
  EXPECT_EQ(test::read_file(agent.config_toml()), "[odoo]\nbase_url = \"https://attacker.example.test\"\n");

  // A config without an [odoo] table counts as a cleared address, and so does an empty address.
  test::write_file(agent.config_toml(), "[screenshots]\nfidelity = \"blurred\"\n");
  EXPECT_EQ(status_json(agent), failed_json("the server URL was cleared while signing in"));
  agent.set_server("");
  EXPECT_EQ(status_json(agent), failed_json("the server URL was cleared while signing in"));
  EXPECT_FALSE(agent.stored_key());
  EXPECT_EQ(agent.ask_json(rq::WhoAmI{}), R"({"type":"CurrentUser","display_name":null})");

  // Back to the address that asked: the approval still counts, once.
  agent.set_server(server + "/");
  // A trailing "/" still matches the attempt's address; the approval then counts, and the config
  // ends up holding the attempt's own address without the slash.
  EXPECT_EQ(status_json(agent), approved_json("ana"));
  EXPECT_EQ(agent.stored_key(), "k-77");
  EXPECT_EQ(test::read_file(agent.config_toml()), "[odoo]\nbase_url = \"" + server + "\"\n");
}

TEST(SignIn, AFailedStoreIsTriedAgainAndAFailedSignInIsNeverApproved) {
  Agent agent(signin_options());
  agent.set_server(agent.fake->base_url());
  const std::string before = test::read_file(agent.config_toml());

  Attempt a = start(agent);
  ASSERT_EQ(title_of(test::http_exchange(a.port, get("/?state=" + a.token + "&key=k-1&user_login=ana"))),
            "Device linked");
  // With the secret store failing, the status read reports Failed and leaves the config file as it
  // was before the attempt.
  agent.secrets->fail_set = true;
  const std::string refused = status_json(agent);
  EXPECT_EQ(refused.rfind(R"({"type":"DeviceLinkStatus","status":{"status":"Failed","message":)", 0), 0u) << refused;
  EXPECT_EQ(test::read_file(agent.config_toml()), before);
  agent.secrets->fail_set = false;
  // Once storing works again, the same approval signs in on the next read; the store failure was
  // not kept as the outcome.
  EXPECT_EQ(status_json(agent), approved_json("ana"));

  // A callback without any name: the key is stored, but the sign-in fails,
  // and that failure is the attempt's answer from then on.
  a = start(agent);
  // The callback has no user_name and no user_login, though the browser still gets the Linked
  // page.
  ASSERT_EQ(title_of(test::http_exchange(a.port, get("/?state=" + a.token + "&key=k-2"))), "Device linked");
  ASSERT_EQ(agent.ask_json(rq::Logout{}), R"({"type":"Ack"})");
  const std::string failed = failed_json("no active session for device 00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(status_json(agent), failed);
  // The sign-in failure is answered on every read from then on, and no user is signed in.
  EXPECT_EQ(status_json(agent), failed);
  EXPECT_EQ(agent.ask_json(rq::WhoAmI{}), R"({"type":"CurrentUser","display_name":null})");
}

TEST(SignIn, ConcurrentStatusReadsAfterOneApprovalSignInOnce) {
  Agent agent(signin_options());
  agent.set_server(agent.fake->base_url());
  // Ten rounds give the two concurrent reads several chances to interleave.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const Attempt a = start(agent);
    const std::string key = "k-round-" + std::to_string(round);
    ASSERT_EQ(title_of(test::http_exchange(a.port, get("/?state=" + a.token + "&key=" + key + "&user_login=ana"))),
              "Device linked");
    agent.publisher->clear();
    // Both reads start before either result is taken, so they can overlap; completion_lock and
    // completed() let only one turn the approval into a sign-in.
    auto first = agent.runner.start(agent.services->handle(rq::GetDeviceLinkStatus{}));
    auto second = agent.runner.start(agent.services->handle(rq::GetDeviceLinkStatus{}));
    EXPECT_EQ(test::json_of(first.get()), approved_json("ana"));
    EXPECT_EQ(test::json_of(second.get()), approved_json("ana"));
    // Exactly one user_logged_in per round, and the stored key is this round's.
    EXPECT_EQ(agent.event_names(), std::vector<std::string>{"user_logged_in"});
    EXPECT_EQ(agent.stored_key(), key);
    EXPECT_FALSE(agent.logs.contains_text(key));
    EXPECT_FALSE(agent.logs.contains_text(a.token));
  }
}

}  // namespace
}  // namespace qv_agentd::browser_sign_in
