#include "qv_sync/odoo_transport.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_odoo_server.hpp"
#include "qv_app/project_choice.hpp"
#include "qv_core/event.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"
#include "test_pki.hpp"

namespace qv_sync::odoo_transport {
namespace {

using qv_core::DeviceId;
using qv_core::TimeEntryId;
using qv_core::Timestamp;
using qv_core::Uuid;
using qv_core::event::EventEnvelope;
using qv_core::ports::sync::OutgoingEvent;
using qv_fake_odoo::Endpoint;
using qv_fake_odoo::FakeOdooServer;
using qv_testing::run_sync;
namespace ev = qv_core::event;

constexpr const char* kApiKey = "test-api-key-0123456789";

Timestamp at(const char* text) { return *Timestamp::parse_rfc3339(text); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += s + "\n";
  return out;
}

class OdooTransportTest : public ::testing::Test {
 public:
  OdooTransportTest() : fake_(fake_options()) {}

  static qv_fake_odoo::Options fake_options() {
    qv_fake_odoo::Options o;
    o.api_key = kApiKey;
    return o;
  }

  void TearDown() override { EXPECT_EQ(fake_.violations(), 0u) << join(fake_.violation_texts()); }

  OdooTransportOptions options(std::string base_url = {}) {
    OdooTransportOptions o;
    o.base_url = base_url.empty() ? fake_.base_url() : base_url;
    o.api_key = qv_core::SecretString(std::string(kApiKey));
    o.device_id = device_;
    o.device_name = "ws-07";
    o.platform = "unknown";
    o.engine = &engine_;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.total_timeout = std::chrono::milliseconds(2000);
    o.token_clock = [this] { return std::chrono::nanoseconds(clock_ns_.load()); };
    return o;
  }

  std::shared_ptr<OdooHttpTransport> make(OdooTransportOptions o) {
    return std::make_shared<OdooHttpTransport>(std::move(o));
  }
  std::shared_ptr<OdooHttpTransport> make() { return make(options()); }

  void advance_secs(std::int64_t s) { clock_ns_ += s * 1'000'000'000LL; }

  EventEnvelope timer_started(std::optional<std::int64_t> project, std::optional<std::int64_t> task,
                              Timestamp when = at("2025-03-04T10:15:30.120Z")) {
    return EventEnvelope::make(ev::TimerStarted{TimeEntryId::new_v7(), project, task}, device_, Uuid::new_v7(), when);
  }
  EventEnvelope envelope_of(ev::DomainEvent event) {
    return EventEnvelope::make(std::move(event), device_, Uuid::new_v7(), at("2025-03-04T10:15:30Z"));
  }
  OutgoingEvent outgoing(const EventEnvelope& e) { return OutgoingEvent{e, device_, 0}; }

  std::string error_text(const qv_core::Status& s) { return s ? "" : s.error().display(); }
  template <typename T>
  std::string error_text(const qv_core::Result<T>& r) {
    return r ? "" : r.error().display();
  }

  http_client::TransferEngine engine_;
  FakeOdooServer fake_;
  DeviceId device_ = DeviceId::new_v7();
  std::atomic<std::int64_t> clock_ns_{1'000'000'000'000LL};
};

// ---- delivery ----

TEST_F(OdooTransportTest, TimerStartedBodyIsTheDocumentedOneLine) {
  auto t = make();
  const auto envelope = timer_started(42, 7);
  auto outcome = run_sync(t->deliver(outgoing(envelope)));
  ASSERT_TRUE(outcome) << error_text(outcome);
  EXPECT_EQ(outcome->accepted, 1u);

  const auto& entry = std::get<ev::TimerStarted>(envelope.event);
  const std::string want = fmt::format(
      R"({{"events":[{{"event_timestamp":"2025-03-04T10:15:30.120+00:00","event_type":"timer_started",)"
      R"("metadata":{{"correlation_id":"{}","event_id":"{}","project_id":42,"task_id":7}},)"
      R"("payload":{{"project_id":42,"task_id":7,"time_entry_id":"{}","type":"TimerStarted"}},)"
      R"("schema_version":1}}]}})",
      envelope.correlation_id, envelope.event_id, entry.time_entry_id);
  auto posts = fake_.requests_to(Endpoint::Events);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, want);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/api/v1/events");
  EXPECT_EQ(posts[0].header("content-type"), "application/json");
  ASSERT_TRUE(posts[0].header("authorization"));
  EXPECT_TRUE(posts[0].header("authorization")->starts_with("Bearer fake-token-"));
  // The payload's device id and sequence number reach nothing.
  EXPECT_EQ(posts[0].body.find(device_.to_string()), std::string::npos);
}

TEST_F(OdooTransportTest, EveryKindMapsToItsTypeWithSortedKeys) {
  auto t = make();
  const std::vector<ev::DomainEvent> events = {
      ev::UserLoggedIn{qv_core::UserId::new_v7(), qv_core::SessionId::new_v7(), "odoo"},
      ev::TimerPaused{TimeEntryId::new_v7(), qv_core::WallDuration::from_millis(1500)},
      ev::TrackingStarted{},
      ev::CollectorExecuted{Uuid::new_v7(), qv_core::WallDuration::from_secs(2), 3},
      ev::SyncFailed{"x", true},
      ev::IncidentCreated{"c", ev::IncidentSeverity::Warning, "d"},
  };
  for (const auto& e : events) {
    const auto envelope = envelope_of(e);
    auto outcome = run_sync(t->deliver(outgoing(envelope)));
    ASSERT_TRUE(outcome) << error_text(outcome);
  }
  auto posts = fake_.requests_to(Endpoint::Events);
  ASSERT_EQ(posts.size(), events.size());
  EXPECT_NE(posts[0].body.find(R"("payload":{"provider":"odoo","session_id":)"), std::string::npos);
  EXPECT_NE(posts[1].body.find(R"("elapsed":{"nanos":500000000,"secs":1})"), std::string::npos);
  EXPECT_NE(posts[1].body.find(R"("event_type":"timer_paused")"), std::string::npos);
  EXPECT_NE(posts[2].body.find(R"("payload":{"type":"TrackingStarted"})"), std::string::npos);
  EXPECT_NE(posts[3].body.find(R"("event_timestamp":"2025-03-04T10:15:30+00:00")"), std::string::npos);
  EXPECT_NE(posts[5].body.find(R"("event_type":"incident_created")"), std::string::npos);
}

// The payload is written straight from the event; it must be exactly the
// event's own JSON text with every object's keys sorted, for every kind and
// every observation payload, odd strings and free JSON data included.
TEST_F(OdooTransportTest, PayloadIsTheEventTextWithEveryObjectSorted) {
  namespace m = qv_core::model;
  auto t = make();
  const std::string odd = std::string("q\"uote\\ \n\t\x01 \xff\xfe bad, caf\xc3\xa9 \xe2\x82") + "\x7f \xf0\x9f\x98\x80";
  auto observed = [&](m::ObservationPayload p) {
    return ev::ObservationRecorded{m::Observation{Uuid::new_v7(), Uuid::new_v7(), device_,
                                                  at("2025-03-04T10:15:30.25Z"), std::move(p)}};
  };
  nlohmann::json data = nlohmann::json::parse(
      R"({"zeta":[3,{"b":1.5,"a":-2}],"alpha":{"y":null,"x":"\u00e9"},"mid":1e300,"neg":-0.0,"big":18446744073709551615})");
  const std::vector<ev::DomainEvent> events = {
      ev::UserLoggedIn{qv_core::UserId::new_v7(), qv_core::SessionId::new_v7(), odd},
      ev::UserLoggedOut{qv_core::UserId::new_v7(), qv_core::SessionId::new_v7(), "timeout"},
      ev::TimerStarted{TimeEntryId::new_v7(), 7, std::nullopt},
      ev::TimerStarted{TimeEntryId::new_v7(), std::nullopt, std::nullopt},
      ev::TimerPaused{TimeEntryId::new_v7(), qv_core::WallDuration::from_millis(1500)},
      ev::TimerResumed{TimeEntryId::new_v7()},
      ev::TimerStopped{TimeEntryId::new_v7(), qv_core::WallDuration::from_secs(3600), -1, 9},
      ev::TrackingStarted{},
      ev::TrackingPaused{},
      ev::TrackingResumed{},
      ev::TrackingStopped{},
      ev::CollectorExecuted{Uuid::new_v7(), qv_core::WallDuration::from_millis(2), 4'000'000'000u},
      ev::CollectorFailed{Uuid::new_v7(), odd},
      observed(m::ActiveWindow{"kate", std::nullopt}),
      observed(m::ActiveWindow{odd, odd}),
      observed(m::IdleStatus{true, qv_core::WallDuration::from_secs(61)}),
      observed(m::ActivityLevel{99, 1, 2, 18'446'744'073'709'551'615ull, m::Engagement::Away, 5, 6, true}),
      observed(m::Screenshot{"QUJD", 1280, 720, true}),
      observed(m::SystemInfo{"Debian", "12", odd, 1}),
      observed(m::OtherPayload{"probe", data}),
      observed(m::OtherPayload{"none", nullptr}),
      ev::ScreenshotCaptured{Uuid::new_v7(), "ref/1"},
      ev::SyncRequested{"manual"},
      ev::SyncCompleted{3},
      ev::SyncFailed{odd, false},
      ev::ConfigurationChanged{"k", "s"},
      ev::IncidentCreated{"c", ev::IncidentSeverity::Critical, odd},
  };
  for (const auto& e : events) {
    // nlohmann keeps every object's members in byte order of their keys.
    std::string expected;
    qv_core::json::write_nlohmann(expected, nlohmann::json::parse(ev::to_json(e)));
    auto body = t->map_event(envelope_of(e));
    ASSERT_TRUE(body);
    const std::size_t from = body->find(R"("payload":)");
    const std::size_t to = body->rfind(R"(,"schema_version":)");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(body->substr(from + 10, to - from - 10), expected) << ev::to_json(e);
  }
}

TEST_F(OdooTransportTest, MetadataProjectFollowsKindAndChoice) {
  auto choice = std::make_shared<qv_app::project_choice::ProjectChoice>();
  auto o = options();
  o.chosen_project = choice;
  auto t = make(std::move(o));
  auto meta = [&](const EventEnvelope& e) {
    auto text = t->map_event(e);
    EXPECT_TRUE(text);
    const std::size_t from = text->find(R"("metadata":)");
    const std::size_t to = text->find(R"(,"payload":)");
    std::string m = text->substr(from + 11, to - from - 11);
    // Drop the two ids; what remains is the project part.
    const std::size_t project = m.find(",\"project_id\"");
    return project == std::string::npos ? std::string() : m.substr(project, m.size() - project - 1);
  };
  choice->choose(ActiveProject{3, 9});
  EXPECT_EQ(meta(timer_started(42, 7)), R"(,"project_id":42,"task_id":7)");
  EXPECT_EQ(meta(timer_started(42, std::nullopt)), R"(,"project_id":42)");
  EXPECT_EQ(meta(timer_started(std::nullopt, 7)), "");
  EXPECT_EQ(meta(envelope_of(ev::TimerStopped{TimeEntryId::new_v7(), {}, -5, -6})), R"(,"project_id":-5,"task_id":-6)");

  const auto paused = envelope_of(ev::TimerPaused{TimeEntryId::new_v7(), {}});
  EXPECT_EQ(meta(paused), R"(,"project_id":3,"task_id":9)");
  choice->choose(ActiveProject{3, std::nullopt});
  EXPECT_EQ(meta(paused), R"(,"project_id":3)");
  choice->choose(std::nullopt);
  EXPECT_EQ(meta(paused), "");

  // Read at delivery time: a retried event carries the project set by then.
  fake_.fail_next(1, 503, "busy", Endpoint::Events);
  EXPECT_FALSE(run_sync(t->deliver(outgoing(paused))));
  choice->choose(ActiveProject{8, 1});
  EXPECT_TRUE(run_sync(t->deliver(outgoing(paused))));
  auto posts = fake_.requests_to(Endpoint::Events);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body.find("project_id"), std::string::npos);
  EXPECT_NE(posts[1].body.find(R"("project_id":8,"task_id":1)"), std::string::npos);
}

TEST_F(OdooTransportTest, EventTimestampUsesTheFewestFractionDigits) {
  auto t = make();
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2025-03-04T10:15:30.120Z", "2025-03-04T10:15:30.120+00:00"},
      {"2025-03-04T10:15:30Z", "2025-03-04T10:15:30+00:00"},
      {"2025-03-04T10:15:30.120000500Z", "2025-03-04T10:15:30.120000500+00:00"},
      {"2025-03-04T10:15:30.000250Z", "2025-03-04T10:15:30.000250+00:00"},
  };
  for (const auto& [in, want] : cases) {
    auto text = t->map_event(timer_started(std::nullopt, std::nullopt, at(in)));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(fmt::format(R"({{"event_timestamp":"{}","event_type":)", want))) << *text;
  }
}

TEST_F(OdooTransportTest, ReplyDecodingAndStatusMapping) {
  struct Case {
    unsigned status;
    const char* body;
    bool ok;
    std::uint32_t accepted;
    const char* time_or_error;
  };
  const std::vector<Case> cases = {
      {200, R"({"accepted":1,"server_time":"2025-03-04T12:00:00+02:00"})", true, 1, "2025-03-04T10:00:00Z"},
      {200, R"({"accepted":0,"server_time":"not a date"})", true, 0, "1970-01-01T00:00:00Z"},
      {200, R"({"accepted":1,"server_time":"2025-03-04 12:00:00.5-01:30"})", true, 1, "2025-03-04T13:30:00.500Z"},
      {201, R"([3,"2025-03-04T12:00:00Z"])", true, 3, "2025-03-04T12:00:00Z"},
      {200, "", false, 0, "dependency 'odoo sync transport' unavailable: error decoding response body"},
      {200, R"({"accepted":1})", false, 0, "dependency 'odoo sync transport' unavailable: error decoding response body"},
      {200, R"({"accepted":-1,"server_time":"x"})", false, 0,
       "dependency 'odoo sync transport' unavailable: error decoding response body"},
      {500, "internal trouble", false, 0, "dependency 'odoo sync transport' unavailable: HTTP 500: internal trouble"},
      {502, "Bad Gateway", false, 0, "dependency 'odoo sync transport' unavailable: HTTP 502: Bad Gateway"},
      {500, "", false, 0, "dependency 'odoo sync transport' unavailable: HTTP 500: "},
      {503, R"({"error":{"code":7}})", false, 0,
       R"(dependency 'odoo sync transport' unavailable: HTTP 503: {"error":{"code":7}})"},
      {302, "moved", false, 0, "dependency 'odoo sync transport' unavailable: HTTP 302: moved"},
  };
  auto t = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.set_reply(Endpoint::Events, c.status, c.body);
    auto outcome = run_sync(t->deliver(outgoing(timer_started(1, 2))));
    ASSERT_EQ(outcome.has_value(), c.ok) << error_text(outcome);
    if (c.ok) {
      EXPECT_EQ(outcome->accepted, c.accepted);
      EXPECT_EQ(outcome->accepted_at.to_json_text(), c.time_or_error);
    } else {
      EXPECT_EQ(outcome.error().display(), c.time_or_error);
    }
  }
}

TEST_F(OdooTransportTest, RepeatedEventIsAcceptedZeroTimesAndStillSucceeds) {
  auto t = make();
  const auto envelope = timer_started(1, std::nullopt);
  auto first = run_sync(t->deliver(outgoing(envelope)));
  auto again = run_sync(t->deliver(outgoing(envelope)));
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->accepted, 1u);
  EXPECT_EQ(again->accepted, 0u);
  EXPECT_EQ(fake_.accepted_event_ids(), std::vector<std::string>{envelope.event_id.to_string()});
}

// ---- token ----

TEST_F(OdooTransportTest, TokenIsCachedForItsLifetimeLessThirtySeconds) {
  auto t = make();
  auto a = run_sync(t->access_token());
  auto b = run_sync(t->access_token());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->reveal(), b->reveal());
  EXPECT_EQ(fake_.count(Endpoint::Token), 1u);
  EXPECT_TRUE(run_sync(t->health_check()));
  EXPECT_EQ(fake_.count(Endpoint::Token), 1u);

  advance_secs(3569);
  ASSERT_TRUE(run_sync(t->access_token()));
  EXPECT_EQ(fake_.count(Endpoint::Token), 1u);
  advance_secs(1);
  ASSERT_TRUE(run_sync(t->access_token()));
  EXPECT_EQ(fake_.count(Endpoint::Token), 2u);

  auto tokens = fake_.requests_to(Endpoint::Token);
  EXPECT_EQ(tokens[0].body, fmt::format(R"({{"api_key":"{}"}})", kApiKey));
  EXPECT_FALSE(tokens[0].header("authorization"));
}

TEST_F(OdooTransportTest, ShortLivedTokensAreFetchedEveryTime) {
  for (std::uint64_t expires_in : {30u, 5u, 0u}) {
    fake_.set_token_expires_in(expires_in);
    auto t = make();
    const std::size_t before = fake_.count(Endpoint::Token);
    ASSERT_TRUE(run_sync(t->access_token()));
    ASSERT_TRUE(run_sync(t->access_token()));
    EXPECT_EQ(fake_.count(Endpoint::Token) - before, 2u) << expires_in;
  }
}

TEST_F(OdooTransportTest, HugeLifetimeSaturatesInsteadOfWrapping) {
  fake_.set_reply(Endpoint::Token, 200, R"({"access_token":"abc","expires_in":18446744073709551615})");
  clock_ns_ = std::numeric_limits<std::int64_t>::max() / 2;
  auto t = make();
  ASSERT_TRUE(run_sync(t->access_token()));
  advance_secs(1'000'000'000);
  ASSERT_TRUE(run_sync(t->access_token()));
  EXPECT_EQ(fake_.count(Endpoint::Token), 1u);
}

TEST_F(OdooTransportTest, RevokedTokenIsDroppedAfterOne401) {
  auto t = make();
  ASSERT_TRUE(run_sync(t->deliver(outgoing(timer_started(1, 2)))));
  fake_.revoke_tokens();
  auto refused = run_sync(t->deliver(outgoing(timer_started(1, 2))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "dependency 'odoo sync transport' unavailable: HTTP 401: access denied");
  EXPECT_EQ(fake_.count(Endpoint::Token), 1u);

  auto next = run_sync(t->deliver(outgoing(timer_started(1, 2))));
  ASSERT_TRUE(next) << error_text(next);
  EXPECT_EQ(fake_.count(Endpoint::Token), 2u);
  auto posts = fake_.requests_to(Endpoint::Events);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].header("authorization"), posts[1].header("authorization"));
  EXPECT_NE(posts[1].header("authorization"), posts[2].header("authorization"));
}

TEST_F(OdooTransportTest, A401ForAnOlderTokenLeavesANewerOneCached) {
  // A request still in flight with the old token gets its 401 after another
  // caller has fetched a new token: the new one must stay cached.
  auto t = make();
  ASSERT_TRUE(run_sync(t->access_token()));
  fake_.revoke_tokens();
  fake_.set_delay(std::chrono::milliseconds(600), Endpoint::Projects);
  auto [old_call, fresh] = run_sync([](std::shared_ptr<OdooHttpTransport> tr,
                                       OdooTransportTest* self) -> qv_core::Task<std::pair<std::string, std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto later = [](std::shared_ptr<OdooHttpTransport> tr2,
                    OdooTransportTest* self2) -> qv_core::Task<qv_core::Result<qv_core::SecretString>> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(150));
      co_await timer.async_wait(boost::asio::use_awaitable);
      self2->advance_secs(4000);  // the old token is stale for this caller
      co_return co_await tr2->access_token();
    };
    auto [a, b] = co_await (tr->projects() && later(tr, self));
    co_return std::pair<std::string, std::string>{a ? "" : a.error().display(),
                                                  b ? std::string(b->reveal()) : std::string()};
  }(t, this));
  EXPECT_EQ(old_call, "dependency 'odoo sync transport' unavailable: HTTP 401: access denied");
  ASSERT_FALSE(fresh.empty());
  fake_.set_delay(std::chrono::milliseconds(0));
  auto again = run_sync(t->access_token());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reveal(), fresh);
  EXPECT_EQ(fake_.count(Endpoint::Token), 2u);
}

TEST_F(OdooTransportTest, TokenFailuresKeepTheCacheAndTheSecrets) {
  auto t = make();
  fake_.set_reply(Endpoint::Token, 403, R"({"error":{"message":"device revoked"}})");
  EXPECT_EQ(error_text(run_sync(t->health_check())),
            "dependency 'odoo sync transport' unavailable: HTTP 403: device revoked");
  EXPECT_EQ(error_text(run_sync(t->deliver(outgoing(timer_started(1, 2))))),
            "dependency 'odoo sync transport' unavailable: HTTP 403: device revoked");
  EXPECT_EQ(fake_.count(Endpoint::Events), 0u);

  const std::vector<std::string> undecodable = {
      R"({"access_token":"tok-no-expiry"})",
      R"({"access_token":"has space","expires_in":3600})",
      "{\"access_token\":\"line\\r\\nX-Injected: 1\",\"expires_in\":3600}",
      "{\"access_token\":\"tab\\there\",\"expires_in\":3600}",
      R"({"access_token":"secret-token-xyz","expires_in":3600} trailing)",
      "not json secret-token-xyz",
  };
  for (const auto& body : undecodable) {
    SCOPED_TRACE(body);
    fake_.set_reply(Endpoint::Token, 200, body);
    const std::size_t before = fake_.count(Endpoint::Token);
    EXPECT_EQ(error_text(run_sync(t->access_token())),
              "dependency 'odoo sync transport' unavailable: error decoding response body");
    // Nothing was cached: the next call asks again.
    EXPECT_FALSE(run_sync(t->access_token()));
    EXPECT_EQ(fake_.count(Endpoint::Token) - before, 2u);
  }

  // The server echoing the key back never brings it into an error text.
  fake_.set_reply(Endpoint::Token, 401, fmt::format(R"({{"error":{{"message":"bad key {}"}}}})", kApiKey));
  const std::string text = error_text(run_sync(t->access_token()));
  EXPECT_EQ(text.find(kApiKey), std::string::npos) << text;
  EXPECT_EQ(text, "dependency 'odoo sync transport' unavailable: HTTP 401: bad key [redacted]");
}

TEST_F(OdooTransportTest, WrongApiKeyFailsBeforeTheEventsEndpoint) {
  auto o = options();
  o.api_key = qv_core::SecretString(std::string("wrong-key-1234"));
  auto t = make(std::move(o));
  EXPECT_EQ(error_text(run_sync(t->deliver(outgoing(timer_started(1, 2))))),
            "dependency 'odoo sync transport' unavailable: HTTP 401: invalid api key");
  EXPECT_EQ(fake_.count(Endpoint::Events), 0u);
  EXPECT_EQ(error_text(run_sync(t->projects())),
            "dependency 'odoo sync transport' unavailable: HTTP 401: invalid api key");
  EXPECT_EQ(fake_.count(Endpoint::Projects), 0u);
}

// ---- error mapping ----

TEST_F(OdooTransportTest, StatusErrorTextIsCleanAndBounded) {
  auto t = make();
  EXPECT_EQ(t->map_status_error(401, R"({"error":{"message":"access denied"}})").display(),
            "dependency 'odoo sync transport' unavailable: HTTP 401: access denied");
  EXPECT_EQ(t->map_status_error(502, "Bad Gateway").display(),
            "dependency 'odoo sync transport' unavailable: HTTP 502: Bad Gateway");
  EXPECT_EQ(t->map_status_error(500, "").text(), "HTTP 500: ");
  EXPECT_EQ(t->map_status_error(500, "bad \xff byte").text(), "HTTP 500: bad \xEF\xBF\xBD byte");

  std::string long_body;
  for (int i = 0; i < 2000; ++i) long_body += "\xC3\xA9";  // é, two bytes each
  const std::string reason = t->map_status_error(500, long_body).text();
  const std::string detail = reason.substr(std::string("HTTP 500: ").size());
  EXPECT_LE(detail.size(), kMaxErrorDetail);
  EXPECT_GE(detail.size(), kMaxErrorDetail - 1);
  EXPECT_TRUE(qv_core::json::is_valid_utf8(detail));

  const auto client = t->map_client_error({"error sending request: boom", http_client::TransportError::Kind::Connect});
  EXPECT_EQ(client.kind(), qv_core::CoreError::Kind::DependencyUnavailable);
  EXPECT_EQ(client.display(), "dependency 'odoo sync transport' unavailable: error sending request: boom");
}

TEST_F(OdooTransportTest, UrlUserInformationNeverReachesAnErrorText) {
  const std::string base = "http://agent:pw-s3cret-77@127.0.0.1:1/";
  auto t = make(options(base));
  const std::string text = error_text(run_sync(t->access_token()));
  EXPECT_TRUE(text.starts_with("dependency 'odoo sync transport' unavailable: error sending request: ")) << text;
  EXPECT_EQ(text.find("pw-s3cret-77"), std::string::npos) << text;
  // Whatever a client or server message quotes of the address is blanked out.
  EXPECT_EQ(t->map_client_error({"error sending request: http://agent:pw-s3cret-77@127.0.0.1:1/ failed",
                                 http_client::TransportError::Kind::Connect})
                .text(),
            "error sending request: http://[redacted]@127.0.0.1:1/ failed");
  EXPECT_EQ(t->map_status_error(500, "login pw-s3cret-77 refused").text(), "HTTP 500: login [redacted] refused");
  EXPECT_EQ(t->url("/api/v1/config"), "http://agent:pw-s3cret-77@127.0.0.1:1/api/v1/config");
}

// ---- URLs ----

TEST_F(OdooTransportTest, UrlDropsEveryTrailingSlashAndKeepsPrefixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://odoo.example.com", "https://odoo.example.com/api/v1/auth/token"},
      {"https://odoo.example.com/", "https://odoo.example.com/api/v1/auth/token"},
      {"https://odoo.example.com///", "https://odoo.example.com/api/v1/auth/token"},
      {"https://odoo.example.com/erp/", "https://odoo.example.com/erp/api/v1/auth/token"},
      {"", "/api/v1/auth/token"},
  };
  for (const auto& [base, want] : cases) {
    auto o = options();
    o.base_url = base;
    EXPECT_EQ(make(std::move(o))->url("/api/v1/auth/token"), want);
  }
}

TEST(OdooLoopback, Hosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "[::1]", "::1", "app.localhost"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"odoo.example.com", "128.0.0.1", "10.0.0.1", "[::2]", "localhost.example.com", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

// ---- read requests ----

TEST_F(OdooTransportTest, ReadRequestsHaveTheirShapes) {
  auto t = make();
  auto projects = run_sync(t->projects());
  ASSERT_TRUE(projects) << error_text(projects);
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].tasks.size(), 2u);

  auto zoned = run_sync(t->today(std::string("Etc/GMT+5")));
  ASSERT_TRUE(zoned) << error_text(zoned);
  EXPECT_EQ(zoned->seconds, 5400u);
  EXPECT_EQ(zoned->deducted_seconds, 600u);
  ASSERT_TRUE(run_sync(t->today(std::nullopt)));
  auto policy = run_sync(t->device_policy());
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->screenshot_interval_seconds, 600u);
  auto link = run_sync(t->portal_link());
  ASSERT_TRUE(link) << error_text(link);
  EXPECT_TRUE(link->starts_with("https://odoo.example.test/my/timesheets?portal_token="));

  auto today = fake_.requests_to(Endpoint::Today);
  ASSERT_EQ(today.size(), 2u);
  EXPECT_EQ(today[0].target, "/api/v1/time/today?tz=Etc%2FGMT%2B5");
  EXPECT_EQ(today[1].target, "/api/v1/time/today");
  for (auto e : {Endpoint::Projects, Endpoint::Today, Endpoint::Config}) {
    for (const auto& r : fake_.requests_to(e)) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_TRUE(r.body.empty());
      EXPECT_FALSE(r.header("content-type"));
      EXPECT_TRUE(r.header("authorization"));
    }
  }
  auto portal = fake_.requests_to(Endpoint::PortalLink);
  ASSERT_EQ(portal.size(), 1u);
  EXPECT_EQ(portal[0].method, "POST");
  EXPECT_EQ(portal[0].header("content-length"), "0");
  EXPECT_FALSE(portal[0].header("content-type"));
  EXPECT_TRUE(portal[0].body.empty());
  EXPECT_EQ(fake_.count(Endpoint::Token), 1u);
}

TEST_F(OdooTransportTest, ReadRequestDecodingFailuresHaveTheFixedText) {
  auto t = make();
  const std::string decoding = "dependency 'odoo sync transport' unavailable: error decoding response body";
  fake_.set_reply(Endpoint::Projects, 200, R"({"projects":[{"id":5,"name":"W"}]})");
  EXPECT_EQ(error_text(run_sync(t->projects())), decoding);
  fake_.set_reply(Endpoint::Today, 200, R"({"deducted_seconds":60})");
  EXPECT_EQ(error_text(run_sync(t->today(std::nullopt))), decoding);
  fake_.set_reply(Endpoint::Config, 200, R"({"screenshot_interval_seconds":null})");
  EXPECT_EQ(error_text(run_sync(t->device_policy())), decoding);
  fake_.set_reply(Endpoint::PortalLink, 200, R"({})");
  EXPECT_EQ(error_text(run_sync(t->portal_link())), decoding);
  fake_.set_reply(Endpoint::PortalLink, 200, R"({"url":"x"})");
  EXPECT_EQ(run_sync(t->portal_link()).value(), "x");
  fake_.set_reply(Endpoint::Config, 503, R"({"error":{"message":"maintenance"}})");
  EXPECT_EQ(error_text(run_sync(t->device_policy())),
            "dependency 'odoo sync transport' unavailable: HTTP 503: maintenance");
}

TEST_F(OdooTransportTest, RegistrationBodyAndHeaders) {
  auto t = make();
  ASSERT_TRUE(run_sync(t->access_token()));  // a cached token must not be sent
  auto ok = run_sync(t->register_device());
  ASSERT_TRUE(ok) << error_text(ok);
  auto regs = fake_.requests_to(Endpoint::Register);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].body, fmt::format(R"({{"app_version":"0.1.0","device_uuid":"{}","name":"ws-07","platform":"unknown"}})",
                                      device_.to_string()));
  EXPECT_FALSE(regs[0].header("authorization"));
  EXPECT_EQ(regs[0].header("content-type"), "application/json");

  fake_.set_reply(Endpoint::Register, 201, "<html>not json</html>");
  EXPECT_TRUE(run_sync(t->register_device()));
  fake_.set_reply(Endpoint::Register, 409, R"({"error":{"message":"device exists"}})");
  EXPECT_EQ(error_text(run_sync(t->register_device())),
            "dependency 'odoo sync transport' unavailable: HTTP 409: device exists");
  EXPECT_EQ(fake_.count(Endpoint::Token), 1u);
}

// ---- connections, limits, TLS ----

TEST_F(OdooTransportTest, ConsecutiveRequestsShareOneConnection) {
  auto t = make();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run_sync(t->deliver(outgoing(timer_started(1, 2)))));
  ASSERT_TRUE(run_sync(t->projects()));
  EXPECT_EQ(fake_.connections(), 1u);
  EXPECT_EQ(t->connections_opened(), 1u);
}

TEST_F(OdooTransportTest, ServerThatNeverAnswersFailsWithinTheLimit) {
  auto t = make();
  fake_.hang_next(1, Endpoint::Token);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = error_text(run_sync(t->health_check()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(text.starts_with("dependency 'odoo sync transport' unavailable: error sending request: ")) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  // The configured limit is 2 s; far below the suite's own time-out.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(OdooTransportTest, HungRequestsHoldNoThreadAndUserRequestsEndAtTheirLimit) {
  auto o = options();
  o.total_timeout = std::chrono::seconds(30);
  // Long enough that the register below is answered before any read ends,
  // however slow the machine.
  o.user_request_limit = std::chrono::seconds(3);
  auto t = make(std::move(o));
  ASSERT_TRUE(run_sync(t->health_check()));  // a cached token: only the reads hang
  fake_.hang_next(16, Endpoint::Projects);

  boost::asio::io_context io;
  std::vector<std::string> hung_texts;
  std::chrono::steady_clock::duration projects_took{};
  bool reads_arrived = false;
  bool registered_while_hung = false;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(io, t->projects(), [&](std::exception_ptr, qv_core::Result<std::vector<ProjectSummary>> r) {
      hung_texts.push_back(error_text(r));
      projects_took = std::chrono::steady_clock::now() - start;
    });
  }
  // The seventeenth request goes out once the server holds all sixteen.
  auto register_later = [&]() -> qv_core::Task<void> {
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + qv_testing::kHangLimit;
    while (fake_.count(Endpoint::Projects) < 16 && std::chrono::steady_clock::now() < deadline) {
      poll.expires_after(std::chrono::milliseconds(10));
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    reads_arrived = fake_.count(Endpoint::Projects) == 16;
    const auto r = co_await t->register_device();
    EXPECT_TRUE(r) << error_text(r);
    registered_while_hung = hung_texts.empty();
  };
  boost::asio::co_spawn(io, register_later(), boost::asio::detached);
  io.run();
  EXPECT_TRUE(reads_arrived) << fake_.count(Endpoint::Projects) << " reads reached the server";
  ASSERT_EQ(hung_texts.size(), 16u);
  for (const auto& text : hung_texts) EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  // Sixteen hung reads did not hold the seventeenth request back.
  EXPECT_TRUE(registered_while_hung);
  EXPECT_LT(projects_took, std::chrono::seconds(30));
}

TEST_F(OdooTransportTest, AbortAllEndsTransfersInFlightAndLaterOnes) {
  auto o = options();
  o.total_timeout = std::chrono::seconds(60);
  auto t = make(std::move(o));
  fake_.hang_next(1, Endpoint::Token);
  // Aborted once the server holds the request, which it never answers.
  std::thread stopper([this] {
    EXPECT_TRUE(qv_testing::eventually([this] { return fake_.count(Endpoint::Token) >= 1; }));
    engine_.abort_all();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string text = error_text(run_sync(t->health_check()));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(text, "dependency 'odoo sync transport' unavailable: " + std::string(http_client::kAbortedText));
  EXPECT_EQ(error_text(run_sync(t->register_device())), text);
  EXPECT_EQ(engine_.in_flight(), 0u);
}

TEST_F(OdooTransportTest, ReplyCutOffMidBody) {
  auto t = make();
  ASSERT_TRUE(run_sync(t->access_token()));
  fake_.close_mid_reply_next(1, Endpoint::Projects);
  const std::string text = error_text(run_sync(t->projects()));
  EXPECT_TRUE(text.starts_with("dependency 'odoo sync transport' unavailable: error reading response body: ")) << text;

  // A failure status whose body breaks off counts as an empty body.
  fake_.set_reply(Endpoint::Config, 503, R"({"error":{"message":"maintenance window"}})");
  fake_.close_mid_reply_next(1, Endpoint::Config);
  EXPECT_EQ(error_text(run_sync(t->device_policy())), "dependency 'odoo sync transport' unavailable: HTTP 503: ");
}

TEST_F(OdooTransportTest, OversizedRepliesAreBounded) {
  auto t = make();
  fake_.set_reply(Endpoint::Projects, 200, std::string(http_client::kMaxSuccessBody + 1, ' '));
  const std::string text = error_text(run_sync(t->projects()));
  EXPECT_TRUE(text.starts_with("dependency 'odoo sync transport' unavailable: error reading response body:")) << text;

  fake_.set_reply(Endpoint::Projects, 500, std::string(200 * 1024, 'e'));
  const auto err = run_sync(t->projects());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "HTTP 500: " + std::string(kMaxErrorDetail, 'e'));
}

TEST_F(OdooTransportTest, RefusedSchemesReadNothing) {
  for (const char* base : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto t = make(options(base));
    const std::string text = error_text(run_sync(t->health_check()));
    EXPECT_TRUE(text.starts_with("dependency 'odoo sync transport' unavailable: error sending request: ")) << text;
    EXPECT_NE(text.find("not supported"), std::string::npos) << text;
    EXPECT_EQ(text.find("root:"), std::string::npos);
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(OdooTransportTest, PlainHttpToARemoteHostWarnsOnceWithoutSecrets) {
  {
    qv_testing::LogCapture logs;
    make(options("http://sync:pw-s3cret-77@odoo.example.com:8069/"));
    auto warns = logs.find(
        "odoo server address uses plain http to a host that is not loopback; the api key and tokens travel "
        "unencrypted");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, qv_core::log::Level::Warn);
    EXPECT_EQ(warns[0].target, "qv_sync::odoo_transport");
    EXPECT_EQ(warns[0].fields.at("host"), "odoo.example.com");
    EXPECT_FALSE(logs.contains_text("pw-s3cret-77"));
    EXPECT_FALSE(logs.contains_text(kApiKey));
  }
  for (const char* quiet : {"http://127.0.0.1:8069", "http://localhost/", "http://[::1]:80", "https://odoo.example.com"}) {
    qv_testing::LogCapture logs;
    make(options(quiet));
    EXPECT_TRUE(logs.lines().empty()) << quiet;
  }
}

TEST_F(OdooTransportTest, NothingSecretIsLoggedWhileWorking) {
  qv_testing::LogCapture logs;
  auto t = make();
  auto token = run_sync(t->access_token());
  ASSERT_TRUE(token);
  ASSERT_TRUE(run_sync(t->deliver(outgoing(timer_started(1, 2)))));
  fake_.revoke_tokens();
  EXPECT_FALSE(run_sync(t->projects()));
  EXPECT_FALSE(logs.contains_text(kApiKey));
  EXPECT_FALSE(logs.contains_text(token->reveal()));
}

class OdooTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = qv_fake_odoo::make_test_pki(dir_.path());
    ASSERT_TRUE(made) << made.error();
    pki_ = *made;
    qv_fake_odoo::Options o;
    o.api_key = kApiKey;
    o.tls = qv_fake_odoo::TlsFiles{pki_.server_cert, pki_.server_key};
    fake_ = std::make_unique<FakeOdooServer>(o);
  }
  void TearDown() override {
    if (fake_) {
      EXPECT_EQ(fake_->violations(), 0u) << join(fake_->violation_texts());
    }
  }
  OdooTransportOptions options() {
    OdooTransportOptions o;
    o.base_url = fake_->base_url();
    o.api_key = qv_core::SecretString(std::string(kApiKey));
    o.device_id = DeviceId::new_v7();
    o.device_name = "ws-07";
    o.platform = "Debian GNU/Linux";
    o.engine = &engine_;
    o.total_timeout = std::chrono::milliseconds(5000);
    return o;
  }

  const qv_testing::TempDir dir_{"qv-odoo-test"};
  qv_fake_odoo::TestPki pki_;
  http_client::TransferEngine engine_;
  std::unique_ptr<FakeOdooServer> fake_;
};

TEST_F(OdooTlsTest, WorksWithTheTestCaAndFailsWithoutIt) {
  auto o = options();
  o.ca_file = pki_.ca_cert;
  auto trusted = std::make_shared<OdooHttpTransport>(std::move(o));
  auto health = run_sync(trusted->health_check());
  ASSERT_TRUE(health) << health.error().display();
  const auto envelope = EventEnvelope::make(ev::TrackingStarted{}, DeviceId::new_v7(), Uuid::new_v7(),
                                            at("2025-03-04T10:15:30Z"));
  auto delivered = run_sync(trusted->deliver(OutgoingEvent{envelope, {}, 0}));
  ASSERT_TRUE(delivered) << delivered.error().display();
  ASSERT_TRUE(run_sync(trusted->register_device()));
  EXPECT_EQ(fake_->connections(), 1u);

  auto untrusted = std::make_shared<OdooHttpTransport>(options());
  auto refused = run_sync(untrusted->health_check());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with(
      "dependency 'odoo sync transport' unavailable: error sending request: "))
      << refused.error().display();
  EXPECT_EQ(fake_->count(Endpoint::Token), 1u);  // the untrusted call never got through
}

}  // namespace
}  // namespace qv_sync::odoo_transport
