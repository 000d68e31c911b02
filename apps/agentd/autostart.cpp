/*
 * Builds a login desktop entry for the running executable and writes it into the autostart folder
 * resolved from the environment. autostart_dir picks the folder, and exec_value encodes the path
 * in two layers: Exec argument quoting first, then the key-file string escapes. entry_contents
 * wraps that value in fixed lines, and write_autostart_entry creates the folder and then replaces
 * the file. register_login_autostart turns every failure into one warning, and its no-argument
 * form takes the executable from /proc/self/exe.
 */
#include "autostart.hpp"

#include <system_error>

#include <fmt/format.h>

#include "qv_core/json.hpp"
#include "qv_core/try.hpp"
#include "qv_core/log.hpp"
#include "qv_core/os_error.hpp"
#include "qv_platform/file_replace.hpp"

namespace qv_agentd::autostart {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoConfigDir = "could not resolve a config directory";

// The characters that force quoting in an Exec argument, plus every control
// character: a quoted argument may hold anything, an unquoted one may not.
bool needs_quotes(std::string_view path) {
  // Every character in this set is also one that exec_value escapes inside quotes or that must not
  // appear unquoted.
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  for (char c : path) {
    // The cast keeps bytes of 0x80 and above from comparing as negative, so multibyte UTF-8 text
    // stays unquoted.
    const auto u = static_cast<unsigned char>(c);
    if (reserved.find(c) != std::string_view::npos || u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string entry_file_name(std::string_view entry_name) {
  return fmt::format("com.quelvara.stintdesk.{}.desktop", entry_name);
}

tl::expected<fs::path, AutostartError> autostart_dir(std::string_view entry_name,
                                                     const qv_platform::app_dirs::Environment& env) {
  std::optional<std::string> config_home = env.variable ? env.variable("XDG_CONFIG_HOME") : std::nullopt;
  // XDG_CONFIG_HOME is used only when set, non-empty and absolute; "relative/cfg" falls back to
  // HOME/.config.
  if (!config_home || config_home->empty() || config_home->front() != '/') {
    std::optional<std::string> home = env.variable ? env.variable("HOME") : std::nullopt;
    // An empty HOME counts as unset, and the password database is asked only then; a missing
    // callback counts as no value.
    if (!home || home->empty()) home = env.password_home ? env.password_home() : std::nullopt;
    if (!home || home->empty())
      return tl::unexpected(AutostartError{AutostartError::Kind::NoConfigDir, std::string(kNoConfigDir)});
    config_home = (fs::path(*home) / ".config").string();
  }
  return fs::path(*config_home) / "autostart" / entry_file_name(entry_name);
}

std::string exec_value(std::string_view executable_path) {
  const bool quoted = needs_quotes(executable_path);
  // First the Exec quoting rules...
  std::string argument;
  if (quoted) argument += '"';
  for (char c : executable_path) {
    // '%' starts a field code in Exec, so it is doubled whether or not the argument is quoted.
    if (c == '%') {
      argument += "%%";
      continue;
    }
    // Only the quoted form can hold these four characters, because each of them forces quoting.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    argument += c;
  }
  if (quoted) argument += '"';
  // ...then the escapes of a string value, which readers undo first.
  std::string value;
  for (char c : argument) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      // Control characters always force quoting, so a line feed only reaches this point inside
      // quotes.
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string entry_contents(std::string_view executable_path) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quelvara Stintdesk\n"
      "Exec={}\n"
      "Hidden=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_value(executable_path));
}

tl::expected<void, AutostartError> write_autostart_entry(std::string_view entry_name, const fs::path& executable_path,
                                                         const qv_platform::app_dirs::Environment& env) {
  QV_TRY(file, autostart_dir(entry_name, env));
  if (auto made = qv_platform::app_dirs::create_private_dir(file.parent_path()); !made) {
    return tl::unexpected(AutostartError{AutostartError::Kind::Folder, made.error().display()});
  }
  // A path that is not UTF-8 is written with U+FFFD: the entry is UTF-8 text.
  const std::string contents = entry_contents(qv_core::json::sanitize_utf8(executable_path.native()));
  // A failure at this step carries the operating-system error text as Kind::File.
  if (auto written = qv_platform::file_replace::replace(file, contents); !written) {
    return tl::unexpected(AutostartError{AutostartError::Kind::File, qv_core::os_error_text(written.error())});
  }
  return {};
}

void register_login_autostart(const qv_platform::app_dirs::Environment& env,
                              const std::optional<fs::path>& executable_path) {
  if (!executable_path) {
    qv_core::log::warn(kLogTarget,
                       "could not resolve this daemon's own executable path; skipping login autostart registration");
    return;
  }
  auto written = write_autostart_entry(kEntryName, *executable_path, env);
  if (!written) {
    qv_core::log::warn(kLogTarget, "failed to register the agent for login autostart; it will still run once launched",
                       {{"error", written.error().text}});
  }
}

void register_login_autostart() {
  std::error_code ec;
  // An error or an empty link target leaves executable empty, and the call below then logs the
  // no-executable warning.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::optional<fs::path> executable;
  if (!ec && !exe.empty()) executable = std::move(exe);
  register_login_autostart(qv_platform::app_dirs::Environment::system(), executable);
}

}  // namespace qv_agentd::autostart
