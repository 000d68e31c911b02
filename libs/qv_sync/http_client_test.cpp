/*
 * Exercises the HTTP client and its transfer engine against an in-process fake server. Most tests
 * block on the engine's awaited send through run_sync, then check the returned outcome and the
 * requests the fake recorded: their headers, their bodies and how many connections were opened.
 * Body limits come from ClientOptions and depend on the reply's status, and transport failures
 * come back as errors carrying a kind. The later tests route libcurl's protocol options through a
 * hook that accepts only the options named in one global atomic mask. They check that requests are
 * limited to http and https, or refused outright when that limit cannot be set.
 */
#include "qv_sync/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_odoo_server.hpp"
#include "qv_core/identity.hpp"
#include "qv_testing/testing.hpp"

namespace qv_sync::http_client {
namespace {

using qv_fake_odoo::Endpoint;
using qv_fake_odoo::FakeOdooServer;
using qv_testing::run_sync;

// Requests go through the transfer engine as the transports send them: an
// awaited send from a coroutine on the caller's executor. Device
// registration needs no token, so it serves as a plain endpoint whose reply
// the fake can be told to give.
class HttpClientTest : public ::testing::Test {
 protected:
  // Each test ends by requiring the fake's violation count to be zero, so a malformed request
  // fails the test even when its reply looked right.
  void TearDown() override { EXPECT_EQ(fake_.violations(), 0u); }

  // Blocks until the engine's awaited send completes. The 30-second default limit is well above
  // the timeouts the tests provoke, so in TransportFailuresAreClientErrors it is the client's 1000
  // ms total_timeout that trips first.
  Outcome send(HttpClient& client, Request request, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return run_sync(engine_.send(client, std::move(request), limit));
  }

  // Builds a fresh registration POST on each call. Its body is the fixture's body_, so a test can
  // compare what the fake received byte for byte.
  Request registration() {
    Request r;
    r.method = Method::Post;
    r.url = fake_.base_url() + "/api/v1/devices/register";
    r.json_body = body_;
    return r;
  }

  FakeOdooServer fake_;
  TransferEngine engine_;
  // Fixed JSON with a new version-7 UUID made per fixture, so each test registers a device of its
  // own.
  std::string body_ = R"({"app_version":"0.1.0","device_uuid":")" + qv_core::Uuid::new_v7().to_string() +
                      R"(","name":"h","platform":"p"})";
};

// An awaited request resumes its caller on the caller's own executor, or
// without leaving the engine's thread when it was made there; either way the
// requests share one kept-alive connection.
TEST_F(HttpClientTest, KeepsOneConnectionAcrossRequestsAndResumesOnTheCallersExecutor) {
  HttpClient client;
  // Sends five registrations one after another. Each is recorded as "status body" or as the error
  // text, with " elsewhere" appended whenever the coroutine resumed off the thread that at_home
  // accepts.
  auto five = [&](std::function<bool()> at_home) -> qv_core::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
      auto r = co_await engine_.send(client, registration(), std::chrono::seconds(30));
      seen.push_back((r ? std::to_string(r->status) + " " + r->body : r.error().text) +
                     (at_home() ? "" : " elsewhere"));
    }
    co_return seen;
  };
  // All five must be answered 201 with the fake's default registration reply and must resume at
  // home.
  const std::vector<std::string> want(5, R"(201 {"registered":true})");
  boost::asio::io_context io;
  // First run: the coroutine lives on a local io_context driven by this thread, so resuming at
  // home means running inside io.run().
  auto from_here = boost::asio::co_spawn(
      io, five([&] { return io.get_executor().running_in_this_thread(); }), boost::asio::use_future);
  io.run();
  EXPECT_EQ(from_here.get(), want);
  // Second run: the coroutine is spawned onto the engine's own executor. Nothing here runs that
  // executor, so the future is waited on with a limit instead.
  auto from_engine = boost::asio::co_spawn(engine_.executor(), five([&] { return engine_.on_engine_thread(); }),
                                           boost::asio::use_future);
  ASSERT_EQ(from_engine.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(from_engine.get(), want);

  // Both runs, ten requests in all, reuse one connection: the fake and the client each count a
  // single open.
  EXPECT_EQ(fake_.connections(), 1u);
  EXPECT_EQ(client.connections_opened(), 1u);
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(body_.size()));
}

TEST_F(HttpClientTest, BodiesAreBoundedByStatus) {
  ClientOptions small;
  small.max_success_body = 100;
  small.max_error_body = 10;
  HttpClient client(small);

  // A body of exactly max_success_body (100 bytes) is accepted. One byte more makes the whole
  // request fail with kind Body, rather than returning a cut reply.
  fake_.set_reply(Endpoint::Register, 200, std::string(100, 'a'));
  auto exact = send(client, registration());
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 100u);

  fake_.set_reply(Endpoint::Register, 200, std::string(101, 'a'));
  auto over = send(client, registration());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "error reading response body: the reply body exceeds the limit of 100 bytes");
  EXPECT_EQ(over.error().kind, TransportError::Kind::Body);

  // Error statuses are bounded differently: the 16-byte body is cut to max_error_body, so the 422
  // arrives with its first 10 bytes, "0123456789", and the request still succeeds.
  fake_.set_reply(Endpoint::Register, 422, "0123456789abcdef");
  auto error = send(client, registration());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 422u);
  EXPECT_EQ(error->body, "0123456789");

  // A discarded success body has no bound.
  fake_.set_reply(Endpoint::Register, 201, std::string(1000, 'a'));
  // The request is built in an immediately invoked lambda, so only this one asks for the success
  // body to be dropped. Its 1000 bytes are far over the limit of 100, yet no error results.
  auto discarded = send(client, [&] {
    auto r = registration();
    r.discard_success_body = true;
    return r;
  }());
  ASSERT_TRUE(discarded);
  EXPECT_EQ(discarded->status, 201u);
  EXPECT_TRUE(discarded->body.empty());
}

TEST_F(HttpClientTest, BearerAndEmptyPost) {
  HttpClient client;
  Request token;
  token.method = Method::Post;
  token.url = fake_.base_url() + "/api/v1/auth/token";
  const std::string key_body = R"({"api_key":")" + fake_.api_key() + R"("})";
  token.json_body = key_body;
  auto got = send(client, token);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200u);
  // Takes the token out of the reply by hand. 16 is the length of "access_token":" including its
  // quotes, so start points at the first character of the value, which runs to the next quote.
  const auto start = got->body.find(R"("access_token":")") + 16;
  const qv_core::SecretString bearer(got->body.substr(start, got->body.find('"', start) - start));

  Request link;
  link.method = Method::Post;
  link.url = fake_.base_url() + "/api/v1/portal/link";
  // Request holds only a pointer, so the SecretString must stay alive until the send returns.
  link.bearer = &bearer;
  auto reply = send(client, link);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  auto seen = fake_.requests_to(Endpoint::PortalLink);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + std::string(bearer.reveal()));
  // An empty POST must still declare Content-Length 0, and must send no Content-Type because
  // json_body was never set.
  EXPECT_EQ(seen[0].header("content-length"), "0");
  EXPECT_FALSE(seen[0].header("content-type"));
}

// Handles are kept configured between requests: nothing of one request (its
// bearer, its method, its body) may reach the next on the same handle.
TEST_F(HttpClientTest, KeptHandleCarriesNothingIntoTheNextRequest) {
  HttpClient client;
  const qv_core::SecretString bearer(std::string("kept-handle-bearer"));
  Request link;
  link.method = Method::Post;
  link.url = fake_.base_url() + "/api/v1/portal/link";
  link.bearer = &bearer;
  ASSERT_TRUE(send(client, link));

  const qv_core::SecretString other(std::string("second-bearer"));
  Request projects;
  // projects has no method set and goes out as GET, as seen[1] confirms. Its bearer was not issued
  // by the fake, so the reply is a 401, which still counts as a completed exchange rather than a
  // transport error.
  projects.url = fake_.base_url() + "/api/v1/projects";
  projects.bearer = &other;
  auto got = send(client, projects);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 401u);
  // The third request has no bearer at all, so it must not inherit either of the earlier
  // Authorization headers.
  ASSERT_TRUE(send(client, registration()));

  // The fake also counts each header: a leftover would be a second one.
  auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/api/v1/projects");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer second-bearer");
  EXPECT_FALSE(seen[1].header("content-type"));
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_FALSE(seen[2].header("authorization"));
  EXPECT_EQ(seen[2].body, body_);
  EXPECT_EQ(fake_.connections(), 1u);
}

TEST_F(HttpClientTest, TransportFailuresAreClientErrors) {
  ClientOptions quick;
  // A one-second total_timeout, well under send's 30-second limit, so the client's own timeout is
  // what ends the hung request below.
  quick.total_timeout = std::chrono::milliseconds(1000);
  HttpClient client(quick);

  // The fake takes the next request but never answers it; the send must end as a Timeout with
  // "timed out" in its text.
  fake_.hang_next(1);
  auto hung = send(client, registration());
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().text.starts_with("error sending request: ")) << hung.error().text;
  EXPECT_NE(hung.error().text.find("timed out"), std::string::npos) << hung.error().text;
  EXPECT_EQ(hung.error().kind, TransportError::Kind::Timeout);

  Request nowhere;
  // Port 1 on loopback, where the test expects no listener; the failure must be classed Connect.
  nowhere.url = "http://127.0.0.1:1/";
  auto refused = send(client, nowhere);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("error sending request: ")) << refused.error().text;
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Connect);

  // Schemes other than http and https, and a string that is no URL, must be classed Send rather
  // than Connect, with the same prefix as every other sending error.
  for (const char* url : {"file:///etc/passwd", "dict://127.0.0.1/", "not a url"}) {
    Request odd;
    odd.url = url;
    auto r = send(client, odd);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().text.starts_with("error sending request: ")) << r.error().text;
    EXPECT_EQ(r.error().kind, TransportError::Kind::Send) << url;
  }
}

// Requests started on the engine's own thread go out there and complete
// there, one after another, each started from the completion of the one
// before. Large bodies both ways take many socket rounds: a readiness lost
// between two of them would hang the chain.
TEST_F(HttpClientTest, EngineThreadChainsRequestsWithLargeBodies) {
  HttpClient client;
  // An engine of this test's own, separate from the fixture's engine_.
  TransferEngine engine;
  // A reply of 3 MiB plus 17 bytes and, on odd requests, an upload of over 2 MiB, so each transfer
  // takes many reads and writes on the socket.
  const std::string big_reply(3 * 1024 * 1024 + 17, 'r');
  const std::string big_body = R"({"app_version":")" + std::string(2 * 1024 * 1024, 'v') + R"(","device_uuid":")" +
                               qv_core::Uuid::new_v7().to_string() + R"(","name":"h","platform":"p"})";
  fake_.set_reply(Endpoint::Register, 201, big_reply);

  constexpr int kRequests = 6;
  struct Seen {
    bool on_engine_thread = false;
    std::string text;
  };
  std::vector<Seen> seen;
  std::promise<void> finished;
  // Each completion callback records where it ran and what came back, then starts request i + 1
  // from inside itself. At i == kRequests it fulfils the promise instead.
  std::function<void(int)> next = [&](int i) {
    if (i == kRequests) {
      finished.set_value();
      return;
    }
    Request r = registration();
    // Requests 1, 3 and 5 carry the big body and 0, 2 and 4 the small one, so the chain alternates
    // between small and large uploads.
    if (i % 2 == 1) r.json_body = big_body;
    engine.start(client, r, std::chrono::seconds(30), [&, i](Outcome outcome) {
      Seen s;
      s.on_engine_thread = engine.on_engine_thread();
      s.text = outcome ? std::to_string(outcome->status) + ":" + std::to_string(outcome->body.size()) +
                             (outcome->body == big_reply ? ":same" : ":different")
                       : outcome.error().text;
      seen.push_back(std::move(s));
      next(i + 1);
    });
  };
  // The chain begins from a task posted to the engine's executor, so even the first start is made
  // on the engine thread.
  boost::asio::post(engine.executor(), [&] { next(0); });
  // If the chain stalls, the promise is never set; the 60-second wait turns that into a test
  // failure instead of a hang.
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  for (const auto& s : seen) {
    EXPECT_TRUE(s.on_engine_thread);
    // Every reply must be 201, with all 3145745 bytes equal to big_reply.
    EXPECT_EQ(s.text, "201:" + std::to_string(big_reply.size()) + ":same");
  }
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests));
  // requests[1] is the first big upload, which must have arrived whole.
  EXPECT_EQ(requests[1].body, big_body);
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(engine.in_flight(), 0u);
}

// Requests from other threads at once, some to a server that never answers:
// the answered ones complete while the hung ones wait for their limit.
TEST_F(HttpClientTest, EngineRunsManyTransfersFromOtherThreads) {
  HttpClient client;
  TransferEngine engine;
  // Two of the forty requests hang; their 1500 ms limit ends them while the other 38 are answered.
  fake_.hang_next(2);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::mutex mu;
  std::vector<std::string> texts;
  std::promise<void> all;
  // Counted down under mu; whichever callback takes it to zero sets the promise, however the
  // completions interleave.
  int left = kThreads * kEach;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        engine.start(client, registration(), std::chrono::milliseconds(1500), [&](Outcome outcome) {
          std::lock_guard lock(mu);
          texts.push_back(outcome ? std::to_string(outcome->status) : outcome.error().text);
          if (--left == 0) all.set_value();
        });
      }
    });
  }
  // Joining waits only for the starts to be handed over; completions are awaited through the
  // promise.
  for (auto& t : threads) t.join();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto answered = std::count(texts.begin(), texts.end(), "201");
  // kThreads * kEach - 2 = 38 must be answered, and every other text must mention a timeout.
  EXPECT_EQ(answered, kThreads * kEach - 2);
  for (const auto& text : texts) {
    if (text == "201") continue;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  }
  EXPECT_EQ(engine.in_flight(), 0u);
}

// ---- a libcurl that cannot limit protocols ----

// Plays a libcurl that accepts only some of the protocol-limiting options
// (one older than 7.85 knows only the masks); the ones it accepts are set for
// real.
unsigned bit(ProtocolOption option) { return 1u << static_cast<unsigned>(option); }
// Sets of options as bit masks indexed by ProtocolOption: kNames holds the two string forms,
// kMasks the two bit-mask forms.
constexpr unsigned kNames = 1u << static_cast<unsigned>(ProtocolOption::Names) |
                            1u << static_cast<unsigned>(ProtocolOption::RedirectNames);
constexpr unsigned kMasks = 1u << static_cast<unsigned>(ProtocolOption::Mask) |
                            1u << static_cast<unsigned>(ProtocolOption::RedirectMask);
// Shared by the hook and by every test below. It starts with all four options accepted, and each
// test that narrows it sets it back to that at its end.
std::atomic<unsigned> accepted_options{kNames | kMasks};

// Has the shape of the real setter. It returns CURLE_UNKNOWN_OPTION for an option outside
// accepted_options; otherwise it sets the option on the handle for real, so accepted options do
// limit the handle.
int played_libcurl(void* handle, ProtocolOption option) {
  if ((accepted_options.load() & bit(option)) == 0) return CURLE_UNKNOWN_OPTION;
  return set_protocol_option(handle, option);
}

constexpr const char* kUnknownOption = "An unknown option was passed in to libcurl";

TEST(RestrictProtocols, FallsBackToTheMasksAndRefusesWhenNeitherFormIsAccepted) {
  struct Row {
    const char* what;
    unsigned accepted;
    const char* error;  // empty: the handle is limited
  };
  // Builds the expected refusal message for one pair of options: the names form and its mask
  // fallback, each followed by libcurl's text for an unknown option.
  auto refused = [](const char* names, const char* mask) {
    return std::string("libcurl cannot limit requests to http and https: ") + names + " was refused (" +
           kUnknownOption + "), and so was " + mask + " (" + kUnknownOption + ")";
  };
  const std::string both_refused = refused("CURLOPT_PROTOCOLS_STR", "CURLOPT_PROTOCOLS");
  const std::string redirects_refused = refused("CURLOPT_REDIR_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS");
  // The request pair and the redirect pair fall back independently. The third row mixes the two
  // forms and succeeds. The last row accepts both request forms but neither redirect form, and is
  // refused for the redirect pair alone.
  const Row rows[] = {
      {"names", kNames, ""},
      {"masks only (libcurl before 7.85)", kMasks, ""},
      {"names for requests, masks for redirects",
       bit(ProtocolOption::Names) | bit(ProtocolOption::RedirectMask), ""},
      {"neither", 0, both_refused.c_str()},
      {"nothing for redirects", bit(ProtocolOption::Names) | bit(ProtocolOption::Mask), redirects_refused.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    accepted_options = row.accepted;
    // A real easy handle, freed before the outcome is checked so that a failed expectation cannot
    // skip its cleanup.
    CURL* handle = curl_easy_init();
    ASSERT_NE(handle, nullptr);
    auto limited = restrict_protocols(handle, played_libcurl);
    curl_easy_cleanup(handle);
    if (*row.error == '\0') {
      EXPECT_TRUE(limited) << limited.error();
    } else {
      ASSERT_FALSE(limited);
      EXPECT_EQ(limited.error(), row.error);
    }
  }
  // Restores the full set for the tests that follow, since accepted_options outlives this test.
  accepted_options = kNames | kMasks;
}

// The masks alone keep a handle to the web: a file URL is refused, an http
// one answered.
TEST_F(HttpClientTest, RequestsLimitedByTheMasksAloneStillSpeakOnlyHttp) {
  // Only the mask forms are accepted, as in the "masks only" row above, and the engine is built
  // over the hook.
  accepted_options = kMasks;
  TransferEngine engine(played_libcurl);
  HttpClient client;
  Request file;
  file.url = "file:///etc/passwd";
  // The file URL must be refused by libcurl itself and classed Send, with its "not supported or
  // disabled" wording.
  auto refused = run_sync(engine.send(client, file, std::chrono::seconds(30)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Send);
  EXPECT_NE(refused.error().text.find("not supported or disabled"), std::string::npos) << refused.error().text;
  auto answered = run_sync(engine.send(client, registration(), std::chrono::seconds(30)));
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->status, 201u);
  accepted_options = kNames | kMasks;
}

// An engine over a libcurl that cannot limit protocols is not made: the
// agent says why when it starts. Should the options be refused later anyway,
// no request goes out on a handle left at libcurl's defaults.
TEST_F(HttpClientTest, ALibcurlThatCannotLimitProtocolsIsAClearError) {
  accepted_options = 0;
  try {
    // With no form accepted, constructing the engine must throw; reaching the next line means it
    // did not.
    TransferEngine refused(played_libcurl);
    ADD_FAILURE() << "an engine was made";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("could not create the HTTP client: libcurl cannot limit requests to "
                                                 "http and https: CURLOPT_PROTOCOLS_STR was refused (") +
                                         kUnknownOption + "), and so was CURLOPT_PROTOCOLS (" + kUnknownOption + ")");
  }

  accepted_options = kNames | kMasks;
  TransferEngine engine(played_libcurl);
  // The engine was built while the options were accepted. Refusing them now makes per-request
  // setup fail, so the send must return a Send error, the fake must see no request and no transfer
  // may stay in flight.
  accepted_options = 0;
  HttpClient client;
  auto sent = run_sync(engine.send(client, registration(), std::chrono::seconds(30)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, TransportError::Kind::Send);
  EXPECT_TRUE(sent.error().text.starts_with("error sending request: libcurl cannot limit requests to http and https: "))
      << sent.error().text;
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(engine.in_flight(), 0u);
  accepted_options = kNames | kMasks;
}

}  // namespace
}  // namespace qv_sync::http_client
