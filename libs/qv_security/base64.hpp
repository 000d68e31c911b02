#pragma once

// Standard Base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, padded with "="),
// for secrets: the text is built in wiped memory, and decoding is strict.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qv_core/error_route.hpp"
#include "qv_core/secret.hpp"

namespace qv_security::base64 {

// 4 * ceil(n / 3) characters; the empty input gives the empty text.
qv_core::SecretString encode(std::span<const std::uint8_t> bytes);

// Strict: the length is a multiple of four, padding is present and exactly
// as long as needed, no white space or other character is accepted, and the
// unused low bits of the last symbol are zero. The error describes the fault
// and its offset but never quotes the input, which may be secret.
tl::expected<qv_core::SecretBytes, qv_core::error_route::DecodeFailure> decode(std::string_view text);

}  // namespace qv_security::base64
