#pragma once

// Small tools for text: stepping through well-formed UTF-8 sequences, Unicode
// white space, cutting text without splitting a character, and ASCII case
// and hexadecimal digits. Outside text
// may be anything, so every function here takes any bytes; a byte that does
// not start a well-formed sequence is content, never white space.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv_core::text {

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when there is
// none. Then *bad is the length of its maximal well-formed prefix (at least
// 1): the bytes one U+FFFD stands for. Needs p < end. Inline: it is on the
// path of every JSON string written or read.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::size_t* bad) {
  const unsigned char c = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (p + i >= end) break;
    const unsigned char b = p[i];
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  *bad = i;
  return 0;
}

// The code point at text[at] and the length of its sequence; nothing when no
// well-formed sequence starts there (or at is past the end).
struct CodePoint {
  char32_t value;
  std::size_t length;
};
std::optional<CodePoint> code_point_at(std::string_view text, std::size_t at);

// Whether c has the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
bool is_white_space(char32_t c);

// The text without its leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// True when text holds nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view text);

// At most max_bytes of text, cut before a UTF-8 sequence that would not fit.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// ---- ASCII ----

// text with its ASCII letters in lower case, every other byte as it is. No
// locale takes part: names and keywords compare alike under every locale.
std::string ascii_lower(std::string_view text);

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qv_core::text
