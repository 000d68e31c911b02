#pragma once

// The agent's four per-user folders (data, configuration, logs, cache),
// worked out from the XDG base directories, and their creation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace qv_platform::app_dirs {

// The application triple is com / quelvara / stintdesk; on Linux only the
// application name shapes the paths.
inline constexpr std::string_view kQualifier = "com";
inline constexpr std::string_view kOrganization = "quelvara";
inline constexpr std::string_view kApplication = "stintdesk";

// Folders the agent creates get this mode: they hold the database, the logs
// and the configuration of one user.
inline constexpr unsigned kFolderMode = 0700;

// The application name split at white space, each piece lower-cased, the
// pieces joined with nothing between them ("stintdesk").
std::string project_path(std::string_view application);

// Where resolution reads from; tests put fakes here.
struct Environment {
  // A variable's value, or nothing when unset.
  std::function<std::optional<std::string>(const char* name)> variable;
  // The current user's home directory from the password database (real user id).
  std::function<std::optional<std::string>()> password_home;

  // The process environment and the system password database.
  static Environment system();
};

// A failed folder creation: the folder that could not be made and the OS error.
struct DirError {
  std::filesystem::path path;
  int errnum = 0;
  // "<system text> (os error N)"; no text of its own.
  std::string display() const;
};

struct AppDirs {
  std::filesystem::path data_dir;    // <data home>/stintdesk
  std::filesystem::path config_dir;  // <config home>/stintdesk
  std::filesystem::path logs_dir;    // data_dir/logs
  std::filesystem::path cache_dir;   // <cache home>/stintdesk

  // Reads the environment (and the password database when HOME is unset or
  // empty); touches no file. Nothing when no home directory can be found.
  static std::optional<AppDirs> resolve();
  static std::optional<AppDirs> resolve(const Environment& env);

  // Creates data_dir, config_dir, logs_dir and cache_dir in this order, with
  // their missing parents; the first failure ends it.
  tl::expected<void, DirError> create_all() const;

  friend bool operator==(const AppDirs&, const AppDirs&) = default;
};

// Creates `dir` and every missing parent with mode 0700 (before the umask).
// A folder that already exists is accepted as it is, its mode untouched;
// anything else in the way (a regular file, no permission) is an error.
tl::expected<void, DirError> create_private_dir(const std::filesystem::path& dir);

}  // namespace qv_platform::app_dirs
