/*
 * Holds the name tables for event kinds and incident severities, the severity's JSON read and
 * write, and the entry points that write and read events and envelopes through the json mapping.
 * Reading a DomainEvent first finds the variant's index from the "type" key of an object or the
 * first element of an array. It then calls that alternative's field reader through a table built
 * at compile time, telling it how many leading array elements to skip.
 */
#include "qv_core/event.hpp"

#include <array>
#include <utility>

#include "qv_core/try.hpp"

namespace qv_core::event {
namespace {

using json::Decoded;
using json::Value;

// The variant names, which are the events' tags, in EventKind order.
constexpr const auto& kVariantNames = json::TagsOf<DomainEvent>::value;

// Indexed by the EventKind value in as_str, so the order must follow the enum.
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "user_logged_in",      "user_logged_out",    "timer_started",   "timer_paused",
    "timer_resumed",       "timer_stopped",      "tracking_started", "tracking_paused",
    "tracking_resumed",    "tracking_stopped",   "collector_executed", "collector_failed",
    "observation_recorded", "screenshot_captured", "sync_requested", "sync_completed",
    "sync_failed",         "configuration_changed", "incident_created"};

// Indexed by the IncidentSeverity value; a name's position is also the number the reader accepts
// for it.
constexpr std::array<std::string_view, 3> kSeverityNames = {"info", "warning", "critical"};

// A linear search over the tags; a non-string tag is a type error and an unknown one lists the
// expected names.
Decoded<std::size_t> variant_index(const Value& name) {
  if (!name.is_string()) return tl::unexpected(json::invalid_type(name, "variant identifier"));
  for (std::size_t i = 0; i < kVariantNames.size(); ++i)
    if (name.as_string() == kVariantNames[i]) return i;
  return tl::unexpected(json::unknown_variant(name.pos(), name.as_string(), kVariantNames));
}

// The fields of the event at `index` from v (an object, or an array whose
// first `skip` elements hold the name).
template <std::size_t I>
Decoded<DomainEvent> read_event_fields(Value& v, std::size_t skip) {
  using T = std::variant_alternative_t<I, DomainEvent>;
  // With no fields there is nothing for read_fields to consume; e.g. ["TrackingStarted", 1] has
  // length 2 and fails as holding 1 element.
  if constexpr (json::description_of<T>.kSize == 0) {
    // The tracking kinds carry no data; extra object keys are ignored, but a
    // positional form must hold the name alone.
    if (v.is_array() && v.as_array().size() != 1)
      return tl::unexpected(json::invalid_length(
          v.pos(), v.as_array().size() - 1, "unit variant DomainEvent::" + std::string(kVariantNames[I]) + " with 0 elements"));
    return DomainEvent(std::in_place_index<I>);
  } else {
    QV_TRY(event, json::read_fields<T>(v, skip));
    return DomainEvent(std::in_place_index<I>, std::move(event));
  }
}

template <std::size_t... I>
Decoded<DomainEvent> read_event_at(std::size_t index, Value& v, std::size_t skip, std::index_sequence<I...>) {
  using Reader = Decoded<DomainEvent> (*)(Value&, std::size_t);
  // One reader per alternative, so a run-time index picks the matching template instance; index
  // comes from variant_index, a position among the tags.
  static constexpr std::array<Reader, sizeof...(I)> kReaders = {&read_event_fields<I>...};
  return kReaders[index](v, skip);
}

}  // namespace

// Each function casts the enum to an array index, relying on the tables' order.
std::string_view as_str(EventKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view variant_name(EventKind kind) { return kVariantNames[static_cast<std::size_t>(kind)]; }
std::string_view as_str(IncidentSeverity s) { return kSeverityNames[static_cast<std::size_t>(s)]; }

void json_write(std::string& out, IncidentSeverity s) {
  out += '"';
  out += as_str(s);
  out += '"';
}

Decoded<IncidentSeverity> json_read(Value& v, std::type_identity<IncidentSeverity>) {
  static constexpr std::string_view kExpect = "enum IncidentSeverity";
  // A name match is exact and case-sensitive; anything else fails listing the three names.
  auto by_name = [&](const std::string& s, json::Position at) -> Decoded<IncidentSeverity> {
    for (std::size_t i = 0; i < kSeverityNames.size(); ++i)
      if (s == kSeverityNames[i]) return static_cast<IncidentSeverity>(i);
    return tl::unexpected(json::unknown_variant(at, s, kSeverityNames));
  };
  switch (v.type()) {
    case Value::Type::String:
      return by_name(v.as_string(), v.pos());
    case Value::Type::UInt:
      // A number is taken as the index: 2 reads as Critical, 3 fails.
      if (v.as_uint() < kSeverityNames.size()) return static_cast<IncidentSeverity>(v.as_uint());
      return tl::unexpected(json::invalid_value(v, "variant index 0 <= i < 3"));
    case Value::Type::Object: {
      // The externally tagged unit form: {"critical": null}.
      const auto& members = v.as_object();
      if (members.size() != 1) return tl::unexpected(json::invalid_value(v, "map with a single key"));
      if (!members[0].value.is_null()) return tl::unexpected(json::invalid_type(members[0].value, "unit variant"));
      // The key is looked up as in the string form, but errors point at the object's position.
      return by_name(members[0].key, v.pos());
    }
    default:
      return tl::unexpected(json::invalid_type(v, kExpect));
  }
}

EventEnvelope EventEnvelope::make(DomainEvent event, DeviceId device_id, Uuid correlation_id,
                                  Timestamp occurred_at) {
  // event_id comes from Uuid::new_v7 and schema_version is fixed at 1; the other fields are the
  // caller's.
  return EventEnvelope{Uuid::new_v7(), correlation_id, device_id, occurred_at, 1, std::move(event)};
}

void write_json(std::string& out, const DomainEvent& e) { json::write_tagged(out, "type", e); }
void write_json(std::string& out, const EventEnvelope& e) { json::write_record(out, e); }
std::string to_json(const DomainEvent& e) { return json::to_text(e); }
std::string to_json(const EventEnvelope& e) { return json::to_text(e); }

nlohmann::json to_json_value(const DomainEvent& e) {
  // The writer's output is always valid JSON, so this parse cannot fail.
  return nlohmann::json::parse(to_json(e), nullptr, false);
}

Decoded<DomainEvent> read_domain_event(Value& v) {
  static constexpr std::string_view kExpect = "internally tagged enum DomainEvent";
  std::size_t index;
  // skip stays 0 for an object, whose tag sits among the fields by key; for an array it becomes 1
  // so the name is not read as the first field.
  std::size_t skip = 0;
  if (v.is_object()) {
    const Value* tag = v.find("type");
    if (!tag) return tl::unexpected(json::missing_field(v.pos(), "type"));
    QV_TRY(i, variant_index(*tag));
    index = i;
  } else if (v.is_array()) {
    const auto& items = v.as_array();
    // An empty array has no name to read, so it fails as a length error of 0.
    if (items.empty()) return tl::unexpected(json::invalid_length(v.pos(), 0, kExpect));
    QV_TRY(i, variant_index(items[0]));
    index = i;
    skip = 1;
  } else {
    return tl::unexpected(json::invalid_type(v, kExpect));
  }
  return read_event_at(index, v, skip, std::make_index_sequence<kEventKindCount>{});
}

Decoded<EventEnvelope> read_event_envelope(Value& v) { return json::read_record<EventEnvelope>(v); }

json::Decoded<EventEnvelope> envelope_from_json(std::string_view text) {
  // Parses the text and reads it with read_event_envelope, whose event field is read through the
  // DomainEvent hook in the header.
  return json::from_text<EventEnvelope>(text, read_event_envelope);
}

json::Decoded<DomainEvent> event_from_json(std::string_view text) {
  return json::from_text<DomainEvent>(text, read_domain_event);
}

}  // namespace qv_core::event
