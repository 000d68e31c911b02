/*
 * Reads JSON text into a tree of Value nodes that carry their line and column, and writes JSON
 * text by appending to a std::string. Parser makes a single pass over the bytes. It enforces the
 * depth and value-count limits from ParseOptions and rejects a byte-order mark, trailing commas,
 * duplicate keys, invalid UTF-8 and lone surrogates. The read_* helpers and StructReader turn
 * Values into typed results; each Error they return carries the offending value's position, and
 * in_field adds a field name only once. The writers escape control characters and replace invalid
 * UTF-8, and write_nlohmann routes its strings through the same write_string.
 */
#include "qv_core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "qv_core/text.hpp"

namespace qv_core::json {
namespace {

// ---- UTF-8 ----

using text::utf8_sequence;

// Written in place of each invalid UTF-8 span by sanitize_utf8 and write_string.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Encodes cp in 1 to 4 bytes; for example 0xE9 is below 0x800 and becomes C3 A9. Its callers only
// pass values that have already passed the surrogate checks, so cp is never a surrogate and is at
// most 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// For a well-formed number that does not fit a double: true when it is too
// small (underflow), false when too large. Decides by the decimal exponent of
// its first significant digit.
bool below_smallest_double(const char* p, const char* end) {
  if (p != end && *p == '-') ++p;
  std::int64_t magnitude = 0;  // decimal exponent of the first non-zero digit, before the e part
  bool found = false;
  std::int64_t int_digits = 0;
  while (p != end && *p >= '0' && *p <= '9') {
    if (found || *p != '0') {
      found = true;
      ++int_digits;
    }
    ++p;
  }
  // Worked example, "123.4e-400": there are 3 integer digits, so magnitude is 2. The exponent is
  // -400, giving 2 - 400 < 0, so the number is an underflow.
  if (found) magnitude = int_digits - 1;
  if (p != end && *p == '.') {
    ++p;
    std::int64_t zeros = 0;
    while (p != end && *p >= '0' && *p <= '9') {
      if (!found) {
        if (*p == '0') {
          ++zeros;
        } else {
          found = true;
          // For "0.0004" there are three zeros after the point before the 4, so magnitude is -4.
          magnitude = -(zeros + 1);
        }
      }
      ++p;
    }
  }
  if (!found) return true;  // all zeros never overflow
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (p != end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    while (p != end && *p >= '0' && *p <= '9') {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');  // saturates well past any double
      ++p;
    }
    if (neg) exponent = -exponent;
  }
  // A sum below zero means the first digit lies below 10^0 after scaling, so the number is tiny
  // (underflow) rather than huge.
  return magnitude + exponent < 0;
}

// ---- parser ----

class Parser {
 public:
  // options_ is held by reference, so the ParseOptions must outlive the Parser; parse() builds and
  // runs it in one expression.
  Parser(std::string_view text, const ParseOptions& options)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        line_start_(begin_),
        options_(options) {}

  Decoded<Value> run() {
    // The byte-order mark is checked only at the very start, before any whitespace is skipped.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
      return fail("a byte-order mark is not allowed before a JSON value");
    }
    skip_ws();
    Value v;
    // The recursive parsers report failure as false and leave the message in error_; only run
    // turns it into an unexpected.
    if (!parse_value(v, 0)) return tl::unexpected(std::move(error_));
    skip_ws();
    if (p_ != end_) return fail("trailing characters");
    return v;
  }

 private:
  Position here() const {
    // The column is a 1-based byte offset from the start of the line, so a two-byte UTF-8
    // character moves it by 2 and a tab moves it by 1.
    return Position{line_, static_cast<std::uint32_t>(p_ - line_start_) + 1};
  }

  tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected(Error{std::move(message), here()});
  }
  bool set_error(std::string message) {
    error_ = Error{std::move(message), here()};
    return false;
  }
  // Used when the error belongs at an earlier point, such as the start of a number or a repeated
  // key, rather than where p_ now stands.
  bool set_error_at(std::string message, Position pos) {
    error_ = Error{std::move(message), pos};
    return false;
  }

  // Only the four JSON whitespace bytes are skipped. Only \n starts a new line, so a lone \r stays
  // on the same line for positions.
  void skip_ws() {
    while (p_ != end_) {
      const unsigned char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  // Every value counts, containers and their items alike; object keys do not count. The check
  // fires on the value that exceeds max_values.
  bool count_value() {
    if (++values_ > options_.max_values) return set_error("too many values in JSON document");
    return true;
  }

  bool parse_value(Value& out, std::uint32_t depth) {
    if (p_ == end_) return set_error("EOF while parsing a value");
    // The position is taken before anything is consumed, so every Value reports its first
    // character; containers get depth + 1 and check it themselves.
    const Position pos = here();
    if (!count_value()) return false;
    switch (*p_) {
      case '{': return parse_object(out, depth + 1, pos);
      case '[': return parse_array(out, depth + 1, pos);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(pos);
        out.set(std::move(s));
        return true;
      }
      case 't': return parse_literal("true", out, pos, true);
      case 'f': return parse_literal("false", out, pos, false);
      case 'n': return parse_literal("null", out, pos, std::nullopt);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out, pos);
        return set_error("expected value");
    }
  }

  bool parse_literal(std::string_view word, Value& out, Position pos, std::optional<bool> b) {
    for (char c : word) {
      // A literal cut off by the end of input, such as "tru", reports EOF; a wrong byte, such as
      // "trux", reports "expected value".
      if (p_ == end_) return set_error("EOF while parsing a value");
      if (*p_ != static_cast<unsigned char>(c)) return set_error("expected value");
      ++p_;
    }
    out = Value(pos);
    if (b) out.set(*b);
    return true;
  }

  // The grammar is an optional minus, then either a single 0 or a digit run starting 1-9, then an
  // optional fraction and an optional exponent, each needing at least one digit. "01" stops after
  // the 0, so the caller then fails on the 1.
  bool parse_number(Value& out, Position pos) {
    const unsigned char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_) return set_error("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return set_error("invalid number");
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return set_error("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return set_error("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    out = Value(pos);
    // Negative integers go to int64 and the rest to uint64. For example 18446744073709551615 is
    // stored as UInt, -9223372036854775808 as Int, and -9223372036854775809 falls through to the
    // double path.
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          if (v == 0) {
            out.set(std::uint64_t{0});  // "-0" is the integer zero
          } else {
            out.set(v);
          }
          return true;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          out.set(v);
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point, as usual readers do.
    }
    double d;
    auto r = std::from_chars(first, last, d);
    // An out-of-range result from from_chars is split in two: an underflow such as "1e-400"
    // becomes a signed zero, while an overflow such as "1e400" is reported at the number's first
    // character.
    if (r.ec == std::errc::result_out_of_range && r.ptr == last && below_smallest_double(first, last)) {
      // Too small to represent: reads as zero, as other readers do.
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return set_error_at("number out of range", pos);
    }
    out.set(d);
    return true;
  }

  // Reads exactly four hex digits, most significant first; "00e9" gives 0xE9.
  bool parse_hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return set_error("EOF while parsing a string");
      const unsigned char c = *p_;
      const int v = text::hex_digit_value(static_cast<char>(c));
      if (v < 0) return set_error("invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(v);
      ++p_;
    }
    return true;
  }

  bool parse_string(std::string& out) {
    // Precondition: p_ is on the opening quote; on success p_ is left just past the closing quote.
    ++p_;  // opening quote
    for (;;) {
      // Copy the longest run of plain bytes in one go.
      const unsigned char* run = p_;
      while (p_ != end_) {
        const unsigned char c = *p_;
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return set_error("EOF while parsing a string");
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return set_error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t bad = 0;
        // A result of 0 marks an invalid sequence, and the string is then rejected outright; raw
        // multi-byte sequences are otherwise copied unchanged.
        const std::size_t n = utf8_sequence(p_, end_, &bad);
        if (n == 0) return set_error("invalid UTF-8 in string");
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      // backslash
      ++p_;
      if (p_ == end_) return set_error("EOF while parsing a string");
      const unsigned char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!parse_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
              return set_error("lone leading surrogate in hex escape");
            p_ += 2;
            std::uint32_t lo;
            if (!parse_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return set_error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Stepping back makes the error position point at the bad escape letter, not past it.
          --p_;
          return set_error("invalid escape");
      }
    }
  }

  // What follows an item of an array or object: a comma and another item, or
  // the closing bracket. A comma right before the bracket is an error.
  enum class AfterItem : std::uint8_t { Another, Closed, Failed };
  // When a trailing comma is found, the error position is the closing bracket, because whitespace
  // after the comma has already been skipped.
  AfterItem after_item(char close, const char* eof_message, const char* expected_message) {
    skip_ws();
    if (p_ == end_) {
      set_error(eof_message);
      return AfterItem::Failed;
    }
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == close) {
        set_error("trailing comma");
        return AfterItem::Failed;
      }
      return AfterItem::Another;
    }
    if (*p_ == close) {
      ++p_;
      return AfterItem::Closed;
    }
    set_error(expected_message);
    return AfterItem::Failed;
  }

  bool parse_array(Value& out, std::uint32_t depth, Position pos) {
    // The depth is checked before the bracket is consumed, so the error points at the bracket that
    // goes too deep.
    if (depth > options_.max_depth) return set_error("recursion limit exceeded");
    ++p_;
    Value::Array items;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Value(pos);
      out.set(std::move(items));
      return true;
    }
    for (;;) {
      skip_ws();
      // The item is parsed in place at the back of the vector; on failure the partial array is
      // simply dropped along with the parse.
      items.emplace_back();
      if (!parse_value(items.back(), depth)) return false;
      const AfterItem next = after_item(']', "EOF while parsing a list", "expected `,` or `]`");
      if (next == AfterItem::Failed) return false;
      if (next == AfterItem::Closed) break;
    }
    // Growth by doubling leaves up to half of a large array unused.
    if (items.capacity() - items.size() > 16) items.shrink_to_fit();
    out = Value(pos);
    out.set(std::move(items));
    return true;
  }

  bool parse_object(Value& out, std::uint32_t depth, Position pos) {
    if (depth > options_.max_depth) return set_error("recursion limit exceeded");
    ++p_;
    Value::Object members;
    std::vector<Position> key_positions;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Value(pos);
      out.set(std::move(members));
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ == end_) return set_error("EOF while parsing an object");
      if (*p_ != '"') return set_error("key must be a string");
      const Position key_pos = here();
      std::string key;
      if (!parse_string(key)) return false;
      // Small objects check for a repeated key as they go; large ones once at the end.
      if (members.size() < 32) {
        for (const auto& m : members)
          if (m.key == key) return set_error_at(fmt::format("duplicate field `{}`", key), key_pos);
      }
      skip_ws();
      if (p_ == end_) return set_error("EOF while parsing an object");
      if (*p_ != ':') return set_error("expected `:`");
      ++p_;
      skip_ws();
      members.push_back(Member{std::move(key), Value()});
      key_positions.push_back(key_pos);
      if (!parse_value(members.back().value, depth)) return false;
      const AfterItem next = after_item('}', "EOF while parsing an object", "expected `,` or `}`");
      if (next == AfterItem::Failed) return false;
      if (next == AfterItem::Closed) break;
    }
    if (members.size() > 32) {
      // Indexes are sorted rather than members, so key_positions stays aligned and the members
      // keep their document order. stable_sort keeps equal keys in document order, so the reported
      // key is the second occurrence, as in the inline check.
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
      for (std::size_t i = 1; i < order.size(); ++i) {
        if (members[order[i]].key == members[order[i - 1]].key) {
          const std::size_t later = std::max(order[i], order[i - 1]);
          return set_error_at(fmt::format("duplicate field `{}`", members[later].key),
                              key_positions[later]);
        }
      }
    }
    out = Value(pos);
    out.set(std::move(members));
    return true;
  }

  // begin_ through line_start_ all point into the caller's text, which must stay alive while the
  // parser runs.
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* line_start_;
  std::uint32_t line_ = 1;
  // Counts toward options_.max_values across the whole document.
  std::size_t values_ = 0;
  const ParseOptions& options_;
  // Filled by set_error and set_error_at, and moved out by run on failure.
  Error error_;
};

template <typename T>
Decoded<T> read_unsigned(const Value& v, std::string_view type_name) {
  switch (v.type()) {
    case Value::Type::UInt:
      // A UInt above T's maximum is the right type but the wrong value; read_u8 on 300 gives
      // "invalid value: integer `300`, expected u8". The parser stores only negative integers as
      // Int, so an Int here is also an invalid value.
      if (v.as_uint() > std::numeric_limits<T>::max()) return tl::unexpected(invalid_value(v, type_name));
      return static_cast<T>(v.as_uint());
    case Value::Type::Int:
      return tl::unexpected(invalid_value(v, type_name));
    default:
      return tl::unexpected(invalid_type(v, type_name));
  }
}

// Characters that need an escape in a JSON string, or that start a multi-byte
// sequence (checked for validity).
struct EscapeTable {
  // Indexed by the raw byte. The 0x80 and higher entries send write_string to the UTF-8 check
  // instead of copying the byte blindly.
  bool special[256]{};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
  }
};
// constexpr, so the table is built at compile time with no run-time initialisation order.
constexpr EscapeTable kEscape;

}  // namespace

// ---- Error / Value ----

std::string Error::to_string() const {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.to_string(); }

// Takes the first matching member by linear search; objects from parse have no repeated keys, so
// there is at most one match.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Reuses the const lookup and drops the const again for a non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

std::string Value::describe() const {
  switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", as_bool());
    case Type::UInt: return fmt::format("integer `{}`", as_uint());
    case Type::Int: return fmt::format("integer `{}`", as_int());
    case Type::Float: {
      // Written with a decimal point so 5.0 is not taken for an integer.
      std::string n = fmt::format("{}", as_float());
      // 5.0 formats as "5" and gains ".0". A text containing e, or an "n" from inf or nan, is left
      // as it is.
      if (n.find_first_of(".eEn") == std::string::npos) n += ".0";
      return fmt::format("floating point `{}`", n);
    }
    case Type::String: {
      std::string s = "string ";
      std::string_view text = as_string();
      // Long texts (a screenshot, say) are cut so errors stay readable.
      if (text.size() > 64) {
        std::string cut;
        write_string(cut, sanitize_utf8(text.substr(0, 64)));
        cut.pop_back();
        return s + cut + "...\"";
      }
      write_string(s, text);
      return s;
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

nlohmann::json Value::to_nlohmann() const {
  switch (type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return as_bool();
    case Type::UInt: return as_uint();
    case Type::Int: return as_int();
    case Type::Float: return as_float();
    case Type::String: return as_string();
    case Type::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& v : as_array()) a.push_back(v.to_nlohmann());
      return a;
    }
    case Type::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : as_object()) o[m.key] = m.value.to_nlohmann();
      return o;
    }
  }
  return nullptr;
}

Decoded<Value> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

// ---- typed reading ----

Error invalid_type(const Value& v, std::string_view expected) {
  // Used when the JSON kind is wrong; invalid_value is used when the kind is right but the content
  // is not.
  return Error{fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.pos()};
}

Error invalid_value(const Value& v, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", v.describe(), expected), v.pos()};
}

Error missing_field(Position at, std::string_view field) {
  // The third field sets names_field, so in_field never appends a field name to it; the message
  // already names the field.
  return Error{fmt::format("missing field `{}`", field), at, true};
}

Error unknown_variant(Position at, std::string_view got, std::span<const std::string_view> variants) {
  // got comes from the input and is sanitized; one variant gives "expected `a`", and several give
  // "expected one of `a`, `b`".
  std::string msg = "unknown variant `" + sanitize_utf8(got) + "`, expected ";
  if (variants.size() == 1) {
    msg += fmt::format("`{}`", variants[0]);
  } else {
    msg += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) msg += ", ";
      msg += fmt::format("`{}`", variants[i]);
    }
  }
  return Error{std::move(msg), at};
}

Error invalid_length(Position at, std::size_t got, std::string_view expected) {
  return Error{fmt::format("invalid length {}, expected {}", got, expected), at};
}

Error custom(Position at, std::string message) { return Error{std::move(message), at}; }

Error in_field(Error e, std::string_view field) {
  // Only the innermost field is named: an error raised in "nanos" gets " in field `nanos`" and is
  // left unchanged by any outer field.
  if (e.names_field) return e;
  e.message += fmt::format(" in field `{}`", field);
  e.names_field = true;
  return e;
}

Decoded<bool> read_bool(const Value& v) {
  if (v.type() != Value::Type::Bool) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Decoded<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
Decoded<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Decoded<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Decoded<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Decoded<std::int64_t> read_i64(const Value& v) {
  switch (v.type()) {
    case Value::Type::Int: return v.as_int();
    // A UInt above the int64 maximum is reported as an invalid value, not an invalid type.
    case Value::Type::UInt:
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return tl::unexpected(invalid_value(v, "i64"));
      return static_cast<std::int64_t>(v.as_uint());
    default: return tl::unexpected(invalid_type(v, "i64"));
  }
}

Decoded<std::string> take_string(Value& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  // Moves the text out, which leaves v's string in a moved-from state; this is why v is non-const.
  return std::move(v.as_string());
}

Decoded<Uuid> read_uuid(const Value& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "UUID"));
  auto id = Uuid::parse(v.as_string());
  if (!id) return tl::unexpected(invalid_value(v, "UUID"));
  return *id;
}

Decoded<Timestamp> read_timestamp(const Value& v) {
  static constexpr std::string_view kExpect = "an RFC 3339 formatted date and time string";
  if (!v.is_string()) return tl::unexpected(invalid_type(v, kExpect));
  auto t = Timestamp::parse_rfc3339(v.as_string());
  if (!t) return tl::unexpected(invalid_value(v, kExpect));
  return *t;
}

Decoded<WallDuration> read_duration(const Value& v) {
  // The object form {"secs": s, "nanos": n} is accepted in either key order, and so is the
  // two-element array form [s, nanos].
  static constexpr std::string_view kExpect = "struct Duration";
  const Value* secs = nullptr;
  const Value* nanos = nullptr;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key == "secs") {
        secs = &m.value;
      } else if (m.key == "nanos") {
        nanos = &m.value;
      } else {
        // The error is placed at the unknown member's value, and names_field is set so that no
        // outer in_field adds a field name to the message.
        Error e = custom(m.value.pos(), fmt::format("unknown field `{}`, expected `secs` or `nanos`",
                                                    sanitize_utf8(m.key)));
        e.names_field = true;
        return tl::unexpected(std::move(e));
      }
    }
    if (!secs) return tl::unexpected(missing_field(v.pos(), "secs"));
    if (!nanos) return tl::unexpected(missing_field(v.pos(), "nanos"));
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != 2) return tl::unexpected(invalid_length(v.pos(), a.size(), "struct Duration with 2 elements"));
    secs = &a[0];
    nanos = &a[1];
  } else {
    return tl::unexpected(invalid_type(v, kExpect));
  }
  auto s = read_u64(*secs);
  if (!s) return tl::unexpected(in_field(s.error(), "secs"));
  auto n = read_u32(*nanos);
  if (!n) return tl::unexpected(in_field(n.error(), "nanos"));
  auto d = WallDuration::from_parts(*s, *n);
  // from_parts returns nothing when the parts cannot form a WallDuration, and that is reported at
  // the duration's own position.
  if (!d) return tl::unexpected(custom(v.pos(), "overflow deserializing Duration"));
  return *d;
}

// Accepts an object, or an array read by position when allow_array is set, after `skip` leading
// elements. Example: with 3 fields, skip 1 and min_in_array 2, an array of 3 gives 2 elements and
// passes, while an array of 5 gives 4 and fails with "... with 2 to 3 elements".
Decoded<StructReader> StructReader::open(Value& v, std::string_view expected,
                                         std::span<const std::string_view> fields, bool allow_array,
                                         std::size_t skip, std::optional<std::size_t> min_in_array) {
  StructReader r;
  r.container_ = &v;
  r.fields_ = fields;
  r.skip_ = skip;
  r.pos_ = v.pos();
  if (v.is_object()) return r;
  if (allow_array && v.is_array()) {
    const std::size_t n = v.as_array().size();
    // If the array is shorter than skip, given is clamped to 0 and the n < skip check rejects it.
    const std::size_t given = n - std::min(n, skip);
    const std::size_t least = min_in_array.value_or(fields.size());
    if (n < skip || given < least || given > fields.size()) {
      const std::string want =
          least == fields.size()
              ? fmt::format("{} with {} element{}", expected, least, least == 1 ? "" : "s")
              : fmt::format("{} with {} to {} elements", expected, least, fields.size());
      return tl::unexpected(invalid_length(v.pos(), given, want));
    }
    r.positional_ = true;
    return r;
  }
  return tl::unexpected(invalid_type(v, expected));
}

Value* StructReader::member(std::size_t i) {
  // Object members are looked up by field name. Positional elements past the end of the array read
  // as absent, which lets trailing fields be optional.
  if (!positional_) return container_->find(fields_[i]);
  auto& items = container_->as_array();
  return skip_ + i < items.size() ? &items[skip_ + i] : nullptr;
}

Decoded<Value*> StructReader::required(std::size_t i) {
  Value* v = member(i);
  if (!v) return tl::unexpected(missing_field(pos_, fields_[i]));
  return v;
}

Value* StructReader::optional(std::size_t i) {
  Value* v = member(i);
  // An explicit null counts the same as an absent member.
  if (!v || v->is_null()) return nullptr;
  return v;
}

Decoded<std::string_view> read_tag(const Value& object, std::string_view key, std::string_view expected) {
  const Value* tag = object.find(key);
  if (!tag) return tl::unexpected(missing_field(object.pos(), key));
  if (!tag->is_string()) return tl::unexpected(invalid_type(*tag, expected));
  // The view points into object's storage and is valid only while that Value is alive and
  // unchanged.
  return std::string_view(tag->as_string());
}

// ---- writing ----

bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p != end) {
    // ASCII bytes are stepped over one at a time; only bytes at 0x80 and above go to
    // utf8_sequence.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(p, end, &bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  // Valid input is copied as it is; otherwise each invalid span is replaced and skipped by the
  // count utf8_sequence reports in bad.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p != end) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(p, end, &bad);
    if (n == 0) {
      out += kReplacement;
      p += bad;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p != end) {
    const unsigned char* run = p;
    while (p != end && !kEscape.special[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      std::size_t bad = 0;
      std::size_t n = utf8_sequence(p, end, &bad);
      if (n == 0) {
        out += kReplacement;
        p += bad;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

void write_uint(std::string& out, std::uint64_t v) {
  // 24 bytes covers the 20 digits of the largest uint64 and the sign plus 19 digits of the
  // smallest int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_uuid(std::string& out, const Uuid& id) {
  // 38 bytes is an opening quote, the 36 characters and a closing quote; no terminator is written.
  char buf[38];
  buf[0] = '"';
  id.write_to(buf + 1);
  buf[37] = '"';
  out.append(buf, sizeof buf);
}

void write_timestamp(std::string& out, Timestamp t) {
  out += '"';
  out += t.to_json_text();
  out += '"';
}

void write_duration(std::string& out, WallDuration d) {
  // Produces the same object shape that read_duration accepts.
  out += "{\"secs\":";
  write_uint(out, d.secs());
  out += ",\"nanos\":";
  write_uint(out, d.nanos());
  out += '}';
}

void write_nlohmann(std::string& out, const nlohmann::json& v) {
  // Walked here rather than dumped by the library, so texts and keys get the
  // same escaping and U+FFFD replacement as every other string written.
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // discarded, nlohmann's marker for a rejected value, is written as null as well.
    case T::discarded: out += "null"; return;
    case T::boolean: write_bool(out, v.get<bool>()); return;
    case T::number_integer: write_int(out, v.get<std::int64_t>()); return;
    case T::number_unsigned: write_uint(out, v.get<std::uint64_t>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";  // JSON has no form for these
        return;
      }
      char buf[32];
      // to_chars gives the shortest text that reads back to the same double, and 32 bytes covers
      // its longest form, such as "-1.7976931348623157e+308". Its exponent uses a lower-case e, so
      // checking for ".e" is enough.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
      out += text;
      // Keep it a float when read back.
      if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_nlohmann(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        // Keys pass through write_string too, so they get the same escaping as values.
        write_string(out, k);
        out += ':';
        write_nlohmann(out, e);
      }
      out += '}';
      return;
    }
    case T::binary: {
      // The library's own form for binary values.
      const auto& b = v.get_binary();
      // For example, two bytes with no subtype are written as {"bytes":[1,2],"subtype":null}.
      out += "{\"bytes\":[";
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ',';
        write_uint(out, b[i]);
      }
      out += "],\"subtype\":";
      if (b.has_subtype()) {
        write_uint(out, b.subtype());
      } else {
        out += "null";
      }
      out += '}';
      return;
    }
  }
  // Reached only for a type outside the cases above, which is then written as null.
  out += "null";
}

}  // namespace qv_core::json
