#pragma once

// Strict JSON for every stored and transmitted format of the system.
//
// Reading builds a small document in which every value knows its line and
// column, refuses what the formats must not accept (a repeated key in any
// object, nesting deeper than the limit, a leading byte-order mark, invalid
// UTF-8, anything after the value) and leaves typed decoding to the format
// readers, which report errors with the helpers below.
//
// Writing appends straight to one std::string and never fails: text that is
// not valid UTF-8 is written with U+FFFD in place of each invalid sequence.
// Records are read and written through one description each (json_mapping.hpp).
//
// Why the reader is our own rather than a library's (nlohmann's parser, or a
// SAX handler over it):
// - Error texts are part of the interface: the agent logs them, replies carry
//   them, and peers and tests compare them byte for byte: "invalid type:
//   string "x", expected u32 in field `count` at line 1 column 10". A library
//   reports its own wording and a byte offset; the position of the value at
//   fault (not of the token after it) and the field name need a document that
//   keeps positions per value, which a plain DOM does not.
// - Hostile input has limits per reader: depth, number of values (each
//   format passes what it needs, so a 16 MiB array cannot become hundreds of
//   MB of nodes), a repeated key anywhere, a byte-order mark, invalid UTF-8.
//   nlohmann takes repeated keys silently (last wins) and bounds neither
//   depth nor size without a SAX handler that rebuilds what this file does.
// - No exceptions cross our code: failures are values, as everywhere else.
// - It is faster for our shapes: bench/core_bench measures reading an
//   envelope at about 1.2 GB/s against about 40 MB/s for nlohmann's parse of
//   the same bytes, and writing at about five times nlohmann's dump.
// nlohmann stays for free-form values (an observation's "data").

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "qv_core/error_route.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/time.hpp"
#include "qv_core/try.hpp"

namespace qv_core::json {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// The readers' seam error (routed to CoreError in error_route.hpp).
struct Error {
  static constexpr error_route::Seam kSeam = error_route::Seam::Decode;

  std::string message;
  Position pos;
  // Set once the message names the field it is about (see in_field).
  bool names_field = false;
  // "<message> at line N column M"
  std::string to_string() const;
  std::string seam_text() const { return to_string(); }
};
// to_string(), for test output.
std::ostream& operator<<(std::ostream& out, const Error& e);

template <typename T>
using Decoded = tl::expected<T, Error>;

class Value;

struct Member;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;
  Value(Position pos) : pos_(pos) {}  // NOLINT: null at a position

  Type type() const { return static_cast<Type>(data_.index()); }
  Position pos() const { return pos_; }

  bool is_null() const { return type() == Type::Null; }
  bool is_object() const { return type() == Type::Object; }
  bool is_array() const { return type() == Type::Array; }
  bool is_string() const { return type() == Type::String; }

  bool as_bool() const { return std::get<bool>(data_); }
  // Non-negative integers.
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  // Negative integers only; non-negative ones are UInt.
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member value under key in an object, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // How the value is named in "invalid type" messages: `string "abc"`,
  // `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
  std::string describe() const;

  // Conversion to nlohmann's value type (keeps integer and float apart).
  nlohmann::json to_nlohmann() const;

  template <typename T>
  void set(T&& v) {
    data_ = std::forward<T>(v);
  }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
      data_;
  Position pos_;
};

struct Member {
  std::string key;
  Value value;
};

// Enough for any document the agent keeps itself (events, stored records).
inline constexpr std::size_t kDefaultMaxValues = 1'000'000;

struct ParseOptions {
  std::uint32_t max_depth = 128;
  // A bound on the number of values, so hostile input cannot make the reader
  // allocate without limit. A value costs about 48 bytes whatever its text,
  // so each reader passes what its format needs: a flat array of 16 MiB
  // would otherwise be 8 million values and several hundred MB.
  std::size_t max_values = kDefaultMaxValues;
};

Decoded<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---- typed reading helpers (messages in the usual serde-like wording) ----

Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error missing_field(Position at, std::string_view field);
Error unknown_variant(Position at, std::string_view got, std::span<const std::string_view> variants);
Error invalid_length(Position at, std::size_t got, std::string_view expected);
Error custom(Position at, std::string message);
// Names the field whose value failed to read: "<message> in field `name`".
// Only the innermost field is named; an error that names one already is kept.
Error in_field(Error e, std::string_view field);

Decoded<bool> read_bool(const Value& v);
Decoded<std::uint8_t> read_u8(const Value& v);
Decoded<std::uint16_t> read_u16(const Value& v);
Decoded<std::uint32_t> read_u32(const Value& v);
Decoded<std::uint64_t> read_u64(const Value& v);
Decoded<std::int64_t> read_i64(const Value& v);
// Moves the text out of the document.
Decoded<std::string> take_string(Value& v);
Decoded<Uuid> read_uuid(const Value& v);
Decoded<Timestamp> read_timestamp(const Value& v);
// {"secs":…,"nanos":…} or [secs, nanos]; nanos of a second or more carry.
Decoded<WallDuration> read_duration(const Value& v);

template <typename Tag>
Decoded<TypedId<Tag>> read_id(const Value& v) {
  QV_TRY(u, read_uuid(v));
  return TypedId<Tag>(u);
}

// Field access for records: an object read by name (unknown keys ignored), or,
// where a format allows it, an array read by position with exactly as many
// elements as fields.
class StructReader {
 public:
  // expected: "struct EventEnvelope", "struct variant DomainEvent::TimerStarted", ...
  // skip: array elements before the first field (the variant name of a
  // positional enum). For objects, keys listed in ignore_keys are not fields.
  // min_in_array: how many fields an array must hold at least (all, unless
  // given); the ones after it may be left out at the end.
  static Decoded<StructReader> open(Value& v, std::string_view expected,
                                    std::span<const std::string_view> fields, bool allow_array,
                                    std::size_t skip = 0, std::optional<std::size_t> min_in_array = {});

  // The required field at index i; missing gives "missing field `name`".
  Decoded<Value*> required(std::size_t i);
  // The optional field at index i; nullptr when absent or null.
  Value* optional(std::size_t i);
  // The member at index i as it stands (a null included); nullptr when absent.
  Value* member(std::size_t i);
  Position pos() const { return pos_; }

  // The required field i read with `read`; a failure names the field.
  template <typename F>
  auto read(std::size_t i, F&& read) -> decltype(read(std::declval<Value&>())) {
    auto v = required(i);
    if (!v) return tl::unexpected(std::move(v).error());
    auto r = read(**v);
    if (!r) return tl::unexpected(in_field(std::move(r).error(), fields_[i]));
    return r;
  }

 private:
  Value* container_ = nullptr;
  std::span<const std::string_view> fields_;
  std::size_t skip_ = 0;
  bool positional_ = false;
  Position pos_;
};

// Finds the tag of an internally tagged object: the string under key, wherever
// it stands. Missing gives "missing field `<key>`"; a non-string value
// "invalid type: …, expected <what>".
Decoded<std::string_view> read_tag(const Value& object, std::string_view key,
                                   std::string_view expected);

// ---- writing ----

bool is_valid_utf8(std::string_view s);
// Valid UTF-8 with U+FFFD in place of each invalid sequence.
std::string sanitize_utf8(std::string_view s);

// Writes s as a JSON string (quotes, escapes, U+FFFD for invalid UTF-8).
void write_string(std::string& out, std::string_view s);
void write_uint(std::string& out, std::uint64_t v);
void write_int(std::string& out, std::int64_t v);
inline void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_uuid(std::string& out, const Uuid& id);
template <typename Tag>
void write_id(std::string& out, const TypedId<Tag>& id) {
  write_uuid(out, id.uuid());
}
void write_timestamp(std::string& out, Timestamp t);
void write_duration(std::string& out, WallDuration d);
template <typename T>
void write_optional_int(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_int(out, static_cast<std::int64_t>(*v));
  } else {
    out += "null";
  }
}
// A value of nlohmann's type, compact; never throws.
void write_nlohmann(std::string& out, const nlohmann::json& v);

}  // namespace qv_core::json
