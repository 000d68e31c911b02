#include "qv_core/url.hpp"

#include "qv_core/json.hpp"
#include "qv_core/secret.hpp"
#include "qv_core/text.hpp"

namespace qv_core::url {
namespace {

using qv_core::text::hex_digit_value;

// Every byte for which keep() is false as "%XX" (upper case); a space as "+"
// when space_as_plus.
template <typename Keep>
std::string percent_encode(std::string_view text, Keep keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

bool is_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_blank_or_control(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

std::string escape(std::string_view text) {
  return percent_encode(
      text, [](unsigned char c) { return is_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~'; }, false);
}

std::string form_encode(std::string_view text) {
  return percent_encode(
      text, [](unsigned char c) { return is_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  std::string out = json::sanitize_utf8(bytes);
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
    out.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
  }
  return out;
}

std::optional<Authority> authority_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  Authority out{url.substr(0, scheme_end), std::nullopt, authority};
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    out.host_and_port = authority.substr(at + 1);
  }
  return out;
}

bool is_web_scheme(std::string_view scheme) {
  const std::string lower = qv_core::text::ascii_lower(scheme);
  return lower == "http" || lower == "https";
}

bool is_server_url(std::string_view text) {
  const auto parts = authority_of(text);
  if (!parts || !is_web_scheme(parts->scheme)) return false;
  for (const char c : text) {
    if (is_blank_or_control(static_cast<unsigned char>(c))) return false;
  }
  const std::string_view host_port = parts->host_and_port;
  std::string_view host = host_port;
  std::string_view port;
  if (host_port.starts_with('[')) {
    // An IPv6 literal: "[...]" then an optional ":port".
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || after.size() == 1) return false;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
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
