#pragma once

// Operating-system facts: the distribution's name and version, the host name
// and the total memory. Used by the system-information collector, the device
// registration and the browser sign-in (host name as device name, OS name as
// platform). Blocking file reads; call it from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv_platform::system_info {

inline constexpr std::string_view kUnknown = "unknown";

struct SystemFacts {
  std::string os_name;     // "unknown" when it cannot be read
  std::string os_version;  // "unknown" when it cannot be read
  std::string hostname;    // "unknown" when it cannot be read
  std::uint64_t total_memory_bytes = 0;  // 0 when it cannot be read
  friend bool operator==(const SystemFacts&, const SystemFacts&) = default;
};

// Where the facts come from; tests point `root` at a fake tree.
struct Sources {
  // etc/os-release, etc/lsb-release and proc/meminfo are read below this folder.
  std::filesystem::path root = "/";
  // The host name; empty: gethostname().
  std::function<std::optional<std::string>()> host_name;
};

// Name: NAME= of /etc/os-release, else DISTRIB_ID= of /etc/lsb-release.
// Version: VERSION_ID=, else DISTRIB_RELEASE=. The first line that starts with
// the key counts and every double quote is removed from its value. Texts that
// are not valid UTF-8 get U+FFFD in place of the bad bytes. Never fails.
SystemFacts read(const Sources& sources = {});

// gethostname(), or nothing when it fails.
std::optional<std::string> system_host_name();

}  // namespace qv_platform::system_info
