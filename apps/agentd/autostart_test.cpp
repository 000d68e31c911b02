/*
 * Tests the autostart writer against independent readers. exec_single_argument applies the Exec
 * rules by hand, and read_entry loads the text with GLib's key-file reader and splits the Exec
 * value with GLib's shell parser. fake_env serves variables and a password-database home from
 * fixed values, so folder resolution never touches the real environment. Registration tests point
 * HOME or XDG_CONFIG_HOME at a temporary folder and use LogCapture to check that each failure is
 * exactly one warning.
 */
#include "autostart.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv_platform/file_replace.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"

namespace qv_agentd::autostart {
namespace {

namespace fs = std::filesystem;
using qv_platform::app_dirs::Environment;
using qv_testing::LogCapture;

// Spelled out in full so that entry_file_name is checked against a literal rather than against
// itself.
constexpr const char* kFileName = "com.quelvara.stintdesk.QuelvaraStintdeskAgent.desktop";
// The warnings are copied word for word, so any change to a message fails these tests.
constexpr const char* kWarnFailed = "failed to register the agent for login autostart; it will still run once launched";
constexpr const char* kWarnNoExe =
    "could not resolve this daemon's own executable path; skipping login autostart registration";

// A file that cannot be opened reads as empty text.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A name absent from the map gives nullopt, unlike a name mapped to "", so tests can tell an unset
// variable from an empty one.
Environment fake_env(std::map<std::string, std::string> vars, std::optional<std::string> password_home = {}) {
  return Environment{[vars](const char* name) -> std::optional<std::string> {
                       auto it = vars.find(name);
                       if (it == vars.end()) return std::nullopt;
                       return it->second;
                     },
                     [password_home] { return password_home; }};
}

// The Exec quoting rules read back the way the Desktop Entry Specification
// states them, independently of the writer: an argument is either plain (no
// reserved character) or wholly in double quotes, where a backslash may only
// precede '"', '`', '$' or '\'; "%%" is a literal percent sign. nullopt for
// anything else, or when the value is not exactly one argument.
std::optional<std::string> exec_single_argument(std::string_view exec) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // Accepts only "%%" and then advances i past the second '%'; any other field code such as "%u"
  // is rejected.
  auto take_percent = [&](std::size_t& i) {
    if (i + 1 >= exec.size() || exec[i + 1] != '%') return false;
    out += '%';
    ++i;
    return true;
  };
  if (!exec.empty() && exec.front() == '"') {
    std::size_t i = 1;
    for (; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\') {
        // Inside quotes a backslash must escape one of the four characters; a trailing backslash
        // is rejected as well.
        if (i + 1 >= exec.size() || std::string_view("\"`$\\").find(exec[i + 1]) == std::string_view::npos) {
          return std::nullopt;
        }
        out += exec[++i];
      } else if (exec[i] == '%') {
        if (!take_percent(i)) return std::nullopt;
      } else if (exec[i] == '`' || exec[i] == '$') {
        return std::nullopt;  // must be escaped inside quotes
      } else {
        out += exec[i];
      }
    }
    // The loop must stop on the last character: for "\"a\"", i is 2 and the size is 3; for "\"a"
    // or "\"a\" b", the check fails.
    if (i + 1 != exec.size()) return std::nullopt;  // unterminated, or more after the quote
    return out;
  }
  // Unquoted, any reserved character, including a space or a quote, means the value is not exactly
  // one plain argument.
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (reserved.find(exec[i]) != std::string_view::npos) return std::nullopt;
    if (exec[i] == '%') {
      if (!take_percent(i)) return std::nullopt;
    } else {
      out += exec[i];
    }
  }
  return out;
}

// The entry as GLib's key-file reader sees it (which undoes the string
// escapes), with the Exec value then read as one argument, by the rules
// above and by GLib's shell-style parser.
struct ReadBack {
  bool loaded = false;
  std::vector<std::string> keys;
  std::string exec;
  std::optional<std::string> argument;
  std::vector<std::string> shell_argv;
};

ReadBack read_entry(const std::string& contents) {
  ReadBack r;
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  // Any load error is freed unread; only loaded matters to the tests.
  r.loaded = g_key_file_load_from_data(kf, contents.data(), contents.size(), G_KEY_FILE_NONE, &error);
  if (error) g_error_free(error);
  if (r.loaded) {
    gsize n = 0;
    gchar** keys = g_key_file_get_keys(kf, "Desktop Entry", &n, nullptr);
    for (gsize i = 0; keys && i < n; ++i) r.keys.emplace_back(keys[i]);
    g_strfreev(keys);
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    if (exec) {
      r.exec = exec;
      g_free(exec);
    }
    r.argument = exec_single_argument(r.exec);
    // GLib's launcher expands the field codes first ("%%" to "%"), then splits.
    std::string expanded;
    // Only "%%" is collapsed, e.g. "/opt/100%%/agentd" becomes "/opt/100%/agentd"; every other
    // character is copied unchanged.
    for (std::size_t i = 0; i < r.exec.size(); ++i) {
      expanded += r.exec[i];
      if (r.exec[i] == '%' && i + 1 < r.exec.size() && r.exec[i + 1] == '%') ++i;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    // argv is allocated and freed only when the parse succeeds.
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
      for (gint i = 0; i < argc; ++i) r.shell_argv.emplace_back(argv[i]);
      g_strfreev(argv);
    }
  }
  g_key_file_free(kf);
  return r;
}

TEST(AutostartTest, EntryHasExactlyTheSixLines) {
  EXPECT_EQ(entry_contents("/usr/bin/quelvara-agentd"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quelvara Stintdesk\n"
            "Exec=/usr/bin/quelvara-agentd\n"
            "Hidden=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(entry_file_name(kEntryName), kFileName);
}

// The expected column holds the value as written to the file, so a backslash that escapes inside
// the Exec quotes appears doubled by the string-escape layer.
TEST(AutostartTest, ExecValueQuotesAndEscapesOnlyWhatItMust) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/quelvara-agentd", "/usr/bin/quelvara-agentd"},
      {"/opt/Quelvara Stintdesk/quelvara-agentd", "\"/opt/Quelvara Stintdesk/quelvara-agentd\""},
      {"/opt/100%/agentd", "/opt/100%%/agentd"},
      {"/opt/a b%c/agentd", "\"/opt/a b%%c/agentd\""},
      {"/opt/$HOME/agentd", "\"/opt/\\\\$HOME/agentd\""},
      {"/opt/back\\slash/agentd", "\"/opt/back\\\\\\\\slash/agentd\""},
      {"/opt/say \"hi\"/agentd", "\"/opt/say \\\\\"hi\\\\\"/agentd\""},
      {"/opt/line\nbreak/agentd", "\"/opt/line\\nbreak/agentd\""},
      {"/opt/\xC3\xA9t\xC3\xA9/agentd", "/opt/\xC3\xA9t\xC3\xA9/agentd"},
  };
  for (const auto& [path, value] : cases) EXPECT_EQ(exec_value(path), value) << path;
}

// Each path, including control characters, quotes, field-code look-alikes and shell syntax, must
// survive both the write and both read-backs unchanged.
TEST(AutostartTest, EveryPathReadsBackAsExactlyOneArgument) {
  const std::vector<std::string> paths = {
      "/usr/bin/quelvara-agentd",
      "/home/user/My Apps/quelvara-agentd",
      "/opt/say \"hi\"/agentd",
      "/opt/it's/agentd",
      "/opt/back\\slash/agentd",
      "/opt/trailing\\",
      "/opt/\\\\double\\\"mixed/agentd",
      "/opt/line\nbreak/agentd",
      "/opt/cr\rlf\r\n/agentd",
      "/opt/tab\there/agentd",
      "/opt/100%/agentd",
      "/opt/%%u %f %%%/agentd",
      "/opt/$HOME/${x}/$(id)/agentd",
      "/opt/`id`/agentd",
      "/opt/a;b&c|d<e>f~g*h?i#j(k)l/agentd",
      "/opt/\\n literal backslash-n/agentd",
      "/opt/=[Desktop Entry]=/agentd",
      "/opt/\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/agentd",
      "/opt/\x01\x1f\x7f/agentd",
  };
  for (const auto& path : paths) {
    const std::string contents = entry_contents(path);
    // Six lines, whatever the path holds.
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 6) << path;
    EXPECT_EQ(contents.find('\r'), std::string::npos) << path;

    const auto r = read_entry(contents);
    ASSERT_TRUE(r.loaded) << path;
    // Exactly these five keys means no path text added a key or a group to the file.
    EXPECT_EQ(r.keys, (std::vector<std::string>{"Type", "Name", "Exec", "Hidden", "X-GNOME-Autostart-enabled"}))
        << path;
    EXPECT_EQ(r.argument, path) << path << " from Exec " << r.exec;
    // The shell split must give one element equal to the path, not merely succeed.
    EXPECT_EQ(r.shell_argv, std::vector<std::string>{path}) << path << " from Exec " << r.exec;
  }
}

// Covers an absolute, an empty and a relative XDG_CONFIG_HOME, an empty HOME falling back to the
// password database, and XDG_CONFIG_HOME alone.
TEST(AutostartTest, FolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
  const auto in = [](Environment env) { return autostart_dir(kEntryName, env); };
  EXPECT_EQ(in(fake_env({{"XDG_CONFIG_HOME", "/tmp/cfg"}, {"HOME", "/home/u"}})).value(),
            fs::path("/tmp/cfg/autostart") / kFileName);
  EXPECT_EQ(in(fake_env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}})).value(),
            fs::path("/home/u/.config/autostart") / kFileName);
  EXPECT_EQ(in(fake_env({{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}})).value(),
            fs::path("/home/u/.config/autostart") / kFileName);
  EXPECT_EQ(in(fake_env({{"HOME", ""}}, "/var/lib/u")).value(), fs::path("/var/lib/u/.config/autostart") / kFileName);
  // XDG_CONFIG_HOME is enough without a home folder.
  EXPECT_EQ(in(fake_env({{"XDG_CONFIG_HOME", "/tmp/cfg"}})).value(), fs::path("/tmp/cfg/autostart") / kFileName);
  // No variables and no password home leave no folder to use.
  const auto none = in(fake_env({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AutostartError::Kind::NoConfigDir);
  EXPECT_EQ(none.error().text, "could not resolve a config directory");
}

TEST(AutostartTest, RegistrationCreatesTheFolderAndReplacesAnEditedEntry) {
  qv_testing::TempDir tmp{"qv-autostart"};
  const auto env = fake_env({{"HOME", tmp.path().string()}});
  const fs::path folder = tmp.path() / ".config" / "autostart";
  const fs::path file = folder / kFileName;
  const fs::path exe = "/opt/Quelvara Stintdesk/quelvara-agentd";

  LogCapture logs;
  register_login_autostart(env, exe);
  EXPECT_EQ(read_all(file), entry_contents(exe.string()));
  // The autostart folder and the .config folder created with it are both owner-only.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp.path() / ".config").permissions() & fs::perms::all, fs::perms::owner_all);

  // The user turned it off; the next start writes the standard entry again.
  std::ofstream(file, std::ios::trunc) << "[Desktop Entry]\nHidden=true\n";
  const fs::path moved = "/usr/local/bin/quelvara-agentd";
  register_login_autostart(env, moved);
  EXPECT_EQ(read_all(file), entry_contents(moved.string()));
  // The temporary file used for the replacement does not stay behind.
  EXPECT_FALSE(fs::exists(qv_platform::file_replace::temp_path_for(file)));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(AutostartTest, FailuresAreOneWarningAndNothingElse) {
  qv_testing::TempDir tmp{"qv-autostart"};
  {
    LogCapture logs;
    // Without an executable, nothing is created and the warning carries no fields.
    register_login_autostart(fake_env({{"HOME", tmp.path().string()}}), std::nullopt);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, qv_core::log::Level::Warn);
    EXPECT_EQ(lines[0].target, "qv_agentd::composition");
    EXPECT_EQ(lines[0].message, kWarnNoExe);
    EXPECT_TRUE(lines[0].fields.empty());
    EXPECT_FALSE(fs::exists(tmp.path() / ".config"));
  }
  {
    LogCapture logs;
    register_login_autostart(fake_env({}), fs::path("/usr/bin/quelvara-agentd"));
    const auto lines = logs.find(kWarnFailed, qv_core::log::Level::Warn);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields, (std::map<std::string, std::string>{{"error", "could not resolve a config directory"}}));
  }
  {
    // A file where the autostart folder should be.
    const fs::path config = tmp.path() / "cfg";
    fs::create_directories(config);
    // A plain file takes the autostart folder's name, so the folder step fails and the file is
    // left as it was.
    std::ofstream(config / "autostart") << "x";
    LogCapture logs;
    register_login_autostart(fake_env({{"XDG_CONFIG_HOME", config.string()}}), fs::path("/usr/bin/quelvara-agentd"));
    const auto lines = logs.find(kWarnFailed, qv_core::log::Level::Warn);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("error"), "File exists (os error 17)");
    const auto direct = write_autostart_entry(kEntryName, "/usr/bin/quelvara-agentd",
                                              fake_env({{"XDG_CONFIG_HOME", config.string()}}));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, AutostartError::Kind::Folder);
    EXPECT_EQ(read_all(config / "autostart"), "x");
  }
  {
    // A folder where the entry file should be.
    const fs::path config = tmp.path() / "cfg2";
    // A folder takes the entry file's name, so the folder step succeeds and the replace step
    // fails.
    fs::create_directories(config / "autostart" / kFileName / "inside");
    LogCapture logs;
    register_login_autostart(fake_env({{"XDG_CONFIG_HOME", config.string()}}), fs::path("/usr/bin/quelvara-agentd"));
    const auto lines = logs.find(kWarnFailed, qv_core::log::Level::Warn);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("error"), "Is a directory (os error 21)");
    const auto direct = write_autostart_entry(kEntryName, "/usr/bin/quelvara-agentd",
                                              fake_env({{"XDG_CONFIG_HOME", config.string()}}));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, AutostartError::Kind::File);
  }
}

TEST(AutostartTest, NonUtf8PathIsWrittenWithReplacementCharacters) {
  qv_testing::TempDir tmp{"qv-autostart"};
  const auto env = fake_env({{"XDG_CONFIG_HOME", tmp.path().string()}});
  // The path holds a byte that is not valid UTF-8.
  ASSERT_TRUE(write_autostart_entry(kEntryName, fs::path("/opt/bad\xFF/agentd"), env));
  const auto r = read_entry(read_all(tmp.path() / "autostart" / kFileName));
  ASSERT_TRUE(r.loaded);
  EXPECT_EQ(r.argument, "/opt/bad\xEF\xBF\xBD/agentd");
}

}  // namespace
}  // namespace qv_agentd::autostart
