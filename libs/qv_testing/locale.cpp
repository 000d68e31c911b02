#include "qv_testing/locale.hpp"

#include <mutex>
#include <optional>

#include "qv_testing/process.hpp"

namespace qv_testing {

tl::expected<std::filesystem::path, std::string> german_locale_path() {
  // Kept until the process ends; every test of the process shares it.
  static std::mutex mu;
  static std::optional<TempDir> dir;
  static tl::expected<std::filesystem::path, std::string> made = tl::unexpected(std::string("not made yet"));
  std::lock_guard lock(mu);
  if (dir) return made;
  dir.emplace("qv-locale");
  const std::filesystem::path target = dir->path() / kGermanLocale;
  auto compiled = run_command({"localedef", "-i", "de_DE", "-f", "UTF-8", target.string()});
  std::error_code ec;
  // localedef exits 1 on mere warnings; what counts is the compiled locale.
  if (!std::filesystem::exists(target / "LC_MESSAGES", ec)) {
    made = tl::unexpected("localedef could not make " + std::string(kGermanLocale) + " (status " +
                          std::to_string(compiled.status) + "): " + compiled.err +
                          " (scripts/install-deps installs the locales package)");
  } else {
    made = dir->path();
  }
  return made;
}

}  // namespace qv_testing
