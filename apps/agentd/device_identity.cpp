#include "device_identity.hpp"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "qv_core/file_io.hpp"
#include "qv_core/json.hpp"
#include "qv_core/log.hpp"
#include "qv_core/os_error.hpp"
#include "qv_platform/app_dirs.hpp"
#include "qv_platform/file_replace.hpp"

namespace qv_agentd::device_identity {
namespace fs = std::filesystem;
namespace {

IdentityError os_error(int errnum) { return IdentityError{qv_core::os_error_text(errnum)}; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

char32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}


}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
    if (!is_white_space(decode(text.substr(0, len)))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

tl::expected<qv_core::DeviceId, IdentityError> load_or_mint(const fs::path& data_dir) {
  const fs::path path = data_dir / kFileName;
  // One byte more than allowed is enough to know the file is too long.
  auto content = qv_core::read_file(path, kMaxFileBytes + 1);
  if (!content) {
    if (content.error() == ENOENT) return mint(path);
    return tl::unexpected(os_error(content.error()));
  }
  if (content->size() <= kMaxFileBytes) {
    if (!qv_core::json::is_valid_utf8(*content)) return tl::unexpected(IdentityError{std::string(kNotUtf8Text)});
    if (auto id = qv_core::DeviceId::parse(trim_white_space(*content))) return *id;
  }

  // The content is not logged: it is not ours to show, and may be anything.
  qv_core::log::warn(kLogTarget, "device-id file is corrupt; minting a new device identity",
                     {{"path", path.string()}});
  return mint(path);
}

tl::expected<qv_core::DeviceId, IdentityError> mint(const fs::path& file) {
  const qv_core::DeviceId id = qv_core::DeviceId::new_v7();
  if (auto made = qv_platform::app_dirs::create_private_dir(file.parent_path()); !made) {
    return tl::unexpected(os_error(made.error().errnum));
  }
  if (auto written = qv_platform::file_replace::replace(file, id.to_string()); !written) {
    return tl::unexpected(os_error(written.error()));
  }
  return id;
}

}  // namespace qv_agentd::device_identity
