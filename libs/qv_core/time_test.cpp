/*
 * Tests for the time code: epoch-millisecond conversions both ways, the JSON, display and debug
 * text of Timestamp, a parse table of accepted and refused RFC 3339 texts, Timestamp and
 * WallDuration arithmetic at the edges of their ranges, conversion to and from the system clock,
 * the calendar helpers, and the JSON forms of both types read and written through the json
 * helpers. Table-driven loops stream the input with each check, so a failing case names itself.
 */
#include "qv_core/time.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_core/json.hpp"

namespace qv_core {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Dereferences the optional directly, so callers may pass only seconds inside the calendar range
// and nanoseconds below one second.
Timestamp at(std::int64_t secs, std::uint32_t nanos = 0) { return *Timestamp::from_unix(secs, nanos); }

// A refused text records a test failure and yields the epoch, so the calling check can still run
// and report its own mismatch.
Timestamp parsed(std::string_view text) {
  auto t = Timestamp::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Timestamp());
}

TEST(TimestampMillis, FromEpochMillisTable) {
  // The first and last representable milliseconds: the range edges in seconds, times 1000, with
  // 999 ms added at the top.
  const std::int64_t first_ms = Timestamp::kMinUnixSecs * 1000;
  const std::int64_t last_ms = Timestamp::kMaxUnixSecs * 1000 + 999;
  struct Case {
    std::int64_t millis;
    const char* json;  // nullptr: out of range, falls back to the epoch
  };
  const std::vector<Case> cases = {
      {-1, "1969-12-31T23:59:59.999Z"},
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {1'741'064'767'250, "2025-03-04T05:06:07.250Z"},
      {first_ms, "0001-01-01T00:00:00Z"},
      {last_ms, "9999-12-31T23:59:59.999Z"},
      {first_ms - 1, nullptr},
      {last_ms + 1, nullptr},
      {kI64Max, nullptr},
      {kI64Min, nullptr},
      {kI64Min + 1, nullptr},
  };
  for (const auto& c : cases) {
    // Both readers are checked on the same input: the optional form must be empty exactly where
    // the plain form falls back to the epoch.
    const Timestamp t = Timestamp::from_epoch_millis(c.millis);
    const auto maybe = Timestamp::try_from_epoch_millis(c.millis);
    if (c.json) {
      EXPECT_EQ(t.to_json_text(), c.json) << c.millis;
      ASSERT_TRUE(maybe) << c.millis;
      EXPECT_EQ(*maybe, t);
      // The round trip is exact because every input here is a whole number of milliseconds.
      EXPECT_EQ(t.to_epoch_millis(), c.millis) << "round trip";
      EXPECT_LT(t.subsec_nanos(), 1'000'000'000u);
    } else {
      EXPECT_EQ(t, Timestamp()) << c.millis;
      EXPECT_EQ(t.to_json_text(), "1970-01-01T00:00:00Z");
      EXPECT_FALSE(maybe) << c.millis;
    }
  }
}

// Each case carries sub-millisecond digits that must be dropped toward the past: .9995 s before
// the epoch is -1 s plus 999'500'000 ns, which gives -1000 + 999 = -1 ms.
TEST(TimestampMillis, ToEpochMillisRoundsTowardThePast) {
  struct Case {
    const char* text;
    std::int64_t millis;
  };
  const std::vector<Case> cases = {
      {"1969-12-31T23:59:59.9995Z", -1},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"1969-12-31T23:59:59.000000001Z", -1000},
      {"1970-01-01T00:00:00.000999999Z", 0},
      {"1970-01-01T00:00:00.001Z", 1},
      {"2025-03-04T05:06:07.250999Z", 1'741'064'767'250},
      {"0001-01-01T00:00:00Z", Timestamp::kMinUnixSecs * 1000},
      {"9999-12-31T23:59:59.999999999Z", Timestamp::kMaxUnixSecs * 1000 + 999},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text).to_epoch_millis(), c.millis) << c.text;
}

TEST(TimestampText, FractionDigitsJsonDisplayAndDebug) {
  struct Case {
    std::uint32_t nanos;
    const char* fraction;
  };
  // The width follows the value: whole milliseconds get 3 digits, whole microseconds 6, anything
  // else 9, and zero gets no dot at all.
  const std::vector<Case> cases = {
      {0, ""},           {250'000'000, ".250"},  {1'000, ".000001"}, {1, ".000000001"},
      {100'000, ".000100"}, {10, ".000000010"}, {123'456'789, ".123456789"}, {999'000'000, ".999"},
      {1'000'000, ".001"}, {999'999'000, ".999999"},
  };
  const std::int64_t secs = 1'741'064'767;  // 2025-03-04T05:06:07Z
  for (const auto& c : cases) {
    const Timestamp t = at(secs, c.nanos);
    const std::string base = "2025-03-04T05:06:07" + std::string(c.fraction);
    EXPECT_EQ(t.to_json_text(), base + "Z");
    EXPECT_EQ(t.to_rfc3339(), base + "+00:00");
    EXPECT_EQ(t.debug(), "Timestamp(" + base + "Z)");
    // The fmt formatter uses the display form with "+00:00", not the JSON form.
    EXPECT_EQ(fmt::format("{}", t), base + "+00:00");
    // Both forms read back to the same instant, nanoseconds included.
    EXPECT_EQ(parsed(t.to_json_text()), t);
    // Parsing must return every written form exactly, nanoseconds included, whichever offset
    // spelling it carries.
    EXPECT_EQ(parsed(t.to_rfc3339()), t);
  }
  EXPECT_EQ(at(Timestamp::kMinUnixSecs).to_json_text(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(at(Timestamp::kMaxUnixSecs, 999'999'999).to_json_text(), "9999-12-31T23:59:59.999999999Z");
  // Half a second before the epoch is second -1 plus 500'000'000 ns, which prints on the previous
  // day.
  EXPECT_EQ(at(-1, 500'000'000).to_json_text(), "1969-12-31T23:59:59.500Z");

  std::string out;
  // The JSON writer puts the JSON text form in quotes.
  json::write_timestamp(out, at(secs, 250'000'000));
  EXPECT_EQ(out, "\"2025-03-04T05:06:07.250Z\"");
}

TEST(TimestampText, ParseTable) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  // Accepted rows give the expected UTC form; the refused rows cover leap seconds, impossible
  // dates, offsets that push the instant outside the years 1 to 9999, and malformed separators,
  // offsets and whitespace.
  const std::vector<Case> cases = {
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04t05:06:07z", "2025-03-04T05:06:07Z"},
      {"2025-03-04 05:06:07Z", "2025-03-04T05:06:07Z"},
      {"2025-03-04T07:06:07+02:00", "2025-03-04T05:06:07Z"},
      {"2025-03-04T00:36:07-04:30", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07-00:00", "2025-03-04T05:06:07Z"},
      {"2025-03-04T05:06:07+00:00", "2025-03-04T05:06:07Z"},
      {"2025-03-05T04:06:07+23:00", "2025-03-04T05:06:07Z"},
      {"2025-03-03T06:06:07-23:00", "2025-03-04T05:06:07Z"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
      {"2025-03-04T05:06:07.5Z", "2025-03-04T05:06:07.500Z"},
      {"2025-03-04T05:06:07.1234567Z", "2025-03-04T05:06:07.123456700Z"},
      {"2025-03-04T05:06:07.123456789Z", "2025-03-04T05:06:07.123456789Z"},
      {"2025-03-04T05:06:07.1234567891234Z", "2025-03-04T05:06:07.123456789Z"},  // digits past 9 dropped
      {"2025-03-04T05:06:07.000000000000Z", "2025-03-04T05:06:07Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-00:00", "9999-12-31T23:59:59Z"},
      // refused
      {"2025-02-30T00:00:00Z", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2100-02-29T00:00:00Z", nullptr},
      {"2025-04-31T00:00:00Z", nullptr},
      {"2025-13-01T00:00:00Z", nullptr},
      {"2025-00-01T00:00:00Z", nullptr},
      {"2025-01-00T00:00:00Z", nullptr},
      {"2025-01-01T24:00:00Z", nullptr},
      {"2025-01-01T23:60:00Z", nullptr},
      {"2016-12-31T23:59:60Z", nullptr},  // leap second
      {"2016-12-31T23:59:60.5Z", nullptr},
      {"0000-12-31T23:59:59Z", nullptr},
      {"0001-01-01T00:00:00+00:01", nullptr},  // before year 1 in UTC
      {"9999-12-31T23:59:59-00:01", nullptr},  // after 9999 in UTC
      {"10000-01-01T00:00:00Z", nullptr},
      {"-0001-01-01T00:00:00Z", nullptr},
      {"+2025-03-04T05:06:07Z", nullptr},
      {"2025-03-04T05:06:07", nullptr},
      {"2025-03-04", nullptr},
      {"2025-03-04T05:06Z", nullptr},
      {"2025-03-04T05:06:07.Z", nullptr},
      {"2025-03-04T05:06:07,5Z", nullptr},
      {"2025-03-04T05:06:07+0200", nullptr},
      {"2025-03-04T05:06:07+02", nullptr},
      {"2025-03-04T05:06:07+02:0", nullptr},
      {"2025-03-04T05:06:07+24:00", nullptr},
      {"2025-03-04T05:06:07+02:60", nullptr},
      {"2025-03-04T05:06:07UTC", nullptr},
      {"2025-03-04T05:06:07Z ", nullptr},
      {" 2025-03-04T05:06:07Z", nullptr},
      {"2025-3-04T05:06:07Z", nullptr},
      {"2025/03/04T05:06:07Z", nullptr},
      {"2025-03-04X05:06:07Z", nullptr},
      {"2025-03-04T05-06-07Z", nullptr},
      {"2025-03-04T05:06:07ZZ", nullptr},
      {"", nullptr},
      {"Z", nullptr},
  };
  for (const auto& c : cases) {
    const auto t = Timestamp::parse_rfc3339(c.text);
    if (c.utc) {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(t->to_json_text(), c.utc) << c.text;
    } else {
      // The streamed message is built only when the expectation fails, that is when t holds a
      // value, so the dereference reads a real timestamp.
      EXPECT_FALSE(t) << c.text << " read as " << t->to_json_text();
    }
  }
}

TEST(TimestampText, JsonReadExpectsAnRfc3339String) {
  // A leap second in a string, a bare number, null and an object are all valid JSON, so parsing
  // succeeds, but reading a timestamp must refuse each one with the same message.
  for (const char* doc : {R"("2025-03-04T05:06:60Z")", "1741064767", "null", R"({"secs":1})"}) {
    auto v = json::parse(doc);
    ASSERT_TRUE(v) << doc;
    auto t = json::read_timestamp(*v);
    ASSERT_FALSE(t) << doc;
    EXPECT_NE(t.error().message.find("expected an RFC 3339 formatted date and time string"), std::string::npos)
        << t.error().message;
  }
}

TEST(TimestampArithmetic, SinceDifferenceAndSaturation) {
  const Timestamp a = at(100, 750'000'000);
  const Timestamp b = at(101, 0);
  ASSERT_TRUE(b.since(a));
  // 101.0 s minus 100.75 s: the nanoseconds borrow one second, giving 0 s and 250'000'000 ns.
  EXPECT_EQ(*b.since(a), WallDuration::from_millis(250));
  EXPECT_FALSE(a.since(b));
  EXPECT_EQ(*a.since(a), WallDuration());
  EXPECT_EQ(b.nanos_since_saturating(a), 250'000'000);
  EXPECT_EQ(a.nanos_since_saturating(b), -250'000'000);

  const Timestamp first = at(Timestamp::kMinUnixSecs);
  const Timestamp last = at(Timestamp::kMaxUnixSecs, 999'999'999);
  // The span from year 1 to 9999 is about 3.2e11 s, far more than the 64-bit nanosecond range of
  // about 9.2e9 s, so both directions saturate.
  EXPECT_EQ(last.nanos_since_saturating(first), kI64Max);
  EXPECT_EQ(first.nanos_since_saturating(last), kI64Min);
  ASSERT_TRUE(last.since(first));
  EXPECT_EQ(last.since(first)->secs(),
            static_cast<std::uint64_t>(Timestamp::kMaxUnixSecs - Timestamp::kMinUnixSecs));

  EXPECT_EQ(a.saturating_add(WallDuration::from_millis(250)), b);
  EXPECT_EQ(a.saturating_add_millis(1'250), at(102));
  // Adding the largest duration clamps to the last instant, keeping its 999'999'999 ns.
  EXPECT_EQ(a.saturating_add(WallDuration::max()), last);
  EXPECT_EQ(last.saturating_add(WallDuration::from_nanos(1)), last);
  // Here the sum lands exactly on the last instant without clamping; the next line overflows the
  // seconds check instead.
  EXPECT_EQ(at(Timestamp::kMaxUnixSecs, 999'999'998).saturating_add(WallDuration::from_nanos(1)), last);
  EXPECT_EQ(first.saturating_add(WallDuration::from_secs(kU64Max)), last);
  // 500'000'000 + 600'000'000 ns carries one second, which takes the seconds one past the end, so
  // the result clamps.
  EXPECT_EQ(at(Timestamp::kMaxUnixSecs - 1, 500'000'000).saturating_add(WallDuration::from_millis(1'600)), last);
}

TEST(TimestampSystem, ConversionsClampToTheClockRange) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const Timestamp t = Timestamp::from_system(now);
  // to_system keeps the clock's own precision, so the round trip equals now cast to the clock's
  // duration.
  EXPECT_EQ(t.to_system(), time_point_cast<system_clock::duration>(now));
  // -1.5 s is floored to second -2 plus 500'000'000 ns.
  const auto before_epoch = system_clock::time_point(-milliseconds(1'500));
  EXPECT_EQ(Timestamp::from_system(before_epoch).to_json_text(), "1969-12-31T23:59:58.500Z");
  // Far instants clamp instead of overflowing the clock's representation.
  EXPECT_EQ(at(Timestamp::kMaxUnixSecs).to_system(), system_clock::time_point::max());
  EXPECT_EQ(at(Timestamp::kMinUnixSecs).to_system(), system_clock::time_point::min());
  const Timestamp first = Timestamp::system_now();
  const Timestamp second = Timestamp::system_now();
  EXPECT_LE(first, second);
}

TEST(WallDurationValue, ConstructionCarryAndSaturation) {
  EXPECT_EQ(WallDuration::from_millis(1'500).secs(), 1u);
  EXPECT_EQ(WallDuration::from_millis(1'500).nanos(), 500'000'000u);
  EXPECT_EQ(WallDuration::from_nanos(kU64Max).secs(), kU64Max / 1'000'000'000);
  // 2'500'000'000 ns carries 2 s, giving 3.5 s in total.
  EXPECT_EQ(*WallDuration::from_parts(1, 2'500'000'000), WallDuration::from_millis(3'500));
  // The carried second has no room above the largest seconds value, while 999'999'999 ns needs no
  // carry and fits.
  EXPECT_FALSE(WallDuration::from_parts(kU64Max, 1'000'000'000));
  EXPECT_TRUE(WallDuration::from_parts(kU64Max, 999'999'999));
  EXPECT_EQ(WallDuration::from_parts_saturating(kU64Max, 1'000'000'000), WallDuration::max());
  EXPECT_EQ(WallDuration::max().secs(), kU64Max);
  EXPECT_EQ(WallDuration::max().nanos(), 999'999'999u);

  // Adding 500'000'000 ns gives 1'100'000'000, whose carry overflows the seconds: saturate in one
  // case, nullopt in the other.
  const WallDuration near_max = *WallDuration::from_parts(kU64Max, 600'000'000);
  EXPECT_EQ(near_max.saturating_add(WallDuration::from_millis(500)), WallDuration::max());
  EXPECT_FALSE(near_max.checked_add(WallDuration::from_millis(500)));
  EXPECT_EQ(*WallDuration::from_millis(700).checked_add(WallDuration::from_millis(800)),
            WallDuration::from_millis(1'500));
  EXPECT_EQ(WallDuration::from_millis(1'200).saturating_sub(WallDuration::from_millis(300)),
            WallDuration::from_millis(900));
  EXPECT_EQ(WallDuration::from_millis(300).saturating_sub(WallDuration::from_millis(1'200)), WallDuration());

  EXPECT_EQ(WallDuration::from_millis(1'234).as_millis_saturating(), 1'234u);
  EXPECT_EQ(WallDuration::max().as_millis_saturating(), kU64Max);
  // The largest second count that still fits in milliseconds is u64 max / 1000; one more
  // saturates.
  EXPECT_EQ(WallDuration::from_secs(kU64Max / 1000).as_millis_saturating(), kU64Max / 1000 * 1000);
  EXPECT_EQ(WallDuration::from_secs(kU64Max / 1000 + 1).as_millis_saturating(), kU64Max);
  EXPECT_EQ(WallDuration::max().as_nanos_saturating(), kU64Max);
  EXPECT_EQ(WallDuration::from_millis(3).as_nanos_saturating(), 3'000'000u);

  using namespace std::chrono;
  using Secs = std::ratio<1>;
  EXPECT_EQ((WallDuration::from_millis(1'500).to_chrono<std::int64_t, std::milli>()), milliseconds(1'500));
  EXPECT_EQ((WallDuration::max().to_chrono<std::int64_t, std::nano>()), nanoseconds::max());
  EXPECT_EQ((WallDuration::max().to_chrono<std::int64_t, std::milli>()), milliseconds::max());
  // u64 max / 2 equals the largest signed 64-bit count, so the seconds test (>=) returns
  // seconds::max.
  EXPECT_EQ((WallDuration::from_secs(kU64Max / 2).to_chrono<std::int64_t, Secs>()), seconds::max());
  // A floating-point target takes the other branch: whole seconds plus nanoseconds divided by one
  // billion.
  EXPECT_DOUBLE_EQ((WallDuration::from_millis(2'500).to_chrono<double, Secs>().count()), 2.5);
}

TEST(WallDurationValue, DebugForms) {
  struct Case {
    WallDuration d;
    const char* debug;
  };
  // The rows cover each unit branch of debug: whole seconds, milliseconds, microseconds written
  // with the micro sign's two UTF-8 bytes, nanoseconds, and fractions trimmed of trailing zeros.
  const std::vector<Case> cases = {
      {WallDuration(), "WallDuration(0ns)"},
      {WallDuration::from_millis(1'500), "WallDuration(1.5s)"},
      {WallDuration::from_millis(250), "WallDuration(250ms)"},
      {WallDuration::from_secs(90), "WallDuration(90s)"},
      {*WallDuration::from_parts(90, 1), "WallDuration(90.000000001s)"},
      {WallDuration::from_nanos(1'000), "WallDuration(1\xC2\xB5s)"},
      {WallDuration::from_nanos(1'500), "WallDuration(1.5\xC2\xB5s)"},
      {WallDuration::from_nanos(999), "WallDuration(999ns)"},
      {WallDuration::from_nanos(1'000'001), "WallDuration(1.000001ms)"},
      {WallDuration::max(), "WallDuration(18446744073709551615.999999999s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.debug(), c.debug);
}

TEST(WallDurationJson, WriteForm) {
  std::string out;
  // The written form is always an object with secs first and nanos second.
  json::write_duration(out, WallDuration());
  EXPECT_EQ(out, R"({"secs":0,"nanos":0})");
  out.clear();
  json::write_duration(out, WallDuration::from_millis(90'500));
  EXPECT_EQ(out, R"({"secs":90,"nanos":500000000})");
  out.clear();
  json::write_duration(out, WallDuration::max());
  EXPECT_EQ(out, R"({"secs":18446744073709551615,"nanos":999999999})");
}

TEST(WallDurationJson, ReadForms) {
  struct Case {
    const char* doc;
    std::optional<WallDuration> value;
    const char* error;  // part of the message when refused
  };
  const auto ms = [](std::uint64_t m) { return std::optional(WallDuration::from_millis(m)); };
  // The cases expect both an object in either key order and a two-element array, nanoseconds of
  // one second or more to be carried, an error when that carry overflows, and specific messages
  // for missing, unknown or duplicate fields and wrong types.
  const std::vector<Case> cases = {
      {R"({"secs":90,"nanos":500000000})", ms(90'500), nullptr},
      {R"({"nanos":500000000,"secs":90})", ms(90'500), nullptr},
      {R"( { "secs" : 0 , "nanos" : 0 } )", ms(0), nullptr},
      {"[90,500000000]", ms(90'500), nullptr},
      {R"({"secs":1,"nanos":2500000000})", ms(3'500), nullptr},
      {"[1,4294967295]", std::optional(*WallDuration::from_parts(1, 4'294'967'295)), nullptr},
      {R"({"secs":18446744073709551615,"nanos":999999999})", std::optional(WallDuration::max()), nullptr},
      {R"({"secs":18446744073709551615,"nanos":1000000000})", std::nullopt, "overflow deserializing Duration"},
      {"[18446744073709551615,1000000000]", std::nullopt, "overflow deserializing Duration"},
      {R"({"secs":1})", std::nullopt, "missing field `nanos`"},
      {R"({"nanos":1})", std::nullopt, "missing field `secs`"},
      {"{}", std::nullopt, "missing field `secs`"},
      {R"({"secs":1,"nanos":2,"millis":3})", std::nullopt, "unknown field `millis`"},
      {R"({"secs":1,"secs":1,"nanos":2})", std::nullopt, "duplicate field `secs`"},
      {"[1]", std::nullopt, "with 2 elements"},
      {"[1,2,3]", std::nullopt, "with 2 elements"},
      {"[]", std::nullopt, "with 2 elements"},
      {R"({"secs":-1,"nanos":0})", std::nullopt, "expected u64 in field `secs`"},
      {R"({"secs":1.5,"nanos":0})", std::nullopt, "floating point `1.5`"},
      {R"({"secs":1,"nanos":4294967296})", std::nullopt, "expected u32 in field `nanos`"},
      {R"({"secs":"1","nanos":0})", std::nullopt, "invalid type: string \"1\""},
      {R"({"secs":null,"nanos":0})", std::nullopt, "invalid type: null"},
      {"90", std::nullopt, "expected struct Duration"},
      {R"("90s")", std::nullopt, "expected struct Duration"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.doc);
    // When the document fails to parse at all, the case must be a refused one, and its text is
    // looked for in the parser's message.
    if (!v) {
      ASSERT_FALSE(c.value) << c.doc;
      EXPECT_NE(v.error().message.find(c.error), std::string::npos) << v.error().message;
      continue;
    }
    auto d = json::read_duration(*v);
    if (c.value) {
      ASSERT_TRUE(d) << c.doc << ": " << d.error().to_string();
      EXPECT_EQ(*d, *c.value) << c.doc;
    } else {
      ASSERT_FALSE(d) << c.doc;
      EXPECT_NE(d.error().message.find(c.error), std::string::npos) << c.doc << ": " << d.error().message;
      // Every read error must also carry a line and column position in its string form.
      EXPECT_NE(d.error().to_string().find("at line 1 column "), std::string::npos);
    }
  }
}

TEST(Calendar, CivilDaysRoundTrip) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 2000-03-01 is day 11'017, as traced through the era arithmetic.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  // Samples every 97th day from year 1 to 9999, about 37'650 days, and checks that converting each
  // to a date and back gives the same day number.
  for (std::int64_t z = days_from_civil(1, 1, 1); z <= days_from_civil(9999, 12, 31); z += 97) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(z, y, m, d);
    ASSERT_EQ(days_from_civil(y, m, d), z);
  }
}

}  // namespace
}  // namespace qv_core
