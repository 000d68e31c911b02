#pragma once

// A German locale for tests of what users with another language see. It is
// compiled once per test process with localedef into a private folder, so
// the machine needs only the locale sources (Debian's "locales" package) and
// glibc's German messages (its "libc-l10n"), not a generated system locale.
// A process uses it with LOCPATH=<folder> and LANG=de_DE.UTF-8.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

namespace qv_testing {

inline constexpr const char* kGermanLocale = "de_DE.UTF-8";

// The folder to name in LOCPATH, or why the locale could not be made.
tl::expected<std::filesystem::path, std::string> german_locale_path();

}  // namespace qv_testing
