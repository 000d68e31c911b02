/*
 * Tests the record mapping that turns C++ structs into JSON and back. Each fixture type states its
 * mapping through a `json_record` overload, picked by `std::type_identity` of the type. The
 * overload carries a display name used in messages, options (positional arrays, presence-first
 * checking, naming rule) and field descriptors in declaration order. Tests write values with
 * `to_text` or `write_value<KeyOrder::Sorted>`, parse text and read it back with `read_record`.
 * They also compare the error strings produced under the three `Naming` rules, using `read_error`
 * to fold parse and read outcomes into one string.
 */
#include "qv_core/json_mapping.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace fixture {

namespace json = qv_core::json;

// A one-field record used as the element type of every list in the fixtures.
struct Item {
  std::int64_t id = 0;
  friend bool operator==(const Item&, const Item&) = default;
};
constexpr auto json_record(std::type_identity<Item>) {
  // Being positional, an Item also reads from an array, so `[4]` inside `items` reads as `{4}`.
  return json::record<Item>("struct Item", {.positional = true}, json::field("id", &Item::id));
}

// One record of each naming rule over the same fields.
template <json::Naming N, bool PresenceFirst = false>
struct Rec {
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<Item> items;
  // The value 77 is what every test expects after reading input that omits `extra`.
  std::uint64_t extra = 77;  // may be left out
  friend bool operator==(const Rec&, const Rec&) = default;
};
// The same four fields under each naming rule, so one error table can compare the rules side by
// side.
template <json::Naming N, bool P>
constexpr auto json_record(std::type_identity<Rec<N, P>>) {
  using T = Rec<N, P>;
  // Three required or optional fields plus one defaulted field give the "3 to 4 elements" accepted
  // for the array form. `[1,null]` is therefore refused with length 2.
  return json::record<T>("struct Rec", {.positional = true, .presence_first = P, .naming = N},
                         json::field("count", &T::count), json::field("note", &T::note),
                         json::field("items", &T::items), json::defaulted_field("extra", &T::extra));
}

// A tagged union whose tag's key falls among its members' keys.
struct Ping {
  // Written as an object with `secs` and `nanos`: 1500 ms gives secs 1, nanos 500000000.
  qv_core::WallDuration took;
  std::vector<Item> items;
  std::string zeta;
};
struct Empty {};
constexpr auto json_record(std::type_identity<Ping>) {
  // Fields are declared zeta, took, items, so the declared and sorted orders differ. The tag key
  // `type` sorts between `took` and `zeta` when sorting applies.
  return json::tagged<Ping>("ping", "struct variant Message::Ping", {}, json::field("zeta", &Ping::zeta),
                            json::field("took", &Ping::took), json::field("items", &Ping::items));
}
// A member with no fields writes only its tag, as `{"type":"empty"}`.
constexpr auto json_record(std::type_identity<Empty>) { return json::tagged<Empty>("empty", "", {}); }
using Message = std::variant<Ping, Empty>;
// Gives the key that holds the variant's tag inside each member's object.
constexpr std::string_view json_tag_key(std::type_identity<Message>) { return "type"; }
struct Envelope {
  std::optional<Message> message;
  std::vector<Message> more;
  // Declared last but sorts first, which shows that sorting, not declaration order, decides the
  // output.
  std::string aardvark;
};
constexpr auto json_record(std::type_identity<Envelope>) {
  using T = Envelope;
  return json::record<T>("struct Envelope", {}, json::field("message", &T::message), json::field("more", &T::more),
                         json::field("aardvark", &T::aardvark));
}

}  // namespace fixture

namespace qv_core::json {
namespace {

using fixture::Item;
using All = fixture::Rec<Naming::All>;
using RequiredOnly = fixture::Rec<Naming::RequiredOnly>;
using None = fixture::Rec<Naming::None>;
using PresenceFirst = fixture::Rec<Naming::All, true>;

// Returns "ok", a parse error prefixed by "parse: ", or the read error, so the tables can state
// every outcome as text.
template <typename T>
std::string read_error(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return "parse: " + doc.error().to_string();
  auto r = read_record<T>(*doc);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(JsonMapping, WritesFieldsInOrderAndReadsObjectsAndArrays) {
  // An empty optional is written as `null` rather than left out.
  const All value{3, std::nullopt, {{1}, {-2}}, 5};
  EXPECT_EQ(to_text(value), R"({"count":3,"note":null,"items":[{"id":1},{"id":-2}],"extra":5})");

  struct Case {
    const char* text;
    All want;
  };
  const Case cases[] = {
      {R"({"count":3,"note":"n","items":[],"extra":5})", {3, "n", {}, 5}},
      // Unknown keys are skipped; an absent optional stays empty and an absent
      // defaulted field keeps its default.
      {R"({"zzz":[1,{}],"items":[[4]],"count":1})", {1, std::nullopt, {{4}}, 77}},
      {R"([2,null,[],9])", {2, std::nullopt, {}, 9}},
      {R"([2,"x",[{"id":1}]])", {2, "x", {{1}}, 77}},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc);
    auto got = read_record<All>(*doc);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Sorted: every object of every level by the byte order of its keys, a
// union member's tag among its fields, durations as {"nanos","secs"}.
TEST(JsonMapping, SortedKeyOrderReachesEveryLevel) {
  using fixture::Empty;
  using fixture::Envelope;
  using fixture::Ping;
  std::string out;
  // Keys come out in byte order (count, extra, items, note), not in declared order.
  write_value<KeyOrder::Sorted>(out, All{3, "n", {{1}}, 5});
  EXPECT_EQ(out, R"({"count":3,"extra":5,"items":[{"id":1}],"note":"n"})");

  // The quote must be escaped and the lone byte 0xFF is written as EF BF BD, as `sorted_ping`
  // shows.
  const Ping ping{WallDuration::from_millis(1500), {{7}}, "z\"\xff"};
  out.clear();
  // The same Ping appears once as the optional and once inside the list. Both copies come out in
  // sorted order, so sorting reaches nested values and union members.
  write_value<KeyOrder::Sorted>(out, Envelope{ping, {Empty{}, ping}, "a"});
  const std::string sorted_ping =
      R"({"items":[{"id":7}],"took":{"nanos":500000000,"secs":1},"type":"ping","zeta":"z\")"
      "\xef\xbf\xbd" R"("})";
  EXPECT_EQ(out, R"({"aardvark":"a","message":)" + sorted_ping + R"(,"more":[{"type":"empty"},)" + sorted_ping + "]}");

  out.clear();
  // A default Envelope writes null for the empty optional and `[]` for the empty list.
  write_value<KeyOrder::Sorted>(out, Envelope{});
  EXPECT_EQ(out, R"({"aardvark":"","message":null,"more":[]})");
  // The declared order is untouched by the option's existence.
  EXPECT_EQ(to_text(Ping{}), R"({"zeta":"","took":{"secs":0,"nanos":0},"items":[]})");
}

// Under All every field error names its field. RequiredOnly drops the name only for the optional
// `note`. None drops it for all of Rec's own fields, yet Item's `id` stays named because Item
// keeps its own rule. Missing-field errors read alike under all three rules and point at the
// object's start. Columns point at the offending value: `{"count":` is 9 characters, so -1 starts
// at column 10.
TEST(JsonMapping, ErrorsNameTheFieldByTheRecordsRule) {
  struct Case {
    const char* text;
    std::string all, required_only, none;
  };
  const Case cases[] = {
      {R"({"note":"x","items":[]})", "missing field `count` at line 1 column 1",
       "missing field `count` at line 1 column 1", "missing field `count` at line 1 column 1"},
      {R"({"count":-1,"items":[]})", "invalid value: integer `-1`, expected u32 in field `count` at line 1 column 10",
       "invalid value: integer `-1`, expected u32 in field `count` at line 1 column 10",
       "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"count":1,"note":5,"items":[]})", "invalid type: integer `5`, expected a string in field `note` at line 1 column 19",
       "invalid type: integer `5`, expected a string at line 1 column 19",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      // The list is named when it is not one; its elements' errors stand alone.
      {R"({"count":1,"items":{}})", "invalid type: map, expected a sequence in field `items` at line 1 column 20",
       "invalid type: map, expected a sequence in field `items` at line 1 column 20",
       "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"count":1,"items":[{"id":"7"}]})",
       "invalid type: string \"7\", expected i64 in field `id` at line 1 column 27",
       "invalid type: string \"7\", expected i64 in field `id` at line 1 column 27",
       "invalid type: string \"7\", expected i64 in field `id` at line 1 column 27"},
      {R"({"count":1,"items":[{}]})", "missing field `id` at line 1 column 21", "missing field `id` at line 1 column 21",
       "missing field `id` at line 1 column 21"},
      // A defaulted field may be absent, but a null is not a value for it.
      {R"({"count":1,"items":[],"extra":null})", "invalid type: null, expected u64 in field `extra` at line 1 column 31",
       "invalid type: null, expected u64 in field `extra` at line 1 column 31",
       "invalid type: null, expected u64 at line 1 column 31"},
      {R"([1,null])", "invalid length 2, expected struct Rec with 3 to 4 elements at line 1 column 1",
       "invalid length 2, expected struct Rec with 3 to 4 elements at line 1 column 1",
       "invalid length 2, expected struct Rec with 3 to 4 elements at line 1 column 1"},
      {R"("rec")", "invalid type: string \"rec\", expected struct Rec at line 1 column 1",
       "invalid type: string \"rec\", expected struct Rec at line 1 column 1",
       "invalid type: string \"rec\", expected struct Rec at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // Each input is read under all three rules so that the only difference is the naming rule.
    EXPECT_EQ(read_error<All>(c.text), c.all) << c.text;
    EXPECT_EQ(read_error<RequiredOnly>(c.text), c.required_only) << c.text;
    EXPECT_EQ(read_error<None>(c.text), c.none) << c.text;
  }
}

// By default the fields are read in order, so the bad `count` is reported first. With
// presence_first, the required keys are checked before any value is read, so the absent `items`
// wins and points at the object at column 1.
TEST(JsonMapping, PresenceFirstReportsAMissingKeyBeforeAnEarlierBadValue) {
  constexpr std::string_view text = R"({"count":"x","note":null})";
  EXPECT_EQ(read_error<All>(text), "invalid type: string \"x\", expected u32 in field `count` at line 1 column 10");
  EXPECT_EQ(read_error<PresenceFirst>(text), "missing field `items` at line 1 column 1");
}

}  // namespace
}  // namespace qv_core::json
