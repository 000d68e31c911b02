/*
 * Reads the device identifier kept in data_dir/kFileName, or mints and stores a new one when the
 * file is missing, too long or unparsable. The read is capped one byte past kMaxFileBytes, so a
 * FIFO or a link to /dev/zero still returns. Non-UTF-8 content and other read errors fail and
 * leave the file untouched.
 */
#include "device_identity.hpp"

#include <errno.h>

#include "qv_core/file_io.hpp"
#include "qv_core/json.hpp"
#include "qv_core/log.hpp"
#include "qv_core/os_error.hpp"
#include "qv_core/text.hpp"
#include "qv_platform/app_dirs.hpp"
#include "qv_platform/file_replace.hpp"

namespace qv_agentd::device_identity {
namespace fs = std::filesystem;
namespace {

IdentityError os_error(int errnum) { return IdentityError{qv_core::os_error_text(errnum)}; }

}  // namespace

tl::expected<qv_core::DeviceId, IdentityError> load_or_mint(const fs::path& data_dir) {
  const fs::path path = data_dir / kFileName;
  // One byte more than allowed is enough to know the file is too long.
  auto content = qv_core::read_file(path, kMaxFileBytes + 1);
  if (!content) {
    // Only ENOENT mints; a folder at the path gives EISDIR, "Is a directory (os error 21)", and
    // nothing is written.
    if (content.error() == ENOENT) return mint(path);
    return tl::unexpected(os_error(content.error()));
  }
  // Exactly kMaxFileBytes + 1 bytes skips both checks and is replaced like unparsable content.
  if (content->size() <= kMaxFileBytes) {
    if (!qv_core::json::is_valid_utf8(*content)) return tl::unexpected(IdentityError{std::string(kNotUtf8Text)});
    if (auto id = qv_core::DeviceId::parse(qv_core::text::trim_white_space(*content))) return *id;
  }

  // The content is not logged: it is not ours to show, and may be anything.
  qv_core::log::warn(kLogTarget, "device-id file is corrupt; minting a new device identity",
                     {{"path", path.string()}});
  return mint(path);
}

tl::expected<qv_core::DeviceId, IdentityError> mint(const fs::path& file) {
  const qv_core::DeviceId id = qv_core::DeviceId::new_v7();
  // The folder comes first: the replacement writes its temporary file beside the file.
  if (auto made = qv_platform::app_dirs::create_private_dir(file.parent_path()); !made) {
    return tl::unexpected(os_error(made.error().errnum));
  }
  if (auto written = qv_platform::file_replace::replace(file, id.to_string()); !written) {
    return tl::unexpected(os_error(written.error()));
  }
  return id;
}

}  // namespace qv_agentd::device_identity
