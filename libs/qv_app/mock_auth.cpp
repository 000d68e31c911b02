#include "qv_app/mock_auth.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace qv_app::mock_auth {

using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::ports::auth::AuthOutcome;
using qv_core::ports::auth::Credentials;

namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at text[i] and advances i; nothing for a byte that
// does not start a well-formed sequence (i then moves by one).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + len > text.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

}  // namespace

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = next_code_point(text, i);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

std::string_view MockAuthProvider::name() const { return "mock"; }

Task<Result<AuthOutcome>> MockAuthProvider::authenticate(Credentials credentials) {
  if (is_blank(credentials.identifier) || credentials.secret.empty())
    co_return qv_core::fail(qv_core::CoreError::not_authenticated(qv_core::DeviceId()));
  auto user_id = qv_core::UserId::new_v7();
  auto session_id = qv_core::SessionId::new_v7();
  qv_core::model::User user;
  user.id = user_id;
  user.display_name = credentials.identifier;
  user.email = std::move(credentials.identifier);
  user.provider = std::string(name());
  co_return AuthOutcome{std::move(user), session_id};
}

Task<Status> MockAuthProvider::revoke(qv_core::SessionId) { co_return Status{}; }

}  // namespace qv_app::mock_auth
