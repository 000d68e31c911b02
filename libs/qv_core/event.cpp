#include "qv_core/event.hpp"

#include "qv_core/overloaded.hpp"

#include <array>

#include "qv_core/try.hpp"

namespace qv_core::event {
namespace {

using json::Decoded;
using json::StructReader;
using json::Value;

constexpr std::array<std::string_view, kEventKindCount> kVariantNames = {
    "UserLoggedIn",      "UserLoggedOut",   "TimerStarted",        "TimerPaused",
    "TimerResumed",      "TimerStopped",    "TrackingStarted",     "TrackingPaused",
    "TrackingResumed",   "TrackingStopped", "CollectorExecuted",   "CollectorFailed",
    "ObservationRecorded", "ScreenshotCaptured", "SyncRequested",  "SyncCompleted",
    "SyncFailed",        "ConfigurationChanged", "IncidentCreated"};

constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "user_logged_in",      "user_logged_out",    "timer_started",   "timer_paused",
    "timer_resumed",       "timer_stopped",      "tracking_started", "tracking_paused",
    "tracking_resumed",    "tracking_stopped",   "collector_executed", "collector_failed",
    "observation_recorded", "screenshot_captured", "sync_requested", "sync_completed",
    "sync_failed",         "configuration_changed", "incident_created"};

constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warning", "critical"};

// ---- writing ----

void key(std::string& out, std::string_view k) {
  out += ",\"";
  out += k;
  out += "\":";
}

// ---- reading ----

Decoded<std::optional<std::int64_t>> optional_i64(StructReader& r, std::size_t i) {
  Value* v = r.optional(i);
  if (!v) return std::optional<std::int64_t>();
  auto n = json::read_i64(*v);
  if (!n) return tl::unexpected(json::in_field(std::move(n).error(), r.field_name(i)));
  return std::optional<std::int64_t>(*n);
}

Decoded<IncidentSeverity> read_severity(Value& v) {
  static constexpr std::string_view kExpect = "enum IncidentSeverity";
  auto by_name = [&](const std::string& s, json::Position at) -> Decoded<IncidentSeverity> {
    for (std::size_t i = 0; i < kSeverityNames.size(); ++i)
      if (s == kSeverityNames[i]) return static_cast<IncidentSeverity>(i);
    return tl::unexpected(json::unknown_variant(at, s, kSeverityNames));
  };
  switch (v.type()) {
    case Value::Type::String:
      return by_name(v.as_string(), v.pos());
    case Value::Type::UInt:
      if (v.as_uint() < kSeverityNames.size()) return static_cast<IncidentSeverity>(v.as_uint());
      return tl::unexpected(json::invalid_value(v, "variant index 0 <= i < 3"));
    case Value::Type::Object: {
      // The externally tagged unit form: {"critical": null}.
      const auto& members = v.as_object();
      if (members.size() != 1) return tl::unexpected(json::invalid_value(v, "map with a single key"));
      if (!members[0].value.is_null()) return tl::unexpected(json::invalid_type(members[0].value, "unit variant"));
      return by_name(members[0].key, v.pos());
    }
    default:
      return tl::unexpected(json::invalid_type(v, kExpect));
  }
}

// Reads the fields of variant `index` from r.
Decoded<DomainEvent> read_fields(std::size_t index, StructReader& r) {
  switch (static_cast<EventKind>(index)) {
    case EventKind::UserLoggedIn:
    case EventKind::UserLoggedOut: {
      QV_TRY(user, r.read(0, json::read_id<UserIdTag>));
      QV_TRY(session, r.read(1, json::read_id<SessionIdTag>));
      QV_TRY(text, r.read(2, json::take_string));
      if (index == 0) return UserLoggedIn{user, session, std::move(text)};
      return UserLoggedOut{user, session, std::move(text)};
    }
    case EventKind::TimerStarted: {
      QV_TRY(id, r.read(0, json::read_id<TimeEntryIdTag>));
      QV_TRY(project, optional_i64(r, 1));
      QV_TRY(task, optional_i64(r, 2));
      return TimerStarted{id, project, task};
    }
    case EventKind::TimerPaused: {
      QV_TRY(id, r.read(0, json::read_id<TimeEntryIdTag>));
      QV_TRY(elapsed, r.read(1, json::read_duration));
      return TimerPaused{id, elapsed};
    }
    case EventKind::TimerResumed: {
      QV_TRY(id, r.read(0, json::read_id<TimeEntryIdTag>));
      return TimerResumed{id};
    }
    case EventKind::TimerStopped: {
      QV_TRY(id, r.read(0, json::read_id<TimeEntryIdTag>));
      QV_TRY(total, r.read(1, json::read_duration));
      QV_TRY(project, optional_i64(r, 2));
      QV_TRY(task, optional_i64(r, 3));
      return TimerStopped{id, total, project, task};
    }
    case EventKind::TrackingStarted: return TrackingStarted{};
    case EventKind::TrackingPaused: return TrackingPaused{};
    case EventKind::TrackingResumed: return TrackingResumed{};
    case EventKind::TrackingStopped: return TrackingStopped{};
    case EventKind::CollectorExecuted: {
      QV_TRY(id, r.read(0, json::read_uuid));
      QV_TRY(duration, r.read(1, json::read_duration));
      QV_TRY(count, r.read(2, json::read_u32));
      return CollectorExecuted{id, duration, count};
    }
    case EventKind::CollectorFailed: {
      QV_TRY(id, r.read(0, json::read_uuid));
      QV_TRY(reason, r.read(1, json::take_string));
      return CollectorFailed{id, std::move(reason)};
    }
    case EventKind::ObservationRecorded: {
      QV_TRY(obs, r.read(0, model::read_observation));
      return ObservationRecorded{std::move(obs)};
    }
    case EventKind::ScreenshotCaptured: {
      QV_TRY(id, r.read(0, json::read_uuid));
      QV_TRY(ref, r.read(1, json::take_string));
      return ScreenshotCaptured{id, std::move(ref)};
    }
    case EventKind::SyncRequested: {
      QV_TRY(trigger, r.read(0, json::take_string));
      return SyncRequested{std::move(trigger)};
    }
    case EventKind::SyncCompleted: {
      QV_TRY(n, r.read(0, json::read_u32));
      return SyncCompleted{n};
    }
    case EventKind::SyncFailed: {
      QV_TRY(reason, r.read(0, json::take_string));
      QV_TRY(retry, r.read(1, json::read_bool));
      return SyncFailed{std::move(reason), retry};
    }
    case EventKind::ConfigurationChanged: {
      QV_TRY(k, r.read(0, json::take_string));
      QV_TRY(source, r.read(1, json::take_string));
      return ConfigurationChanged{std::move(k), std::move(source)};
    }
    case EventKind::IncidentCreated: {
      QV_TRY(category, r.read(0, json::take_string));
      QV_TRY(severity, r.read(1, read_severity));
      QV_TRY(description, r.read(2, json::take_string));
      return IncidentCreated{std::move(category), severity, std::move(description)};
    }
  }
  return tl::unexpected(json::custom(r.pos(), "unreachable event kind"));
}

std::span<const std::string_view> field_names(std::size_t index) {
  static constexpr std::array<std::string_view, 3> user = {"user_id", "session_id", "provider"};
  static constexpr std::array<std::string_view, 3> user_out = {"user_id", "session_id", "reason"};
  static constexpr std::array<std::string_view, 3> started = {"time_entry_id", "project_id", "task_id"};
  static constexpr std::array<std::string_view, 2> paused = {"time_entry_id", "elapsed"};
  static constexpr std::array<std::string_view, 1> resumed = {"time_entry_id"};
  static constexpr std::array<std::string_view, 4> stopped = {"time_entry_id", "total_elapsed", "project_id",
                                                              "task_id"};
  static constexpr std::array<std::string_view, 3> executed = {"collector_id", "duration", "observation_count"};
  static constexpr std::array<std::string_view, 2> failed = {"collector_id", "reason"};
  static constexpr std::array<std::string_view, 1> observation = {"observation"};
  static constexpr std::array<std::string_view, 2> screenshot = {"collector_id", "storage_ref"};
  static constexpr std::array<std::string_view, 1> requested = {"trigger"};
  static constexpr std::array<std::string_view, 1> completed = {"records_sent"};
  static constexpr std::array<std::string_view, 2> sync_failed = {"reason", "will_retry"};
  static constexpr std::array<std::string_view, 2> config = {"key", "source"};
  static constexpr std::array<std::string_view, 3> incident = {"category", "severity", "description"};
  switch (static_cast<EventKind>(index)) {
    case EventKind::UserLoggedIn: return user;
    case EventKind::UserLoggedOut: return user_out;
    case EventKind::TimerStarted: return started;
    case EventKind::TimerPaused: return paused;
    case EventKind::TimerResumed: return resumed;
    case EventKind::TimerStopped: return stopped;
    case EventKind::CollectorExecuted: return executed;
    case EventKind::CollectorFailed: return failed;
    case EventKind::ObservationRecorded: return observation;
    case EventKind::ScreenshotCaptured: return screenshot;
    case EventKind::SyncRequested: return requested;
    case EventKind::SyncCompleted: return completed;
    case EventKind::SyncFailed: return sync_failed;
    case EventKind::ConfigurationChanged: return config;
    case EventKind::IncidentCreated: return incident;
    default: return {};
  }
}

Decoded<std::size_t> variant_index(const Value& name) {
  if (!name.is_string()) return tl::unexpected(json::invalid_type(name, "variant identifier"));
  for (std::size_t i = 0; i < kVariantNames.size(); ++i)
    if (name.as_string() == kVariantNames[i]) return i;
  return tl::unexpected(json::unknown_variant(name.pos(), name.as_string(), kVariantNames));
}

template <typename T>
tl::expected<T, std::string> parse_then(std::string_view text, Decoded<T> (*read)(Value&)) {
  auto doc = json::parse(text);
  if (!doc) return tl::unexpected(doc.error().to_string());
  auto r = read(*doc);
  if (!r) return tl::unexpected(r.error().to_string());
  return std::move(*r);
}

}  // namespace

std::string_view as_str(EventKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view variant_name(EventKind kind) { return kVariantNames[static_cast<std::size_t>(kind)]; }
std::string_view as_str(IncidentSeverity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }

EventEnvelope EventEnvelope::make(DomainEvent event, DeviceId device_id, Uuid correlation_id,
                                  Timestamp occurred_at) {
  return EventEnvelope{Uuid::new_v7(), correlation_id, device_id, occurred_at, 1, std::move(event)};
}

void write_json(std::string& out, const DomainEvent& e) {
  out += R"({"type":")";
  out += kVariantNames[e.index()];
  out += '"';
  std::visit(overloaded{
                 [&](const UserLoggedIn& v) {
                   key(out, "user_id");
                   json::write_id(out, v.user_id);
                   key(out, "session_id");
                   json::write_id(out, v.session_id);
                   key(out, "provider");
                   json::write_string(out, v.provider);
                 },
                 [&](const UserLoggedOut& v) {
                   key(out, "user_id");
                   json::write_id(out, v.user_id);
                   key(out, "session_id");
                   json::write_id(out, v.session_id);
                   key(out, "reason");
                   json::write_string(out, v.reason);
                 },
                 [&](const TimerStarted& v) {
                   key(out, "time_entry_id");
                   json::write_id(out, v.time_entry_id);
                   key(out, "project_id");
                   json::write_optional_int(out, v.project_id);
                   key(out, "task_id");
                   json::write_optional_int(out, v.task_id);
                 },
                 [&](const TimerPaused& v) {
                   key(out, "time_entry_id");
                   json::write_id(out, v.time_entry_id);
                   key(out, "elapsed");
                   json::write_duration(out, v.elapsed);
                 },
                 [&](const TimerResumed& v) {
                   key(out, "time_entry_id");
                   json::write_id(out, v.time_entry_id);
                 },
                 [&](const TimerStopped& v) {
                   key(out, "time_entry_id");
                   json::write_id(out, v.time_entry_id);
                   key(out, "total_elapsed");
                   json::write_duration(out, v.total_elapsed);
                   key(out, "project_id");
                   json::write_optional_int(out, v.project_id);
                   key(out, "task_id");
                   json::write_optional_int(out, v.task_id);
                 },
                 [&](const TrackingStarted&) {},
                 [&](const TrackingPaused&) {},
                 [&](const TrackingResumed&) {},
                 [&](const TrackingStopped&) {},
                 [&](const CollectorExecuted& v) {
                   key(out, "collector_id");
                   json::write_uuid(out, v.collector_id);
                   key(out, "duration");
                   json::write_duration(out, v.duration);
                   key(out, "observation_count");
                   json::write_uint(out, v.observation_count);
                 },
                 [&](const CollectorFailed& v) {
                   key(out, "collector_id");
                   json::write_uuid(out, v.collector_id);
                   key(out, "reason");
                   json::write_string(out, v.reason);
                 },
                 [&](const ObservationRecorded& v) {
                   key(out, "observation");
                   model::write_json(out, v.observation);
                 },
                 [&](const ScreenshotCaptured& v) {
                   key(out, "collector_id");
                   json::write_uuid(out, v.collector_id);
                   key(out, "storage_ref");
                   json::write_string(out, v.storage_ref);
                 },
                 [&](const SyncRequested& v) {
                   key(out, "trigger");
                   json::write_string(out, v.trigger);
                 },
                 [&](const SyncCompleted& v) {
                   key(out, "records_sent");
                   json::write_uint(out, v.records_sent);
                 },
                 [&](const SyncFailed& v) {
                   key(out, "reason");
                   json::write_string(out, v.reason);
                   key(out, "will_retry");
                   json::write_bool(out, v.will_retry);
                 },
                 [&](const ConfigurationChanged& v) {
                   key(out, "key");
                   json::write_string(out, v.key);
                   key(out, "source");
                   json::write_string(out, v.source);
                 },
                 [&](const IncidentCreated& v) {
                   key(out, "category");
                   json::write_string(out, v.category);
                   key(out, "severity");
                   out += '"';
                   out += as_str(v.severity);
                   out += '"';
                   key(out, "description");
                   json::write_string(out, v.description);
                 },
             },
             e);
  out += '}';
}

void write_json(std::string& out, const EventEnvelope& e) {
  out += R"({"event_id":)";
  json::write_uuid(out, e.event_id);
  out += R"(,"correlation_id":)";
  json::write_uuid(out, e.correlation_id);
  out += R"(,"device_id":)";
  json::write_id(out, e.device_id);
  out += R"(,"occurred_at":)";
  json::write_timestamp(out, e.occurred_at);
  out += R"(,"schema_version":)";
  json::write_uint(out, e.schema_version);
  out += R"(,"event":)";
  write_json(out, e.event);
  out += '}';
}

std::string to_json(const DomainEvent& e) {
  std::string s;
  write_json(s, e);
  return s;
}

std::string to_json(const EventEnvelope& e) {
  std::string s;
  write_json(s, e);
  return s;
}

nlohmann::json to_json_value(const DomainEvent& e) {
  // The writer's output is always valid JSON, so this parse cannot fail.
  return nlohmann::json::parse(to_json(e), nullptr, false);
}

Decoded<DomainEvent> read_domain_event(Value& v) {
  static constexpr std::string_view kExpect = "internally tagged enum DomainEvent";
  std::size_t index;
  std::size_t skip = 0;
  if (v.is_object()) {
    const Value* tag = v.find("type");
    if (!tag) return tl::unexpected(json::missing_field(v.pos(), "type"));
    QV_TRY(i, variant_index(*tag));
    index = i;
  } else if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.empty()) return tl::unexpected(json::invalid_length(v.pos(), 0, kExpect));
    QV_TRY(i, variant_index(items[0]));
    index = i;
    skip = 1;
  } else {
    return tl::unexpected(json::invalid_type(v, kExpect));
  }
  const std::string expected = "struct variant DomainEvent::" + std::string(kVariantNames[index]);
  const auto fields = field_names(index);
  if (fields.empty()) {
    // The tracking kinds carry no data; extra object keys are ignored, but a
    // positional form must hold the name alone.
    if (v.is_array() && v.as_array().size() != 1)
      return tl::unexpected(json::invalid_length(v.pos(), v.as_array().size() - 1,
                                                 "unit variant DomainEvent::" + std::string(kVariantNames[index]) +
                                                     " with 0 elements"));
    StructReader none;
    return read_fields(index, none);
  }
  QV_TRY(r, StructReader::open(v, expected, fields, true, skip));
  return read_fields(index, r);
}

Decoded<EventEnvelope> read_event_envelope(Value& v) {
  static constexpr std::array<std::string_view, 6> f = {"event_id",    "correlation_id", "device_id",
                                                        "occurred_at", "schema_version", "event"};
  QV_TRY(r, StructReader::open(v, "struct EventEnvelope", f, true));
  // Missing keys are reported in field order, so check presence first.
  for (std::size_t i = 0; i < f.size(); ++i) {
    auto present = r.required(i);
    if (!present) return tl::unexpected(present.error());
  }
  QV_TRY(event_id, r.read(0, json::read_uuid));
  QV_TRY(correlation_id, r.read(1, json::read_uuid));
  QV_TRY(device_id, r.read(2, json::read_id<DeviceIdTag>));
  QV_TRY(occurred_at, r.read(3, json::read_timestamp));
  QV_TRY(version, r.read(4, json::read_u16));
  QV_TRY(event, r.read(5, read_domain_event));
  return EventEnvelope{event_id, correlation_id, device_id, occurred_at, version, std::move(event)};
}

tl::expected<EventEnvelope, std::string> envelope_from_json(std::string_view text) {
  return parse_then<EventEnvelope>(text, read_event_envelope);
}

tl::expected<DomainEvent, std::string> event_from_json(std::string_view text) {
  return parse_then<DomainEvent>(text, read_domain_event);
}

}  // namespace qv_core::event
