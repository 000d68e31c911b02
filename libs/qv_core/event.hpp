/*
 * Declares the domain events as one struct per kind, the DomainEvent variant whose alternative
 * index is the EventKind, and EventEnvelope, which wraps one event with its ids, device, time and
 * schema version. Each struct's json_record describes its JSON form for the json mapping library:
 * the variant tag, the text used in error messages, whether the array form is allowed, and the
 * fields in order. event.cpp uses these descriptions to write and read events and envelopes. The
 * json_read and json_tag_key hooks near the end let a DomainEvent be read and written as a field
 * of another record.
 */
#pragma once

// Domain events and the envelope that gives each one its identity, origin and
// time. The JSON form here is the one stored in the outbox and sent to the
// server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qv_core/identity.hpp"
#include "qv_core/json_mapping.hpp"
#include "qv_core/observation.hpp"
#include "qv_core/time.hpp"

namespace qv_core::event {

// The enumerator order must match both the DomainEvent alternatives, since kind_of casts the
// variant index, and the name tables in event.cpp, which are indexed by this value.
enum class EventKind : std::uint8_t {
  UserLoggedIn,
  UserLoggedOut,
  TimerStarted,
  TimerPaused,
  TimerResumed,
  TimerStopped,
  TrackingStarted,
  TrackingPaused,
  TrackingResumed,
  TrackingStopped,
  CollectorExecuted,
  CollectorFailed,
  ObservationRecorded,
  ScreenshotCaptured,
  SyncRequested,
  SyncCompleted,
  SyncFailed,
  ConfigurationChanged,
  IncidentCreated,
};
// Sizes the name tables and the reader table; the static_assert below ties it to the variant's
// size, not to the enum's count.
inline constexpr std::size_t kEventKindCount = 19;

// Whether envelopes of this kind go into the outbox: every kind except the
// sync run's own (SyncRequested, SyncCompleted, SyncFailed).
constexpr bool is_queued(EventKind kind) {
  // Compares against the three sync kinds, so a newly added kind is queued unless it is named here
  // too.
  return kind != EventKind::SyncRequested && kind != EventKind::SyncCompleted && kind != EventKind::SyncFailed;
}

// "user_logged_in" ... "incident_created"
std::string_view as_str(EventKind kind);
// "UserLoggedIn" ... "IncidentCreated"
std::string_view variant_name(EventKind kind);

// Values 0, 1 and 2 are the indexes into the severity names and the numbers the JSON reader
// accepts.
enum class IncidentSeverity : std::uint8_t { Info, Warning, Critical };
std::string_view as_str(IncidentSeverity s);

// Each event's field declaration order matches its json_record field order below, which fixes the
// array form; reordering one without the other changes what that form writes and reads.
struct UserLoggedIn {
  UserId user_id;
  SessionId session_id;
  std::string provider;
  friend bool operator==(const UserLoggedIn&, const UserLoggedIn&) = default;
};
struct UserLoggedOut {
  UserId user_id;
  SessionId session_id;
  std::string reason;
  friend bool operator==(const UserLoggedOut&, const UserLoggedOut&) = default;
};
struct TimerStarted {
  TimeEntryId time_entry_id;
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  friend bool operator==(const TimerStarted&, const TimerStarted&) = default;
};
struct TimerPaused {
  TimeEntryId time_entry_id;
  WallDuration elapsed;
  friend bool operator==(const TimerPaused&, const TimerPaused&) = default;
};
struct TimerResumed {
  TimeEntryId time_entry_id;
  friend bool operator==(const TimerResumed&, const TimerResumed&) = default;
};
struct TimerStopped {
  TimeEntryId time_entry_id;
  WallDuration total_elapsed;
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  friend bool operator==(const TimerStopped&, const TimerStopped&) = default;
};
// The four tracking kinds carry no fields; their JSON is the tag alone, and their array form holds
// only the name.
struct TrackingStarted {
  friend bool operator==(const TrackingStarted&, const TrackingStarted&) = default;
};
struct TrackingPaused {
  friend bool operator==(const TrackingPaused&, const TrackingPaused&) = default;
};
struct TrackingResumed {
  friend bool operator==(const TrackingResumed&, const TrackingResumed&) = default;
};
struct TrackingStopped {
  friend bool operator==(const TrackingStopped&, const TrackingStopped&) = default;
};
struct CollectorExecuted {
  Uuid collector_id;
  WallDuration duration;
  std::uint32_t observation_count = 0;
  friend bool operator==(const CollectorExecuted&, const CollectorExecuted&) = default;
};
struct CollectorFailed {
  Uuid collector_id;
  std::string reason;
  friend bool operator==(const CollectorFailed&, const CollectorFailed&) = default;
};
struct ObservationRecorded {
  model::Observation observation;
  friend bool operator==(const ObservationRecorded&, const ObservationRecorded&) = default;
};
struct ScreenshotCaptured {
  Uuid collector_id;
  std::string storage_ref;
  friend bool operator==(const ScreenshotCaptured&, const ScreenshotCaptured&) = default;
};
struct SyncRequested {
  std::string trigger;
  friend bool operator==(const SyncRequested&, const SyncRequested&) = default;
};
struct SyncCompleted {
  std::uint32_t records_sent = 0;
  friend bool operator==(const SyncCompleted&, const SyncCompleted&) = default;
};
struct SyncFailed {
  std::string reason;
  bool will_retry = false;
  friend bool operator==(const SyncFailed&, const SyncFailed&) = default;
};
struct ConfigurationChanged {
  std::string key;
  std::string source;
  friend bool operator==(const ConfigurationChanged&, const ConfigurationChanged&) = default;
};
struct IncidentCreated {
  std::string category;
  // Default Info, the severity with value 0.
  IncidentSeverity severity = IncidentSeverity::Info;
  std::string description;
  friend bool operator==(const IncidentCreated&, const IncidentCreated&) = default;
};

// The variant index is the EventKind.
using DomainEvent =
    std::variant<UserLoggedIn, UserLoggedOut, TimerStarted, TimerPaused, TimerResumed, TimerStopped,
                 TrackingStarted, TrackingPaused, TrackingResumed, TrackingStopped, CollectorExecuted,
                 CollectorFailed, ObservationRecorded, ScreenshotCaptured, SyncRequested, SyncCompleted,
                 SyncFailed, ConfigurationChanged, IncidentCreated>;
// Catches a change to the alternative list that kEventKindCount does not follow.
static_assert(std::variant_size_v<DomainEvent> == kEventKindCount);

// Relies on the alternatives being in EventKind order.
inline EventKind kind_of(const DomainEvent& e) { return static_cast<EventKind>(e.index()); }

struct EventEnvelope {
  // event_id is minted by make, while correlation_id comes from the caller.
  Uuid event_id;
  Uuid correlation_id;
  DeviceId device_id;
  Timestamp occurred_at;
  // Also 1 when an envelope is built field by field without it.
  std::uint16_t schema_version = 1;
  DomainEvent event;

  // Mints event_id and sets schema_version to 1. Publishers mint the
  // correlation id first and read their clock second, then call this.
  static EventEnvelope make(DomainEvent event, DeviceId device_id, Uuid correlation_id, Timestamp occurred_at);

  EventKind kind() const { return kind_of(event); }
  // Equality compares every field, including the minted event_id, so two calls to make with the
  // same event give unequal envelopes.
  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

// ---- JSON form ----
//
// An event is an object tagged by "type" (the variant's name), or an array of
// the name followed by the field values in declaration order. An envelope is
// an object, or an array of its six values.

// "info", "warning", "critical"; read also as a variant index or {"critical": null}.
void json_write(std::string& out, IncidentSeverity s);
// Names must match exactly; an index of 3 or more, or an object with other than one key or with a
// non-null value, fails.
json::Decoded<IncidentSeverity> json_read(json::Value& v, std::type_identity<IncidentSeverity>);

// Each struct variant gives its tag, the expectation text its read errors use, positional so it
// may also be read from an array of the name then the values, and its fields in this order, which
// is the array order.
constexpr auto json_record(std::type_identity<UserLoggedIn>) {
  using T = UserLoggedIn;
  return json::tagged<T>("UserLoggedIn", "struct variant DomainEvent::UserLoggedIn", {.positional = true},
                         json::field("user_id", &T::user_id),
                         json::field("session_id", &T::session_id),
                         json::field("provider", &T::provider));
}
constexpr auto json_record(std::type_identity<UserLoggedOut>) {
  using T = UserLoggedOut;
  return json::tagged<T>("UserLoggedOut", "struct variant DomainEvent::UserLoggedOut", {.positional = true},
                         json::field("user_id", &T::user_id),
                         json::field("session_id", &T::session_id),
                         json::field("reason", &T::reason));
}
constexpr auto json_record(std::type_identity<TimerStarted>) {
  using T = TimerStarted;
  return json::tagged<T>("TimerStarted", "struct variant DomainEvent::TimerStarted", {.positional = true},
                         json::field("time_entry_id", &T::time_entry_id),
                         json::field("project_id", &T::project_id),
                         json::field("task_id", &T::task_id));
}
constexpr auto json_record(std::type_identity<TimerPaused>) {
  using T = TimerPaused;
  return json::tagged<T>("TimerPaused", "struct variant DomainEvent::TimerPaused", {.positional = true},
                         json::field("time_entry_id", &T::time_entry_id),
                         json::field("elapsed", &T::elapsed));
}
constexpr auto json_record(std::type_identity<TimerResumed>) {
  using T = TimerResumed;
  return json::tagged<T>("TimerResumed", "struct variant DomainEvent::TimerResumed", {.positional = true},
                         json::field("time_entry_id", &T::time_entry_id));
}
constexpr auto json_record(std::type_identity<TimerStopped>) {
  using T = TimerStopped;
  return json::tagged<T>("TimerStopped", "struct variant DomainEvent::TimerStopped", {.positional = true},
                         json::field("time_entry_id", &T::time_entry_id),
                         json::field("total_elapsed", &T::total_elapsed),
                         json::field("project_id", &T::project_id),
                         json::field("task_id", &T::task_id));
}
constexpr auto json_record(std::type_identity<TrackingStarted>) {
  return json::tagged<TrackingStarted>("TrackingStarted", "", {});
}
constexpr auto json_record(std::type_identity<TrackingPaused>) {
  return json::tagged<TrackingPaused>("TrackingPaused", "", {});
}
constexpr auto json_record(std::type_identity<TrackingResumed>) {
  return json::tagged<TrackingResumed>("TrackingResumed", "", {});
}
constexpr auto json_record(std::type_identity<TrackingStopped>) {
  return json::tagged<TrackingStopped>("TrackingStopped", "", {});
}
constexpr auto json_record(std::type_identity<CollectorExecuted>) {
  using T = CollectorExecuted;
  return json::tagged<T>("CollectorExecuted", "struct variant DomainEvent::CollectorExecuted", {.positional = true},
                         json::field("collector_id", &T::collector_id),
                         json::field("duration", &T::duration),
                         json::field("observation_count", &T::observation_count));
}
constexpr auto json_record(std::type_identity<CollectorFailed>) {
  using T = CollectorFailed;
  return json::tagged<T>("CollectorFailed", "struct variant DomainEvent::CollectorFailed", {.positional = true},
                         json::field("collector_id", &T::collector_id),
                         json::field("reason", &T::reason));
}
constexpr auto json_record(std::type_identity<ObservationRecorded>) {
  using T = ObservationRecorded;
  return json::tagged<T>("ObservationRecorded", "struct variant DomainEvent::ObservationRecorded", {.positional = true},
                         json::field("observation", &T::observation));
}
constexpr auto json_record(std::type_identity<ScreenshotCaptured>) {
  using T = ScreenshotCaptured;
  return json::tagged<T>("ScreenshotCaptured", "struct variant DomainEvent::ScreenshotCaptured", {.positional = true},
                         json::field("collector_id", &T::collector_id),
                         json::field("storage_ref", &T::storage_ref));
}
constexpr auto json_record(std::type_identity<SyncRequested>) {
  using T = SyncRequested;
  return json::tagged<T>("SyncRequested", "struct variant DomainEvent::SyncRequested", {.positional = true},
                         json::field("trigger", &T::trigger));
}
constexpr auto json_record(std::type_identity<SyncCompleted>) {
  using T = SyncCompleted;
  return json::tagged<T>("SyncCompleted", "struct variant DomainEvent::SyncCompleted", {.positional = true},
                         json::field("records_sent", &T::records_sent));
}
constexpr auto json_record(std::type_identity<SyncFailed>) {
  using T = SyncFailed;
  return json::tagged<T>("SyncFailed", "struct variant DomainEvent::SyncFailed", {.positional = true},
                         json::field("reason", &T::reason),
                         json::field("will_retry", &T::will_retry));
}
constexpr auto json_record(std::type_identity<ConfigurationChanged>) {
  using T = ConfigurationChanged;
  return json::tagged<T>("ConfigurationChanged", "struct variant DomainEvent::ConfigurationChanged", {.positional = true},
                         json::field("key", &T::key),
                         json::field("source", &T::source));
}
constexpr auto json_record(std::type_identity<IncidentCreated>) {
  using T = IncidentCreated;
  // severity is written and read through the IncidentSeverity json_write and json_read overloads
  // above.
  return json::tagged<T>("IncidentCreated", "struct variant DomainEvent::IncidentCreated", {.positional = true},
                         json::field("category", &T::category),
                         json::field("severity", &T::severity),
                         json::field("description", &T::description));
}

// Every key is looked for before any value is read.
constexpr auto json_record(std::type_identity<EventEnvelope>) {
  using T = EventEnvelope;
  // The array form holds the six values in this order, with the event last.
  return json::record<T>("struct EventEnvelope", {.positional = true, .presence_first = true},
                         json::field("event_id", &T::event_id), json::field("correlation_id", &T::correlation_id),
                         json::field("device_id", &T::device_id), json::field("occurred_at", &T::occurred_at),
                         json::field("schema_version", &T::schema_version), json::field("event", &T::event));
}

// write_json appends to out, while to_json returns a new string; the event is written tagged by
// "type" and the envelope as a record.
void write_json(std::string& out, const DomainEvent& e);
void write_json(std::string& out, const EventEnvelope& e);
std::string to_json(const DomainEvent& e);
std::string to_json(const EventEnvelope& e);
// The event as a JSON value (object keys then in byte order, as nlohmann keeps them).
nlohmann::json to_json_value(const DomainEvent& e);

// Read an already parsed value, accepting the object and array forms described above.
json::Decoded<DomainEvent> read_domain_event(json::Value& v);
json::Decoded<EventEnvelope> read_event_envelope(json::Value& v);
// These hooks let the json mapping library write and read a DomainEvent wherever one is a field,
// as in EventEnvelope::event, with "type" as its tag key.
inline void json_write(std::string& out, const DomainEvent& e) { write_json(out, e); }
constexpr std::string_view json_tag_key(std::type_identity<DomainEvent>) { return "type"; }
// Reads through read_domain_event, so a nested event accepts both its object and array forms.
inline json::Decoded<DomainEvent> json_read(json::Value& v, std::type_identity<DomainEvent>) {
  return read_domain_event(v);
}
// Parses and reads; the error text names the problem with its line and column.
json::Decoded<EventEnvelope> envelope_from_json(std::string_view text);
// Parses text into a DomainEvent alone, with the same forms as read_domain_event.
json::Decoded<DomainEvent> event_from_json(std::string_view text);

}  // namespace qv_core::event
