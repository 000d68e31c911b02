/*
 * Thin wrappers over libsodium's original-alphabet Base64 that size its buffers and trim or reject
 * what it returns.
 */
#include "qv_imaging/base64.hpp"

#include <sodium.h>

namespace qv_imaging {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
  const std::size_t encoded = sodium_base64_ENCODED_LEN(bytes.size(), variant);  // with the NUL
  std::string out(encoded, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  // Drops the NUL the encoder writes at the end.
  out.resize(encoded - 1);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Three bytes per four characters, plus three spare bytes for a partial final group.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

}  // namespace qv_imaging
