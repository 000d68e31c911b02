#include "qv_core/observation.hpp"

#include "qv_core/overloaded.hpp"

#include "qv_core/try.hpp"

#include <array>

namespace qv_core::model {
namespace {

using json::Decoded;
using json::StructReader;
using json::Value;

constexpr std::array<std::string_view, 6> kPayloadNames = {"active_window", "idle_status", "activity_level",
                                                            "screenshot", "system_info", "other"};
constexpr std::array<std::string_view, 3> kEngagementNames = {"active", "passive", "away"};

Decoded<Engagement> read_engagement(const Value& v) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "enum Engagement"));
  for (std::size_t i = 0; i < kEngagementNames.size(); ++i)
    if (v.as_string() == kEngagementNames[i]) return static_cast<Engagement>(i);
  return tl::unexpected(json::unknown_variant(v.pos(), v.as_string(), kEngagementNames));
}

Decoded<std::optional<std::string>> take_optional_string(StructReader& r, std::size_t i) {
  Value* v = r.optional(i);
  if (!v) return std::optional<std::string>();
  auto s = json::take_string(*v);
  if (!s) return tl::unexpected(json::in_field(std::move(s).error(), r.field_name(i)));
  return std::optional<std::string>(std::move(*s));
}

Decoded<ObservationPayload> read_variant(Value& v, std::size_t index) {
  switch (index) {
    case 0: {
      static constexpr std::array<std::string_view, 2> f = {"application", "window_title"};
      QV_TRY(r, StructReader::open(v, "struct variant ObservationPayload::ActiveWindow", f, false));
      QV_TRY(app, r.read(0, json::take_string));
      QV_TRY(title, take_optional_string(r, 1));
      return ActiveWindow{std::move(app), std::move(title)};
    }
    case 1: {
      static constexpr std::array<std::string_view, 2> f = {"is_idle", "duration_idle"};
      QV_TRY(r, StructReader::open(v, "struct variant ObservationPayload::IdleStatus", f, false));
      QV_TRY(idle, r.read(0, json::read_bool));
      QV_TRY(dur, r.read(1, json::read_duration));
      return IdleStatus{idle, dur};
    }
    case 2: {
      static constexpr std::array<std::string_view, 8> f = {
          "score_percent", "active_samples",   "total_samples", "mouse_distance_px",
          "engagement",    "longest_gap_secs", "input_bursts",  "synthetic_input_suspected"};
      QV_TRY(r, StructReader::open(v, "struct variant ObservationPayload::ActivityLevel", f, false));
      ActivityLevel a;
      QV_TRY(score, r.read(0, json::read_u8));
      QV_TRY(active, r.read(1, json::read_u32));
      QV_TRY(total, r.read(2, json::read_u32));
      QV_TRY(dist, r.read(3, json::read_u64));
      QV_TRY(eng, r.read(4, read_engagement));
      QV_TRY(gap, r.read(5, json::read_u32));
      QV_TRY(bursts, r.read(6, json::read_u32));
      QV_TRY(synth, r.read(7, json::read_bool));
      a.score_percent = score;
      a.active_samples = active;
      a.total_samples = total;
      a.mouse_distance_px = dist;
      a.engagement = eng;
      a.longest_gap_secs = gap;
      a.input_bursts = bursts;
      a.synthetic_input_suspected = synth;
      return a;
    }
    case 3: {
      static constexpr std::array<std::string_view, 4> f = {"image_base64", "width", "height", "blurred"};
      QV_TRY(r, StructReader::open(v, "struct variant ObservationPayload::Screenshot", f, false));
      QV_TRY(img, r.read(0, json::take_string));
      QV_TRY(w, r.read(1, json::read_u32));
      QV_TRY(h, r.read(2, json::read_u32));
      QV_TRY(b, r.read(3, json::read_bool));
      return Screenshot{std::move(img), w, h, b};
    }
    case 4: {
      static constexpr std::array<std::string_view, 4> f = {"os_name", "os_version", "hostname",
                                                            "total_memory_bytes"};
      QV_TRY(r, StructReader::open(v, "struct variant ObservationPayload::SystemInfo", f, false));
      QV_TRY(name, r.read(0, json::take_string));
      QV_TRY(ver, r.read(1, json::take_string));
      QV_TRY(host, r.read(2, json::take_string));
      QV_TRY(mem, r.read(3, json::read_u64));
      return SystemInfo{std::move(name), std::move(ver), std::move(host), mem};
    }
    default: {
      static constexpr std::array<std::string_view, 2> f = {"kind", "data"};
      QV_TRY(r, StructReader::open(v, "struct variant ObservationPayload::Other", f, false));
      QV_TRY(kind, r.read(0, json::take_string));
      // "data" is any JSON value, null included, but the key must be present.
      QV_TRY(data, r.required(1));
      return OtherPayload{std::move(kind), data->to_nlohmann()};
    }
  }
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

std::string_view engagement_name(Engagement e) { return kEngagementNames[static_cast<std::size_t>(e)]; }

std::string_view payload_type_name(const ObservationPayload& p) { return kPayloadNames[p.index()]; }

void write_json(std::string& out, const ObservationPayload& p) {
  out += R"({"type":")";
  out += payload_type_name(p);
  out += '"';
  std::visit(overloaded{
                 [&](const ActiveWindow& a) {
                   out += R"(,"application":)";
                   json::write_string(out, a.application);
                   out += R"(,"window_title":)";
                   if (a.window_title) {
                     json::write_string(out, *a.window_title);
                   } else {
                     out += "null";
                   }
                 },
                 [&](const IdleStatus& i) {
                   out += R"(,"is_idle":)";
                   json::write_bool(out, i.is_idle);
                   out += R"(,"duration_idle":)";
                   json::write_duration(out, i.duration_idle);
                 },
                 [&](const ActivityLevel& a) {
                   out += R"(,"score_percent":)";
                   json::write_uint(out, a.score_percent);
                   out += R"(,"active_samples":)";
                   json::write_uint(out, a.active_samples);
                   out += R"(,"total_samples":)";
                   json::write_uint(out, a.total_samples);
                   out += R"(,"mouse_distance_px":)";
                   json::write_uint(out, a.mouse_distance_px);
                   out += R"(,"engagement":")";
                   out += engagement_name(a.engagement);
                   out += R"(","longest_gap_secs":)";
                   json::write_uint(out, a.longest_gap_secs);
                   out += R"(,"input_bursts":)";
                   json::write_uint(out, a.input_bursts);
                   out += R"(,"synthetic_input_suspected":)";
                   json::write_bool(out, a.synthetic_input_suspected);
                 },
                 [&](const Screenshot& s) {
                   out += R"(,"image_base64":)";
                   json::write_string(out, s.image_base64);
                   out += R"(,"width":)";
                   json::write_uint(out, s.width);
                   out += R"(,"height":)";
                   json::write_uint(out, s.height);
                   out += R"(,"blurred":)";
                   json::write_bool(out, s.blurred);
                 },
                 [&](const SystemInfo& s) {
                   out += R"(,"os_name":)";
                   json::write_string(out, s.os_name);
                   out += R"(,"os_version":)";
                   json::write_string(out, s.os_version);
                   out += R"(,"hostname":)";
                   json::write_string(out, s.hostname);
                   out += R"(,"total_memory_bytes":)";
                   json::write_uint(out, s.total_memory_bytes);
                 },
                 [&](const OtherPayload& o) {
                   out += R"(,"kind":)";
                   json::write_string(out, o.kind);
                   out += R"(,"data":)";
                   json::write_nlohmann(out, o.data);
                 },
             },
             p);
  out += '}';
}

void write_json(std::string& out, const Observation& o) {
  out += R"({"id":)";
  json::write_uuid(out, o.id);
  out += R"(,"collector_id":)";
  json::write_uuid(out, o.collector_id);
  out += R"(,"device_id":)";
  json::write_id(out, o.device_id);
  out += R"(,"occurred_at":)";
  json::write_timestamp(out, o.occurred_at);
  out += R"(,"payload":)";
  write_json(out, o.payload);
  out += '}';
}

std::string to_json(const ObservationPayload& p) {
  std::string s;
  write_json(s, p);
  return s;
}

std::string to_json(const Observation& o) {
  std::string s;
  write_json(s, o);
  return s;
}

Decoded<ObservationPayload> read_observation_payload(Value& v) {
  static constexpr std::string_view kExpect = "internally tagged enum ObservationPayload";
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, kExpect));
  QV_TRY(tag, json::read_tag(v, "type", kExpect));
  for (std::size_t i = 0; i < kPayloadNames.size(); ++i)
    if (tag == kPayloadNames[i]) return read_variant(v, i);
  return tl::unexpected(json::unknown_variant(v.find("type")->pos(), tag, kPayloadNames));
}

Decoded<Observation> read_observation(Value& v) {
  static constexpr std::array<std::string_view, 5> f = {"id", "collector_id", "device_id", "occurred_at",
                                                        "payload"};
  QV_TRY(r, StructReader::open(v, "struct Observation", f, false));
  QV_TRY(id, r.read(0, json::read_uuid));
  QV_TRY(collector, r.read(1, json::read_uuid));
  QV_TRY(device, r.read(2, json::read_id<DeviceIdTag>));
  QV_TRY(at, r.read(3, json::read_timestamp));
  QV_TRY(payload, r.read(4, read_observation_payload));
  return Observation{id, collector, device, at, std::move(payload)};
}

tl::expected<ObservationPayload, std::string> observation_payload_from_json(std::string_view text) {
  return parse_then<ObservationPayload>(text, read_observation_payload);
}

tl::expected<Observation, std::string> observation_from_json(std::string_view text) {
  return parse_then<Observation>(text, read_observation);
}

}  // namespace qv_core::model
