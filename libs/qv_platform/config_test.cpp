/*
 * Tests for reading and writing the agent's configuration file and the Odoo settings, against a
 * temporary folder and an in-memory secret store with a log capture. The ConfigTest fixture points
 * AppDirs at fresh subfolders and offers helpers that plant a file, read the settings, write new
 * ones and parse the file layer directly. Reading tests cover the base address lookups, the
 * fallback order of the API key and the single WARN per load of a bad file. Writing tests check
 * the exact text produced, the order of the steps (validation, folder, secret store, file), what
 * each failure leaves behind, and that the file is swapped in whole through a rename.
 */
#include "qv_platform/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"

namespace qv_platform::config {
namespace {

namespace fs = std::filesystem;
using qv_core::SecretString;
using qv_core::config::ConfigLayer;
using qv_core::log::Level;
using qv_testing::InMemorySecretStore;
using qv_testing::LogCapture;
using qv_testing::run_sync;

// The exact warning text that load emits; tests count its occurrences to check that every load of
// a bad file warns exactly once and a missing file never does.
constexpr const char* kWarn = "failed to parse config.toml; ignoring its contents";

// Reads the whole file as bytes with no decoding, so tests can compare the written text byte for
// byte; a missing file gives an empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string text_of(const std::optional<qv_core::SecretBytes>& bytes) {
  if (!bytes) return "<none>";
  return std::string(bytes->reveal().begin(), bytes->reveal().end());
}

std::string text_of(const std::optional<SecretString>& s) { return s ? std::string(s->reveal()) : "<none>"; }

class ConfigTest : public ::testing::Test {
 protected:
  // The configuration folder is two levels below a path that does not yet exist, so each write
  // must create its parents; FolderThatCannotBeCreated blocks the first of them with a file.
  ConfigTest() {
    dirs.data_dir = tmp.path() / "data";
    dirs.config_dir = tmp.path() / "cfg" / "stintdesk";
    dirs.logs_dir = dirs.data_dir / "logs";
    dirs.cache_dir = tmp.path() / "cache";
  }

  fs::path file() const { return dirs.config_dir / "config.toml"; }
  // Creates the folder first, since the reading tests run before any write has made it.
  void put_file(std::string_view text) {
    fs::create_directories(dirs.config_dir);
    std::ofstream(file(), std::ios::binary) << text;
  }
  OdooSettings settings() { return run_sync(odoo_settings(dirs, store)); }
  tl::expected<void, ConfigWriteError> write(std::string url, std::string key) {
    return run_sync(write_odoo_config(dirs, store, std::move(url), SecretString(std::move(key))));
  }
  // Parses the file straight through the core parser, bypassing load's silent fallback; on failure
  // it records the error and returns an empty layer, so a later comparison fails instead of
  // crashing.
  ConfigLayer layer_of_file() {
    auto layer = qv_core::config::parse_file_layer(file());
    EXPECT_TRUE(layer) << (layer ? "" : layer.error().display());
    return layer ? *layer : ConfigLayer{};
  }

  const qv_testing::TempDir tmp{"qv-config"};
  AppDirs dirs;
  InMemorySecretStore store;
  LogCapture logs;
};

// ---- reading ----

TEST_F(ConfigTest, NoFileMeansNothingAndNoWarning) {
  // With no file and an empty store, all three readers report nothing, and a missing file does not
  // count as ignored.
  const OdooSettings s = settings();
  EXPECT_FALSE(s.base_url);
  EXPECT_FALSE(s.api_key);
  EXPECT_FALSE(odoo_base_url(dirs));
  EXPECT_FALSE(load_checked(dirs).file_ignored);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigTest, BaseUrlLookups) {
  struct Row {
    const char* what;
    const char* file;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"table form", "[odoo]\nbase_url = \"https://erp.example\"\n", "https://erp.example"},
      {"dotted form", "odoo.base_url = \"https://erp.example\"\n", "https://erp.example"},
      {"inline table", "odoo = { base_url = \"https://erp.example\" }\n", "https://erp.example"},
      {"number", "[odoo]\nbase_url = 8069\n", std::nullopt},
      {"boolean", "[odoo]\nbase_url = true\n", std::nullopt},
      {"array", "[odoo]\nbase_url = [\"a\"]\n", std::nullopt},
      {"table", "[odoo.base_url]\nhost = \"a\"\n", std::nullopt},
      {"missing", "[screenshots]\nfidelity = \"full\"\n", std::nullopt},
      {"empty text is present", "[odoo]\nbase_url = \"\"\n", ""},
      {"kept as written", "[odoo]\nbase_url = \"  http://x/ \"\n", "  http://x/ "},
  };
  // Each row overwrites the same file, and both the direct lookup and odoo_settings must agree on
  // the result.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    put_file(row.file);
    EXPECT_EQ(odoo_base_url(dirs), row.expected);
    EXPECT_EQ(settings().base_url, row.expected);
  }
  // None of these files is malformed; a value of the wrong type simply reads as absent, without a
  // warning.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigTest, GetStringTakesOnlyTexts) {
  put_file("a = \"x\"\nb = 1\nc = 1.5\nd = false\n[t]\ne = \"y\"\n");
  const auto config = load(dirs);
  EXPECT_EQ(get_string(config, "a"), "x");
  EXPECT_EQ(get_string(config, "t.e"), "y");
  // Numbers, floats, booleans and the table "t" itself are not texts, so get_string gives nothing
  // for them, the same as for a key that does not exist.
  for (const char* key : {"b", "c", "d", "t", "missing"}) EXPECT_FALSE(get_string(config, key)) << key;
  // The value comes from the file layer, which is how load labels what it read.
  EXPECT_EQ(config.get("a")->layer, "file");
}

TEST_F(ConfigTest, BadFileIsIgnoredWithOneWarningPerLoad) {
  // The unterminated string on the last line spoils the whole file, so the valid screenshots
  // setting before it is dropped as well.
  put_file("[screenshots]\nfidelity = \"blurred\"\n[odoo]\nbase_url = \"https://unterminated\n");
  EXPECT_FALSE(get_string(load(dirs), "screenshots.fidelity"));
  EXPECT_FALSE(odoo_base_url(dirs));
  const auto checked = load_checked(dirs);
  EXPECT_TRUE(checked.file_ignored);
  EXPECT_FALSE(get_string(checked.config, "screenshots.fidelity"));
  const auto warnings = logs.find(kWarn, Level::Warn);
  // Three loads give three warnings: load, odoo_base_url and load_checked each open and parse the
  // file afresh.
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) {
    EXPECT_EQ(w.target, "qv_agentd::composition");
    EXPECT_EQ(w.fields.at("path"), file().string());
    EXPECT_TRUE(w.fields.at("error").starts_with("failed to parse config file " + file().string() + " as TOML: "))
        << w.fields.at("error");
  }
}

TEST_F(ConfigTest, DeepKeyFileIsIgnoredWithOneWarningAndKeptWhenWriting) {
  std::string deep = "k";
  // 15,000 extra ".k" parts make a key of 15,001 parts, far beyond the 64-part limit in the
  // expected message; the file is refused as a read error before any TOML parse.
  for (int i = 0; i < 15'000; ++i) deep += ".k";
  put_file("[odoo]\nbase_url = \"https://kept\"\n" + deep + " = 1\n");
  const auto checked = load_checked(dirs);
  EXPECT_TRUE(checked.file_ignored);
  EXPECT_FALSE(get_string(checked.config, "odoo.base_url"));
  const auto warnings = logs.find(kWarn, Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("error"),
            "failed to read config file " + file().string() + ": a key has more than 64 parts");
  // Writing over it keeps nothing of the old text, and does not crash either.
  ASSERT_TRUE(write("https://new", "key"));
  // The old text was refused, so render_config_text got nothing to carry over and the new file
  // holds only the address.
  EXPECT_EQ(odoo_base_url(dirs), "https://new");
}

TEST_F(ConfigTest, UnreadableFileIsIgnoredWithTheReadText) {
  // A directory at the file path is a read failure, distinct from a missing file, so it warns and
  // gives the OS error text.
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_FALSE(odoo_base_url(dirs));
  auto warnings = logs.find(kWarn, Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at("error"),
            "failed to read config file " + file().string() + ": Is a directory (os error 21)");

  fs::remove(file());
  put_file("[odoo]\nbase_url = \"caf\xe9\"\n");  // Latin-1, not UTF-8
  EXPECT_FALSE(odoo_base_url(dirs));
  warnings = logs.find(kWarn, Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  // Text that is not UTF-8 is reported as a read failure, not a parse failure, which is why only
  // the prefix is checked.
  EXPECT_TRUE(warnings[1].fields.at("error").starts_with("failed to read config file ")) << warnings[1].fields.at("error");
  EXPECT_TRUE(load_checked(dirs).file_ignored);
}

TEST_F(ConfigTest, ApiKeySources) {
  struct Row {
    const char* what;
    std::optional<std::string> stored;
    bool fail_get;
    const char* file;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"secret store wins", "store-key", false, "[odoo]\napi_key = \"file-key\"\n", "store-key"},
      {"file key when the store has none", std::nullopt, false, "[odoo]\napi_key = \"file-key\"\n", "file-key"},
      {"store read failure falls back", "store-key", true, "[odoo]\napi_key = \"file-key\"\n", "file-key"},
      {"store read failure and no file key", "store-key", true, "", std::nullopt},
      {"empty stored key counts as absent", "", false, "[odoo]\napi_key = \"file-key\"\n", "file-key"},
      {"invalid UTF-8 in the store falls back", "\xff\xfe", false, "[odoo]\napi_key = \"file-key\"\n",
       "file-key"},
      {"empty everywhere is absent", "", false, "[odoo]\napi_key = \"\"\n", std::nullopt},
      {"non-text file key is absent", std::nullopt, false, "[odoo]\napi_key = 12\n", std::nullopt},
      {"nothing anywhere", std::nullopt, false, "", std::nullopt},
  };
  // A new store per row so that no key stored in an earlier row leaks into a later one; the file
  // is replaced for every row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    InMemorySecretStore fresh;
    // An empty stored value is put on purpose in some rows, to show that an empty entry counts as
    // absent.
    if (row.stored) fresh.put("odoo.api_key", *row.stored);
    fresh.fail_get = row.fail_get;
    put_file(row.file);
    auto s = run_sync(odoo_settings(dirs, fresh));
    EXPECT_EQ(s.api_key ? std::optional<std::string>(s.api_key->reveal()) : std::nullopt, row.expected);
    // The checked read gives the same key and tells a failed read from "no entry".
    fresh.fail_get = row.fail_get;
    auto checked = run_sync(read_odoo_api_key(fresh, load(dirs)));
    EXPECT_EQ(checked.key ? std::optional<std::string>(checked.key->reveal()) : std::nullopt, row.expected);
    // The flag follows the simulated failure only; an empty or invalid entry, or no entry at all,
    // is not a failed read.
    EXPECT_EQ(checked.store_read_failed, row.fail_get);
  }
  // Failed store reads and empty keys fall back silently, with no log line.
  EXPECT_TRUE(logs.lines().empty());
}

// ---- quoting ----

TEST(TomlQuote, Escapes) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"a\"\\", "\"a\\\"\\\\\""},
      {"", "\"\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\0\x01\x08\x0b\x0c\x0e\x1f\x7f", 8), "\"\\u0000\\u0001\\u0008\\u000B\\u000C\\u000E\\u001F\\u007F\""},
      {"Zürich ✓", "\"Zürich ✓\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
      {"https://erp.example:8069/odoo", "\"https://erp.example:8069/odoo\""},
  };
  for (const auto& row : rows) EXPECT_EQ(toml_quote(row.in), row.out) << row.in;
  // Seven bytes: two quotes, the letter, and two bytes each for the escaped quote and the escaped
  // backslash.
  EXPECT_EQ(toml_quote("a\"\\").size(), 7u);
}

// ---- writing ----

TEST_F(ConfigTest, WriteProducesTheExactFileAndStoresTheKey) {
  ASSERT_TRUE(write("https://erp.example", "k-123"));
  // With no old file nothing is carried over, so the file is just the header and the quoted
  // address.
  EXPECT_EQ(slurp(file()), "[odoo]\nbase_url = \"https://erp.example\"\n");
  EXPECT_EQ(text_of(store.peek("odoo.api_key")), "k-123");
  const OdooSettings s = settings();
  EXPECT_EQ(s.base_url, "https://erp.example");
  EXPECT_EQ(text_of(s.api_key), "k-123");

  struct stat st {};
  ASSERT_EQ(::stat(dirs.config_dir.c_str(), &st), 0);
  // Only the bits that can be checked are compared, with the file type bits masked off.
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the folder was created by the write
}

TEST_F(ConfigTest, EmptyValuesAreWrittenAsGiven) {
  ASSERT_TRUE(write("", ""));
  EXPECT_EQ(slurp(file()), "[odoo]\nbase_url = \"\"\n");
  const OdooSettings s = settings();
  EXPECT_EQ(s.base_url, "");
  EXPECT_FALSE(s.api_key);  // an empty key counts as absent
}

TEST_F(ConfigTest, AnyTextRoundTrips) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += '\x7f';
  const std::string values[] = {
      "http://a\tb\nc",
      "quote \" and backslash \\ and \\\" together",
      every_control,
      "line1\r\nline2",
      "ünïcødé 日本 \xF0\x9F\x98\x80",
      "\"\"\" ''' [odoo] = #",
      "trailing backslash \\",
  };
  // Each value overwrites the previous file, which is read back as the old text, so carrying over
  // the other keys is exercised with awkward values too.
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(write(value, "k"));
    const std::string text = slurp(file());
    // Only the start is compared, because the keys carried over from the previous write may
    // follow.
    EXPECT_TRUE(text.starts_with("[odoo]\nbase_url = " + toml_quote(value) + "\n"));
    EXPECT_EQ(odoo_base_url(dirs), value);
  }
  // No written file may fail to parse again; a single warning would mean some value broke the
  // file.
  EXPECT_TRUE(logs.find(kWarn).empty());
}

TEST_F(ConfigTest, OtherKeysAreKeptAndTheOldFileKeyIsDropped) {
  const std::string old = R"(top_level = "cannot follow the [odoo] header"
numbers = [1, 2, 3]

[odoo]
base_url = "http://old.example"
api_key = "old-file-key"
database = "prod"
ports = [8069, 8072]

[odoo.tls]
verify = true

[screenshots]
fidelity = "blurred"
"odd key.with dot" = "x"
ratio = 0.75
big = 1e300
whole = 3.0
neg_inf = -inf
when = 1979-05-27T07:32:00.5-07:30
local_when = 1979-05-27T07:32:00
day = 1979-05-27
at = 07:32:00.000001
inline = { a = 1, b = { c = "d" } }
nested = [[1, 2], ["x"]]
empty_array = []

[screenshots.deep.deeper]
x = 1

[empty]

[[servers]]
name = "a"
[servers.sub]
k = 1

[[servers]]
name = "b"

[defs]
points = [{ x = 1 }, { x = 2 }]
)";
  put_file(old);
  // The expected result is built from the old layer as parsed, so the test does not depend on how
  // the writer orders or formats the keys it carries over.
  ConfigLayer before = layer_of_file();

  ASSERT_TRUE(write("https://new.example", "new-key"));
  const std::string text = slurp(file());
  EXPECT_TRUE(text.starts_with("[odoo]\nbase_url = \"https://new.example\"\n")) << text;
  ConfigLayer after = layer_of_file();

  // Expected: the old keys, minus the two Odoo ones and the plain top-level
  // values, plus the new address.
  before.erase("odoo.api_key");
  // Plain top-level values cannot come after the leading [odoo] header without moving into that
  // table, so the writer leaves them out.
  before.erase("top_level");
  before.erase("numbers");
  before["odoo.base_url"] = "https://new.example";
  EXPECT_EQ(after, before) << text;
  // The old key must be gone from the text itself, not merely shadowed by a later entry.
  EXPECT_EQ(text.find("old-file-key"), std::string::npos);
  EXPECT_EQ(text_of(store.peek("odoo.api_key")), "new-key");
  EXPECT_EQ(get_string(load(dirs), "screenshots.fidelity"), "blurred");

  // The file written keeps its shape through another write.
  ASSERT_TRUE(write("https://third.example", "k3"));
  // A second write reads the first write's output as its old text, so it must give the same layer
  // with only the address changed.
  after["odoo.base_url"] = "https://third.example";
  EXPECT_EQ(layer_of_file(), after);
}

// What the reader would refuse is refused before anything is stored: the
// file and the key stay exactly as they were. The bound is on the file as
// written, so an address of escaped characters meets it sooner.
TEST_F(ConfigTest, SettingsTheReaderWouldRefuseAreRefusedAndNothingChanges) {
  using qv_core::config::kMaxFileBytes;
  // The fixed part of a written file with an empty address: "[odoo]\nbase_url = \"\"\n", 21 bytes.
  const std::size_t frame = std::string_view("[odoo]\nbase_url = \"\"\n").size();
  // 65,536 minus 21 leaves 65,515 plain bytes, each written as itself, so the file is exactly at
  // the bound.
  const std::string fits(kMaxFileBytes - frame, 'u');  // the file is exactly at the bound
  const std::string kept = "[screenshots]\nfidelity = \"blurred\"\n";
  const std::string too_long_alone =
      "validation failed for base_url: the address is too long: config.toml may hold at most 65536 bytes";
  const std::string too_long_beside =
      "validation failed for base_url: the address is too long to keep the other settings of config.toml "
      "beside it: the file may hold at most 65536 bytes";
  const std::string key_too_long = "validation failed for api_key: the key is longer than 65536 bytes";
  struct Row {
    const char* what;
    std::optional<std::string> old_file;
    std::string url;
    std::string key;
    std::optional<std::string> refusal;  // nothing: accepted and read back
  };
  const Row rows[] = {
      {"address at the bound", std::nullopt, fits, "k", std::nullopt},
      {"one byte over", std::nullopt, fits + "u", "k", too_long_alone},
      {"64 KiB address", std::nullopt, "https://e.example/" + std::string(64 * 1024, 'p'), "k", too_long_alone},
      {"short, but each byte escaped", std::nullopt, std::string(kMaxFileBytes / 6, '\x01'), "k", too_long_alone},
      {"newlines, quotes and controls", std::nullopt, "http://a\n[odoo]\nbase_url = \"x\\\x01\x7f\r", "k",
       std::nullopt},
      {"other settings still fit beside it", kept, "https://e.example", "k", std::nullopt},
      {"other settings would be pushed out", kept, fits, "k", too_long_beside},
      {"key at the bound", std::nullopt, "https://e.example", std::string(kMaxApiKeyBytes, 'k'), std::nullopt},
      {"key one byte over", std::nullopt, "https://e.example", std::string(kMaxApiKeyBytes + 1, 'k'), key_too_long},
  };
  const std::string stored_before = "[odoo]\nbase_url = \"https://before.example\"\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from a file that holds an address, so a refusal can be told from an
    // untouched empty folder.
    const std::string before = row.old_file ? stored_before + *row.old_file : stored_before;
    put_file(before);
    store.put("odoo.api_key", "old-key");
    auto done = write(row.url, row.key);
    if (row.refusal) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, ConfigWriteError::Kind::Validation);
      EXPECT_EQ(done.error().text, *row.refusal);
      // A refusal must come before the secret-store step: both the file and the old key are
      // unchanged.
      EXPECT_EQ(slurp(file()), before);
      EXPECT_EQ(text_of(store.peek("odoo.api_key")), "old-key");
    } else {
      ASSERT_TRUE(done) << done.error().text;
      // The accepted cases must produce a file the reader will take, which is within the size
      // bound.
      EXPECT_LE(fs::file_size(file()), kMaxFileBytes);
      EXPECT_EQ(odoo_base_url(dirs), row.url);
      EXPECT_EQ(text_of(settings().api_key), row.key);
      if (row.old_file) {
        EXPECT_EQ(get_string(load(dirs), "screenshots.fidelity"), "blurred");
      }
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dirs.config_dir)) names.push_back(e.path().filename());
    // Neither a refusal nor a success may leave a temporary file in the folder.
    EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
  }
  EXPECT_TRUE(logs.find(kWarn).empty());
}

// No file at all where config.toml should be: neither reading nor writing
// hangs or reads without end, and a write leaves a plain file behind.
TEST_F(ConfigTest, AnythingButAFileAtThePathNeitherHangsNorIsReadForever) {
  struct Row {
    const char* what;
    void (*plant)(const fs::path&);
    std::size_t warnings;  // per load
  };
  // Per the expected counts, the link to an endless device is read and refused with one warning,
  // while the FIFO reads as no file and gives none; neither read blocks.
  const Row rows[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, 1},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty folder, so the earlier row's plant cannot get in the way.
    fs::remove_all(dirs.config_dir);
    fs::create_directories(dirs.config_dir);
    row.plant(file());
    const std::size_t warned_before = logs.find(kWarn).size();
    EXPECT_FALSE(odoo_base_url(dirs));
    EXPECT_EQ(logs.find(kWarn).size() - warned_before, row.warnings);
    ASSERT_TRUE(write("https://e.example", "k"));
    // symlink_status does not follow links, so this proves the link itself was replaced by a
    // regular file and the write did not go through it to /dev/zero.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_EQ(slurp(file()), "[odoo]\nbase_url = \"https://e.example\"\n");
  }
}

TEST(RenderConfigText, ExactShapes) {
  struct Row {
    const char* what;
    std::optional<std::string> old;
    const char* expected;
  };
  // A file that does not parse or is not UTF-8 contributes nothing; other odoo keys stay in the
  // [odoo] table while api_key is dropped; a non-table odoo is replaced by the table; kept
  // sections follow after a blank line.
  const Row rows[] = {
      {"no old file", std::nullopt, "[odoo]\nbase_url = \"u\"\n"},
      {"old file does not parse", "[screenshots]\nfidelity = \"full", "[odoo]\nbase_url = \"u\"\n"},
      {"old file not UTF-8", "[screenshots]\nfidelity = \"\xff\"\n", "[odoo]\nbase_url = \"u\"\n"},
      {"kept section", "[odoo]\nbase_url = \"old\"\n[screenshots]\nfidelity = \"blurred\"\n",
       "[odoo]\nbase_url = \"u\"\n\n[screenshots]\nfidelity = \"blurred\"\n"},
      {"other odoo keys stay in the table", "odoo.timeout = 5\nodoo.api_key = \"s\"\n",
       "[odoo]\nbase_url = \"u\"\ntimeout = 5\n"},
      {"a non-table odoo is replaced", "odoo = \"weird\"\n[a]\nb = 1\n", "[odoo]\nbase_url = \"u\"\n\n[a]\nb = 1\n"},
      {"only sub-tables", "[a.b]\nc = \"d\"\n", "[odoo]\nbase_url = \"u\"\n\n[a.b]\nc = \"d\"\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(render_config_text("u", row.old), row.expected);
  }
}

TEST_F(ConfigTest, ReplacedThroughARenamedTemporaryFile) {
  put_file("[odoo]\nbase_url = \"http://old\"\n");
  const fs::path keeper = tmp.path() / "old-link";
  // A second hard link keeps the old inode reachable, so it can be seen whether the old file was
  // written in place or replaced.
  fs::create_hard_link(file(), keeper);
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);

  ASSERT_TRUE(write("http://new", "k"));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);                                 // a new file took the name
  EXPECT_EQ(slurp(keeper), "[odoo]\nbase_url = \"http://old\"\n");      // the old one was never rewritten
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dirs.config_dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});  // no temporary left behind
}

TEST_F(ConfigTest, ReadersNeverSeeAPartialFile) {
  const std::string long_url = "https://erp.example/" + std::string(16 * 1024, 'p');
  put_file("[screenshots]\nfidelity = \"full\"\n");
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  // Parses in a loop with no locking; any parse failure or missing kept key means a reader saw a
  // file partly written.
  std::thread reader([&] {
    while (!stop) {
      auto layer = qv_core::config::parse_file_layer(file());
      if (!layer || !layer->contains("screenshots.fidelity")) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    // Three writers race with separate stores, each rewriting the file with a long address; every
    // write carries the screenshots setting over from the text it read.
    writers.emplace_back([&, w] {
      InMemorySecretStore own;
      for (int i = 0; i < 20; ++i) {
        auto done = run_sync(write_odoo_config(dirs, own, fmt::format("{}{}-{}", long_url, w, i), SecretString(std::string("k"))));
        // A failed write also counts as bad, so any interference between concurrent writers fails
        // the test.
        if (!done) ++bad_reads;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  // Whichever writer finished last, the final address has the long prefix and the file still
  // parses.
  EXPECT_TRUE(odoo_base_url(dirs)->starts_with(long_url));
}

TEST_F(ConfigTest, SecretStoreFailureLeavesTheFileUntouched) {
  const std::string old = "[odoo]\nbase_url = \"http://old\"\n[screenshots]\nfidelity = \"full\"\n";
  put_file(old);
  store.put("odoo.api_key", "old-key");
  store.fail_set = true;
  // The store step fails after validation and folder creation have passed, which must stop the
  // file step.
  auto done = write("http://new", "new-key");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ConfigWriteError::Kind::SecretStore);
  EXPECT_EQ(done.error().text, "dependency 'os secret store' unavailable: simulated failure");
  EXPECT_EQ(slurp(file()), old);
  EXPECT_EQ(text_of(store.peek("odoo.api_key")), "old-key");
}

TEST_F(ConfigTest, FolderThatCannotBeCreated) {
  // A regular file at "cfg" makes creating "cfg/stintdesk" fail with ENOTDIR, error 20.
  std::ofstream(tmp.path() / "cfg") << "a file where the folder should be";
  auto done = write("http://new", "new-key");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ConfigWriteError::Kind::Folder);
  EXPECT_EQ(done.error().text, "failed to create the config directory: Not a directory (os error 20)");
  // The folder step comes before the secret store, so no key was stored.
  EXPECT_FALSE(store.peek("odoo.api_key"));
}

TEST_F(ConfigTest, FileThatCannotBeReplaced) {
  // A non-empty directory cannot be the target of a rename, so the final step fails with EISDIR,
  // error 21, after the key was already stored.
  fs::create_directories(file() / "inside");  // a non-empty folder named config.toml
  auto done = write("http://new", "new-key");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ConfigWriteError::Kind::File);
  EXPECT_TRUE(done.error().text.starts_with("failed to write config.toml: ")) << done.error().text;
  EXPECT_TRUE(done.error().text.ends_with("(os error 21)")) << done.error().text;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dirs.config_dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});  // the temporary file was removed
  // The key was stored before the file step, as the order requires.
  EXPECT_EQ(text_of(store.peek("odoo.api_key")), "new-key");
}

TEST_F(ConfigTest, WorksOnABlockingPool) {
  boost::asio::thread_pool pool(2);
  // Both the write and the read do their file work on the pool's threads, while run_sync waits for
  // the task.
  auto done = run_sync(write_odoo_config(dirs, store, "https://pool.example", SecretString(std::string("pool-key")), &pool));
  ASSERT_TRUE(done);
  auto s = run_sync(odoo_settings(dirs, store, &pool));
  EXPECT_EQ(s.base_url, "https://pool.example");
  EXPECT_EQ(text_of(s.api_key), "pool-key");
  // The pool is joined before the fixture's temporary folder goes away.
  pool.join();
}

TEST_F(ConfigTest, NeitherAddressNorKeyIsLogged) {
  put_file("[odoo]\nbase_url = \"https://secret-host.example\"\napi_key = \"sk-file-0001\"\n");
  (void)settings();
  ASSERT_TRUE(write("https://secret-host.example", "sk-new-0002"));
  (void)settings();
  // Only this broken file warns; the warning has path and error fields but must not echo the key
  // text near the parse error.
  put_file("[odoo]\napi_key = \"sk-broken-0003\n");
  (void)settings();
  EXPECT_EQ(logs.find(kWarn).size(), 1u);
  // Checks the whole capture, so neither the address nor any key may appear in any log line or
  // field.
  for (const char* needle : {"secret-host", "sk-file-0001", "sk-new-0002", "sk-broken-0003"})
    EXPECT_FALSE(logs.contains_text(needle)) << needle;
}

}  // namespace
}  // namespace qv_platform::config
