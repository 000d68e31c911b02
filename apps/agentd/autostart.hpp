#pragma once

// Login autostart: a desktop entry in the user's XDG autostart folder that
// starts this executable when the user logs in. Rewritten at every start, so
// it always points at the program that is running.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qv_platform/app_dirs.hpp"

namespace qv_agentd::autostart {

inline constexpr std::string_view kLogTarget = "qv_agentd::composition";
inline constexpr std::string_view kEntryName = "QuelvaraStintdeskAgent";

// Why the entry was not written; text is the display text.
struct AutostartError {
  enum class Kind : std::uint8_t {
    NoConfigDir,  // no config home and no home folder
    Folder,       // the autostart folder could not be made
    File,         // the entry file could not be replaced
  };
  Kind kind;
  std::string text;
};

// "com.quelvara.stintdesk.<entry name>.desktop"
std::string entry_file_name(std::string_view entry_name);

// The entry file: <config home>/autostart/<entry file name>, the config home
// being XDG_CONFIG_HOME when it is an absolute path, else the home folder
// (HOME, else the password database) joined with ".config". Without a home
// folder the error is NoConfigDir, "could not resolve a config directory".
tl::expected<std::filesystem::path, AutostartError> autostart_dir(std::string_view entry_name,
                                                               const qv_platform::app_dirs::Environment& env);

// The executable path as the one argument of an Exec value: written unchanged
// when it holds no reserved character, otherwise in double quotes with '"',
// '`', '$' and '\' escaped by a backslash; '%' is doubled either way. Then the
// string escapes of a desktop-entry value are applied ('\' as "\\", line
// feed, tab and carriage return as "\n", "\t", "\r"), so the value is always
// one line and reads back as exactly the path.
std::string exec_value(std::string_view executable_path);

// The six lines of the entry for that executable.
std::string entry_contents(std::string_view executable_path);

// Writes the entry: creates its folder when missing (mode 0700, as the XDG
// base-directory rules ask), then replaces the file through a temporary file.
// The error's text is the display text of what stopped it.
tl::expected<void, AutostartError> write_autostart_entry(std::string_view entry_name,
                                                         const std::filesystem::path& executable_path,
                                                         const qv_platform::app_dirs::Environment& env);

// Once per start: the running executable (/proc/self/exe) registered under
// kEntryName. Never fails; a problem is one WARN and the agent runs on.
void register_login_autostart();
// The same with the environment and the executable path given (nothing when
// it could not be resolved).
void register_login_autostart(const qv_platform::app_dirs::Environment& env,
                              const std::optional<std::filesystem::path>& executable_path);

}  // namespace qv_agentd::autostart
