/*
 * Implements the JSON mapping that the observation header declares. Engagement values are written
 * and read by hand as name strings, while payloads and whole observations go through the shared
 * json record and tagged-enum helpers, with "type" as the payload tag. The text entry points parse
 * and read in one step.
 */
#include "qv_core/observation.hpp"

#include <array>

namespace qv_core::model {
namespace {

using json::Decoded;
using json::Value;

// Indexed by the Engagement value, so the order here must match the enum's Active, Passive, Away
// declaration.
constexpr std::array<std::string_view, 3> kEngagementNames = {"active", "passive", "away"};

}  // namespace

std::string_view engagement_name(Engagement e) { return kEngagementNames[static_cast<std::size_t>(e)]; }

std::string_view payload_type_name(const ObservationPayload& p) { return json::tag_of(p); }

void json_write(std::string& out, Engagement e) {
  out += '"';
  out += engagement_name(e);
  out += '"';
}

Decoded<Engagement> json_read(Value& v, std::type_identity<Engagement>) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "enum Engagement"));
  for (std::size_t i = 0; i < kEngagementNames.size(); ++i)
    if (v.as_string() == kEngagementNames[i]) return static_cast<Engagement>(i);
  // The error lists every accepted name, as in "expected one of `active`, `passive`, `away`".
  return tl::unexpected(json::unknown_variant(v.pos(), v.as_string(), kEngagementNames));
}

void write_json(std::string& out, const ObservationPayload& p) { json::write_tagged(out, "type", p); }
void write_json(std::string& out, const Observation& o) { json::write_record(out, o); }

std::string to_json(const ObservationPayload& p) { return json::to_text(p); }
std::string to_json(const Observation& o) { return json::to_text(o); }

Decoded<ObservationPayload> read_observation_payload(Value& v) {
  return json::read_tagged<ObservationPayload>(v, "type", "internally tagged enum ObservationPayload");
}

Decoded<Observation> read_observation(Value& v) { return json::read_record<Observation>(v); }

json::Decoded<ObservationPayload> observation_payload_from_json(std::string_view text) {
  return json::from_text<ObservationPayload>(text, read_observation_payload);
}

json::Decoded<Observation> observation_from_json(std::string_view text) {
  return json::from_text<Observation>(text, read_observation);
}

}  // namespace qv_core::model
