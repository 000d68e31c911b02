/*
 * Tests the JSON form of domain events and of the envelopes that carry them. It covers the names
 * and order of every event kind, the exact text `to_json` writes, round trips through
 * `event_from_json` and `envelope_from_json`, and the rules the readers apply to missing,
 * duplicate, mistyped and positional input. Sample events, ids and times come from
 * `qv_testing::samples`, and the string constants here must spell the same ids, because expected
 * envelope text is built from them. Every read error is expected to end with an "at line N column
 * M" position. The last test checks that `EventEnvelope::make` mints version-7 event ids in order.
 */
#include "qv_core/event.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_testing/samples.hpp"

namespace qv_core::event {
namespace {

namespace s = qv_testing::samples;

// Text forms of the device, event and correlation ids that `s::envelope` puts in each sample
// envelope. `env()` builds expected text from them, so if they differ from the samples' ids every
// envelope-level golden comparison fails.
const std::string kDev = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kEvt = "01960000-0000-7000-8000-000000000001";
const std::string kCor = "01960000-0000-7000-8000-000000000002";
// Text of `s::kEntry`, the time entry id the `TimerStarted` golden compares against.
const std::string kEntry = "01960000-0000-7000-8000-0000000000a3";

// An envelope's text around the given event text.
std::string env(const std::string& event, const std::string& version = "1") {
  // Members are written in the order `to_json` emits them (event_id, correlation_id, device_id,
  // occurred_at, schema_version, event), so the result can be compared byte for byte. The version
  // is spliced in unquoted, which lets reading cases pass texts such as "-1", "\"1\"" or "null".
  return R"({"event_id":")" + kEvt + R"(","correlation_id":")" + kCor + R"(","device_id":")" + kDev +
         R"(","occurred_at":"2025-03-04T05:06:07.250Z","schema_version":)" + version + R"(,"event":)" + event + "}";
}

bool has_position(const std::string& message) {
  static const std::regex kAt(" at line [0-9]+ column [0-9]+$");
  return std::regex_search(message, kAt);
}

TEST(EventKinds, NamesAndOrder) {
  const std::vector<std::pair<const char*, const char*>> names = {
      {"UserLoggedIn", "user_logged_in"},       {"UserLoggedOut", "user_logged_out"},
      {"TimerStarted", "timer_started"},        {"TimerPaused", "timer_paused"},
      {"TimerResumed", "timer_resumed"},        {"TimerStopped", "timer_stopped"},
      {"TrackingStarted", "tracking_started"},  {"TrackingPaused", "tracking_paused"},
      {"TrackingResumed", "tracking_resumed"},  {"TrackingStopped", "tracking_stopped"},
      {"CollectorExecuted", "collector_executed"}, {"CollectorFailed", "collector_failed"},
      {"ObservationRecorded", "observation_recorded"}, {"ScreenshotCaptured", "screenshot_captured"},
      {"SyncRequested", "sync_requested"},      {"SyncCompleted", "sync_completed"},
      {"SyncFailed", "sync_failed"},            {"ConfigurationChanged", "configuration_changed"},
      {"IncidentCreated", "incident_created"},
  };
  // Stops before the loop indexes `names[i]` past the end when a kind is added without a name
  // here.
  ASSERT_EQ(names.size(), kEventKindCount);
  const auto events = s::events();
  // `s::events()` must hold one event per kind, in enum order, for `events[i]` to pair with kind
  // `i`.
  ASSERT_EQ(events.size(), kEventKindCount);
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    // Relies on `EventKind` values running from 0 to `kEventKindCount - 1` in declaration order.
    const auto kind = static_cast<EventKind>(i);
    EXPECT_EQ(variant_name(kind), names[i].first);
    EXPECT_EQ(as_str(kind), names[i].second);
    EXPECT_EQ(kind_of(events[i]), kind);
    EXPECT_EQ(s::envelope(events[i]).kind(), kind);
  }
  EXPECT_EQ(as_str(IncidentSeverity::Info), "info");
  EXPECT_EQ(as_str(IncidentSeverity::Warning), "warning");
  EXPECT_EQ(as_str(IncidentSeverity::Critical), "critical");
}

TEST(EventJson, GoldenEnvelopeOfTimerStartedWithoutProject) {
  // Empty project and task ids are written as explicit nulls rather than left out, and reading
  // that text gives back empty optionals.
  const auto e = s::envelope(TimerStarted{s::kEntry, std::nullopt, std::nullopt});
  EXPECT_EQ(to_json(e), R"({"event_id":")" + kEvt + R"(","correlation_id":")" + kCor + R"(","device_id":")" + kDev +
                            R"(","occurred_at":"2025-03-04T05:06:07.250Z","schema_version":1,"event":{"type":"TimerStarted","time_entry_id":")" +
                            kEntry + R"(","project_id":null,"task_id":null}})");
  auto back = envelope_from_json(to_json(e));
  ASSERT_TRUE(back) << back.error();
  const auto& started = std::get<TimerStarted>(back->event);
  EXPECT_FALSE(started.project_id);
  EXPECT_FALSE(started.task_id);
}

TEST(EventJson, GoldenEventOfEveryKind) {
  // Shared prefix of the sample ids: appending two hex digits gives each one, e.g. `u + "a3"`
  // equals `kEntry`.
  const std::string u = "01960000-0000-7000-8000-0000000000";
  // One golden text per sample in `s::events()` order. Together they pin negative and `i64`-max
  // ids, durations as secs/nanos objects, and escaped quotes and newlines.
  const std::vector<std::string> golden = {
      R"({"type":"UserLoggedIn","user_id":")" + u + R"(a1","session_id":")" + u + R"(a2","provider":"mock"})",
      R"({"type":"UserLoggedOut","user_id":")" + u + R"(a1","session_id":")" + u + R"(a2","reason":"user_initiated"})",
      R"({"type":"TimerStarted","time_entry_id":")" + u + R"(a3","project_id":42,"task_id":null})",
      R"({"type":"TimerPaused","time_entry_id":")" + u + R"(a3","elapsed":{"secs":90,"nanos":500000000}})",
      R"({"type":"TimerResumed","time_entry_id":")" + u + R"(a3"})",
      R"({"type":"TimerStopped","time_entry_id":")" + u +
          R"(a3","total_elapsed":{"secs":3600,"nanos":0},"project_id":-7,"task_id":9223372036854775807})",
      R"({"type":"TrackingStarted"})",
      R"({"type":"TrackingPaused"})",
      R"({"type":"TrackingResumed"})",
      R"({"type":"TrackingStopped"})",
      R"({"type":"CollectorExecuted","collector_id":")" + u +
          R"(c0","duration":{"secs":0,"nanos":12000000},"observation_count":1})",
      R"({"type":"CollectorFailed","collector_id":")" + u + R"(c0","reason":"capture failed: \"no display\""})",
      R"({"type":"ObservationRecorded","observation":{"id":")" + u + R"(b0","collector_id":")" + u +
          R"(c0","device_id":")" + kDev +
          R"(","occurred_at":"2025-03-04T05:06:07.250Z","payload":{"type":"idle_status","is_idle":false,"duration_idle":{"secs":1,"nanos":500000000}}}})",
      R"({"type":"ScreenshotCaptured","collector_id":")" + u + R"(c0","storage_ref":"screens/2025-03-04/0001.jpg"})",
      R"({"type":"SyncRequested","trigger":"manual"})",
      R"({"type":"SyncCompleted","records_sent":0})",
      R"({"type":"SyncFailed","reason":"connection refused","will_retry":true})",
      R"({"type":"ConfigurationChanged","key":"odoo.base_url","source":"ipc"})",
      R"({"type":"IncidentCreated","category":"storage","severity":"critical","description":"disk full\nline two"})",
  };
  const auto events = s::events();
  ASSERT_EQ(golden.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Streams the variant name so a failure names the kind whose text changed.
    EXPECT_EQ(to_json(events[i]), golden[i]) << variant_name(kind_of(events[i]));
    // The envelope text must be the same event text, embedded unchanged under "event".
    EXPECT_EQ(to_json(s::envelope(events[i])), env(golden[i]));
  }
}

TEST(EventJson, ValueFormHasTheSameMembers) {
  for (const auto& e : s::events()) {
    // The value form must be an object whose contents compare equal to parsing the text form. The
    // `nlohmann::json` comparison ignores key order, so only members and values are checked.
    const nlohmann::json v = to_json_value(e);
    ASSERT_TRUE(v.is_object()) << to_json(e);
    EXPECT_EQ(v, nlohmann::json::parse(to_json(e)));
    EXPECT_EQ(v.at("type"), variant_name(kind_of(e)));
  }
  // Value form follows the text form for optionals: an empty one becomes JSON null, a set one a
  // number.
  const nlohmann::json started = to_json_value(TimerStarted{s::kEntry, std::nullopt, 5});
  EXPECT_TRUE(started.at("project_id").is_null());
  EXPECT_EQ(started.at("task_id"), 5);
  // Keys come out in byte order.
  EXPECT_EQ(to_json_value(UserLoggedIn{s::kUser, s::kSession, "mock"}).dump(),
            R"({"provider":"mock","session_id":"01960000-0000-7000-8000-0000000000a2","type":"UserLoggedIn","user_id":"01960000-0000-7000-8000-0000000000a1"})");
}

TEST(EventJson, EveryKindRoundTrips) {
  std::vector<DomainEvent> events = s::events();
  // More values per kind: empty and odd texts, extremes, each severity.
  events.push_back(TimerStarted{s::kEntry, std::nullopt, -9'223'372'036'854'775'807LL - 1});
  events.push_back(TimerStopped{s::kEntry, WallDuration::max(), std::nullopt, std::nullopt});
  // A default-constructed `Uuid` and `WallDuration` together with the `u32` maximum 4294967295
  // observation count.
  events.push_back(CollectorExecuted{Uuid(), WallDuration(), 4'294'967'295u});
  events.push_back(SyncCompleted{4'294'967'295u});
  events.push_back(SyncFailed{"", false});
  events.push_back(IncidentCreated{"", IncidentSeverity::Info, ""});
  // Control bytes, a quote, a backslash, a slash and bytes above 0x7F must all be escaped on
  // writing and restored exactly on reading.
  events.push_back(IncidentCreated{"c", IncidentSeverity::Warning, "\x01\x1f\"\\/\xF0\x9F\x98\x80"});
  // The length argument keeps the embedded NUL and the bytes after it; a plain `char*` constructor
  // would stop at the NUL.
  events.push_back(UserLoggedIn{s::kUser, s::kSession, std::string("nul\0inside", 10)});
  // Adds one `ObservationRecorded` for each sample payload kind.
  for (const auto& p : s::payloads()) events.push_back(ObservationRecorded{s::observation(p)});

  for (const auto& e : events) {
    const std::string name(variant_name(kind_of(e)));
    // Checks the event alone first, then the same event inside an envelope.
    auto ev = event_from_json(to_json(e));
    ASSERT_TRUE(ev) << name << ": " << ev.error();
    EXPECT_EQ(*ev, e) << name;
    const EventEnvelope envelope = s::envelope(e);
    auto back = envelope_from_json(to_json(envelope));
    ASSERT_TRUE(back) << name << ": " << back.error();
    EXPECT_EQ(*back, envelope) << name;
    // Reading what was written and writing again gives the same bytes.
    EXPECT_EQ(to_json(*back), to_json(envelope)) << name;
  }
}

// Each case is a whole envelope text. With no error it must read and then pass its optional check.
// With an error, the message must contain that text and end with a position.
TEST(EventJson, ReadingRules) {
  const std::string id = "\"" + kEntry + "\"";
  struct Case {
    std::string doc;          // a whole envelope
    const char* error;        // nullptr: reads
    // Defaults to nullptr so cases that only expect an error can leave it out.
    std::function<void(const EventEnvelope&)> check = nullptr;
  };
  // Returns a checker that captures the kind by value, since the stored lambda outlives the call
  // that built it.
  const auto kind_is = [](EventKind k) { return [k](const EventEnvelope& e) { EXPECT_EQ(e.kind(), k); }; };
  const auto severity_is = [](IncidentSeverity sev) {
    return [sev](const EventEnvelope& e) { EXPECT_EQ(std::get<IncidentCreated>(e.event).severity, sev); };
  };
  // Left open at the severity value; each severity case appends a value and the closing brace.
  const std::string incident_head = R"({"type":"IncidentCreated","category":"c","description":"d","severity":)";
  // Rules the cases fix. `schema_version` must be an integer from 0 to 65535. Unknown keys are
  // skipped even when nested, and duplicate keys are rejected. Surrounding whitespace is allowed
  // but trailing text is not. The "type" tag must match a variant name exactly and may stand
  // anywhere among the keys. Severity reads from a lowercase name, an index 0 to 2, or a one-key
  // map with a null value. An envelope or event may also be an array of its fields in order, whose
  // length must match exactly.
  const std::vector<Case> cases = {
      // schema_version
      {R"({"event_id":")" + kEvt + R"(","correlation_id":")" + kCor + R"(","device_id":")" + kDev +
           R"(","occurred_at":"2025-03-04T05:06:07Z","event":{"type":"TrackingStarted"}})",
       "missing field `schema_version`"},
      {env(R"({"type":"TrackingStarted"})", "2"), nullptr,
       [](const EventEnvelope& e) { EXPECT_EQ(e.schema_version, 2); }},
      {env(R"({"type":"TrackingStarted"})", "0"), nullptr,
       [](const EventEnvelope& e) { EXPECT_EQ(e.schema_version, 0); }},
      {env(R"({"type":"TrackingStarted"})", "65535"), nullptr,
       [](const EventEnvelope& e) { EXPECT_EQ(e.schema_version, 65535); }},
      {env(R"({"type":"TrackingStarted"})", "70000"), "invalid value: integer `70000`, expected u16 in field `schema_version`"},
      {env(R"({"type":"TrackingStarted"})", "65536"), "expected u16"},
      {env(R"({"type":"TrackingStarted"})", "-1"), "invalid value: integer `-1`, expected u16"},
      {env(R"({"type":"TrackingStarted"})", "1.0"), "invalid type: floating point `1.0`, expected u16"},
      {env(R"({"type":"TrackingStarted"})", "\"1\""), "invalid type: string \"1\", expected u16"},
      {env(R"({"type":"TrackingStarted"})", "null"), "invalid type: null, expected u16"},
      // envelope keys
      {R"({"occurred_at":"2025-03-04T05:06:07Z","schema_version":1,"event":{"type":"TrackingStarted"}})",
       "missing field `event_id`"},
      {R"({"event":{"type":"TrackingStarted"},"schema_version":1,"event_id":")" + kEvt + R"("})",
       "missing field `correlation_id`"},
      {R"({"event_id":")" + kEvt + R"(","correlation_id":")" + kCor +
           R"(","occurred_at":"2025-03-04T05:06:07Z","schema_version":1})",
       "missing field `device_id`"},
      {R"({"event_id":")" + kEvt + R"(","correlation_id":")" + kCor + R"(","device_id":")" + kDev +
           R"(","occurred_at":"2025-03-04T05:06:07Z","schema_version":1})",
       "missing field `event`"},
      {R"({"source":{"nested":[1,{"deep":null}]},)" + env(R"({"type":"TrackingStarted"})").substr(1), nullptr,
       kind_is(EventKind::TrackingStarted)},
      {R"({"event_id":")" + kEvt + R"(",)" + env(R"({"type":"TrackingStarted"})").substr(1),
       "duplicate field `event_id`"},
      {env(R"({"type":"TrackingStarted"})").substr(0, 1) + R"("event":null,)" +
           env(R"({"type":"TrackingStarted"})").substr(1),
       "duplicate field `event`"},
      {"  \n" + env(R"({"type":"TrackingStarted"})") + " \t\r\n", nullptr, kind_is(EventKind::TrackingStarted)},
      {env(R"({"type":"TrackingStarted"})") + " x", "trailing characters"},
      {env(R"({"type":"TrackingStarted"})") + "{}", "trailing characters"},
      {env("null"), "invalid type: null, expected internally tagged enum DomainEvent"},
      {env("\"TrackingStarted\""), "expected internally tagged enum DomainEvent"},
      {R"({"event_id":"{)" + kEvt + R"(}","correlation_id":"urn:uuid:)" + kCor + R"(","device_id":")" + kDev +
           R"(","occurred_at":"2025-03-04T07:06:07.250+02:00","schema_version":1,"event":{"type":"TrackingStarted"}})",
       nullptr,
       [](const EventEnvelope& e) {
         // Braced and "urn:uuid:" ids read to the same values as the plain ones.
         // 07:06:07.250+02:00 is 05:06:07.250Z, so it equals `s::kWhen`.
         EXPECT_EQ(e.event_id, s::kEventId);
         EXPECT_EQ(e.correlation_id, s::kCorrelationId);
         EXPECT_EQ(e.occurred_at, s::kWhen);
       }},
      {R"({"event_id":"nope","correlation_id":")" + kCor + R"(","device_id":")" + kDev +
           R"(","occurred_at":"2025-03-04T05:06:07Z","schema_version":1,"event":{"type":"TrackingStarted"}})",
       "invalid value: string \"nope\", expected UUID"},
      {R"({"event_id":")" + kEvt + R"(","correlation_id":")" + kCor + R"(","device_id":")" + kDev +
           R"(","occurred_at":"yesterday","schema_version":1,"event":{"type":"TrackingStarted"}})",
       "expected an RFC 3339 formatted date and time string"},
      // the event's tag
      {env(R"({"time_entry_id":)" + id + R"(,"type":"TimerResumed"})"), nullptr, kind_is(EventKind::TimerResumed)},
      {env(R"({"extra":[1,2],"type":"TrackingPaused","more":{}})"), nullptr, kind_is(EventKind::TrackingPaused)},
      {env(R"({"time_entry_id":)" + id + "}"), "missing field `type`"},
      {env(R"({"type":"TrackingPaused","type":"TrackingPaused"})"), "duplicate field `type`"},
      {env(R"({"type":"timer_started","time_entry_id":)" + id + "}"),
       "unknown variant `timer_started`, expected one of `UserLoggedIn`, `UserLoggedOut`, `TimerStarted`, "
       "`TimerPaused`, `TimerResumed`, `TimerStopped`, `TrackingStarted`, `TrackingPaused`, `TrackingResumed`, "
       "`TrackingStopped`, `CollectorExecuted`, `CollectorFailed`, `ObservationRecorded`, `ScreenshotCaptured`, "
       "`SyncRequested`, `SyncCompleted`, `SyncFailed`, `ConfigurationChanged`, `IncidentCreated`"},
      {env(R"({"type":"timerstarted"})"), "unknown variant `timerstarted`"},
      {env(R"({"type":"TIMERSTARTED"})"), "unknown variant `TIMERSTARTED`"},
      {env(R"({"type":"trackingPaused"})"), "unknown variant `trackingPaused`"},
      {env(R"({"type":2,"time_entry_id":)" + id + "}"), "invalid type: integer `2`"},
      {env(R"({"type":null})"), "invalid type: null"},
      // variant fields
      {env(R"({"type":"TimerStarted","time_entry_id":)" + id + "}"), nullptr,
       [](const EventEnvelope& e) {
         // Leaving `project_id` and `task_id` out reads the same as writing null for them.
         const auto& t = std::get<TimerStarted>(e.event);
         EXPECT_FALSE(t.project_id);
         EXPECT_FALSE(t.task_id);
       }},
      {env(R"({"type":"TimerStarted","time_entry_id":)" + id + R"(,"project_id":42})"), nullptr,
       [](const EventEnvelope& e) {
         const auto& t = std::get<TimerStarted>(e.event);
         EXPECT_EQ(t.project_id, 42);
         EXPECT_FALSE(t.task_id);
       }},
      {env(R"({"type":"TimerStarted","time_entry_id":)" + id + R"(,"project_id":null,"task_id":-9223372036854775808})"),
       nullptr,
       [](const EventEnvelope& e) {
         // The `i64` minimum written as digits reads exactly; one above the `i64` maximum,
         // 9223372036854775808, is rejected in a later case.
         EXPECT_EQ(std::get<TimerStarted>(e.event).task_id, std::numeric_limits<std::int64_t>::min());
       }},
      {env(R"({"type":"TimerStarted","time_entry_id":)" + id + R"(,"project_id":"42"})"),
       "invalid type: string \"42\", expected i64 in field `project_id`"},
      {env(R"({"type":"TimerStarted","time_entry_id":)" + id + R"(,"project_id":42.0})"),
       "invalid type: floating point `42.0`, expected i64"},
      {env(R"({"type":"TimerStarted","time_entry_id":)" + id + R"(,"project_id":9223372036854775808})"),
       "expected i64"},
      {env(R"({"type":"TimerStarted","project_id":1})"), "missing field `time_entry_id`"},
      {env(R"({"type":"TimerResumed","time_entry_id":)" + id + R"(,"time_entry_id":)" + id + "}"),
       "duplicate field `time_entry_id`"},
      {env(R"({"type":"TimerPaused","time_entry_id":)" + id + R"(,"elapsed":{"secs":1}})"), "missing field `nanos`"},
      {env(R"({"type":"CollectorExecuted","collector_id":)" + id + R"(,"duration":[0,1]})"),
       "missing field `observation_count`"},
      {env(R"({"type":"SyncCompleted","records_sent":0})"), nullptr, kind_is(EventKind::SyncCompleted)},
      {env(R"({"type":"SyncCompleted","records_sent":4294967295})"), nullptr,
       [](const EventEnvelope& e) { EXPECT_EQ(std::get<SyncCompleted>(e.event).records_sent, 4'294'967'295u); }},
      {env(R"({"type":"SyncCompleted","records_sent":-1})"), "invalid value: integer `-1`, expected u32 in field `records_sent`"},
      {env(R"({"type":"SyncCompleted","records_sent":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {env(R"({"type":"SyncCompleted","records_sent":1e3})"), "invalid type: floating point `1000.0`, expected u32"},
      {env(R"({"type":"SyncFailed","reason":"x","will_retry":"true"})"), "expected a boolean"},
      {env(R"({"type":"SyncFailed","reason":null,"will_retry":true})"), "invalid type: null, expected a string"},
      {env(R"({"type":"ObservationRecorded","observation":{"id":"x"}})"), "expected UUID in field `id`"},
      {env(R"({"type":"ObservationRecorded","observation":7})"), "expected struct Observation in field `observation`"},
      {env(R"({"type":"TimerPaused","time_entry_id":)" + id + R"(,"elapsed":{"secs":1,"nanos":-1}})"),
       "invalid value: integer `-1`, expected u32 in field `nanos`"},
      // severity
      {env(incident_head + R"("critical"})"), nullptr, severity_is(IncidentSeverity::Critical)},
      {env(incident_head + R"("Critical"})"), "unknown variant `Critical`, expected one of `info`, `warning`, `critical` in field `severity`"},
      {env(incident_head + R"("CRITICAL"})"), "unknown variant `CRITICAL`"},
      {env(incident_head + "0}"), nullptr, severity_is(IncidentSeverity::Info)},
      {env(incident_head + "1}"), nullptr, severity_is(IncidentSeverity::Warning)},
      {env(incident_head + "2}"), nullptr, severity_is(IncidentSeverity::Critical)},
      {env(incident_head + "3}"), "expected variant index 0 <= i < 3"},
      {env(incident_head + "-1}"), "invalid type: integer `-1`"},
      {env(incident_head + R"({"critical":null}})"), nullptr, severity_is(IncidentSeverity::Critical)},
      {env(incident_head + R"({"warning":null}})"), nullptr, severity_is(IncidentSeverity::Warning)},
      {env(incident_head + R"({"Critical":null}})"), "unknown variant `Critical`"},
      {env(incident_head + R"({"critical":1}})"), "invalid type: integer `1`, expected unit variant"},
      {env(incident_head + R"({"critical":null,"info":null}})"), "expected map with a single key"},
      {env(incident_head + "{}}"), "expected map with a single key"},
      {env(incident_head + "null}"), "invalid type: null, expected enum IncidentSeverity"},
      // positional forms
      {R"([")" + kEvt + R"(",")" + kCor + R"(",")" + kDev + R"(","2025-03-04T05:06:07.250Z",1,["TimerStarted",)" + id +
           ",7,null]]",
       nullptr,
       [](const EventEnvelope& e) {
         // The event array holds the tag and then the fields in declaration order, so `[..., 7,
         // null]` gives project_id 7 and an empty task_id.
         EXPECT_EQ(e.event_id, s::kEventId);
         EXPECT_EQ(std::get<TimerStarted>(e.event), (TimerStarted{s::kEntry, 7, std::nullopt}));
       }},
      {R"([")" + kEvt + R"(",")" + kCor + R"(",")" + kDev + R"(","2025-03-04T05:06:07.250Z",1])",
       "invalid length 5, expected struct EventEnvelope with 6 elements"},
      {R"([")" + kEvt + R"(",")" + kCor + R"(",")" + kDev +
           R"(","2025-03-04T05:06:07.250Z",1,["TrackingStopped"],null])",
       "invalid length 7, expected struct EventEnvelope with 6 elements"},
      {"[]", "invalid length 0, expected struct EventEnvelope with 6 elements"},
      {env(R"(["TrackingStopped"])"), nullptr, kind_is(EventKind::TrackingStopped)},
      {env(R"(["TrackingStopped",1])"), "invalid length 1"},
      {env(R"(["TimerResumed",)" + id + "]"), nullptr, kind_is(EventKind::TimerResumed)},
      {env(R"(["TimerResumed"])"), "invalid length 0, expected struct variant DomainEvent::TimerResumed with 1 element"},
      {env(R"(["TimerResumed",)" + id + "," + id + "]"),
       "invalid length 2, expected struct variant DomainEvent::TimerResumed with 1 element"},
      {env(R"(["TimerStarted",)" + id + "]"),
       "invalid length 1, expected struct variant DomainEvent::TimerStarted with 3 elements"},
      {env(R"(["SyncFailed","x",true])"), nullptr, kind_is(EventKind::SyncFailed)},
      {env(R"(["SyncFailed","x"])"), "expected struct variant DomainEvent::SyncFailed with 2 elements"},
      {env("[]"), "invalid length 0"},
      {env("[2]"), "invalid type: integer `2`"},
      {env(R"(["sync_failed","x",true])"), "unknown variant `sync_failed`"},
  };
  for (const auto& c : cases) {
    auto r = envelope_from_json(c.doc);
    if (!c.error) {
      // On an unexpected failure, prints the document and the message.
      ASSERT_TRUE(r) << c.doc << "\n-> " << r.error().to_string();
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.doc;
      // A substring match lets a case give only the distinctive part of a longer message.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.doc << "\n-> " << r.error().to_string();
      // Syntax errors, type errors and missing fields alike must end with a position.
      EXPECT_TRUE(has_position(r.error().to_string())) << r.error().to_string();
    }
  }
}

TEST(EventJson, ErrorsGiveLineAndColumn) {
  // The document has `correlation_id` mistyped and several fields absent, so both kinds of error
  // are present at once.
  const std::string doc = "{\n  \"event_id\": \"" + kEvt + "\",\n  \"correlation_id\": 5,\n  \"device_id\": \"" + kDev +
                          "\"\n}";
  auto r = envelope_from_json(doc);
  ASSERT_FALSE(r);
  // Missing keys are reported before value types, in field order.
  EXPECT_EQ(r.error().to_string(), "missing field `occurred_at` at line 1 column 1");

  // Every field is present here, so the type error on `correlation_id` is the one reported.
  const std::string typed = "{\"event_id\": \"" + kEvt + "\",\n  \"correlation_id\": 5, \"device_id\": \"" + kDev +
                            "\",\n \"occurred_at\": \"2025-03-04T05:06:07Z\", \"schema_version\": 1,\n"
                            " \"event\": {\"type\": \"TrackingStarted\"}}";
  auto t = envelope_from_json(typed);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().to_string(), "invalid type: integer `5`, expected UUID in field `correlation_id` at line 2 column 21");

  // Lines are counted across the whole envelope. In `   "records_sent": -4}`, three spaces, the
  // 14-character key (columns 4–17), the colon at 18 and a space at 19 put the `-` at column 20.
  auto nested = envelope_from_json(env("{\n\"type\":\"SyncCompleted\",\n   \"records_sent\": -4}"));
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().to_string().find("at line 3 column 20"), std::string::npos) << nested.error();

  auto syntax = envelope_from_json("{\n\n   \"event_id\" 1}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().to_string().find("at line 3 column 15"), std::string::npos) << syntax.error();
}

TEST(EventEnvelopeMake, MintsOrderedIdsAndVersionOne) {
  const Uuid c1 = Uuid::new_v7();
  // `make` takes the event, device, correlation id and time, and mints the event id itself.
  const auto e1 = EventEnvelope::make(SyncRequested{"immediate"}, s::kDevice, c1, s::kWhen);
  const Uuid c2 = Uuid::new_v7();
  const auto e2 = EventEnvelope::make(SyncRequested{"immediate"}, s::kDevice, c2, s::kWhen);
  EXPECT_EQ(e1.schema_version, 1);
  EXPECT_EQ(e1.device_id, s::kDevice);
  EXPECT_EQ(e1.correlation_id, c1);
  EXPECT_EQ(e1.occurred_at, s::kWhen);
  EXPECT_NE(e1.correlation_id, e2.correlation_id);
  EXPECT_LT(e1.correlation_id, e1.event_id);  // the event id is minted after the correlation id
  // `e2` was made after `e1`, so its event id must compare greater.
  EXPECT_LT(e1.event_id, e2.event_id);
  EXPECT_EQ(e1.event_id.version(), 7u);
  EXPECT_EQ(e1.kind(), EventKind::SyncRequested);
}

}  // namespace
}  // namespace qv_core::event
