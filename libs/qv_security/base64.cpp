#include "qv_security/base64.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace qv_security::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

qv_core::SecretString encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Sized once, so no reallocation leaves a stray copy of the text behind.
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  // Copied once into the secret's own buffer, then this one is wiped (moving
  // a short string would leave its characters behind in the moved-from value).
  qv_core::SecretString secret{std::string_view(out)};
  sodium_memzero(out.data(), out.capacity());
  return secret;
}

tl::expected<qv_core::SecretBytes, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return tl::unexpected(fmt::format("invalid length {}: not a multiple of four", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - pad;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] == kInvalid) {
      if (text[i] == '=') return tl::unexpected(fmt::format("invalid padding at offset {}", i));
      return tl::unexpected(fmt::format("invalid character at offset {}", i));
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 - pad);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  qv_core::SecretBytes result(std::move(out));
  // Leftover bits of the last symbol must be zero, or two texts would decode
  // to the same bytes.
  if (acc != 0) {
    acc = 0;
    return tl::unexpected(fmt::format("invalid last symbol at offset {}: its unused bits are not zero", symbols - 1));
  }
  return result;
}

}  // namespace qv_security::base64
