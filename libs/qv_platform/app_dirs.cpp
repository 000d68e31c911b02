#include "qv_platform/app_dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "qv_core/os_error.hpp"

namespace qv_platform::app_dirs {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> system_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
  }
}

// An XDG variable counts only when set, non-empty and absolute.
std::optional<fs::path> xdg_home(const Environment& env, const char* name) {
  auto value = env.variable ? env.variable(name) : std::nullopt;
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

int make_dir(const fs::path& dir) { return ::mkdir(dir.c_str(), kFolderMode) == 0 ? 0 : errno; }

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string project_path(std::string_view application) {
  std::string out;
  for (char c : application) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

Environment Environment::system() { return Environment{system_variable, system_password_home}; }

std::string DirError::display() const { return qv_core::os_error_text(errnum); }

std::optional<AppDirs> AppDirs::resolve() { return resolve(Environment::system()); }

std::optional<AppDirs> AppDirs::resolve(const Environment& env) {
  std::optional<std::string> home = env.variable ? env.variable("HOME") : std::nullopt;
  if (!home || home->empty()) home = env.password_home ? env.password_home() : std::nullopt;
  if (!home || home->empty()) return std::nullopt;
  const fs::path home_dir(*home);

  const fs::path data_home = xdg_home(env, "XDG_DATA_HOME").value_or(home_dir / ".local/share");
  const fs::path config_home = xdg_home(env, "XDG_CONFIG_HOME").value_or(home_dir / ".config");
  const fs::path cache_home = xdg_home(env, "XDG_CACHE_HOME").value_or(home_dir / ".cache");
  const std::string project = project_path(kApplication);

  AppDirs dirs;
  dirs.data_dir = data_home / project;
  dirs.config_dir = config_home / project;
  dirs.logs_dir = dirs.data_dir / "logs";
  dirs.cache_dir = cache_home / project;
  return dirs;
}

tl::expected<void, DirError> AppDirs::create_all() const {
  for (const fs::path* dir : {&data_dir, &config_dir, &logs_dir, &cache_dir}) {
    auto made = create_private_dir(*dir);
    if (!made) return made;
  }
  return {};
}

tl::expected<void, DirError> create_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  int err = make_dir(dir);
  if (err == 0) return {};
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      auto made = create_private_dir(parent);
      if (!made) return made;
      err = make_dir(dir);
      if (err == 0) return {};
    }
  }
  // Already there, or made by someone else in the meantime.
  if (is_dir(dir)) return {};
  return tl::unexpected(DirError{dir, err});
}

}  // namespace qv_platform::app_dirs
