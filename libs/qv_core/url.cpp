/*
 * Implements the URL helpers as plain loops over string views. percent_decode undoes escape for
 * valid UTF-8 text and decodes each key and value for parse_query. is_server_url peels off the
 * scheme, then the authority, then an optional user part, then an optional port, and returns false
 * at the first step that fails.
 */
#include "qv_core/url.hpp"

#include "qv_core/json.hpp"
#include "qv_core/secret.hpp"

namespace qv_core::url {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only text is folded to lower case, so prefix must already be lower case, as both callers'
// literals are.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Widened to unsigned char so a byte above 0x7F indexes kHex with 8 to F instead of going
    // negative; 0xFF gives "%FF".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  std::string out = json::sanitize_utf8(bytes);
  // The wipe is given the full capacity, not only the size.
  wipe(bytes.data(), bytes.capacity());
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting at the first '=' maps "k=v=w" to k and "v=w"; insert_or_assign keeps the last
    // value of a repeated key, and an empty key, as in "=v", is kept.
    out.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
  }
  return out;
}

bool is_server_url(std::string_view text) {
  std::size_t scheme = 0;
  if (starts_with_ignoring_case(text, "https://")) {
    scheme = 8;
  } else if (starts_with_ignoring_case(text, "http://")) {
    scheme = 7;
  } else {
    return false;
  }
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // This covers the whole text, path included; bytes up to 0x20 take in space, tab and newline.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string_view rest = text.substr(scheme);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The user part, if any, ends at the last "@" of the authority.
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with('[')) {
    // An IPv6 literal: "[...]" then an optional ":port".
    const std::size_t close = host_port.find(']');
    // close == 1 is the empty literal "[]".
    if (close == std::string_view::npos || close == 1) return false;
    host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      // After "]" there must be ':' and at least one more character, so "[::1]x" and "[::1]:"
      // fail.
      if (after.front() != ':' || after.size() == 1) return false;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  // At most five digits keeps value far from unsigned overflow before the 65535 test; an absent
  // port leaves value 0, which passes.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace qv_core::url
