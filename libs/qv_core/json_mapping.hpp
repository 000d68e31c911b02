#pragma once

// One description per wire record, used for both reading and writing.
//
// A record type describes itself once, next to its declaration, with a
// function found by argument-dependent lookup:
//
//   constexpr auto json_record(std::type_identity<TaskSummary>) {
//     using T = TaskSummary;
//     return json::record<T>("struct TaskSummary", {.positional = true},
//                            json::field("id", &T::id), json::field("name", &T::name));
//   }
//
// `write_record` writes {"id":…,"name":…} with the keys in field order and
// `read_record` reads it back strictly: members by key (unknown keys skipped)
// or, where the record allows it, an array of the values in field order.
// The field's C++ type chooses how its value is read and written; a type with
// a form of its own (an enum written as a name, a tagged union) provides
//   void json_write(std::string& out, const T& v);
//   Decoded<T> json_read(Value& v, std::type_identity<T>);
// beside its declaration, again found by argument-dependent lookup.
//
// Objects are written with their keys in field order, or, given
// KeyOrder::Sorted, in ascending byte order of the keys at every level (the
// form a peer that compares bodies byte for byte expects); a tagged union
// member then has its tag among its fields where the tag's key falls.
//
// Field kinds: a `std::optional` field may be absent or null (written as
// null); a `std::vector` field is a JSON array whose elements are read with
// their own errors (only "not an array" names the field); a `defaulted_field`
// may be left out (and, in the positional form, only at the end), keeping
// the member's default, while a present null is refused.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qv_core/json.hpp"
#include "qv_core/secret.hpp"
#include "qv_core/try.hpp"

namespace qv_core::json {

// Which field failures carry " in field `name`": every field's, only those
// of required fields (optional ones report the value's error as it is), or
// none (the Odoo server's replies, whose errors never named fields).
enum class Naming : std::uint8_t { All, RequiredOnly, None };

enum class KeyOrder : std::uint8_t { Declared, Sorted };

struct RecordOptions {
  // An array of the field values in field order is taken too.
  bool positional = false;
  // Every required key is looked for before any value is read, so a missing
  // key is reported before a bad value of an earlier field.
  bool presence_first = false;
  Naming naming = Naming::All;
};

template <typename R, typename M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  bool defaulted = false;
};

template <typename R, typename M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member, false};
}

template <typename R, typename M>
constexpr Field<R, M> defaulted_field(std::string_view name, M R::*member) {
  return {name, member, true};
}

template <typename R, typename... Fs>
struct Record {
  // How error texts name the record: "struct TaskSummary",
  // "struct variant TimerState::Running".
  std::string_view expected;
  // The record's name in a tagged union ("running", "Login"); empty elsewhere.
  std::string_view tag;
  RecordOptions options;
  std::tuple<Fs...> fields;

  static constexpr std::size_t kSize = sizeof...(Fs);

  constexpr std::array<std::string_view, kSize> names() const {
    return std::apply([](const auto&... f) { return std::array<std::string_view, kSize>{f.name...}; }, fields);
  }
  // Fields an array must hold: all but the trailing defaulted ones.
  constexpr std::size_t required_in_array() const {
    std::size_t n = 0;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((++i, n = f.defaulted ? n : i), ...); }, fields);
    return n;
  }
};

template <typename R, typename... Fs>
constexpr Record<R, Fs...> record(std::string_view expected, RecordOptions options, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, R> && ...), "a field of another record");
  return {expected, {}, options, std::tuple<Fs...>(fields...)};
}

// A member of a tagged union: its tag, and how errors name it once chosen.
template <typename R, typename... Fs>
constexpr Record<R, Fs...> tagged(std::string_view tag, std::string_view expected, RecordOptions options,
                                  Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, R> && ...), "a field of another record");
  return {expected, tag, options, std::tuple<Fs...>(fields...)};
}

template <typename T>
concept Described = requires { json_record(std::type_identity<T>{}); };

template <typename T>
inline constexpr auto description_of = json_record(std::type_identity<T>{});

// An internally tagged union names the key of its tag beside its declaration:
//   constexpr std::string_view json_tag_key(std::type_identity<DomainEvent>) { return "type"; }
template <typename T>
concept TaggedUnion = requires {
  { json_tag_key(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>;
};

namespace mapping_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
// The type a field's value is read as: an optional's content, else itself.
template <typename T>
struct Unwrapped : std::type_identity<T> {};
template <typename T>
struct Unwrapped<std::optional<T>> : std::type_identity<T> {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsTypedId : std::false_type {};
template <typename Tag>
struct IsTypedId<TypedId<Tag>> : std::true_type {};

// The field indexes of a record in the order its keys are written.
template <Described T, KeyOrder Order>
inline constexpr auto key_order = [] {
  constexpr auto d = description_of<T>;
  const auto names = d.names();
  std::array<std::size_t, d.kSize> at{};
  for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
  // string_view compares like memcmp: ascending byte order.
  if (Order == KeyOrder::Sorted)
    std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  return at;
}();

// Each key of a record with its comma, quotes and colon, made once: one
// append per key keeps small records as quick to write as hand-written
// literals. Indexed by field.
template <Described T>
const auto& member_keys() {
  static const auto keys = [] {
    constexpr auto d = description_of<T>;
    std::array<std::string, d.kSize> k;
    const auto names = d.names();
    for (std::size_t i = 0; i < d.kSize; ++i) k[i] = fmt::format(",\"{}\":", names[i]);
    return k;
  }();
  return keys;
}

}  // namespace mapping_detail

template <KeyOrder Order = KeyOrder::Declared, Described T>
void write_record(std::string& out, const T& v);
template <Described T>
Decoded<T> read_record(Value& v);
template <TaggedUnion U, Described T>
void write_sorted_member(std::string& out, const T& v);

// ---- values ----

template <KeyOrder Order = KeyOrder::Declared, typename T>
void write_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    write_bool(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    write_uint(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    write_int(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, SecretString>) {
    // Only formats that must carry a secret (the local socket) have such a field.
    write_string(out, v.reveal());
  } else if constexpr (std::is_same_v<T, Uuid>) {
    write_uuid(out, v);
  } else if constexpr (mapping_detail::IsTypedId<T>::value) {
    write_id(out, v);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    write_timestamp(out, v);
  } else if constexpr (std::is_same_v<T, WallDuration>) {
    if constexpr (Order == KeyOrder::Sorted) {
      out += "{\"nanos\":";
      write_uint(out, v.nanos());
      out += ",\"secs\":";
      write_uint(out, v.secs());
      out += '}';
    } else {
      write_duration(out, v);
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Either order: nlohmann keeps object members in byte order of their keys.
    write_nlohmann(out, v);
  } else if constexpr (mapping_detail::IsOptional<T>::value) {
    if (v) {
      write_value<Order>(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (mapping_detail::IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write_value<Order>(out, v[i]);
    }
    out += ']';
  } else if constexpr (Described<T>) {
    write_record<Order>(out, v);
  } else if constexpr (Order == KeyOrder::Sorted && TaggedUnion<T>) {
    std::visit([&](const auto& member) { write_sorted_member<T>(out, member); }, v);
  } else {
    // A form of its own (a name, a declared-order union).
    json_write(out, v);
  }
}

template <typename T>
Decoded<T> read_value(Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return read_u8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return read_u16(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return take_string(v);
  } else if constexpr (std::is_same_v<T, SecretString>) {
    // Not QV_TRY: its copy out of the result would leave a short secret's
    // bytes behind in the result's own buffer.
    auto text = take_string(v);
    if (!text) return tl::unexpected(std::move(text).error());
    SecretString secret(std::move(*text));
    wipe(text->data(), text->capacity());  // what the move left behind
    return secret;
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return read_uuid(v);
  } else if constexpr (mapping_detail::IsTypedId<T>::value) {
    auto u = read_uuid(v);
    if (!u) return tl::unexpected(std::move(u).error());
    return T(*u);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return read_timestamp(v);
  } else if constexpr (std::is_same_v<T, WallDuration>) {
    return read_duration(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.to_nlohmann();
  } else if constexpr (mapping_detail::IsVector<T>::value) {
    // A list's elements report their own errors; only the list itself is
    // named by the field that holds it.
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    T items;
    items.reserve(v.as_array().size());
    for (Value& item : v.as_array()) {
      auto read = read_value<typename T::value_type>(item);
      if (!read) return tl::unexpected(std::move(read).error());
      items.push_back(std::move(*read));
    }
    return items;
  } else if constexpr (Described<T>) {
    return read_record<T>(v);
  } else {
    return json_read(v, std::type_identity<T>{});
  }
}

// ---- records ----

// Reads the fields of T from v (an object, or an array where T allows it).
template <Described T>
Decoded<T> read_fields(Value& v, std::size_t skip = 0) {
  static constexpr auto d = description_of<T>;
  static constexpr auto names = d.names();
  QV_TRY(opened, StructReader::open(v, d.expected, names, d.options.positional, skip, d.required_in_array()));
  StructReader& reader = opened;
  const Position at = v.pos();

  // A field is required unless it is optional or defaulted.
  static constexpr auto required = std::apply(
      [](const auto&... f) {
        return std::array<bool, d.kSize>{
            (!f.defaulted && !mapping_detail::IsOptional<typename std::remove_cvref_t<decltype(f)>::Member>::value)...};
      },
      d.fields);
  if constexpr (d.options.presence_first) {
    for (std::size_t i = 0; i < d.kSize; ++i)
      if (required[i] && reader.member(i) == nullptr) return tl::unexpected(missing_field(at, names[i]));
  }

  T out{};
  std::optional<Error> failed;
  const auto one = [&](std::size_t i, const auto& f) {
    if (failed) return;
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    constexpr bool kOptional = mapping_detail::IsOptional<M>::value;
    using Read = typename mapping_detail::Unwrapped<M>::type;
    Value* member = reader.member(i);
    if (member == nullptr || (kOptional && member->is_null())) {
      // Absent: optional fields stay empty, defaulted ones keep their value.
      if (required[i]) failed = missing_field(at, f.name);
      return;
    }
    const bool name_it =
        d.options.naming == Naming::All || (d.options.naming == Naming::RequiredOnly && !kOptional);
    if constexpr (mapping_detail::IsVector<Read>::value) {
      // Only "not a list" names the field; the elements report their own errors.
      if (!member->is_array()) {
        Error e = invalid_type(*member, "a sequence");
        failed = name_it ? in_field(std::move(e), f.name) : std::move(e);
        return;
      }
    }
    auto r = read_value<Read>(*member);
    if (!r) {
      failed = name_it && !mapping_detail::IsVector<Read>::value ? in_field(std::move(r).error(), f.name)
                                                                 : std::move(r).error();
      return;
    }
    if constexpr (kOptional) {
      (out.*f.member).emplace(std::move(*r));
    } else {
      out.*f.member = std::move(*r);
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(I, std::get<I>(d.fields)), ...);
  }(std::make_index_sequence<d.kSize>{});
  if (failed) return tl::unexpected(std::move(*failed));
  return out;
}

// Writes `,"name":value` for each field of v.
template <KeyOrder Order = KeyOrder::Declared, Described T>
void write_fields(std::string& out, const T& v) {
  static constexpr auto d = description_of<T>;
  static constexpr auto& at = mapping_detail::key_order<T, Order>;
  [[maybe_unused]] const auto& keys = mapping_detail::member_keys<T>();
  [&]<std::size_t... P>(std::index_sequence<P...>) {
    ((out += keys[at[P]], write_value<Order>(out, v.*std::get<at[P]>(d.fields).member)), ...);
  }(std::make_index_sequence<d.kSize>{});
}

template <KeyOrder Order, Described T>
void write_record(std::string& out, const T& v) {
  const std::size_t open = out.size();
  write_fields<Order>(out, v);
  if (out.size() == open) {
    out += "{}";
  } else {
    out[open] = '{';  // the first field's comma opens the object
    out += '}';
  }
}

// A member of union U as an object with every key in ascending byte order,
// its tag `"<tag_key>":"<tag>"` among its fields.
template <TaggedUnion U, Described T>
void write_sorted_member(std::string& out, const T& v) {
  static constexpr auto d = description_of<T>;
  static constexpr auto& at = mapping_detail::key_order<T, KeyOrder::Sorted>;
  static constexpr std::string_view tag_key = json_tag_key(std::type_identity<U>{});
  // How many of the member's keys sort before the tag's.
  static constexpr std::size_t tag_at = [] {
    std::size_t n = 0;
    for (const std::string_view name : d.names()) n += name < tag_key ? 1 : 0;
    return n;
  }();
  // Tags are plain ASCII names, as open_tagged writes them too.
  static const std::string tag = fmt::format(",\"{}\":\"{}\"", tag_key, d.tag);
  [[maybe_unused]] const auto& keys = mapping_detail::member_keys<T>();
  const std::size_t open = out.size();
  [&]<std::size_t... P>(std::index_sequence<P...>) {
    (
        [&] {
          if constexpr (P == tag_at) out += tag;
          out += keys[at[P]];
          write_value<KeyOrder::Sorted>(out, v.*std::get<at[P]>(d.fields).member);
        }(),
        ...);
  }(std::make_index_sequence<d.kSize>{});
  if constexpr (tag_at == d.kSize) out += tag;
  out[open] = '{';  // the first member's comma opens the object
  out += '}';
}

template <Described T>
Decoded<T> read_record(Value& v) {
  return read_fields<T>(v);
}

// ---- internally tagged unions ----

// The tags of a union's members in declaration order, as an "unknown
// variant" error lists them.
template <typename Union>
struct TagsOf;
template <typename... Ts>
struct TagsOf<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> value{description_of<Ts>.tag...};
};

template <typename Union>
constexpr bool tags_are_distinct() {
  const auto& tags = TagsOf<Union>::value;
  for (std::size_t i = 0; i < tags.size(); ++i)
    for (std::size_t j = i + 1; j < tags.size(); ++j)
      if (tags[i] == tags[j]) return false;
  return true;
}

// Reads the member that a union alternative T names from its object.
struct ReadFields {
  template <typename T>
  Decoded<T> operator()(Value& v, std::type_identity<T>) const {
    if constexpr (description_of<T>.kSize == 0) {
      return T{};  // read from its tag alone
    } else {
      return read_fields<T>(v);
    }
  }
};

// {"<tag_key>":"<tag>", <fields>}: the member whose tag the object holds.
// `expected` names the union ("internally tagged enum TimerState") until the
// member is known; a tag that is no member's is an unknown variant at the
// tag's position. `read` reads the chosen member (ReadFields, or a format's
// own reader for members with a special form).
template <typename Union, typename ReadMember = ReadFields>
Decoded<Union> read_tagged(Value& v, std::string_view tag_key, std::string_view expected,
                           ReadMember read = {}) {
  static_assert(tags_are_distinct<Union>(), "two members with one tag");
  if (!v.is_object()) return tl::unexpected(invalid_type(v, expected));
  QV_TRY(got, read_tag(v, tag_key, expected));
  std::optional<Decoded<Union>> result;
  [&]<typename... Ts>(std::type_identity<std::variant<Ts...>>) {
    const auto try_one = [&]<typename T>(std::type_identity<T> t) {
      if (got != description_of<T>.tag) return false;
      auto member = read(v, t);
      if (member) {
        result.emplace(Union(std::in_place_type<T>, std::move(*member)));
      } else {
        result.emplace(tl::unexpected(std::move(member).error()));
      }
      return true;
    };
    (try_one(std::type_identity<Ts>{}) || ...);
  }(std::type_identity<Union>{});
  if (result) return std::move(*result);
  return tl::unexpected(unknown_variant(v.find(tag_key)->pos(), got, TagsOf<Union>::value));
}

// `{"<tag_key>":"<tag>"` (no closing brace); tags are plain ASCII names.
inline void open_tagged(std::string& out, std::string_view tag_key, std::string_view tag) {
  out += "{\"";
  out += tag_key;
  out += "\":\"";
  out += tag;
  out += '"';
}

struct WriteFields {
  template <typename T>
  void operator()(std::string& out, const T& v) const {
    write_fields(out, v);
  }
};

template <typename... Ts, typename WriteMember = WriteFields>
void write_tagged(std::string& out, std::string_view tag_key, const std::variant<Ts...>& v,
                  WriteMember write = {}) {
  std::visit(
      [&]<typename T>(const T& member) {
        open_tagged(out, tag_key, description_of<T>.tag);
        write(out, member);
      },
      v);
  out += '}';
}

template <typename T>
std::string_view tag_of(const T& union_value) {
  return std::visit([]<typename M>(const M&) { return description_of<M>.tag; }, union_value);
}

// ---- whole texts ----

template <typename T>
std::string to_text(const T& v) {
  std::string out;
  write_value(out, v);
  return out;
}

// Parses text and reads it with `read`; the error keeps its position
// (to_string(): "<message> at line N column M").
template <typename T>
Decoded<T> from_text(std::string_view text, Decoded<T> (*read)(Value&)) {
  QV_TRY(doc, parse(text));
  return read(doc);
}

}  // namespace qv_core::json
