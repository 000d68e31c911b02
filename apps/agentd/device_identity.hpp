#pragma once

// The installation's device identifier, kept for life in "device-id" in the
// data folder: read at start-up, minted and stored when there is none or the
// stored one cannot be understood.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qv_core/identity.hpp"

namespace qv_agentd::device_identity {

inline constexpr std::string_view kLogTarget = "qv_agentd::device_identity";
inline constexpr std::string_view kFileName = "device-id";

// A file that holds bytes which are not UTF-8 text is not ours to replace:
// start-up stops with this text and the file stays as it is.
inline constexpr std::string_view kNotUtf8Text = "the device-id file does not hold valid UTF-8 text";

// The most of the file that is read: an identifier with room for any white
// space an editor might add. Anything longer is no identifier (a link to a
// device, say, would never end) and counts as unparsable content.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Why the identity could not be read or stored: the operating system's error
// text ("<description> (os error N)"), or kNotUtf8Text.
struct IdentityError {
  std::string message;
  const std::string& display() const { return message; }
};

// data_dir/"device-id" read and parsed (surrounding white space removed; the
// simple, hyphenated, braced and URN forms in either case). A missing file,
// or content that is no UUID (one WARN naming the path), gives a newly minted
// identifier; so does a file longer than kMaxFileBytes. Any other read
// failure, or content that is not valid UTF-8, is
// an error and nothing is minted. An accepted file is never rewritten.
tl::expected<qv_core::DeviceId, IdentityError> load_or_mint(const std::filesystem::path& data_dir);

// A new version 7 identifier, written as its 36 canonical characters (no line
// feed) to a temporary file beside `file`, flushed and renamed over it. The
// folder is created first when missing.
tl::expected<qv_core::DeviceId, IdentityError> mint(const std::filesystem::path& file);

}  // namespace qv_agentd::device_identity
