/*
 * Checks the JSON form of observation payloads and whole observations against fixed golden
 * strings, round trips, and tables of rejected documents. Sample payloads come from
 * qv_testing::samples in a fixed order that the golden and name lists mirror index by index. The
 * reading tests go through the text entry points, so every failure message must also carry its
 * line and column.
 */
#include "qv_core/observation.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_testing/samples.hpp"

namespace qv_core::model {
namespace {

namespace s = qv_testing::samples;

TEST(ObservationJson, GoldenPayloads) {
  // One golden string per sample, in sample order; the activity sample carries the u64 and u32
  // maxima to show they are written as plain integers.
  const std::vector<std::string> golden = {
      "{\"type\":\"active_window\",\"application\":\"firefox\",\"window_title\":\"Quarterly report \xE2\x80\x94 Draft\"}",
      R"({"type":"active_window","application":"xterm","window_title":null})",
      R"({"type":"idle_status","is_idle":true,"duration_idle":{"secs":720,"nanos":0}})",
      R"({"type":"activity_level","score_percent":83,"active_samples":25,"total_samples":30,"mouse_distance_px":18446744073709551615,"engagement":"passive","longest_gap_secs":4294967295,"input_bursts":7,"synthetic_input_suspected":true})",
      R"({"type":"screenshot","image_base64":"/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwg","width":1920,"height":1080,"blurred":false})",
      R"({"type":"system_info","os_name":"Ubuntu","os_version":"24.04","hostname":"dev-box","total_memory_bytes":16777216000})",
      R"({"type":"other","kind":"custom","data":{"list":[1,-2,3.5,"x",null,true,{"deep":[[]]}],"n":{}}})",
  };
  const auto payloads = s::payloads();
  // Guards against the sample list and the golden list drifting apart in length.
  ASSERT_EQ(golden.size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(to_json(payloads[i]), golden[i]);

  // The fixed observation writes id, collector_id, device_id and occurred_at, in that order,
  // before the tagged payload under "payload".
  EXPECT_EQ(to_json(s::observation(IdleStatus{true, WallDuration::from_secs(720)})),
            R"({"id":"01960000-0000-7000-8000-0000000000b0","collector_id":"01960000-0000-7000-8000-0000000000c0","device_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","occurred_at":"2025-03-04T05:06:07.250Z","payload":{"type":"idle_status","is_idle":true,"duration_idle":{"secs":720,"nanos":0}}})");
}

TEST(ObservationJson, EveryPayloadRoundTrips) {
  // Extra edge values: empty strings, the u8 and u32 maxima, null data, and data holding floats, a
  // large exponent, the u64 maximum, the i64 minimum and escaped characters including a surrogate
  // pair.
  auto payloads = s::payloads();
  payloads.push_back(ActiveWindow{"", std::string()});
  payloads.push_back(ActivityLevel{255, 0, 0, 0, Engagement::Away, 0, 0, false});
  payloads.push_back(ActivityLevel{0, 1, 1, 1, Engagement::Active, 1, 1, false});
  payloads.push_back(Screenshot{"", 0, 4'294'967'295u, true});
  payloads.push_back(OtherPayload{"", nullptr});
  payloads.push_back(OtherPayload{"k", nlohmann::json::parse(R"([1.0,1e300,-0.5,18446744073709551615,-9223372036854775808,"\u0001\ud83d\ude00"])")});
  for (const auto& p : payloads) {
    auto back = observation_payload_from_json(to_json(p));
    ASSERT_TRUE(back) << to_json(p) << ": " << back.error();
    // Both value equality and byte-identical re-encoding are required, so a reader that normalised
    // data would fail here.
    EXPECT_EQ(*back, p) << to_json(p);
    EXPECT_EQ(to_json(*back), to_json(p));

    // The whole observation keeps its instant to the nanosecond.
    Observation o = s::observation(p);
    // An instant with 123456789 nanoseconds checks that occurred_at keeps full precision inside
    // the record.
    o.occurred_at = *Timestamp::from_unix(1'741'064'767, 123'456'789);
    auto whole = observation_from_json(to_json(o));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, o);
  }
}

TEST(ObservationJson, OtherDataKeepsNumberKinds) {
  // 1 reads as unsigned, -1 as signed, and 1.0 and 2.5e0 as floating. On writing, 1.0 keeps its
  // point but 2.5e0 prints as 2.5, so the number kind survives but not its spelling.
  auto back = observation_payload_from_json(R"({"type":"other","kind":"k","data":[1,1.0,-1,2.5e0]})");
  ASSERT_TRUE(back) << back.error();
  const auto& data = std::get<OtherPayload>(*back).data;
  EXPECT_TRUE(data[0].is_number_unsigned());
  EXPECT_TRUE(data[1].is_number_float());
  EXPECT_TRUE(data[2].is_number_integer());
  EXPECT_TRUE(data[3].is_number_float());
  EXPECT_EQ(to_json(*back), R"({"type":"other","kind":"k","data":[1,1.0,-1,2.5]})");
}

TEST(ObservationJson, ReadingRules) {
  struct Case {
    std::string doc;  // a payload
    std::optional<ObservationPayload> value;
    const char* error;
  };
  // The accepted rows show free key order, window_title absent or null, extra keys dropped, and
  // data null or nested. The rejected rows cover missing and duplicate keys, wrong types, 256 and
  // 300 for a u8, a negative u64, a fractional width, case or spelling changes in a tag or
  // engagement, an empty tag, and non-object documents.
  const std::vector<Case> cases = {
      {R"({"type":"active_window","application":"a","window_title":null})", ActiveWindow{"a", std::nullopt}, nullptr},
      {R"({"type":"active_window","application":"a"})", ActiveWindow{"a", std::nullopt}, nullptr},
      {R"({"application":"a","window_title":"t","type":"active_window"})", ActiveWindow{"a", "t"}, nullptr},
      {R"({"type":"active_window","window_title":"t"})", std::nullopt, "missing field `application`"},
      {R"({"type":"active_window","application":"a","window_title":5})", std::nullopt,
       "invalid type: integer `5`, expected a string in field `window_title`"},
      {R"({"is_idle":false,"duration_idle":{"nanos":5,"secs":1},"type":"idle_status"})",
       IdleStatus{false, *WallDuration::from_parts(1, 5)}, nullptr},
      {R"({"type":"idle_status","is_idle":true})", std::nullopt, "missing field `duration_idle`"},
      {R"({"type":"idle_status","is_idle":1,"duration_idle":[0,0]})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"activity_level","score_percent":100,"active_samples":1,"total_samples":1,"mouse_distance_px":0,"engagement":"away","longest_gap_secs":0,"input_bursts":0,"synthetic_input_suspected":false,"extra":"dropped"})",
       ActivityLevel{100, 1, 1, 0, Engagement::Away, 0, 0, false}, nullptr},
      {R"({"type":"activity_level","score_percent":256,"active_samples":1,"total_samples":1,"mouse_distance_px":0,"engagement":"away","longest_gap_secs":0,"input_bursts":0,"synthetic_input_suspected":false})",
       std::nullopt, "invalid value: integer `256`, expected u8 in field `score_percent`"},
      {R"({"type":"activity_level","score_percent":300,"active_samples":1,"total_samples":1,"mouse_distance_px":0,"engagement":"away","longest_gap_secs":0,"input_bursts":0,"synthetic_input_suspected":false})",
       std::nullopt, "invalid value: integer `300`, expected u8"},
      {R"({"type":"activity_level","score_percent":1,"active_samples":1,"total_samples":1,"mouse_distance_px":0,"engagement":"Away","longest_gap_secs":0,"input_bursts":0,"synthetic_input_suspected":false})",
       std::nullopt, "unknown variant `Away`, expected one of `active`, `passive`, `away` in field `engagement`"},
      {R"({"type":"activity_level","score_percent":1,"active_samples":1,"total_samples":1,"mouse_distance_px":0,"engagement":"idle","longest_gap_secs":0,"input_bursts":0,"synthetic_input_suspected":false})",
       std::nullopt, "unknown variant `idle`"},
      {R"({"type":"activity_level","score_percent":1,"active_samples":1,"total_samples":1,"mouse_distance_px":-1,"engagement":"away","longest_gap_secs":0,"input_bursts":0,"synthetic_input_suspected":false})",
       std::nullopt, "expected u64"},
      {R"({"type":"activity_level","score_percent":1})", std::nullopt, "missing field `active_samples`"},
      {R"({"type":"screenshot","image_base64":"","width":1,"height":2,"blurred":true})",
       Screenshot{"", 1, 2, true}, nullptr},
      {R"({"type":"screenshot","image_base64":"","width":1.5,"height":2,"blurred":true})", std::nullopt,
       "floating point `1.5`"},
      {R"({"type":"system_info","os_name":"a","os_version":"b","hostname":"c"})", std::nullopt,
       "missing field `total_memory_bytes`"},
      {R"({"type":"other","kind":"k","data":null})", OtherPayload{"k", nullptr}, nullptr},
      {R"({"type":"other","kind":"k"})", std::nullopt, "missing field `data`"},
      {R"({"data":{"a":[{"b":[1,2]}]},"kind":"k","type":"other"})",
       OtherPayload{"k", nlohmann::json::parse(R"({"a":[{"b":[1,2]}]})")}, nullptr},
      {R"({"type":"other","kind":"k","data":{"a":1,"a":2}})", std::nullopt, "duplicate field `a`"},
      // the tag
      {R"({"type":"Idle_status","is_idle":true,"duration_idle":[0,0]})", std::nullopt,
       "unknown variant `Idle_status`, expected one of `active_window`, `idle_status`, `activity_level`, "
       "`screenshot`, `system_info`, `other`"},
      {R"({"type":"idleStatus","is_idle":true,"duration_idle":[0,0]})", std::nullopt, "unknown variant `idleStatus`"},
      {R"({"type":"IdleStatus","is_idle":true,"duration_idle":[0,0]})", std::nullopt, "unknown variant `IdleStatus`"},
      {R"({"type":"","is_idle":true})", std::nullopt, "unknown variant ``"},
      {R"({"type":1})", std::nullopt, "invalid type: integer `1`"},
      {R"({"is_idle":true,"duration_idle":[0,0]})", std::nullopt, "missing field `type`"},
      {R"({"type":"idle_status","type":"idle_status","is_idle":true,"duration_idle":[0,0]})", std::nullopt,
       "duplicate field `type`"},
      {R"({"type":"idle_status","is_idle":true,"is_idle":true,"duration_idle":[0,0]})", std::nullopt,
       "duplicate field `is_idle`"},
      {R"(["idle_status",true,[0,0]])", std::nullopt, "expected internally tagged enum ObservationPayload"},
      {"null", std::nullopt, "expected internally tagged enum ObservationPayload"},
  };
  for (const auto& c : cases) {
    auto r = observation_payload_from_json(c.doc);
    if (c.value) {
      ASSERT_TRUE(r) << c.doc << "\n-> " << r.error().to_string();
      EXPECT_EQ(*r, *c.value) << c.doc;
    } else {
      ASSERT_FALSE(r) << c.doc;
      // The expected text is a substring, and the second check requires every error to carry the
      // position suffix added by the text entry point.
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.doc << "\n-> " << r.error().to_string();
      EXPECT_NE(r.error().to_string().find(" at line 1 column "), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(ObservationJson, ObservationRecordRules) {
  const std::string payload = R"({"type":"idle_status","is_idle":true,"duration_idle":[1,0]})";
  // The four record fields that come before the payload; the rows splice them with a payload to
  // drop, duplicate or reorder keys.
  const std::string base = R"("id":"01960000-0000-7000-8000-0000000000b0","collector_id":"01960000-0000-7000-8000-0000000000c0","device_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","occurred_at":"2025-03-04T05:06:07.250Z")";
  // Keys in any order, unknown keys ignored.
  auto ok = observation_from_json(R"({"payload":)" + payload + R"(,"x":[{}],)" + base + "}");
  ASSERT_TRUE(ok) << ok.error();
  // duration_idle given as [1,0] reads as one second, equal to the sample built with from_secs(1).
  EXPECT_EQ(*ok, s::observation(IdleStatus{true, WallDuration::from_secs(1)}));

  struct Case {
    std::string doc;
    const char* error;
  };
  // Payload errors surface through the record, and anything after the closing brace, even valid
  // JSON, fails as trailing characters.
  const std::vector<Case> cases = {
      {"{" + base + "}", "missing field `payload`"},
      {R"({"payload":)" + payload + "}", "missing field `id`"},
      {R"({"id":"01960000-0000-7000-8000-0000000000b0",)" + base + R"(,"payload":)" + payload + "}",
       "duplicate field `id`"},
      {"{" + base + R"(,"payload":{"type":"idle_status","is_idle":true}})", "missing field `duration_idle`"},
      {"{" + base + R"(,"payload":null})", "expected internally tagged enum ObservationPayload"},
      {R"(["01960000-0000-7000-8000-0000000000b0"])", "expected struct Observation"},
      {"{" + base + R"(,"payload":)" + payload + "} []", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = observation_from_json(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << c.doc << "\n-> " << r.error().to_string();
  }
}

TEST(ObservationJson, PayloadNames) {
  // active_window appears twice because the samples hold two window payloads, one with a title and
  // one with null.
  const std::vector<std::string_view> names = {"active_window", "active_window", "idle_status", "activity_level",
                                               "screenshot",    "system_info",   "other"};
  const auto payloads = s::payloads();
  for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(payload_type_name(payloads[i]), names[i]);
  EXPECT_EQ(engagement_name(Engagement::Active), "active");
  EXPECT_EQ(engagement_name(Engagement::Passive), "passive");
  EXPECT_EQ(engagement_name(Engagement::Away), "away");
}

}  // namespace
}  // namespace qv_core::model
