#include "qv_security/base64.hpp"

#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace qv_security::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// libsodium only says that a text was refused; callers are told what is wrong
// and where. With the length a multiple of four, the first symbol outside the
// alphabet (before the trailing padding) is the fault; failing that, the only
// thing left for libsodium to refuse is a last symbol with unused bits set.
std::string describe_fault(std::string_view text) {
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - pad;
  const std::size_t bad = text.find_first_not_of(kAlphabet);
  if (bad < symbols) {
    if (text[bad] == '=') return fmt::format("invalid padding at offset {}", bad);
    return fmt::format("invalid character at offset {}", bad);
  }
  return fmt::format("invalid last symbol at offset {}: its unused bits are not zero", symbols - 1);
}

}  // namespace

qv_core::SecretString encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Sized once (libsodium writes a terminating NUL too), so no reallocation
  // leaves a stray copy of the text behind.
  out.resize(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Copied once into the secret's own buffer, then this one is wiped (moving
  // a short string would leave its characters behind in the moved-from value).
  qv_core::SecretString secret{std::string_view(out.data(), out.size() - 1)};
  sodium_memzero(out.data(), out.capacity());
  return secret;
}

tl::expected<qv_core::SecretBytes, qv_core::error_route::DecodeFailure> decode(std::string_view text) {
  // Every text libsodium accepts with padding has such a length; checking it
  // first names this fault as what it is.
  if (text.size() % 4 != 0)
    return tl::unexpected(
        qv_core::error_route::DecodeFailure{fmt::format("invalid length {}: not a multiple of four", text.size())});
  // An empty text decodes to nothing; libsodium must not see the null
  // pointer of an empty buffer.
  if (text.empty()) return qv_core::SecretBytes(std::vector<std::uint8_t>{});
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t length = 0;
  // No characters to ignore and no end pointer: anything left unread is a fault.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    sodium_memzero(out.data(), out.size());
    return tl::unexpected(qv_core::error_route::DecodeFailure{describe_fault(text)});
  }
  out.resize(length);  // shrinking keeps the buffer, which SecretBytes wipes whole
  return qv_core::SecretBytes(std::move(out));
}

}  // namespace qv_security::base64
