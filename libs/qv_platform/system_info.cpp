#include "qv_platform/system_info.hpp"

#include "qv_core/file_io.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "qv_core/json.hpp"

namespace qv_platform::system_info {
namespace {

namespace fs = std::filesystem;

// These files are a few hundred bytes; a cap keeps a strange root (a device,
// an endless file) from eating memory.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = qv_core::read_file(path, kMaxFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The value of the first line that starts with `key` ("NAME="), with every
// double quote removed.
std::optional<std::string> release_value(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.starts_with(key)) continue;
    std::string value;
    for (char c : line.substr(key.size()))
      if (c != '"') value += c;
    return qv_core::json::sanitize_utf8(value);
  }
  return std::nullopt;
}

std::string first_of(const std::optional<std::string>& os_release, std::string_view os_key,
                     const std::optional<std::string>& lsb_release, std::string_view lsb_key) {
  if (auto v = release_value(os_release, os_key)) return *v;
  if (auto v = release_value(lsb_release, lsb_key)) return *v;
  return std::string(kUnknown);
}

// "MemTotal:       16316412 kB" in bytes; 0 when missing or unreadable.
std::uint64_t mem_total_bytes(const std::optional<std::string>& meminfo) {
  if (!meminfo) return 0;
  std::string_view rest(*meminfo);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!line.starts_with("MemTotal:")) continue;
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc()) return 0;
    std::string_view unit(end, static_cast<std::size_t>(line.data() + line.size() - end));
    while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\r')) unit.remove_suffix(1);
    std::uint64_t scale = 1;
    if (unit == "kB") scale = 1024;
    else if (!unit.empty()) return 0;
    if (value > UINT64_MAX / scale) return UINT64_MAX;
    return value * scale;
  }
  return 0;
}

}  // namespace

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

SystemFacts read(const Sources& sources) {
  const auto os_release = read_small_file(sources.root / "etc/os-release");
  const auto lsb_release = read_small_file(sources.root / "etc/lsb-release");

  SystemFacts facts;
  facts.os_name = first_of(os_release, "NAME=", lsb_release, "DISTRIB_ID=");
  facts.os_version = first_of(os_release, "VERSION_ID=", lsb_release, "DISTRIB_RELEASE=");

  std::optional<std::string> host = sources.host_name ? sources.host_name() : system_host_name();
  facts.hostname = host ? qv_core::json::sanitize_utf8(*host) : std::string(kUnknown);

  facts.total_memory_bytes = mem_total_bytes(read_small_file(sources.root / "proc/meminfo"));
  return facts;
}

}  // namespace qv_platform::system_info
