/*
 * Builds fixed model values for tests from constant identifiers and one timestamp. uuid() parses
 * each literal; observation() and envelope() wrap a payload or event with those constants;
 * payloads() and events() build fresh vectors on each call. Since no field depends on the clock or
 * randomness, every call yields equal values.
 */
#pragma once

// Fixed sample values of the shared model for tests: one observation per
// payload variant, one domain event per kind (in kind order) and envelopes with
// fixed identifiers and time, so written JSON can be compared with golden text.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_core/event.hpp"
#include "qv_core/observation.hpp"

namespace qv_testing::samples {

// Dereferences parse()'s result without checking it, so a text that does not parse is not handled
// here; only literals are passed in.
inline qv_core::Uuid uuid(const char* text) { return *qv_core::Uuid::parse(text); }

// Inline const variables: one object shared by every translation unit that includes this header,
// built during static initialization.
inline const qv_core::DeviceId kDevice{uuid("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")};
inline const qv_core::Uuid kEventId = uuid("01960000-0000-7000-8000-000000000001");
inline const qv_core::Uuid kCorrelationId = uuid("01960000-0000-7000-8000-000000000002");
inline const qv_core::Uuid kCollectorId = uuid("01960000-0000-7000-8000-0000000000c0");
inline const qv_core::Uuid kObservationId = uuid("01960000-0000-7000-8000-0000000000b0");
inline const qv_core::UserId kUser{uuid("01960000-0000-7000-8000-0000000000a1")};
inline const qv_core::SessionId kSession{uuid("01960000-0000-7000-8000-0000000000a2")};
inline const qv_core::TimeEntryId kEntry{uuid("01960000-0000-7000-8000-0000000000a3")};
// 2025-03-04T05:06:07.250Z
inline const qv_core::Timestamp kWhen = *qv_core::Timestamp::from_unix(1'741'064'767, 250'000'000);

// Only the payload varies; id, collector, device and time come from the constants above.
inline qv_core::model::Observation observation(qv_core::model::ObservationPayload payload) {
  return qv_core::model::Observation{kObservationId, kCollectorId, kDevice, kWhen, std::move(payload)};
}

// One payload of each variant, plus an active window without a title.
inline std::vector<qv_core::model::ObservationPayload> payloads() {
  using namespace qv_core::model;
  // Edge values live here: a title with non-ASCII UTF-8 bytes, an ActivityLevel holding the
  // largest uint64 and uint32 values, and free JSON with nested and empty arrays, an empty object,
  // negative and fractional numbers, null and a boolean.
  return {
      ActiveWindow{"firefox", std::string("Quarterly report \xE2\x80\x94 Draft")},
      ActiveWindow{"xterm", std::nullopt},
      IdleStatus{true, qv_core::WallDuration::from_secs(720)},
      ActivityLevel{83, 25, 30, 18'446'744'073'709'551'615ULL, Engagement::Passive, 4'294'967'295u, 7, true},
      Screenshot{"/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwg", 1920, 1080,
                 false},
      SystemInfo{"Ubuntu", "24.04", "dev-box", 16'777'216'000ULL},
      OtherPayload{"custom", nlohmann::json::parse(R"({"list":[1,-2,3.5,"x",null,true,{"deep":[[]]}],"n":{}})")},
  };
}

// One event of each of the 19 kinds, in kind order.
inline std::vector<qv_core::event::DomainEvent> events() {
  using namespace qv_core::event;
  using qv_core::WallDuration;
  // Fields also sit at edges: a negative value and the largest int64 in TimerStopped, zero in
  // SyncCompleted, and quotes and a newline in texts that need escaping when written.
  return {
      UserLoggedIn{kUser, kSession, "mock"},
      UserLoggedOut{kUser, kSession, "user_initiated"},
      TimerStarted{kEntry, 42, std::nullopt},
      TimerPaused{kEntry, *WallDuration::from_parts(90, 500'000'000)},
      TimerResumed{kEntry},
      TimerStopped{kEntry, WallDuration::from_secs(3'600), -7, 9'223'372'036'854'775'807LL},
      TrackingStarted{},
      TrackingPaused{},
      TrackingResumed{},
      TrackingStopped{},
      CollectorExecuted{kCollectorId, WallDuration::from_millis(12), 1},
      CollectorFailed{kCollectorId, "capture failed: \"no display\""},
      ObservationRecorded{observation(qv_core::model::IdleStatus{false, WallDuration::from_millis(1'500)})},
      ScreenshotCaptured{kCollectorId, "screens/2025-03-04/0001.jpg"},
      SyncRequested{"manual"},
      SyncCompleted{0},
      SyncFailed{"connection refused", true},
      ConfigurationChanged{"odoo.base_url", "ipc"},
      IncidentCreated{"storage", IncidentSeverity::Critical, "disk full\nline two"},
  };
}

// Only the event varies; the ids, device and time are the constants above, and the 1 is passed as
// it stands.
inline qv_core::event::EventEnvelope envelope(qv_core::event::DomainEvent event) {
  return qv_core::event::EventEnvelope{kEventId, kCorrelationId, kDevice, kWhen, 1, std::move(event)};
}

}  // namespace qv_testing::samples
