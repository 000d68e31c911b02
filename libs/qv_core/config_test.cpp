/*
 * Tests reading TOML config files into flat layers and the layered lookup. The ConfigFile fixture
 * writes each text into a temporary directory and reads it back through parse_file_layer. Cases
 * are tables of input with an expected layer or error text, and the limit cases also go through
 * parse_toml_text to show both entry points agree.
 */
#include "qv_core/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_core::config {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public testing::Test {
 protected:
  fs::path write(std::string_view text, const char* name = "config.toml") {
    const fs::path p = dir_ / name;
    // Binary mode writes the bytes unchanged, with no newline translation, so byte-exact cases
    // reach the reader as written.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  ConfigLayer load(std::string_view text) {
    auto layer = parse_file_layer(write(text));
    // Reports the error text on failure, then returns an empty layer so a table loop carries on to
    // the next case.
    EXPECT_TRUE(layer) << (layer ? "" : layer.error().display());
    return layer.value_or(ConfigLayer{});
  }

  const qv_testing::TempDir tmp_{"qv-config"};
  const fs::path dir_ = tmp_.path();
};

// Covers the three TOML spellings of one nested key, arrays kept whole, number kinds, nan and inf
// as null, collisions between quoted dotted keys and tables, and empty inputs. Empty tables such
// as [empty] leave no key, and arrays of tables stay arrays of objects.
TEST_F(ConfigFile, FlatteningTable) {
  struct Case {
    const char* toml;
    nlohmann::json expected;  // the whole layer as an object of dotted keys
  };
  const std::vector<Case> cases = {
      {"[odoo]\nbase_url = \"https://odoo.example.com\"\n", {{"odoo.base_url", "https://odoo.example.com"}}},
      {"odoo.base_url = \"https://odoo.example.com\"\n", {{"odoo.base_url", "https://odoo.example.com"}}},
      {"odoo = { base_url = \"https://odoo.example.com\" }\n", {{"odoo.base_url", "https://odoo.example.com"}}},
      {"base_url = \"root\"\n[odoo]\nbase_url = \"table\"\n", {{"base_url", "root"}, {"odoo.base_url", "table"}}},
      {"[a.b.c]\nd = 1\n", {{"a.b.c.d", 1}}},
      {"[a]\nx = true\n[a.b]\n[a.b.c]\nd = 1\n", {{"a.x", true}, {"a.b.c.d", 1}}},
      {"[empty]\n[also.empty]\n", nlohmann::json::object()},
      {"ints = [1, 2, 3]\n", {{"ints", {1, 2, 3}}}},
      {"nested = [[1, 2], [\"a\"]]\n", {{"nested", {{1, 2}, {"a"}}}}},
      {"[[items]]\nname = \"x\"\n[[items]]\nname = \"y\"\nsub = { k = 1 }\n",
       {{"items", nlohmann::json::array({{{"name", "x"}}, {{"name", "y"}, {"sub", {{"k", 1}}}}})}}},
      {"mixed = [{ a = 1 }, 2, \"s\"]\n", {{"mixed", nlohmann::json::array({{{"a", 1}}, 2, "s"})}}},
      {"f = 1.5\ni = 1\ns = \"1\"\nb = false\n", {{"f", 1.5}, {"i", 1}, {"s", "1"}, {"b", false}}},
      {"n = nan\np = inf\nm = -inf\n", {{"n", nullptr}, {"p", nullptr}, {"m", nullptr}}},
      {"big = 9223372036854775807\nneg = -9223372036854775808\nhex = 0xff\n",
       {{"big", 9223372036854775807LL}, {"neg", std::numeric_limits<std::int64_t>::min()}, {"hex", 255}}},
      {"\"quoted.key\" = 1\n", {{"quoted.key", 1}}},
      // A quoted root key and a table that add up to the same dotted key: the
      // entry visited later (in byte order of keys) wins.
      {"\"a.b\" = 1\n[a]\nb = 2\n", {{"a.b", 1}}},
      {"[a]\nb = 2\n[\"a.b\"]\nc = 3\n", {{"a.b", 2}, {"a.b.c", 3}}},
      {"Key = 1\nkey = 2\n", {{"Key", 1}, {"key", 2}}},
      {"# only a comment\n", nlohmann::json::object()},
      {"", nlohmann::json::object()},
      {"\xEF\xBB\xBFx = 1\n", {{"x", 1}}},
      {"name = \"caf\xC3\xA9 \\t\\u00e9\"\n", {{"name", "caf\xC3\xA9 \t\xC3\xA9"}}},
  };
  // Rebuilding the layer as one JSON object compares every key at once, so a stray extra key also
  // fails.
  for (const auto& c : cases) {
    const ConfigLayer layer = load(c.toml);
    nlohmann::json got = nlohmann::json::object();
    for (const auto& [k, v] : layer) got[k] = v;
    EXPECT_EQ(got, c.expected) << c.toml << "\ngot: " << got.dump();
  }
}

TEST_F(ConfigFile, NumberKindsStayApart) {
  // 3.0 and 3 compare equal as JSON numbers, so only the type checks show they were kept apart.
  const ConfigLayer layer = load("f = 3.0\ni = 3\ns = \"3\"\n");
  EXPECT_TRUE(layer.at("f").is_number_float());
  EXPECT_TRUE(layer.at("i").is_number_integer());
  EXPECT_TRUE(layer.at("s").is_string());
  EXPECT_NE(layer.at("f").type(), layer.at("i").type());
}

TEST_F(ConfigFile, DatesKeepTheirText) {
  const ConfigLayer layer = load("d = 1979-05-27\nt = 07:32:00\ndt = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(layer.at("d").is_string());
  EXPECT_EQ(layer.at("d"), "1979-05-27");
  EXPECT_TRUE(layer.at("t").is_string());
  // Only the date and time part is checked, leaving room for how the Z offset is printed.
  EXPECT_NE(layer.at("dt").get<std::string>().find("1979-05-27T07:32:00"), std::string::npos);
}

TEST_F(ConfigFile, MissingAndEmptyFilesGiveEmptyLayers) {
  auto missing = parse_file_layer(dir_ / "nope.toml");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto empty = parse_file_layer(write(""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ConfigFile, ParseErrorsNameThePathAndPlace) {
  // An unterminated string, an unclosed header, a duplicate key, a missing key and an unclosed
  // array; each cause must carry the line that parse_toml_text adds.
  for (const char* bad : {"base_url = \"unterminated\n", "[odoo\n", "a = 1\na = 2\n", "= 1\n", "x = [1,\n"}) {
    const fs::path p = write(bad);
    auto r = parse_file_layer(p);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ConfigFileError::Kind::Parse);
    EXPECT_EQ(r.error().path, p.string());
    const std::string prefix = "failed to parse config file " + p.string() + " as TOML: ";
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
    EXPECT_GT(r.error().display().size(), prefix.size());
    EXPECT_NE(r.error().cause.find("line"), std::string::npos) << r.error().cause;
  }
  // Keys that would have parsed are not returned either.
  EXPECT_FALSE(parse_file_layer(write("screenshots.fidelity = \"full\"\nbase_url = \"x\n")));
}

TEST_F(ConfigFile, ReadErrors) {
  // Text that is not UTF-8.
  const fs::path latin1 = write("name = \"caf\xE9\"\n");
  auto r = parse_file_layer(latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigFileError::Kind::Read);
  EXPECT_EQ(r.error().display(),
            "failed to read config file " + latin1.string() + ": stream did not contain valid UTF-8");

  // A folder where the file should be.
  const fs::path folder = dir_ / "config.d";
  fs::create_directory(folder);
  auto d = parse_file_layer(folder);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ConfigFileError::Kind::Read);
  // The OS texts come from os_error_text and are compared whole.
  EXPECT_EQ(d.error().display(), "failed to read config file " + folder.string() + ": Is a directory (os error 21)");

  // A path through a file is not "missing" but a read failure.
  auto through = parse_file_layer(write("x = 1\n") / "deeper.toml");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, ConfigFileError::Kind::Read);
  EXPECT_NE(through.error().display().find("(os error 20)"), std::string::npos);

  // Root can read a file with mode 0, so the permission case runs only for other users.
  if (::geteuid() != 0) {
    const fs::path locked = write("x = 1\n", "locked.toml");
    ::chmod(locked.c_str(), 0);
    auto denied = parse_file_layer(locked);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(),
              "failed to read config file " + locked.string() + ": Permission denied (os error 13)");
  }
}

// Builds a key of the given number of parts with parts - 1 dots: 3 gives "k.k.k".
std::string dotted_key(std::size_t parts) {
  std::string key = "k";
  for (std::size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

TEST_F(ConfigFile, OversizedFilesAndDeepKeysAreUnreadableBeforeTheParser) {
  struct Case {
    std::string toml;
    const char* cause;  // nullptr: the file reads
  };
  // 65536 '#' bytes plus the newline make 65537, one byte over the cap; as a comment it adds no
  // dots.
  const std::string padding(kMaxFileBytes, '#');
  const std::vector<Case> cases = {
      // 15,000 parts overflowed the reader's stack.
      {dotted_key(15'000) + " = 1\n", "a key has more than 64 parts"},
      {dotted_key(65) + " = 1\n", "a key has more than 64 parts"},
      {"[" + dotted_key(65) + "]\n", "a key has more than 64 parts"},
      {"t = { " + dotted_key(65) + " = 1 }\n", "a key has more than 64 parts"},
      {padding + "\n", "the file is larger than 65536 bytes"},
      {dotted_key(64) + " = 1\n", nullptr},
      // Dots in strings, comments and values belong to no key.
      {"a = \"" + std::string(200, '.') + "\"\n", nullptr},
      {"a = '" + std::string(200, '.') + "'\n", nullptr},
      {"a = \"\"\"\n" + std::string(200, '.') + "\n\"\"\"\n", nullptr},
      {"# " + std::string(200, '.') + "\na = 1.5\nb = 1979-05-27T07:32:00.999Z\n", nullptr},
      {"\"" + std::string(100, '.') + "\".x = 1\n", nullptr},
      {"list = [" + [] {
         std::string items;
         for (int i = 0; i < 100; ++i) items += "1.5, ";
         return items;
       }() + "]\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml.substr(0, 60));
    const fs::path p = write(c.toml);
    auto r = parse_file_layer(p);
    auto from_text = parse_toml_text(c.toml, p.string());
    if (c.cause == nullptr) {
      // gtest streams the message only on failure, so r.error() is not reached when r holds a
      // value.
      EXPECT_TRUE(r) << r.error().display();
      EXPECT_TRUE(from_text);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConfigFileError::Kind::Read);
    EXPECT_EQ(r.error().display(), "failed to read config file " + p.string() + ": " + c.cause);
    ASSERT_FALSE(from_text);
    // The text path gives the same cause, without the prefix that display() adds.
    EXPECT_EQ(from_text.error().cause, c.cause);
  }
}

// Checks the layer names, precedence from remote down to default, that a null value shadows lower
// layers, and that keys must match byte for byte.
TEST(LayeredConfigLookup, PrecedenceAndLayerNames) {
  EXPECT_EQ(layer_name(LayerName::Default), "default");
  EXPECT_EQ(layer_name(LayerName::File), "file");
  EXPECT_EQ(layer_name(LayerName::EnterprisePolicy), "enterprise_policy");
  EXPECT_EQ(layer_name(LayerName::Environment), "environment");
  EXPECT_EQ(layer_name(LayerName::Remote), "remote");

  LayeredConfig config;
  EXPECT_FALSE(config.get("odoo.base_url"));
  config.set_layer(LayerName::Default, {{"odoo.base_url", "default"}, {"only.default", 1}, {"nulled", 5}});
  config.set_layer(LayerName::File, {{"odoo.base_url", "file"}, {"nulled", nullptr}});
  auto hit = config.get("odoo.base_url");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->value, "file");
  EXPECT_EQ(hit->layer, "file");
  EXPECT_EQ(config.get("only.default")->layer, "default");
  // A null value is still a hit; lower layers are not consulted.
  auto nulled = config.get("nulled");
  ASSERT_TRUE(nulled);
  EXPECT_TRUE(nulled->value.is_null());
  EXPECT_EQ(nulled->layer, "file");
  // Keys compare byte for byte.
  EXPECT_FALSE(config.get("Odoo.base_url"));
  EXPECT_FALSE(config.get("odoo.base_url "));
  EXPECT_FALSE(config.get("odoo"));

  // Each layer set here ranks above those set before it, so each in turn becomes the hit.
  const std::vector<std::pair<LayerName, const char*>> order = {
      {LayerName::EnterprisePolicy, "enterprise_policy"}, {LayerName::Environment, "environment"},
      {LayerName::Remote, "remote"}};
  for (const auto& [layer, name] : order) {
    config.set_layer(layer, {{"odoo.base_url", name}});
    auto v = config.get("odoo.base_url");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->layer, name);
    EXPECT_EQ(v->value, name);
  }
  // The value is a copy owned by the caller.
  auto copy = config.get("odoo.base_url");
  copy->value = "changed";
  // get returns a copy, so changing it leaves the layer as it was.
  EXPECT_EQ(config.get("odoo.base_url")->value, "remote");
}

TEST_F(ConfigFile, FileLayerFromDiskBeatsDefault) {
  auto layer = parse_file_layer(write("[odoo]\nbase_url = \"https://file\"\n[screenshots]\nfidelity = \"blurred\"\n"));
  ASSERT_TRUE(layer);
  LayeredConfig config = LayeredConfig::with_file_layer(*layer);
  // Setting the default layer after with_file_layer leaves the file layer in place; keys absent
  // from the file fall through to default.
  config.set_layer(LayerName::Default, {{"odoo.base_url", "https://default"}, {"screenshots.interval", 300}});
  EXPECT_EQ(config.get("odoo.base_url")->value, "https://file");
  EXPECT_EQ(config.get("odoo.base_url")->layer, "file");
  EXPECT_EQ(config.get("screenshots.fidelity")->value, "blurred");
  EXPECT_EQ(config.get("screenshots.interval")->layer, "default");
  // The two tables of the file give exactly two dotted keys.
  EXPECT_EQ(config.layer(LayerName::File).size(), 2u);
}

}  // namespace
}  // namespace qv_core::config
