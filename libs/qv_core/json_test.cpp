/*
 * Tests the JSON core. The parser is checked for its refusal messages, number kinds, depth and
 * value-count limits, duplicate keys and line/column positions. The typed readers and the
 * positional StructReader, the writers for strings, integers and nlohmann values, and UTF-8
 * validation and sanitizing are tested too. Sanitizing is compared with an independent reference
 * built from Unicode Table 3-7. A seeded random byte generator then drives a round trip of
 * arbitrary bytes through every text field of events and observations. Invalid bytes must come
 * back as the sanitized text.
 */
#include "qv_core/json.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_core/event.hpp"
#include "qv_core/observation.hpp"
#include "qv_testing/samples.hpp"

namespace qv_core::json {
namespace {

namespace s = qv_testing::samples;

// Depth 3 gives `[[[]]]`: one nesting level per bracket pair.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives `{"k":{"k":0}}`: one level per object, with a number at the bottom.
std::string nested_objects(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i) doc += R"({"k":)";
  doc += "0";
  doc += std::string(depth, '}');
  return doc;
}

// Wraps `write_string` so tests can compare the quoted, escaped output directly.
std::string write(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

// ---- parser ----

TEST(JsonParse, Refusals) {
  struct Case {
    std::string doc;
    const char* error;
  };
  // Each entry holds a refused document and a fragment of the message it must produce.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"\xEF\xBB\xBF", "byte-order mark"},
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {"{} {}", "trailing characters"},
      {"1 2", "trailing characters"},
      {"{}x", "trailing characters"},
      {std::string("[]\0", 3), "trailing characters"},
      {"nul", "EOF while parsing a value"},
      {"nulL", "expected value"},
      {"tru", "EOF while parsing a value"},
      {"True", "expected value"},
      {"undefined", "expected value"},
      {"[1,]", "trailing comma"},
      {R"({"a":1,})", "trailing comma"},
      {"[1 2]", "expected `,` or `]`"},
      {R"({"a":1 "b":2})", "expected `,` or `}`"},
      {R"({"a" 1})", "expected `:`"},
      {"{a:1}", "key must be a string"},
      {"{'a':1}", "key must be a string"},
      {"{1:1}", "key must be a string"},
      {"[", "EOF while parsing a value"},
      {"[1", "EOF while parsing a list"},
      {"{", "EOF while parsing an object"},
      {R"({"a":1)", "EOF while parsing an object"},
      {R"({"a")", "EOF while parsing an object"},
      {"\"abc", "EOF while parsing a string"},
      {"\"abc\\", "EOF while parsing a string"},
      {"\"\\u12", "EOF while parsing a string"},
      {"\"\\u12\"", "invalid escape"},
      {"\"\\x41\"", "invalid escape"},
      {"\"\\u12G4\"", "invalid escape"},
      {"\"\\U0041\"", "invalid escape"},
      {"\"\\ud800\"", "lone leading surrogate"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate"},
      {"\"\\ud800\\ud800\"", "lone leading surrogate"},
      {"\"\\udc00\"", "lone trailing surrogate"},
      {"\"\\udfff\\ud800\"", "lone trailing surrogate"},
      {"\"\t\"", "control character"},
      {"\"a\nb\"", "control character"},
      {std::string("\"\0\"", 3), "control character"},
      {"\"\x1f\"", "control character"},
      {"\"\xff\"", "invalid UTF-8"},
      {"\"\x80\"", "invalid UTF-8"},
      {"\"\xc0\x80\"", "invalid UTF-8"},          // overlong NUL
      {"\"\xc1\xbf\"", "invalid UTF-8"},          // overlong
      {"\"\xe0\x9f\xbf\"", "invalid UTF-8"},      // overlong 3-byte
      {"\"\xed\xa0\x80\"", "invalid UTF-8"},      // encoded surrogate
      {"\"\xf0\x8f\xbf\xbf\"", "invalid UTF-8"},  // overlong 4-byte
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8"},  // above U+10FFFF
      {"\"\xf5\x80\x80\x80\"", "invalid UTF-8"},
      {"\"\xe2\x82\"", "invalid UTF-8"},          // truncated
      {"\"\xe2\x82", "invalid UTF-8"},
      {"\"\xf0\x9f\x98\"", "invalid UTF-8"},
      {"{\"k\xff\":1}", "invalid UTF-8"},
      {"\xff", "expected value"},
      {"01", "trailing characters"},
      {"-01", "trailing characters"},
      {"[01]", "expected `,` or `]`"},
      {"-", "EOF while parsing a value"},
      {"--1", "invalid number"},
      {"+1", "expected value"},
      {"1.", "invalid number"},
      {"1.e5", "invalid number"},
      {".5", "expected value"},
      {"1e", "invalid number"},
      {"1e+", "invalid number"},
      {"1E-x", "invalid number"},
      {"0x10", "trailing characters"},
      {"NaN", "expected value"},
      {"Infinity", "expected value"},
      {"-Infinity", "invalid number"},
      {"1.5e400", "number out of range"},
      {"-1e309", "number out of range"},
      {"1" + std::string(400, '0'), "number out of range"},
  };
  // Only a substring of the message is checked, and `to_string` must append the position as " at
  // line ".
  for (const auto& c : cases) {
    auto r = parse(c.doc);
    ASSERT_FALSE(r) << "'" << c.doc << "' was accepted";
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << "'" << c.doc << "' -> " << r.error().message;
    EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos);
  }
}

// Non-negative integers that fit u64 (even `-0`) are UInt, and negative ones that fit i64 are Int.
// Anything with a fraction or exponent, or outside both ranges, is Float. Underflow such as 1e-400
// becomes a signed zero rather than an error, unlike overflow.
TEST(JsonParse, AcceptedValuesAndNumberKinds) {
  struct Case {
    std::string doc;
    Value::Type type;
  };
  const std::vector<Case> cases = {
      {"0", Value::Type::UInt},     {"-0", Value::Type::UInt},  {"18446744073709551615", Value::Type::UInt},
      {"18446744073709551616", Value::Type::Float},             {"-1", Value::Type::Int},
      {"-9223372036854775808", Value::Type::Int},              {"-9223372036854775809", Value::Type::Float},
      {"1.0", Value::Type::Float},  {"1E2", Value::Type::Float}, {"1e-400", Value::Type::Float},
      {"-1e-400", Value::Type::Float}, {"0." + std::string(400, '0') + "1", Value::Type::Float},
      {"0e999999999999", Value::Type::Float}, {"true", Value::Type::Bool}, {"null", Value::Type::Null},
      {R"("\u0000")", Value::Type::String}, {"[]", Value::Type::Array}, {"{}", Value::Type::Object},
  };
  for (const auto& c : cases) {
    auto r = parse(c.doc);
    ASSERT_TRUE(r) << c.doc << ": " << r.error().to_string();
    EXPECT_EQ(r->type(), c.type) << c.doc;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("1e-400")->as_float(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-400")->as_float()));
  EXPECT_EQ(parse("1.7976931348623157e308")->as_float(), std::numeric_limits<double>::max());
  // The escaped NUL comes back as one zero byte inside the string.
  EXPECT_EQ(parse(R"("\u0000")")->as_string(), std::string(1, '\0'));
  EXPECT_EQ(parse(R"("\ud83d\ude00\u00e9\/\b\f\n\r\t\"\\")")->as_string(),
            "\xF0\x9F\x98\x80\xC3\xA9/\b\f\n\r\t\"\\");
  // Valid multibyte sequences and DEL in the raw input are kept byte for byte.
  EXPECT_EQ(parse("\"\xF4\x8F\xBF\xBF\xEF\xBF\xBF\x7F\"")->as_string(), "\xF4\x8F\xBF\xBF\xEF\xBF\xBF\x7F");
}

// 128 levels pass and 129 fail. The error column 129 is the position of the 129th `[`.
TEST(JsonParse, DepthLimit) {
  EXPECT_TRUE(parse(nested_arrays(128)));
  EXPECT_TRUE(parse(nested_objects(128)));
  auto arrays = parse(nested_arrays(129));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().message, "recursion limit exceeded");
  EXPECT_EQ(arrays.error().pos.column, 129u);
  EXPECT_FALSE(parse(nested_objects(129)));
  // Mixed nesting, and a deep value under a key that the readers would skip.
  std::string mixed;
  for (int i = 0; i < 129; ++i) mixed += (i % 2) ? "[" : R"({"a":)";
  EXPECT_FALSE(parse(mixed));
  // The outer object counts as a level, so 128 arrays beneath it make 129 and fail even though the
  // key would be skipped by readers. With 127 arrays beneath it, the total is 128 and passes.
  const std::string deep_extra = R"({"extra":)" + nested_arrays(128) + "}";
  EXPECT_FALSE(parse(deep_extra));
  EXPECT_TRUE(parse(R"({"extra":)" + nested_arrays(127) + "}"));
  // Far deeper input fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
  EXPECT_FALSE(parse(nested_objects(100'000)));
  // `max_depth` overrides the limit: `[[1]]` has two levels and passes, while three fail.
  ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[[1]]", shallow));
  EXPECT_FALSE(parse("[[[1]]]", shallow));
}

TEST(JsonParse, RepeatedKeysFailAtAnyDepthAndSize) {
  std::string deep;
  // Alternates objects and arrays for 60 levels before the object holding the repeated key, and
  // closes them in reverse.
  for (int i = 0; i < 60; ++i) deep += (i % 2) ? "[" : R"({"k":)";
  deep += R"({"x":1,"y":2,"x":3})";
  for (int i = 59; i >= 0; --i) deep += (i % 2) ? "]" : "}";
  auto d = parse(deep);
  ASSERT_FALSE(d) << deep;
  EXPECT_EQ(d.error().message, "duplicate field `x`");

  // Builds an object of n keys, one entry per line. The entry at index `dup_second` reuses the
  // name of entry `dup_first`; passing -1 for both gives no repeat.
  const auto big = [](int n, int dup_first, int dup_second) {
    std::string doc = "{";
    for (int i = 0; i < n; ++i) {
      if (i) doc += ",\n";
      const int k = (i == dup_second) ? dup_first : i;
      doc += "\"key" + std::to_string(k) + "\":[" + std::to_string(i) + "]";
    }
    return doc + "}";
  };
  struct Case {
    int n, first, second;
  };
  // Object sizes and duplicate positions vary, with the repeat early, late, adjacent or far apart.
  for (const Case& c : std::vector<Case>{{40, 2, 39}, {40, 33, 38}, {33, 0, 32}, {32, 0, 31}, {1000, 500, 999},
                                         {1000, 0, 1}, {200, 150, 151}}) {
    auto r = parse(big(c.n, c.first, c.second));
    ASSERT_FALSE(r) << c.n << "/" << c.first << "/" << c.second;
    EXPECT_EQ(r.error().message, "duplicate field `key" + std::to_string(c.first) + "`");
    // The position is that of the repeated (later) key.
    EXPECT_EQ(r.error().pos.line, static_cast<std::uint32_t>(c.second + 1));
    EXPECT_EQ(r.error().pos.column, 1u);
  }
  // The same builder with no repeat shows that large objects alone are accepted.
  EXPECT_TRUE(parse(big(1000, -1, -1)));
  // Keys that differ only by escapes are the same key.
  EXPECT_FALSE(parse(R"({"a":1,"\u0061":2})"));
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2},{"b":{"a":3}}])"));
}

TEST(JsonParse, PositionsAreLineAndColumn) {
  // `x` sits on the third line after four spaces, hence column 5.
  auto bad = parse("[\n  1,\n    x]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "expected value at line 3 column 5");

  auto v = parse("{\n  \"a\": [1,\n   2],\r\n\t\"b\": \"\xC3\xA9t\xC3\xA9\"}");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->pos().line, 1u);
  EXPECT_EQ(v->pos().column, 1u);
  const Value* a = v->find("a");
  ASSERT_NE(a, nullptr);
  // A value's position is its first character: in `  "a": [` the bracket is column 8.
  EXPECT_EQ(a->pos().line, 2u);
  EXPECT_EQ(a->pos().column, 8u);
  EXPECT_EQ(a->as_array()[1].pos().line, 3u);
  EXPECT_EQ(a->as_array()[1].pos().column, 4u);
  const Value* b = v->find("b");
  EXPECT_EQ(b->pos().line, 4u);
  EXPECT_EQ(b->pos().column, 7u);
  EXPECT_EQ(v->find("c"), nullptr);

  auto trailing = parse("{}\n\n  ]");
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 3 column 3");
}

TEST(JsonParse, ValueCountLimit) {
  ParseOptions small;
  small.max_values = 10;
  // The array itself counts as a value, so nine numbers make ten values, within the limit of 10; a
  // tenth number makes eleven.
  EXPECT_TRUE(parse("[1,2,3,4,5,6,7,8,9]", small));
  auto r = parse("[1,2,3,4,5,6,7,8,9,10]", small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "too many values in JSON document");
}

// ---- typed helpers ----

TEST(JsonRead, IntegerWidthsAndDescriptions) {
  struct Case {
    const char* doc;
    const char* u8;
    const char* u32;
    const char* i64;
  };
  // nullptr: accepted; otherwise the message.
  const std::vector<Case> cases = {
      {"0", nullptr, nullptr, nullptr},
      {"255", nullptr, nullptr, nullptr},
      {"256", "invalid value: integer `256`, expected u8", nullptr, nullptr},
      {"4294967296", "invalid value: integer `4294967296`, expected u8",
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"9223372036854775808", "expected u8", "expected u32", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u32", nullptr},
      {"1.0", "invalid type: floating point `1.0`, expected u8", "invalid type: floating point `1.0`, expected u32",
       "invalid type: floating point `1.0`, expected i64"},
      {"1e100", "invalid type: floating point `1e+100`, expected u8", "expected u32", "expected i64"},
      {"true", "invalid type: boolean `true`, expected u8", "expected u32", "invalid type: boolean `true`, expected i64"},
      {"null", "invalid type: null, expected u8", "invalid type: null, expected u32", "invalid type: null, expected i64"},
      {"\"1\"", "invalid type: string \"1\", expected u8", "expected u32", "expected i64"},
      {"[1]", "invalid type: sequence, expected u8", "expected u32", "expected i64"},
      {"{}", "invalid type: map, expected u8", "expected u32", "invalid type: map, expected i64"},
  };
  // A null expectation means the read must succeed; otherwise the message must contain the given
  // fragment.
  const auto check = [](const auto& r, const char* error, const char* doc) {
    if (!error) {
      EXPECT_TRUE(r) << doc;
    } else {
      ASSERT_FALSE(r) << doc;
      EXPECT_NE(r.error().message.find(error), std::string::npos) << doc << " -> " << r.error().message;
    }
  };
  for (const auto& c : cases) {
    auto v = parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    check(read_u8(*v), c.u8, c.doc);
    check(read_u32(*v), c.u32, c.doc);
    check(read_i64(*v), c.i64, c.doc);
  }
  // The limits of u64, u16 and i64 read exactly; 9223372036854775808, one above the i64 maximum,
  // is refused above.
  EXPECT_EQ(*read_u64(*parse("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*read_u16(*parse("65535")), 65535);
  EXPECT_EQ(*read_i64(*parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(read_bool(*parse("1")));
  EXPECT_TRUE(*read_bool(*parse("true")));
  EXPECT_EQ(read_uuid(*parse("5")).error().message, "invalid type: integer `5`, expected UUID");
  // Long texts are cut in messages.
  const std::string long_text = "\"" + std::string(100, 'a') + "\"";
  EXPECT_EQ(read_u8(*parse(long_text)).error().message,
            "invalid type: string \"" + std::string(64, 'a') + "...\", expected u8");
}

TEST(JsonRead, TagAnywhereAndStructReaderPositions) {
  auto v = parse(R"({"a":1,"b":null,"type":"x"})");
  ASSERT_TRUE(v);
  // The tag is found wherever it sits in the object, here after the other keys.
  EXPECT_EQ(*read_tag(*v, "type", "enum X"), "x");
  EXPECT_EQ(read_tag(*v, "kind", "enum X").error().message, "missing field `kind`");
  EXPECT_EQ(read_tag(*parse(R"({"type":[]})"), "type", "enum X").error().message,
            "invalid type: sequence, expected enum X");

  static constexpr std::array<std::string_view, 3> fields = {"a", "b", "c"};
  // With positional set to false, only objects are accepted; an array is refused as a sequence
  // further down.
  auto r = StructReader::open(*v, "struct S", fields, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->required(0));
  // A `null` is treated like an absent key by `optional`.
  EXPECT_EQ(r->optional(1), nullptr);  // null reads as absent
  EXPECT_EQ(r->optional(2), nullptr);
  EXPECT_EQ(r->required(2).error().message, "missing field `c`");

  auto arr = parse(R"(["tag",1,null,3])");
  // The trailing 1 skips leading elements, here the tag, so the four-element array yields field
  // indexes 0 to 2 from elements 1 to 3.
  auto pr = StructReader::open(*arr, "struct S", fields, true, 1);
  ASSERT_TRUE(pr);
  EXPECT_EQ((*pr->required(0))->as_uint(), 1u);
  EXPECT_EQ(pr->optional(1), nullptr);
  EXPECT_EQ((*pr->required(2))->as_uint(), 3u);
  EXPECT_EQ(StructReader::open(*arr, "struct S", fields, false).error().message,
            "invalid type: sequence, expected struct S");
  auto short_arr = parse(R"(["tag",1])");
  // After the one skipped element, `["tag",1]` leaves length 1 against the three fields.
  EXPECT_EQ(StructReader::open(*short_arr, "struct S", fields, true, 1).error().message,
            "invalid length 1, expected struct S with 3 elements");
}

// ---- writing ----

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.in), c.out) << c.in;

  std::string n;
  // The extreme integers must print in full, and an empty optional prints `null`.
  write_int(n, std::numeric_limits<std::int64_t>::min());
  n += ',';
  write_uint(n, std::numeric_limits<std::uint64_t>::max());
  n += ',';
  write_bool(n, false);
  n += ',';
  write_optional_int(n, std::optional<std::int64_t>());
  n += ',';
  write_optional_int(n, std::optional<std::int64_t>(-3));
  EXPECT_EQ(n, "-9223372036854775808,18446744073709551615,false,null,-3");
}

TEST(JsonWrite, NlohmannValuesNeverFailAndReadBack) {
  // The nlohmann object keeps its keys ordered, which fixes the expected output order.
  nlohmann::json v = {{"f", 1.0}, {"g", 0.1}, {"big", 1e300}, {"neg", -2}, {"u", 18446744073709551615ULL},
                      {"s", std::string("bad\xFF")}, {"k", nlohmann::json::object()}};
  v[std::string("key\xC0")] = nullptr;
  v["nan"] = std::nan("");
  v["inf"] = std::numeric_limits<double>::infinity();
  v["list"] = nlohmann::json::array({nlohmann::json::value_t::discarded, true});
  std::string out;
  write_nlohmann(out, v);
  // NaN, infinity and discarded values become `null`, and invalid bytes in keys and strings are
  // replaced. `1.0` keeps its fraction so it reads back as Float.
  EXPECT_EQ(out,
            "{\"big\":1e+300,\"f\":1.0,\"g\":0.1,\"inf\":null,\"k\":{},\"key\xEF\xBF\xBD\":null,"
            "\"list\":[null,true],\"nan\":null,\"neg\":-2,\"s\":\"bad\xEF\xBF\xBD\",\"u\":18446744073709551615}");
  auto back = parse(out);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->find("f")->type(), Value::Type::Float);
  EXPECT_EQ(back->find("g")->as_float(), 0.1);

  std::string bin;
  // Binary data is written as an object of its bytes and subtype.
  write_nlohmann(bin, nlohmann::json::binary({1, 2}, 7));
  EXPECT_EQ(bin, R"({"bytes":[1,2],"subtype":7})");
}

// Table 3-7 of the Unicode standard, as a reference independent of the code
// under test: the maximal prefix of a well-formed sequence at p.
std::size_t reference_subpart(const unsigned char* p, std::size_t n, bool& complete) {
  // Each row gives the lead-byte range, the allowed range of the second byte and the sequence
  // length; bytes after the second must be 80..BF.
  struct Row {
    unsigned char lo0, hi0, lo1, hi1;
    int len;
  };
  static const Row rows[] = {{0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3},
                             {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
                             {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4}};
  complete = false;
  for (const Row& r : rows) {
    if (p[0] < r.lo0 || p[0] > r.hi0) continue;
    std::size_t k = 1;
    // Stops at the first out-of-range byte or at the end of input, so a truncated sequence returns
    // the bytes it has with `complete` false.
    while (static_cast<int>(k) < r.len && k < n) {
      const unsigned char lo = (k == 1) ? r.lo1 : 0x80;
      const unsigned char hi = (k == 1) ? r.hi1 : 0xBF;
      if (p[k] < lo || p[k] > hi) break;
      ++k;
    }
    complete = static_cast<int>(k) == r.len;
    return k;
  }
  // A lead byte that matches no row (80..C1, F5..FF) is a one-byte invalid subpart. For example,
  // E0 80 gives E0 as one subpart (80 is below A0) and 80 as another, two in all.
  return 1;
}

// Copies each complete sequence and emits one EF BF BD per incomplete subpart; each step advances
// by at least one byte, so the loop ends.
std::string reference_sanitize(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    bool complete = false;
    const std::size_t k = reference_subpart(p + i, s.size() - i, complete);
    if (complete) {
      out.append(s.substr(i, k));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

TEST(JsonUtf8, SanitizeReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    int replacements;
  };
  const std::vector<Case> cases = {
      {"\xC3", 1},         {"\xE2\x82", 1},     {"\xF0\x9F\x98", 1}, {"\xE0\x80", 2},     {"\xC0\xAF", 2},
      {"\xED\xA0\x80", 3}, {"\xF4\x90\x80\x80", 4}, {"\xFF\xFE", 2}, {"\x80\x80\x80", 3}, {"\xF0\x9F\x98\xC3\xA9", 1},
      {"\xE2\x82\xE2\x82\xAC", 1},
  };
  for (const auto& c : cases) {
    const std::string out = sanitize_utf8(c.in);
    int count = 0;
    // Counts the replacement sequences in the output, restarting each search one byte after the
    // last match.
    for (std::size_t pos = out.find("\xEF\xBF\xBD"); pos != std::string::npos; pos = out.find("\xEF\xBF\xBD", pos + 1))
      ++count;
    EXPECT_EQ(count, c.replacements) << testing::PrintToString(c.in);
    EXPECT_EQ(out, reference_sanitize(c.in));
    EXPECT_TRUE(is_valid_utf8(out));
    // Every case input is invalid, so sanitizing must change it.
    EXPECT_FALSE(is_valid_utf8(c.in));
  }
  // The truncated four-byte prefix becomes one replacement and the valid two-byte sequence after
  // it is kept.
  EXPECT_EQ(sanitize_utf8("\xF0\x9F\x98\xC3\xA9"), "\xEF\xBF\xBD\xC3\xA9");
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

// Random byte strings, biased toward the interesting bytes: continuation and
// lead bytes, surrogate and overlong starts, valid sequences and ASCII escapes.
class ByteSource {
 public:
  // A fixed seed makes each run produce the same strings.
  explicit ByteSource(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    static const std::vector<std::string> pieces = {
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBB\xBF", "\xED\x9F\xBF",
        "\xED\xA0\x80", "\xC0\x80", "\xE0\x80\x80", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
        "\xE2\x82", "\xF0\x9F\x98", "\xC3", "\x80", "\xBF", "\xFE", "\xFF", "\"", "\\", "\\u0000", "\n", "\x7F",
        std::string(1, '\0'), "\x1F", "}", "]", ",", ":", "a", " "};
    // Each string has 0 to 24 pieces, so empty strings occur too.
    const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 24)(rng_);
    std::string out;
    for (std::size_t i = 0; i < len; ++i) {
      // Half the picks come from the piece list and the rest are a random byte or a random high
      // byte.
      switch (std::uniform_int_distribution<int>(0, 3)(rng_)) {
        case 0: out += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng_)); break;
        case 1: out += static_cast<char>(std::uniform_int_distribution<int>(0x80, 0xFF)(rng_)); break;
        default: out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng_)];
      }
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(JsonUtf8, AnyBytesInAnyTextFieldSurviveWriteThenRead) {
  using namespace qv_core::event;
  using namespace qv_core::model;
  // Fixed seed so that any failure can be reproduced.
  ByteSource bytes(0x5eed'cafe);
  constexpr int kRounds = 4'000;
  int invalid_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string a = bytes.next();
    const std::string b = bytes.next();
    const std::string c = bytes.next();
    const std::string sa = sanitize_utf8(a), sb = sanitize_utf8(b), sc = sanitize_utf8(c);
    invalid_seen += !is_valid_utf8(a);
    ASSERT_EQ(sa, reference_sanitize(a)) << testing::PrintToString(a);
    ASSERT_TRUE(is_valid_utf8(sa));
    // Input is valid exactly when sanitizing leaves it unchanged, and sanitizing twice changes
    // nothing more.
    ASSERT_EQ(is_valid_utf8(a), sa == a);
    ASSERT_EQ(sanitize_utf8(sa), sa);

    // The bare string writer.
    auto direct = parse(write(a));
    ASSERT_TRUE(direct) << testing::PrintToString(a) << " -> " << direct.error().to_string();
    ASSERT_EQ(direct->as_string(), sa);

    // Every text field of the events.
    const std::vector<std::pair<DomainEvent, DomainEvent>> events = {
        {UserLoggedIn{s::kUser, s::kSession, a}, UserLoggedIn{s::kUser, s::kSession, sa}},
        {UserLoggedOut{s::kUser, s::kSession, b}, UserLoggedOut{s::kUser, s::kSession, sb}},
        {CollectorFailed{s::kCollectorId, c}, CollectorFailed{s::kCollectorId, sc}},
        {ScreenshotCaptured{s::kCollectorId, a}, ScreenshotCaptured{s::kCollectorId, sa}},
        {SyncRequested{b}, SyncRequested{sb}},
        {SyncFailed{c, true}, SyncFailed{sc, true}},
        {ConfigurationChanged{a, b}, ConfigurationChanged{sa, sb}},
        {IncidentCreated{a, IncidentSeverity::Warning, c}, IncidentCreated{sa, IncidentSeverity::Warning, sc}},
    };
    for (const auto& [in, expected] : events) {
      auto back = envelope_from_json(to_json(s::envelope(in)));
      ASSERT_TRUE(back) << back.error();
      ASSERT_EQ(back->event, expected);
    }

    // Every text field of the observations, inside an envelope and alone.
    const nlohmann::json data_in = {{"k:" + a, b}, {"list", {c, a}}};
    const nlohmann::json data_out = {{"k:" + sa, sb}, {"list", {sc, sa}}};
    const std::vector<std::pair<ObservationPayload, ObservationPayload>> payloads = {
        {ActiveWindow{a, b}, ActiveWindow{sa, sb}},
        {Screenshot{c, 1, 2, false}, Screenshot{sc, 1, 2, false}},
        {SystemInfo{a, b, c, 1}, SystemInfo{sa, sb, sc, 1}},
        {OtherPayload{a, data_in}, OtherPayload{sa, data_out}},
    };
    for (const auto& [in, expected] : payloads) {
      auto back = observation_from_json(to_json(s::observation(in)));
      ASSERT_TRUE(back) << back.error();
      ASSERT_EQ(back->payload, expected) << to_json(in);
      // The same payloads are checked again nested inside an ObservationRecorded event.
      auto recorded = envelope_from_json(to_json(s::envelope(ObservationRecorded{s::observation(in)})));
      ASSERT_TRUE(recorded) << recorded.error();
      ASSERT_EQ(std::get<ObservationRecorded>(recorded->event).observation.payload, expected);
    }
  }
  // More than half the generated strings must be invalid UTF-8, otherwise the replacement paths
  // would go untested.
  EXPECT_GT(invalid_seen, kRounds / 2) << "the generator should mostly produce invalid UTF-8";
}

}  // namespace
}  // namespace qv_core::json
