#pragma once

// The local day: the start and end instants of the local calendar day that
// holds an instant, in the user's IANA time zone. A day starts at local
// midnight (the earlier instant when midnight occurs twice, local 01:00 when
// midnight is skipped) and lasts exactly 24 hours of elapsed time. Without a
// readable zone there is no local day.
//
// Zone rules come from the system's tzdata (/usr/share/zoneinfo).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qv_core/time.hpp"

namespace qv_app::day_zone {

inline constexpr std::int64_t kDaySecs = 86'400;

struct DayBounds {
  qv_core::Timestamp start;  // inclusive
  qv_core::Timestamp end;    // exclusive; start + 24 h
  // The local calendar date, as days since 1970-01-01; names the day.
  std::int64_t local_day = 0;
  friend bool operator==(const DayBounds&, const DayBounds&) = default;
};

// The port the dashboard asks; a plain call that never fails.
class DayZone {
 public:
  virtual ~DayZone() = default;
  virtual std::optional<DayBounds> day_bounds(qv_core::Timestamp instant) const = 0;
};

// Where the local zone's name is read from; tests put fakes here.
struct ZoneNameSources {
  // The TZ variable; empty: the process environment.
  std::function<std::optional<std::string>()> tz_variable;
  // etc/localtime (and etc/timezone) are read below this folder.
  std::filesystem::path root = "/";
};

// The IANA name of the local zone: TZ when it is set and non-empty (a leading
// ":" and a ".../zoneinfo/" path prefix are dropped; another file path, such
// as "/etc/localtime", is followed to the zone it links to, else the name in
// /etc/timezone), else the zone that /etc/localtime links to, else the name
// in /etc/timezone. Only a name the zone database knows is returned.
std::optional<std::string> local_zone_name(const ZoneNameSources& sources = {});

// True when the zone database knows the name.
bool is_known_zone(std::string_view zone);

// The local day of `instant` in the named zone; nothing for an unknown zone.
std::optional<DayBounds> day_bounds_in(std::string_view zone, qv_core::Timestamp instant);

// The agent's zone: reads the local zone's name anew on every call, so a
// change of the system's zone counts at once.
class LocalDayZone final : public DayZone {
 public:
  explicit LocalDayZone(ZoneNameSources sources = {}) : sources_(std::move(sources)) {}
  std::optional<DayBounds> day_bounds(qv_core::Timestamp instant) const override;

 private:
  ZoneNameSources sources_;
};

// A fixed zone by name (tests, tools).
class NamedDayZone final : public DayZone {
 public:
  explicit NamedDayZone(std::string zone) : zone_(std::move(zone)) {}
  std::optional<DayBounds> day_bounds(qv_core::Timestamp instant) const override {
    return day_bounds_in(zone_, instant);
  }

 private:
  std::string zone_;
};

// ---- the rule itself, apart from the zone database (public for its tests) ----

// How one local wall-clock time maps to UTC in a zone.
struct LocalTimeMapping {
  enum class Kind { Unique, Ambiguous, Nonexistent };
  Kind kind = Kind::Nonexistent;
  std::int64_t first_utc_secs = 0;   // Unique and Ambiguous
  std::int64_t second_utc_secs = 0;  // Ambiguous only
};

// The bounds of local date `local_day` (days since 1970-01-01), given how
// local seconds since 1970-01-01T00:00 map to UTC.
std::optional<DayBounds> day_bounds_from(std::int64_t local_day,
                                         const std::function<LocalTimeMapping(std::int64_t local_secs)>& resolve);

}  // namespace qv_app::day_zone
