/*
 * Turns TOML text into a flat layer of dotted keys and resolves keys across five layers by
 * precedence. A file is read with a size cap and checked for UTF-8. It is then screened by
 * exceeds_limits so no overlong dotted key reaches the TOML reader, parsed by toml++, converted
 * node by node to JSON by to_value and flattened into dotted keys. LayeredConfig keeps one layer
 * per LayerName, indexed by the enum value, and get walks them from remote down to default.
 */
#include "qv_core/config.hpp"


#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "qv_core/file_io.hpp"
#include "qv_core/json.hpp"
#include "qv_core/os_error.hpp"

namespace qv_core::config {
namespace {

// Indexed by the LayerName value, so this order must stay Default, File, EnterprisePolicy,
// Environment, Remote.
constexpr std::array<std::string_view, 5> kLayerNames = {"default", "file", "enterprise_policy", "environment",
                                                         "remote"};

// Recursive: tables become JSON objects and arrays JSON arrays, so a table inside an array stays
// nested and is never flattened.
nlohmann::json to_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, v] : *node.as_table()) obj[std::string(k.str())] = to_value(v);
      return obj;
    }
    case toml::node_type::array: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& v : *node.as_array()) arr.push_back(to_value(v));
      return arr;
    }
    case toml::node_type::string: return node.as_string()->get();
    // TOML integers stay JSON integers, apart from floats; 0xff comes through as 255.
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      // JSON has no NaN or infinity, so nan, inf and -inf all become null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      // No key of the agent takes a date; keep its RFC 3339 text.
      std::ostringstream os;
      // visit hands the concrete date or time to the stream, which writes the text toml++ prints
      // for it, e.g. 1979-05-27 for a date.
      node.visit([&](const auto& v) { os << v; });
      return os.str();
    }
    default: return nullptr;
  }
}

// Only objects recurse; arrays and scalars are leaves, and an empty table adds no key. Example:
// root keys "a" (a table holding b = 2) and the quoted "a.b" = 1 are visited as "a" then "a.b", so
// a.b is first set to 2, then replaced by 1.
void flatten(const nlohmann::json& table, const std::string& prefix, ConfigLayer& out) {
  // std::map iterates keys in ascending byte order, as the flattening requires.
  for (const auto& [k, v] : table.items()) {
    std::string dotted = prefix.empty() ? k : fmt::format("{}.{}", prefix, k);
    if (v.is_object()) {
      flatten(v, dotted, out);
    } else {
      out[dotted] = v;  // a later path to the same key replaces the earlier one
    }
  }
}

// Where a run of text outside strings and comments ends one key path (or
// value): dots on either side of these belong to different keys.
bool ends_key_run(char c) {
  switch (c) {
    // These end a key or a value, so the dot of a value such as 1.5 never adds to the key before
    // it.
    case '=': case '\n': case '[': case ']': case '{': case '}': case ',': return true;
    default: return false;
  }
}

}  // namespace

// Works on raw bytes in one pass without parsing. The dots of a run are its parts minus one:
// "k.k.k = 1" counts two, and the first run to reach 64 dots, i.e. 65 parts, fails.
std::optional<std::string> exceeds_limits(std::string_view text) {
  if (text.size() > kMaxFileBytes)
    return fmt::format("the file is larger than {} bytes", kMaxFileBytes);
  // Counts the dots of each run between separators, skipping strings (basic,
  // literal, multi-line) and comments; a float or a time has one dot at most.
  std::size_t dots = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    // A comment runs up to the newline, which is left for the next pass to reset the count.
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // Three equal quotes open a multi-line string closed by the same three; an empty "" counts
      // as one only if a third quote follows.
      const bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
      i += close.size();
      while (i < n) {
        // Only basic strings have escapes; skipping two bytes keeps an escaped quote from closing
        // the string.
        if (c == '"' && text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text.substr(i, close.size()) == close) {
          i += close.size();
          break;
        }
        // A single-line string stops at the newline, so a missing closing quote cannot hide the
        // rest of the file.
        if (!multi && text[i] == '\n') break;  // unterminated: the parser reports it
        ++i;
      }
      continue;
    }
    if (c == '.') {
      // Whitespace does not reset the count, so "a . b" counts one dot like "a.b".
      if (++dots >= kMaxKeyParts)
        return fmt::format("a key has more than {} parts", kMaxKeyParts);
    } else if (ends_key_run(c)) {
      dots = 0;
    }
    ++i;
  }
  return std::nullopt;
}

std::string_view layer_name(LayerName layer) { return kLayerNames[static_cast<std::size_t>(layer)]; }

LayeredConfig LayeredConfig::with_file_layer(ConfigLayer file) {
  LayeredConfig c;
  c.set_layer(LayerName::File, std::move(file));
  return c;
}

void LayeredConfig::set_layer(LayerName name, ConfigLayer layer) {
  layers_[static_cast<std::size_t>(name)] = std::move(layer);
}

const ConfigLayer& LayeredConfig::layer(LayerName name) const { return layers_[static_cast<std::size_t>(name)]; }

// A layer holding the key wins even when its value is null, and lower layers are not consulted.
// The transparent std::less<> lets find take the string_view directly. The value is copied out, so
// callers cannot change a layer through it.
std::optional<ConfigValue> LayeredConfig::get(std::string_view key) const {
  static constexpr std::array<LayerName, 5> kOrder = {LayerName::Remote, LayerName::Environment,
                                                      LayerName::EnterprisePolicy, LayerName::File,
                                                      LayerName::Default};
  for (LayerName name : kOrder) {
    const ConfigLayer& layer = layers_[static_cast<std::size_t>(name)];
    if (layer.empty()) continue;
    auto it = layer.find(key);
    if (it != layer.end()) return ConfigValue{it->second, std::string(layer_name(name))};
  }
  return std::nullopt;
}

std::string ConfigFileError::display() const {
  if (kind == Kind::Read) return fmt::format("failed to read config file {}: {}", path, cause);
  return fmt::format("failed to parse config file {} as TOML: {}", path, cause);
}

tl::expected<ConfigLayer, ConfigFileError> parse_toml_text(std::string_view text, const std::string& path) {
  // Checked here too so text from memory meets the same bounds as a file, and it is reported as
  // Read, as parse_file_layer does.
  if (auto over = exceeds_limits(text))
    return tl::unexpected(ConfigFileError{ConfigFileError::Kind::Read, path, std::move(*over)});
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return tl::unexpected(ConfigFileError{
        ConfigFileError::Kind::Parse, path,
        fmt::format("{} at line {} column {}", e.description(), where.line, where.column)});
  } catch (const std::exception& e) {
    // Any other exception from the reader is still reported as a Parse error.
    return tl::unexpected(ConfigFileError{ConfigFileError::Kind::Parse, path, e.what()});
  }
  ConfigLayer layer;
  flatten(to_value(root), "", layer);
  return layer;
}

tl::expected<ConfigLayer, ConfigFileError> parse_file_layer(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // One byte more than allowed is enough to know the file is too large.
  auto read = read_file(path, kMaxFileBytes + 1);
  if (!read) {
    // Only a missing file gives an empty layer; any other failure, such as a directory or a path
    // through a file, is a Read error with the OS text.
    if (read.error() == ENOENT) return ConfigLayer{};
    return tl::unexpected(ConfigFileError{ConfigFileError::Kind::Read, shown, os_error_text(read.error())});
  }
  const std::string& text = *read;
  // Checked before the limits, so a file that is not UTF-8 reports that cause even when it is also
  // too large.
  if (!json::is_valid_utf8(text)) {
    return tl::unexpected(
        ConfigFileError{ConfigFileError::Kind::Read, shown, "stream did not contain valid UTF-8"});
  }
  if (auto over = exceeds_limits(text))
    return tl::unexpected(ConfigFileError{ConfigFileError::Kind::Read, shown, std::move(*over)});
  return parse_toml_text(text, shown);
}

}  // namespace qv_core::config
