#pragma once

// Layered configuration: five layers of dotted keys, looked up in the order
// remote, environment, enterprise_policy, file, default. Only the file layer
// is ever filled by the agent, from "config.toml".

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace qv_core::config {

// A dotted key -> value map. Values keep integers apart from floats.
using ConfigLayer = std::map<std::string, nlohmann::json, std::less<>>;

enum class LayerName : std::uint8_t { Default, File, EnterprisePolicy, Environment, Remote };
std::string_view layer_name(LayerName layer);  // "default", "file", ...

struct ConfigValue {
  nlohmann::json value;
  std::string layer;
};

class LayeredConfig {
 public:
  LayeredConfig() = default;
  static LayeredConfig with_file_layer(ConfigLayer file);

  void set_layer(LayerName name, ConfigLayer layer);
  const ConfigLayer& layer(LayerName name) const;

  // The first hit in the order remote, environment, enterprise_policy, file,
  // default; a key held with the value null is still a hit.
  std::optional<ConfigValue> get(std::string_view key) const;

 private:
  std::array<ConfigLayer, 5> layers_;
};

struct ConfigFileError {
  enum class Kind { Read, Parse };
  Kind kind;
  std::string path;
  std::string cause;

  // "failed to read config file {}: {}" / "failed to parse config file {} as TOML: {}"
  std::string display() const;
};

// What a config file may cost before the TOML reader sees it: the reader
// recurses once per part of a dotted key, so a long key path would overflow
// the stack, and nothing the agent keeps comes near either bound.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxKeyParts = 64;

// Nothing when the text is within both bounds above, else why it is not.
// Dots inside strings and comments are not counted.
std::optional<std::string> exceeds_limits(std::string_view text);

// Reads a TOML file into a flat layer of dotted keys. A missing file is an
// empty layer; any other read failure (also text that is not UTF-8, larger
// than kMaxFileBytes or with a key of more than kMaxKeyParts parts) is Read;
// a TOML error is Parse.
tl::expected<ConfigLayer, ConfigFileError> parse_file_layer(const std::filesystem::path& path);

// The same, from text already in memory (path only names it in errors).
tl::expected<ConfigLayer, ConfigFileError> parse_toml_text(std::string_view text, const std::string& path);

}  // namespace qv_core::config
