#pragma once

// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv_imaging {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// None when `text` is not standard padded Base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qv_imaging
