#include "qv_platform/config.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "qv_platform/file_replace.hpp"
#include "qv_core/async/blocking.hpp"
#include "qv_core/file_io.hpp"
#include "qv_core/json.hpp"
#include "qv_core/log.hpp"
#include "qv_core/os_error.hpp"
#include "qv_core/random.hpp"

namespace qv_platform::config {
namespace {

namespace fs = std::filesystem;
using qv_core::SecretString;
using qv_core::Task;
using qv_core::config::LayeredConfig;

// Runs f on the pool when one is given, else right here.
template <typename F>
Task<std::invoke_result_t<F&>> on_pool(boost::asio::thread_pool* pool, F f) {
  if (pool == nullptr) co_return f();
  co_return co_await qv_core::run_blocking(pool->get_executor(), std::move(f));
}

// ---- writing TOML ----

using Path = std::vector<std::string>;

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_quote(key); }

std::string path_text(const Path& path) {
  std::string out;
  for (const auto& segment : path) {
    if (!out.empty()) out += '.';
    out += key_text(segment);
  }
  return out;
}

Path child(const Path& path, std::string_view key) {
  Path p = path;
  p.emplace_back(key);
  return p;
}

// An array written as [[path]] sections: every element a table. Below the
// root only arrays that were written that way keep the form; at the root any
// array of tables takes it, since nothing else may follow the [odoo] header.
bool is_section_array(const toml::node& node, bool at_root) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr || arr->empty()) return false;
  for (const toml::node& element : *arr) {
    const toml::table* t = element.as_table();
    if (t == nullptr || (!at_root && t->is_inline())) return false;
  }
  return true;
}

bool is_section_table(const toml::node& node) {
  const toml::table* t = node.as_table();
  return t != nullptr && !t->is_inline();
}

// Written as "key = value" inside its table's section.
bool is_key_value(const toml::node& node) { return !is_section_table(node) && !is_section_array(node, false); }

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  return out;
}

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out = fmt::format("{}", d);
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::string value_text(const toml::node& node);

std::string inline_table_text(const toml::table& table) {
  if (table.empty()) return "{}";
  std::string out = "{ ";
  bool first = true;
  for (auto&& [key, value] : table) {
    if (!first) out += ", ";
    first = false;
    out += key_text(key.str()) + " = " + value_text(value);
  }
  return out + " }";
}

std::string value_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return toml_quote(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("{}", node.as_integer()->get());
    case toml::node_type::floating_point: return float_text(node.as_floating_point()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return date_text(node.as_date()->get());
    case toml::node_type::time: return time_text(node.as_time()->get());
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      std::string out = date_text(dt.date) + 'T' + time_text(dt.time);
      if (dt.offset) {
        const int minutes = dt.offset->minutes;
        if (minutes == 0) {
          out += 'Z';
        } else {
          const int abs = minutes < 0 ? -minutes : minutes;
          out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
        }
      }
      return out;
    }
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const toml::node& element : *node.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += value_text(element);
      }
      return out + "]";
    }
    case toml::node_type::table: return inline_table_text(*node.as_table());
    default: return "\"\"";  // no other node kinds exist
  }
}

void write_key_values(std::string& out, const toml::table& table) {
  for (auto&& [key, value] : table) {
    if (is_key_value(value)) out += key_text(key.str()) + " = " + value_text(value) + "\n";
  }
}

void write_section(std::string& out, const toml::table& table, const Path& path);
void write_section_array(std::string& out, const toml::array& arr, const Path& path);

void write_subsections(std::string& out, const toml::table& table, const Path& path) {
  for (auto&& [key, value] : table) {
    if (is_section_table(value)) {
      write_section(out, *value.as_table(), child(path, key.str()));
    } else if (is_section_array(value, false)) {
      write_section_array(out, *value.as_array(), child(path, key.str()));
    }
  }
}

void write_section(std::string& out, const toml::table& table, const Path& path) {
  bool has_key_values = false;
  for (auto&& [key, value] : table) has_key_values = has_key_values || is_key_value(value);
  // A table holding only sub-tables is defined by their headers.
  if (has_key_values || table.empty()) out += "\n[" + path_text(path) + "]\n";
  write_key_values(out, table);
  write_subsections(out, table, path);
}

void write_section_array(std::string& out, const toml::array& arr, const Path& path) {
  for (const toml::node& element : arr) {
    const toml::table& table = *element.as_table();
    out += "\n[[" + path_text(path) + "]]\n";
    write_key_values(out, table);
    write_subsections(out, table, path);
  }
}

// Everything of the old file that is kept, as the text that follows the
// "[odoo]" header and its base_url line.
std::string kept_text(const toml::table& root) {
  std::string out;
  const Path odoo_path{"odoo"};
  if (const toml::table* odoo = root.get_as<toml::table>("odoo")) {
    toml::table rest = *odoo;
    rest.erase("base_url");
    rest.erase("api_key");  // the key lives in the secret store only
    write_key_values(out, rest);
    write_subsections(out, rest, odoo_path);
  }
  for (auto&& [key, value] : root) {
    if (key.str() == "odoo") continue;
    if (const toml::table* table = value.as_table()) {
      write_section(out, *table, Path{std::string(key.str())});
    } else if (is_section_array(value, true)) {
      write_section_array(out, *value.as_array(), Path{std::string(key.str())});
    }
    // A plain top-level value cannot follow the [odoo] header; it is dropped.
  }
  return out;
}

// ---- files ----

// The old file, at most one byte over the reader's bound: a file that large
// keeps nothing anyway, and a link to a device must not be read forever.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = qv_core::read_file(path, qv_core::config::kMaxFileBytes + 1);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  std::array<std::uint8_t, 8> random{};
  std::uint64_t salt = 0;
  if (qv_core::fill_random(random)) {
    for (auto b : random) salt = (salt << 8) | b;
  }
  return fmt::format(".{}.{}.{:016x}.tmp", kFileName, ::getpid(), salt ^ counter.fetch_add(1));
}

// Replaces config.toml whole, through a temporary file of its own name: two
// writes of this process at once never share one.
tl::expected<void, std::string> replace_file(const fs::path& dir, const std::string& text) {
  auto replaced = file_replace::replace_via(dir / temp_name(), dir / kFileName, text);
  if (!replaced) return tl::unexpected(qv_core::os_error_text(replaced.error()));
  return {};
}

// ---- the file's text ----

struct Rendering {
  std::string header;               // "[odoo]" and the new address
  std::optional<std::string> full;  // the header and what the old file keeps, when it parsed
};

Rendering render_parts(std::string_view base_url, const std::optional<std::string>& old_text) {
  Rendering r{"[odoo]\nbase_url = " + toml_quote(base_url) + "\n", std::nullopt};
  if (!old_text || !qv_core::json::is_valid_utf8(*old_text) || qv_core::config::exceeds_limits(*old_text)) return r;
  toml::table root;
  try {
    root = toml::parse(*old_text, std::string(kFileName));
  } catch (const std::exception&) {
    return r;  // an unreadable old file keeps nothing
  }
  r.full = r.header + kept_text(root);
  return r;
}

// The full text, unless it would not read back with the new address: the
// bare header then.
std::string settle(Rendering r, std::string_view base_url) {
  if (!r.full) return std::move(r.header);
  auto check = qv_core::config::parse_toml_text(*r.full, std::string(kFileName));
  if (!check) return std::move(r.header);
  auto url = check->find(kBaseUrlKey);
  if (url == check->end() || !url->second.is_string() ||
      url->second.get<std::string>() != qv_core::json::sanitize_utf8(base_url))
    return std::move(r.header);
  return std::move(*r.full);
}

}  // namespace

fs::path config_file(const AppDirs& dirs) { return dirs.config_dir / kFileName; }

LoadedConfig load_checked(const AppDirs& dirs) {
  const fs::path path = config_file(dirs);
  auto layer = qv_core::config::parse_file_layer(path);
  if (!layer) {
    qv_core::log::warn(kLoadWarningTarget, "failed to parse config.toml; ignoring its contents",
                       {{"error", layer.error().display()}, {"path", path.string()}});
    return LoadedConfig{LayeredConfig{}, true};
  }
  return LoadedConfig{LayeredConfig::with_file_layer(std::move(*layer)), false};
}

LayeredConfig load(const AppDirs& dirs) { return load_checked(dirs).config; }

std::optional<std::string> get_string(const LayeredConfig& config, std::string_view key) {
  auto hit = config.get(key);
  if (!hit || !hit->value.is_string()) return std::nullopt;
  return hit->value.get<std::string>();
}

std::optional<std::string> odoo_base_url(const AppDirs& dirs) { return get_string(load(dirs), kBaseUrlKey); }

Task<StoredApiKey> read_odoo_api_key(qv_core::ports::SecretStore& secrets, const LayeredConfig& config) {
  StoredApiKey out;
  std::string entry(kApiKeyEntry);
  auto stored = co_await secrets.get(std::move(entry));
  if (!stored) out.store_read_failed = true;
  if (stored && *stored) {
    const auto& bytes = (*stored)->reveal();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.empty() && qv_core::json::is_valid_utf8(text)) {
      out.key.emplace(text);
      co_return out;
    }
  }
  // A key left in config.toml from earlier versions.
  auto from_file = get_string(config, kApiKeyKey);
  if (from_file && !from_file->empty()) out.key.emplace(std::move(*from_file));
  co_return out;
}

Task<std::optional<SecretString>> odoo_api_key(qv_core::ports::SecretStore& secrets, const LayeredConfig& config) {
  auto read = co_await read_odoo_api_key(secrets, config);
  co_return std::move(read.key);
}

Task<OdooSettings> odoo_settings(const AppDirs& dirs, qv_core::ports::SecretStore& secrets,
                                 boost::asio::thread_pool* blocking_pool) {
  auto read = [&dirs] { return load(dirs); };
  const LayeredConfig config = co_await on_pool(blocking_pool, read);
  OdooSettings settings;
  settings.base_url = get_string(config, kBaseUrlKey);
  auto key = co_await odoo_api_key(secrets, config);
  settings.api_key = std::move(key);
  co_return settings;
}

Task<tl::expected<void, ConfigWriteError>> write_odoo_config(const AppDirs& dirs, qv_core::ports::SecretStore& secrets,
                                                             std::string base_url, SecretString api_key,
                                                             boost::asio::thread_pool* blocking_pool) {
  using Kind = ConfigWriteError::Kind;
  const fs::path dir = dirs.config_dir;

  // Whatever the reader would refuse is refused here, before anything is
  // stored: a file it cannot read would lose every setting at the next start.
  auto render = [&dir, &base_url] { return config_text(base_url, read_text(dir / kFileName)); };
  auto text = co_await on_pool(blocking_pool, render);
  if (!text) co_return tl::unexpected(ConfigWriteError{Kind::Validation, text.error().display()});
  if (api_key.size() > kMaxApiKeyBytes) {
    const auto refused =
        qv_core::CoreError::validation("api_key", fmt::format("the key is longer than {} bytes", kMaxApiKeyBytes));
    co_return tl::unexpected(ConfigWriteError{Kind::Validation, refused.display()});
  }

  auto make_dir = [&dir] { return qv_platform::app_dirs::create_private_dir(dir); };
  auto made = co_await on_pool(blocking_pool, make_dir);
  if (!made) {
    co_return tl::unexpected(
        ConfigWriteError{Kind::Folder, "failed to create the config directory: " + made.error().display()});
  }

  // The key first: when the store refuses it, config.toml stays as it was.
  std::string entry(kApiKeyEntry);
  qv_core::SecretBytes bytes(reinterpret_cast<const std::uint8_t*>(api_key.reveal().data()), api_key.size());
  auto stored = co_await secrets.set(std::move(entry), std::move(bytes));
  if (!stored) co_return tl::unexpected(ConfigWriteError{Kind::SecretStore, stored.error().display()});

  auto write = [&dir, &text] { return replace_file(dir, *text); };
  auto written = co_await on_pool(blocking_pool, write);
  if (!written) {
    co_return tl::unexpected(ConfigWriteError{Kind::File, "failed to write config.toml: " + written.error()});
  }
  co_return tl::expected<void, ConfigWriteError>{};
}

std::string toml_quote(std::string_view value) {
  const std::string text = qv_core::json::sanitize_utf8(value);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string render_config_text(std::string_view base_url, const std::optional<std::string>& old_text) {
  return settle(render_parts(base_url, old_text), base_url);
}

tl::expected<std::string, qv_core::CoreError> config_text(std::string_view base_url,
                                                          const std::optional<std::string>& old_text) {
  using qv_core::config::exceeds_limits;
  using qv_core::config::kMaxFileBytes;
  Rendering r = render_parts(base_url, old_text);
  if (exceeds_limits(r.header)) {
    return tl::unexpected(qv_core::CoreError::validation(
        "base_url", fmt::format("the address is too long: config.toml may hold at most {} bytes", kMaxFileBytes)));
  }
  // Dropping the other settings to make room would lose what is stored.
  if (r.full && exceeds_limits(*r.full)) {
    return tl::unexpected(qv_core::CoreError::validation(
        "base_url", fmt::format("the address is too long to keep the other settings of config.toml beside it: "
                                "the file may hold at most {} bytes",
                                kMaxFileBytes)));
  }
  return settle(std::move(r), base_url);
}

}  // namespace qv_platform::config
