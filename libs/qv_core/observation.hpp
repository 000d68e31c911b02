/*
 * Declares the observation record, its six payload structs held in one variant, and a json_record
 * description per type that gives each payload its "type" tag, a label for read errors, and its
 * fields in writing order. Engagement gets hand-written json_write and json_read.
 * ObservationPayload gets the same hook names plus json_tag_key, beside the payload field of
 * Observation. Writers append into a string or return text, and readers work either on a parsed
 * json::Value or on raw text.
 */
#pragma once

// Observations: one measurement of a collector, with its six payload variants
// and their one JSON form (inside events and in the observation table).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "qv_core/identity.hpp"
#include "qv_core/json_mapping.hpp"
#include "qv_core/time.hpp"

namespace qv_core::model {

// Stored as a byte; the JSON names are lowercase words matched exactly on read.
enum class Engagement : std::uint8_t { Active, Passive, Away };
std::string_view engagement_name(Engagement e);

struct ActiveWindow {
  std::string application;
  // Reads as nullopt whether the key is absent or null, and an empty value is written as null.
  std::optional<std::string> window_title;
  friend bool operator==(const ActiveWindow&, const ActiveWindow&) = default;
};
struct IdleStatus {
  bool is_idle = false;
  // Written as {"secs","nanos"}; readers also accept a [secs, nanos] array.
  WallDuration duration_idle;
  friend bool operator==(const IdleStatus&, const IdleStatus&) = default;
};
struct ActivityLevel {
  // A u8, so 255 reads back while 256 or more is refused rather than wrapped.
  std::uint8_t score_percent = 0;
  std::uint32_t active_samples = 0;
  std::uint32_t total_samples = 0;
  // Any u64 up to 18446744073709551615 round-trips as a plain JSON integer; negative values are
  // refused.
  std::uint64_t mouse_distance_px = 0;
  Engagement engagement = Engagement::Active;
  std::uint32_t longest_gap_secs = 0;
  std::uint32_t input_bursts = 0;
  bool synthetic_input_suspected = false;
  friend bool operator==(const ActivityLevel&, const ActivityLevel&) = default;
};
struct Screenshot {
  std::string image_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool blurred = false;
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct SystemInfo {
  std::string os_name;
  std::string os_version;
  std::string hostname;
  std::uint64_t total_memory_bytes = 0;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};
struct OtherPayload {
  std::string kind;
  // An arbitrary JSON value whose unsigned, signed and floating kinds are kept, so 1 and 1.0 are
  // written back differently.
  nlohmann::json data;
  friend bool operator==(const OtherPayload&, const OtherPayload&) = default;
};

// Variant order is the payload's declaration order.
using ObservationPayload =
    std::variant<ActiveWindow, IdleStatus, ActivityLevel, Screenshot, SystemInfo, OtherPayload>;

// The JSON name of a payload's variant ("active_window", ...).
std::string_view payload_type_name(const ObservationPayload& p);

struct Observation {
  Uuid id;
  Uuid collector_id;
  DeviceId device_id;
  Timestamp occurred_at;
  ObservationPayload payload;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// ---- JSON form ----
//
// The payload is an object tagged by "type"; the observation a plain object.

// "active", "passive", "away"
void json_write(std::string& out, Engagement e);
// Accepts only a string that names one of the three values.
json::Decoded<Engagement> json_read(json::Value& v, std::type_identity<Engagement>);

// Each json_record gives the tag, a type label for errors and the fields in the order they are
// written; on read, the key order is free and unknown keys are dropped.
constexpr auto json_record(std::type_identity<ActiveWindow>) {
  using T = ActiveWindow;
  return json::tagged<T>("active_window", "struct variant ObservationPayload::ActiveWindow", {},
                         json::field("application", &T::application), json::field("window_title", &T::window_title));
}
constexpr auto json_record(std::type_identity<IdleStatus>) {
  using T = IdleStatus;
  return json::tagged<T>("idle_status", "struct variant ObservationPayload::IdleStatus", {},
                         json::field("is_idle", &T::is_idle), json::field("duration_idle", &T::duration_idle));
}
constexpr auto json_record(std::type_identity<ActivityLevel>) {
  using T = ActivityLevel;
  return json::tagged<T>("activity_level", "struct variant ObservationPayload::ActivityLevel", {},
                         json::field("score_percent", &T::score_percent),
                         json::field("active_samples", &T::active_samples),
                         json::field("total_samples", &T::total_samples),
                         json::field("mouse_distance_px", &T::mouse_distance_px),
                         json::field("engagement", &T::engagement),
                         json::field("longest_gap_secs", &T::longest_gap_secs),
                         json::field("input_bursts", &T::input_bursts),
                         json::field("synthetic_input_suspected", &T::synthetic_input_suspected));
}
constexpr auto json_record(std::type_identity<Screenshot>) {
  using T = Screenshot;
  return json::tagged<T>("screenshot", "struct variant ObservationPayload::Screenshot", {},
                         json::field("image_base64", &T::image_base64), json::field("width", &T::width),
                         json::field("height", &T::height), json::field("blurred", &T::blurred));
}
constexpr auto json_record(std::type_identity<SystemInfo>) {
  using T = SystemInfo;
  return json::tagged<T>("system_info", "struct variant ObservationPayload::SystemInfo", {},
                         json::field("os_name", &T::os_name), json::field("os_version", &T::os_version),
                         json::field("hostname", &T::hostname),
                         json::field("total_memory_bytes", &T::total_memory_bytes));
}
// "data" is any JSON value, null included, but the key must be present.
constexpr auto json_record(std::type_identity<OtherPayload>) {
  using T = OtherPayload;
  return json::tagged<T>("other", "struct variant ObservationPayload::Other", {}, json::field("kind", &T::kind),
                         json::field("data", &T::data));
}
// A plain record with no tag; its label shows as "expected struct Observation" when the document
// is not an object.
constexpr auto json_record(std::type_identity<Observation>) {
  using T = Observation;
  return json::record<T>("struct Observation", {}, json::field("id", &T::id),
                         json::field("collector_id", &T::collector_id), json::field("device_id", &T::device_id),
                         json::field("occurred_at", &T::occurred_at), json::field("payload", &T::payload));
}

void write_json(std::string& out, const ObservationPayload& p);
void write_json(std::string& out, const Observation& o);
std::string to_json(const ObservationPayload& p);
std::string to_json(const Observation& o);

// Readers over a parsed document (strings are moved out of it).
json::Decoded<ObservationPayload> read_observation_payload(json::Value& v);
json::Decoded<Observation> read_observation(json::Value& v);
// Parses and reads in one step; the error text carries line and column.
json::Decoded<ObservationPayload> observation_payload_from_json(std::string_view text);
json::Decoded<Observation> observation_from_json(std::string_view text);
// These forward to the tagged writer and reader with the same "type" key, under the hook names
// also used for Engagement above.
inline void json_write(std::string& out, const ObservationPayload& p) { write_json(out, p); }
constexpr std::string_view json_tag_key(std::type_identity<ObservationPayload>) { return "type"; }
inline json::Decoded<ObservationPayload> json_read(json::Value& v, std::type_identity<ObservationPayload>) {
  return read_observation_payload(v);
}

}  // namespace qv_core::model
