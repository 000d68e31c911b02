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
#include "qv_core/json.hpp"
#include "qv_core/time.hpp"

namespace qv_core::model {

enum class Engagement : std::uint8_t { Active, Passive, Away };
std::string_view engagement_name(Engagement e);

struct ActiveWindow {
  std::string application;
  std::optional<std::string> window_title;
  friend bool operator==(const ActiveWindow&, const ActiveWindow&) = default;
};
struct IdleStatus {
  bool is_idle = false;
  WallDuration duration_idle;
  friend bool operator==(const IdleStatus&, const IdleStatus&) = default;
};
struct ActivityLevel {
  std::uint8_t score_percent = 0;
  std::uint32_t active_samples = 0;
  std::uint32_t total_samples = 0;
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

void write_json(std::string& out, const ObservationPayload& p);
void write_json(std::string& out, const Observation& o);
std::string to_json(const ObservationPayload& p);
std::string to_json(const Observation& o);

// Readers over a parsed document (strings are moved out of it).
json::Decoded<ObservationPayload> read_observation_payload(json::Value& v);
json::Decoded<Observation> read_observation(json::Value& v);
// Parses and reads in one step; the error text carries line and column.
tl::expected<ObservationPayload, std::string> observation_payload_from_json(std::string_view text);
tl::expected<Observation, std::string> observation_from_json(std::string_view text);

}  // namespace qv_core::model
