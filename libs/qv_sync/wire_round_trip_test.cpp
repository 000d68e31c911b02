// Every wire record goes through its one field list both ways: what is
// written reads back equal, and writing the read value gives the same text.
// A field left out of the list, named differently on one side, or written in
// a form its reader refuses fails here.

#include <concepts>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "qv_core/event.hpp"
#include "qv_core/json_mapping.hpp"
#include "qv_core/model.hpp"
#include "qv_core/observation.hpp"
#include "qv_core/records.hpp"
#include "qv_ipc/protocol.hpp"
#include "qv_sync/odoo_records.hpp"

namespace {

namespace json = qv_core::json;
namespace model = qv_core::model;
namespace event = qv_core::event;
namespace records = qv_core::records;
namespace protocol = qv_ipc::protocol;
namespace odoo = qv_sync::odoo_records;
using qv_core::Timestamp;
using qv_core::Uuid;
using qv_core::WallDuration;

// Unwraps from_unix without a check, so every seconds and nanoseconds pair passed here must be one
// it accepts.
Timestamp at(std::int64_t secs, std::uint32_t nanos = 0) { return *Timestamp::from_unix(secs, nanos); }

// Writes the value to text, parses it, reads it back as the same T, then checks the value and the
// rewritten text. T is fixed by each call, so a record is always read back as its own type.
template <typename T>
void expect_round_trip(const T& value) {
  const std::string text = json::to_text(value);
  // Puts the written text into every failure reported below, so a failed read shows exactly what
  // was written.
  SCOPED_TRACE(text);
  auto doc = json::parse(text);
  // In gtest, a failed ASSERT here returns only from this helper. The fold expressions in the test
  // go on to the next value, so one broken record does not hide the others.
  ASSERT_TRUE(doc) << doc.error().to_string();
  auto back = json::read_value<T>(*doc);
  ASSERT_TRUE(back) << back.error().to_string();
  // Types without operator== are checked only by the text comparison below.
  if constexpr (std::equality_comparable<T>) {
    EXPECT_TRUE(*back == value);
  }
  // A field that the reader drops, renames or defaults comes back as different text, even when ==
  // would not notice it.
  EXPECT_EQ(json::to_text(*back), text);
}

// Most fields are set to non-default values, so a field read back as its default differs from what
// was written. The running timer's snapshot is taken at 1'700'000'000, 1000 seconds after it
// started.
records::HealthReport health() {
  const auto entry = qv_core::TimeEntryId::new_v7();
  return records::HealthReport{
      at(1'700'000'000, 5),
      model::TimerState(model::TimerRunning{entry, at(1'699'999'000), WallDuration::from_parts_saturating(90, 7)}).snapshot(qv_core::ClockReading::wall_only(at(1'700'000'000))),
      model::TrackingState(model::TrackingPaused{at(1'699'000'000)}).snapshot(at(1'700'000'000)),
      3,
      12,
      WallDuration::from_parts_saturating(300, 0),
      7200};
}

// Fresh v7 ids and a nanosecond part of 999 make a lost or truncated fraction of a second show in
// the comparison.
model::Observation observation(model::ObservationPayload payload) {
  return model::Observation{Uuid::new_v7(), Uuid::new_v7(), qv_core::DeviceId::new_v7(), at(1'700'000'001, 999),
                            std::move(payload)};
}

event::EventEnvelope envelope(event::DomainEvent e) {
  return event::EventEnvelope::make(std::move(e), qv_core::DeviceId::new_v7(), Uuid::new_v7(), at(1'700'000'002));
}

// Each tuple holds values of different types, and each is sent through expect_round_trip by a fold
// over std::apply.
TEST(WireRoundTrip, EveryRecordTypeThroughItsOneDescription) {
  const auto user = qv_core::UserId::new_v7();
  const auto session = qv_core::SessionId::new_v7();
  const auto entry = qv_core::TimeEntryId::new_v7();
  // The name holds an escaped quote and a non-ASCII character, and the second task has a negative
  // id and an empty name. These cover string escaping, signed ids and empty strings.
  const records::ProjectSummary project{42, "Web \"site\" ✓", {{7, "Design"}, {-8, ""}}};

  // Shared records, timer and tracking.
  const auto shared = std::make_tuple(
      records::TaskSummary{7, "Design"}, project, records::ProjectSummary{1, "empty", {}},
      records::ActiveProject{42, 7}, records::ActiveProject{42, std::nullopt}, health(),
      records::HealthReport{}, model::TimerState(), model::TimerState(model::TimerPaused{entry, WallDuration::from_parts_saturating(5, 1)}),
      model::TrackingState(model::TrackingActive{at(1)}), model::TrackingState().snapshot(at(2)),
      model::TimerState().snapshot(qv_core::ClockReading::wall_only(at(3))));
  // The comma fold calls expect_round_trip once for each element, in tuple order.
  std::apply([](const auto&... v) { (expect_round_trip(v), ...); }, shared);

  // Observations, one per payload kind.
  const auto observations = std::make_tuple(
      observation(model::ActiveWindow{"editor", "notes.txt"}), observation(model::ActiveWindow{"term", std::nullopt}),
      observation(model::IdleStatus{true, WallDuration::from_parts_saturating(61, 0)}),
      observation(model::ActivityLevel{87, 50, 60, 12345, model::Engagement::Passive, 40, 3, true}),
      observation(model::Screenshot{"aGVsbG8=", 1280, 720, true}),
      observation(model::SystemInfo{"Debian", "12", "desk", 16ULL << 30}),
      observation(model::OtherPayload{"custom", nlohmann::json{{"a", {1, 2.5, nullptr}}, {"b", "x"}}}),
      observation(model::OtherPayload{"nothing", nullptr}));
  std::apply([](const auto&... v) { (expect_round_trip(v), ...); }, observations);

  // Envelopes, one per event kind.
  const auto events = std::make_tuple(
      envelope(event::UserLoggedIn{user, session, "password"}), envelope(event::UserLoggedOut{user, session, "expired"}),
      envelope(event::TimerStarted{entry, 42, std::nullopt}), envelope(event::TimerPaused{entry, WallDuration::from_parts_saturating(9, 1)}),
      envelope(event::TimerResumed{entry}), envelope(event::TimerStopped{entry, WallDuration::from_parts_saturating(3600, 0), 42, 7}),
      envelope(event::TrackingStarted{}), envelope(event::TrackingPaused{}), envelope(event::TrackingResumed{}),
      envelope(event::TrackingStopped{}), envelope(event::CollectorExecuted{Uuid::new_v7(), WallDuration::from_parts_saturating(0, 5), 3}),
      envelope(event::CollectorFailed{Uuid::new_v7(), "no display"}),
      envelope(event::ObservationRecorded{observation(model::IdleStatus{false, WallDuration()})}),
      envelope(event::ScreenshotCaptured{Uuid::new_v7(), "shots/1.jpg"}), envelope(event::SyncRequested{"timer"}),
      envelope(event::SyncCompleted{17}), envelope(event::SyncFailed{"offline", true}),
      envelope(event::ConfigurationChanged{"server.base_url", "user"}),
      envelope(event::IncidentCreated{"storage", event::IncidentSeverity::Critical, "disk full"}));
  // Ties the number of envelopes to the number of event kinds, so adding a kind without adding a
  // case here fails to compile. It checks only the count, not that each kind appears.
  static_assert(std::tuple_size_v<decltype(events)> == event::kEventKindCount);
  std::apply([](const auto&... v) { (expect_round_trip(v), ...); }, events);

  // IPC envelopes around every request and response that has fields.
  const auto request = [](protocol::IpcRequest r) { return protocol::RequestEnvelope{9, 1, std::move(r)}; };
  // Requests and responses share the ids 9 and 1. Only the payload varies between cases, so a
  // failure points to the payload's fields.
  const auto response = [](protocol::IpcResponse r) { return protocol::ResponseEnvelope{9, 1, std::move(r)}; };
  // Cases with an optional field appear both with and without it, so both the present and absent
  // forms are read back.
  const auto ipc = std::make_tuple(
      request(protocol::request::Ping{}), request(protocol::request::Login{"ana", qv_core::SecretString(std::string("s3cret"))}),
      request(protocol::request::StartTimer{"focus"}), request(protocol::request::StartTimer{std::nullopt}),
      request(protocol::request::SetActiveProject{42, std::nullopt}), request(protocol::request::ResolveIdleTime{true}),
      request(protocol::request::SetOdooConfig{"https://odoo.example", qv_core::SecretString(std::string("key"))}),
      response(protocol::response::Pong{}), response(protocol::response::Health{health()}),
      response(protocol::response::LoggedIn{"Ana"}), response(protocol::response::CurrentUser{std::nullopt}),
      response(protocol::response::Projects{{project}}),
      response(protocol::response::ActiveProjectInfo{records::ActiveProject{1, std::nullopt}}),
      response(protocol::response::Error{"no"}), response(protocol::response::DashboardLink{"https://x/d"}),
      response(protocol::response::OdooConfig{"https://x", qv_core::SecretString(std::string("k"))}),
      response(protocol::response::DeviceLinkStarted{"https://x/auth"}),
      response(protocol::response::DeviceLinkStatus{protocol::device_link::Approved{"Ana"}}),
      response(protocol::response::DeviceLinkStatus{protocol::device_link::Failed{"denied by server"}}),
      response(protocol::response::DeviceLinkStatus{protocol::device_link::Pending{}}));
  // SecretString fields go through the same write and read as plain strings here. The rewritten
  // text must equal the first text, so the secret must be written in a form its reader accepts.
  std::apply([](const auto&... v) { (expect_round_trip(v), ...); }, ipc);

  // Odoo replies (read by the agent; written here only to check the list).
  const auto replies = std::make_tuple(
      odoo::TokenResponse{qv_core::SecretString(std::string("tok")), 3600}, odoo::ApiErrorBody{{"bad key"}},
      odoo::EventsResponse{5, "2026-12-14T10:00:00Z"}, odoo::ProjectsResponse{{project}},
      odoo::TodayResponse{3600, 60}, odoo::DevicePolicy{300}, odoo::PortalLinkResponse{"https://x/p"});
  // These are only read in use, but they share one field list for both directions, so writing them
  // checks that list.
  std::apply([](const auto&... v) { (expect_round_trip(v), ...); }, replies);
}

}  // namespace
