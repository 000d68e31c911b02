#pragma once

// The agent's configuration file "config.toml" in its configuration folder,
// and the Odoo connection settings: the server address in the file, the API
// key in the desktop secret store (an old key left in the file is still read).
// Nothing is cached: every read opens the file again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <tl/expected.hpp>

#include "qv_core/config.hpp"
#include "qv_core/error.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/secret.hpp"
#include "qv_platform/app_dirs.hpp"

namespace qv_platform::config {

using qv_platform::app_dirs::AppDirs;

// The one log event of this module, the WARN of `load`, goes out under the
// composition's target rather than one of its own: reading the file is a
// step of start-up, and operators filter start-up by that target. (The
// composition includes this header, so the text is repeated here.)
inline constexpr std::string_view kLoadWarningTarget = "qv_agentd::composition";
inline constexpr std::string_view kFileName = "config.toml";
inline constexpr std::string_view kBaseUrlKey = "odoo.base_url";
inline constexpr std::string_view kApiKeyKey = "odoo.api_key";
// The secret-store entry of the API key.
inline constexpr std::string_view kApiKeyEntry = "odoo.api_key";
// The longest API key stored: the bound of the file it was once kept in.
// Every read hands it back whole (a GetOdooConfig reply may spell each byte
// as a six-byte escape, and a reply frame is bounded), so a key is refused
// before it is stored rather than when it is read.
inline constexpr std::size_t kMaxApiKeyBytes = qv_core::config::kMaxFileBytes;

// config_dir / "config.toml"
std::filesystem::path config_file(const AppDirs& dirs);

// The file as a LayeredConfig whose file layer holds its flattened keys. A
// missing file is an empty configuration; a file that cannot be read or
// parsed logs WARN "failed to parse config.toml; ignoring its contents"
// (fields error, path) and is an empty configuration too. Never fails.
qv_core::config::LayeredConfig load(const AppDirs& dirs);

// load, also telling whether an existing config.toml was ignored because it
// could not be read or parsed (a missing file is not "ignored").
struct LoadedConfig {
  qv_core::config::LayeredConfig config;
  bool file_ignored = false;
};
LoadedConfig load_checked(const AppDirs& dirs);

// The text under key, when the first hit is a text; nothing otherwise.
std::optional<std::string> get_string(const qv_core::config::LayeredConfig& config, std::string_view key);

// "odoo.base_url" of the file, read afresh; an empty text is returned as is.
std::optional<std::string> odoo_base_url(const AppDirs& dirs);

// The stored API key: the secret-store entry when it holds valid UTF-8 and is
// not empty, else a non-empty "odoo.api_key" text in the configuration; an
// empty key counts as absent. A failed store read falls back silently.
qv_core::Task<std::optional<qv_core::SecretString>> odoo_api_key(qv_core::ports::SecretStore& secrets,
                                                                 const qv_core::config::LayeredConfig& config);

// odoo_api_key, also telling whether reading the secret store failed (as
// opposed to finding no entry), so a caller can tell "no key" from "could
// not look".
struct StoredApiKey {
  std::optional<qv_core::SecretString> key;
  bool store_read_failed = false;
};
qv_core::Task<StoredApiKey> read_odoo_api_key(qv_core::ports::SecretStore& secrets,
                                              const qv_core::config::LayeredConfig& config);

struct OdooSettings {
  std::optional<std::string> base_url;
  std::optional<qv_core::SecretString> api_key;
};

// The address and the key as stored (the environment is not consulted).
// With a pool, the file is read there. Never fails.
qv_core::Task<OdooSettings> odoo_settings(const AppDirs& dirs, qv_core::ports::SecretStore& secrets,
                                          boost::asio::thread_pool* blocking_pool = nullptr);

// Why write_odoo_config stopped; text is the display text.
struct ConfigWriteError {
  enum class Kind : std::uint8_t {
    Validation,   // a value the reader would refuse: nothing stored is changed
    Folder,       // the configuration folder could not be made
    SecretStore,  // the store refused the key: config.toml untouched
    File,         // config.toml could not be replaced: the old file stays whole
  };
  Kind kind;
  std::string text;
};

// Stores new Odoo settings, in this order: checks that both values read
// back (config_text, kMaxApiKeyBytes), creates the configuration folder
// (mode 0700, with its parents), stores the key in the secret store under
// "odoo.api_key", then replaces config.toml through a synced temporary file
// in the same folder. The file starts with "[odoo]\nbase_url = <quoted>\n";
// when the old file parsed, its other keys follow (its "odoo.api_key" does
// not: the key lives in the secret store only). The first failure ends it
// with its kind and message and leaves the later steps undone:
//   a Validation error's text: "validation failed for base_url: ..." or
//     "validation failed for api_key: ..." (nothing stored is changed)
//   "failed to create the config directory: <os error>"
//   the secret store's error text (config.toml untouched)
//   "failed to write config.toml: <os error>" (the old file stays whole)
// With a pool, the file work runs there. Values are used as they arrive.
qv_core::Task<tl::expected<void, ConfigWriteError>> write_odoo_config(
    const AppDirs& dirs, qv_core::ports::SecretStore& secrets, std::string base_url, qv_core::SecretString api_key,
    boost::asio::thread_pool* blocking_pool = nullptr);

// A TOML basic string, quotes included. Tab, line feed, carriage return,
// double quote and backslash get their two-character escapes; every other
// control character (U+0000-U+001F, U+007F) is written as \uXXXX, so the
// result always parses. Invalid UTF-8 becomes U+FFFD.
std::string toml_quote(std::string_view value);

// ---- the file's text (public for its tests) ----

// The text write_odoo_config writes, given the old file's text (nothing when
// there is none or it does not parse). Always valid TOML, but it may exceed
// the reader's size bound; see config_text.
std::string render_config_text(std::string_view base_url, const std::optional<std::string>& old_text);

// render_config_text, or a Validation error for "base_url" when the reader
// would refuse the result for its size (qv_core::config::exceeds_limits):
// the address alone is too long, or too long to keep the old file's other
// settings beside it.
tl::expected<std::string, qv_core::CoreError> config_text(std::string_view base_url,
                                                          const std::optional<std::string>& old_text);

}  // namespace qv_platform::config
