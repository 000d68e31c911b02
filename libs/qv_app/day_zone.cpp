#include "qv_app/day_zone.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <date/tz.h>

namespace qv_app::day_zone {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> environment_tz() {
  const char* value = std::getenv("TZ");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// "…/zoneinfo/Europe/Berlin" -> "Europe/Berlin"; the posix/ and right/
// copies of the database name the same zones.
std::optional<std::string> name_from_path(std::string_view path) {
  static constexpr std::string_view kMarker = "zoneinfo/";
  const std::size_t at = path.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(at + kMarker.size());
  for (std::string_view copy : {"posix/", "right/"}) {
    if (name.starts_with(copy)) name.remove_prefix(copy.size());
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> known(std::optional<std::string> name) {
  if (name && is_known_zone(*name)) return name;
  return std::nullopt;
}

std::optional<std::string> name_from_localtime(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (!ec) {
    if (auto name = known(name_from_path(target.string()))) return name;
  }
  // A chain of links (for example through /etc/alternatives).
  const fs::path resolved = fs::canonical(link, ec);
  if (!ec) return known(name_from_path(resolved.string()));
  return std::nullopt;
}

std::optional<std::string> name_from_timezone_file(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return known(line);
}

const date::time_zone* find_zone(std::string_view zone) {
  if (zone.empty()) return nullptr;
  try {
    return date::locate_zone(zone);
  } catch (const std::exception&) {
    // An unknown name, or no readable zone database.
    return nullptr;
  }
}

}  // namespace

bool is_known_zone(std::string_view zone) { return find_zone(zone) != nullptr; }

std::optional<std::string> local_zone_name(const ZoneNameSources& sources) {
  const std::string value_of_tz =
      (sources.tz_variable ? sources.tz_variable() : environment_tz()).value_or(std::string());
  if (!value_of_tz.empty()) {
    // TZ decides the process's local time; a value that names no IANA zone
    // (a POSIX rule such as "CET-1CEST") means no local day, not another zone.
    std::string value = value_of_tz;
    if (value.starts_with(':')) value.erase(0, 1);
    if (!value.starts_with('/')) return known(std::move(value));
    // A file path: a zone file by its name ("…/zoneinfo/Area/City"), else a
    // link to one (":/etc/localtime" is a common setting), else the name the
    // system keeps beside it.
    if (auto name = known(name_from_path(value))) return name;
    if (auto name = name_from_localtime(sources.root / fs::path(value).relative_path())) return name;
    return name_from_timezone_file(sources.root / "etc/timezone");
  }
  if (auto name = name_from_localtime(sources.root / "etc/localtime")) return name;
  return name_from_timezone_file(sources.root / "etc/timezone");
}

std::optional<DayBounds> day_bounds_from(std::int64_t local_day,
                                         const std::function<LocalTimeMapping(std::int64_t local_secs)>& resolve) {
  // Local midnight, or local 01:00 when the clocks jump over midnight.
  for (std::int64_t hour : {0, 1}) {
    const LocalTimeMapping m = resolve(local_day * kDaySecs + hour * 3600);
    std::int64_t start_secs = 0;
    switch (m.kind) {
      case LocalTimeMapping::Kind::Unique: start_secs = m.first_utc_secs; break;
      case LocalTimeMapping::Kind::Ambiguous:
        start_secs = std::min(m.first_utc_secs, m.second_utc_secs);  // the earlier of the two
        break;
      case LocalTimeMapping::Kind::Nonexistent: continue;
    }
    auto start = qv_core::Timestamp::from_unix(start_secs, 0);
    auto end = qv_core::Timestamp::from_unix(start_secs + kDaySecs, 0);
    if (!start || !end) return std::nullopt;
    return DayBounds{*start, *end, local_day};
  }
  return std::nullopt;
}

std::optional<DayBounds> day_bounds_in(std::string_view zone, qv_core::Timestamp instant) {
  const date::time_zone* tz = find_zone(zone);
  if (tz == nullptr) return std::nullopt;
  try {
    using std::chrono::seconds;
    const date::sys_seconds sys{seconds(instant.unix_secs())};
    const date::local_seconds local = tz->to_local(sys);
    const std::int64_t local_day = date::floor<date::days>(local).time_since_epoch().count();
    auto resolve = [tz](std::int64_t local_secs) {
      const date::local_seconds at{seconds(local_secs)};
      const date::local_info info = tz->get_info(at);
      LocalTimeMapping m;
      switch (info.result) {
        case date::local_info::unique:
          m.kind = LocalTimeMapping::Kind::Unique;
          m.first_utc_secs = local_secs - info.first.offset.count();
          break;
        case date::local_info::ambiguous:
          m.kind = LocalTimeMapping::Kind::Ambiguous;
          m.first_utc_secs = local_secs - info.first.offset.count();
          m.second_utc_secs = local_secs - info.second.offset.count();
          break;
        default: m.kind = LocalTimeMapping::Kind::Nonexistent; break;
      }
      return m;
    };
    return day_bounds_from(local_day, resolve);
  } catch (const std::exception&) {
    // A zone file that cannot be read or parsed.
    return std::nullopt;
  }
}

std::optional<DayBounds> LocalDayZone::day_bounds(qv_core::Timestamp instant) const {
  const auto zone = local_zone_name(sources_);
  if (!zone) return std::nullopt;
  return day_bounds_in(*zone, instant);
}

}  // namespace qv_app::day_zone
