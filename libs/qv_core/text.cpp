#include "qv_core/text.hpp"

namespace qv_core::text {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the white space character at the front of text, 0 when there is
// none.
std::size_t space_at_front(std::string_view text) {
  const auto c = code_point_at(text, 0);
  return c && is_white_space(c->value) ? c->length : 0;
}

// Length of the white space character at the end of text, 0 when there is
// none. A character is at most four bytes, so the look back is bounded
// however many stray continuation bytes there are.
std::size_t space_at_back(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 4) {
    --start;
    if (!is_continuation(text[start])) break;
  }
  const auto c = code_point_at(text, start);
  return c && c->length == text.size() - start && is_white_space(c->value) ? c->length : 0;
}

}  // namespace

std::optional<CodePoint> code_point_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  std::size_t bad = 0;
  const std::size_t length = utf8_sequence(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size(), &bad);
  if (length == 0) return std::nullopt;
  char32_t value = length == 1 ? p[0] : p[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  return CodePoint{value, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv_core::text
