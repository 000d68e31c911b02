#include "qv_app/day_zone.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qv_testing/process.hpp"

namespace qv_app::day_zone {
namespace {

namespace fs = std::filesystem;
using qv_core::Timestamp;

Timestamp at(const char* text) {
  auto t = Timestamp::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Timestamp{});
}

std::int64_t day_number(int y, unsigned m, unsigned d) { return qv_core::days_from_civil(y, m, d); }

// Every row was checked against `zdump -v` of the system's tzdata (the
// transition lines are quoted beside each group).
struct Row {
  const char* zone;
  const char* instant;
  const char* start;  // nullptr: no local day
  int y;
  unsigned m;
  unsigned d;
};

TEST(DayBoundsIn, LocalDaysAcrossClockChanges) {
  const Row rows[] = {
      // Europe/Berlin  Sun Mar 30 01:00:00 2025 UT = Sun Mar 30 03:00:00 2025 CEST
      {"Europe/Berlin", "2025-03-30T10:00:00Z", "2025-03-29T23:00:00Z", 2025, 3, 30},  // ends at local 01:00 of 31st
      // Europe/Berlin  Sun Oct 26 01:00:00 2025 UT = Sun Oct 26 02:00:00 2025 CET
      {"Europe/Berlin", "2025-10-26T10:00:00Z", "2025-10-25T22:00:00Z", 2025, 10, 26},  // ends at local 23:00 of 26th
      {"Europe/Berlin", "2025-06-10T12:00:00Z", "2025-06-09T22:00:00Z", 2025, 6, 10},
      // An instant exactly at local midnight belongs to the day that starts there.
      {"Europe/Berlin", "2025-06-09T22:00:00Z", "2025-06-09T22:00:00Z", 2025, 6, 10},
      {"Europe/Berlin", "2025-06-09T21:59:59.999999999Z", "2025-06-08T22:00:00Z", 2025, 6, 9},

      // America/Sao_Paulo  Sun Nov  4 03:00:00 2018 UT = Sun Nov  4 01:00:00 2018 -02 (midnight skipped)
      {"America/Sao_Paulo", "2018-11-04T12:00:00Z", "2018-11-04T03:00:00Z", 2018, 11, 4},
      {"America/Sao_Paulo", "2018-11-04T03:00:00Z", "2018-11-04T03:00:00Z", 2018, 11, 4},
      {"America/Sao_Paulo", "2018-11-04T02:59:59Z", "2018-11-03T03:00:00Z", 2018, 11, 3},
      // America/Sao_Paulo  Sun Feb 17 02:00:00 2019 UT = Sat Feb 16 23:00:00 2019 -03 (23:00 repeated)
      {"America/Sao_Paulo", "2019-02-16T12:00:00Z", "2019-02-16T02:00:00Z", 2019, 2, 16},
      {"America/Sao_Paulo", "2019-02-17T12:00:00Z", "2019-02-17T03:00:00Z", 2019, 2, 17},

      // America/Havana  Sun Mar 10 05:00:00 2024 UT = Sun Mar 10 01:00:00 2024 CDT (midnight skipped)
      {"America/Havana", "2024-03-09T12:00:00Z", "2024-03-09T05:00:00Z", 2024, 3, 9},
      {"America/Havana", "2024-03-10T12:00:00Z", "2024-03-10T05:00:00Z", 2024, 3, 10},
      // America/Havana  Sun Nov  3 05:00:00 2024 UT = Sun Nov  3 00:00:00 2024 CST (midnight twice)
      {"America/Havana", "2024-11-03T15:00:00Z", "2024-11-03T04:00:00Z", 2024, 11, 3},
      {"America/Havana", "2024-11-03T04:30:00Z", "2024-11-03T04:00:00Z", 2024, 11, 3},  // 00:30 CDT
      {"America/Havana", "2024-11-03T05:30:00Z", "2024-11-03T04:00:00Z", 2024, 11, 3},  // 00:30 CST
      {"America/Havana", "2024-11-04T12:00:00Z", "2024-11-04T05:00:00Z", 2024, 11, 4},

      // Asia/Beirut  Sat Mar 30 22:00:00 2024 UT = Sun Mar 31 01:00:00 2024 EEST (midnight skipped)
      {"Asia/Beirut", "2024-03-31T09:00:00Z", "2024-03-30T22:00:00Z", 2024, 3, 31},
      // Asia/Beirut  Sat Oct 26 21:00:00 2024 UT = Sat Oct 26 23:00:00 2024 EET (23:00 repeated)
      {"Asia/Beirut", "2024-10-26T09:00:00Z", "2024-10-25T21:00:00Z", 2024, 10, 26},
      {"Asia/Beirut", "2024-10-27T09:00:00Z", "2024-10-26T22:00:00Z", 2024, 10, 27},

      // America/Santiago  Sun Sep  8 04:00:00 2024 UT = Sun Sep  8 01:00:00 2024 -03 (midnight skipped)
      {"America/Santiago", "2024-09-08T15:00:00Z", "2024-09-08T04:00:00Z", 2024, 9, 8},

      // Pacific/Apia  Fri Dec 30 10:00:00 2011 UT = Sat Dec 31 00:00:00 2011 +14 (the 30th never happened)
      {"Pacific/Apia", "2011-12-30T09:59:59Z", "2011-12-29T10:00:00Z", 2011, 12, 29},
      {"Pacific/Apia", "2011-12-30T10:00:00Z", "2011-12-30T10:00:00Z", 2011, 12, 31},

      {"UTC", "2025-06-10T00:00:00Z", "2025-06-10T00:00:00Z", 2025, 6, 10},
      {"Etc/GMT+5", "2025-06-10T04:59:59Z", "2025-06-09T05:00:00Z", 2025, 6, 9},
      {"Asia/Kolkata", "2025-06-10T00:00:00Z", "2025-06-09T18:30:00Z", 2025, 6, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + row.instant);
    auto bounds = day_bounds_in(row.zone, at(row.instant));
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->start, at(row.start)) << bounds->start.to_json_text();
    EXPECT_EQ(bounds->end.unix_secs() - bounds->start.unix_secs(), 86'400);  // exactly 24 hours
    EXPECT_EQ(bounds->end.subsec_nanos(), 0u);
    EXPECT_EQ(bounds->local_day, day_number(row.y, row.m, row.d));
  }
}

TEST(DayBoundsIn, TheRangeIsTwentyFourHoursNotTheCalendarDay) {
  // Berlin, clocks back: the 26th has 25 local hours; its range ends at local 23:00.
  auto back = day_bounds_in("Europe/Berlin", at("2025-10-26T10:00:00Z"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->end, at("2025-10-26T22:00:00Z"));
  // Clocks forward: the 30th has 23 local hours; the range reaches local 01:00 of the 31st.
  auto fwd = day_bounds_in("Europe/Berlin", at("2025-03-30T10:00:00Z"));
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->end, at("2025-03-30T23:00:00Z"));
}

TEST(DayBoundsIn, NoDayWithoutAKnownZoneOrOutsideTheCalendar) {
  for (const char* zone : {"", "Mars/Olympus_Mons", "CET-1CEST", "../../etc/passwd", "Europe/"}) {
    EXPECT_FALSE(day_bounds_in(zone, at("2025-06-10T12:00:00Z"))) << zone;
  }
  // The end would lie past 9999-12-31.
  EXPECT_FALSE(day_bounds_in("UTC", at("9999-12-31T12:00:00Z")));
  // The start would lie before year 1.
  EXPECT_FALSE(day_bounds_in("America/New_York", at("0001-01-01T02:00:00Z")));
  EXPECT_TRUE(day_bounds_in("UTC", at("0001-01-01T00:00:00Z")));
}

TEST(DayBoundsFrom, MidnightRules) {
  using Kind = LocalTimeMapping::Kind;
  const std::int64_t day = 20'000;
  const std::int64_t midnight = day * kDaySecs;
  auto unique_at = [](std::int64_t offset) {
    return [offset](std::int64_t local) { return LocalTimeMapping{Kind::Unique, local - offset, 0}; };
  };
  auto b = day_bounds_from(day, unique_at(3600));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->start.unix_secs(), midnight - 3600);

  // Midnight twice: the earlier instant, whichever order the two come in.
  for (bool swapped : {false, true}) {
    auto twice = day_bounds_from(day, [&](std::int64_t local) {
      const std::int64_t a = local - 7200, c = local - 3600;
      return swapped ? LocalTimeMapping{Kind::Ambiguous, c, a} : LocalTimeMapping{Kind::Ambiguous, a, c};
    });
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->start.unix_secs(), midnight - 7200);
  }

  // Midnight skipped: local 01:00.
  auto skipped = day_bounds_from(day, [&](std::int64_t local) {
    if (local == midnight) return LocalTimeMapping{Kind::Nonexistent, 0, 0};
    return LocalTimeMapping{Kind::Unique, local - 7200, 0};
  });
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->start.unix_secs(), midnight + 3600 - 7200);

  // Midnight and 01:00 both skipped: no local day.
  EXPECT_FALSE(day_bounds_from(day, [](std::int64_t) { return LocalTimeMapping{Kind::Nonexistent, 0, 0}; }));
}

// ---- the zone's name ----

class FakeRoot {
 public:
  FakeRoot() { fs::create_directories(root_ / "etc"); }
  void link_localtime(const fs::path& target) const { fs::create_symlink(target, root_ / "etc/localtime"); }
  void write(const char* rel, std::string_view text) const { std::ofstream(root_ / rel) << text; }
  ZoneNameSources sources(std::optional<std::string> tz) const {
    ZoneNameSources s;
    s.tz_variable = [tz] { return tz; };
    s.root = root_;
    return s;
  }

 private:
  const qv_testing::TempDir dir_{"qv-zone"};
  const fs::path root_ = dir_.path();
};

TEST(LocalZoneName, TzVariableFirst) {
  struct Row {
    const char* tz;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/Havana", "America/Havana"},
      {"/usr/share/zoneinfo/Asia/Beirut", "Asia/Beirut"},
      {":/usr/share/zoneinfo/posix/America/Sao_Paulo", "America/Sao_Paulo"},
      // A POSIX rule or an unknown name is no IANA zone: no local day, not
      // the zone of /etc/localtime, which the process's clock does not follow.
      {"CET-1CEST", std::nullopt},
      {"Nowhere/Special", std::nullopt},
      {"/etc/some-file", std::nullopt},
  };
  FakeRoot root;
  root.link_localtime("/usr/share/zoneinfo/Europe/Paris");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tz);
    EXPECT_EQ(local_zone_name(root.sources(row.tz)), row.expected);
  }
}

TEST(LocalZoneName, TzNamingALocaltimeFileFollowsIt) {
  struct Row {
    const char* tz;
    bool link;  // etc/localtime is a link to Europe/Paris, else a copied file
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {":/etc/localtime", true, "Europe/Paris"},
      {"/etc/localtime", true, "Europe/Paris"},
      {":Asia/Beirut", true, "Asia/Beirut"},
      // A copied zone file names no zone: the name the system keeps beside it.
      {":/etc/localtime", false, "America/Havana"},
      {"/etc/localtime", false, "America/Havana"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.tz) + (row.link ? " (link)" : " (copy)"));
    FakeRoot root;
    if (row.link) {
      root.link_localtime("/usr/share/zoneinfo/Europe/Paris");
    } else {
      root.write("etc/localtime", "TZif");
      root.write("etc/timezone", "America/Havana\n");
    }
    EXPECT_EQ(local_zone_name(root.sources(row.tz)), row.expected);
  }
}

TEST(LocalZoneName, LocaltimeLinkThenTimezoneFile) {
  {
    FakeRoot root;
    root.link_localtime("/usr/share/zoneinfo/America/Sao_Paulo");
    EXPECT_EQ(local_zone_name(root.sources(std::nullopt)), "America/Sao_Paulo");
    EXPECT_EQ(local_zone_name(root.sources("")), "America/Sao_Paulo");  // empty TZ: not set
  }
  {
    FakeRoot root;
    root.link_localtime("../usr/share/zoneinfo/posix/Europe/Berlin");
    EXPECT_EQ(local_zone_name(root.sources(std::nullopt)), "Europe/Berlin");
  }
  {
    FakeRoot root;  // a copied zone file instead of a link
    root.write("etc/localtime", "TZif");
    root.write("etc/timezone", "Asia/Beirut\n");
    EXPECT_EQ(local_zone_name(root.sources(std::nullopt)), "Asia/Beirut");
  }
  {
    FakeRoot root;  // a dangling link to an unknown zone
    root.link_localtime("/usr/share/zoneinfo/Bogus/Zone");
    EXPECT_EQ(local_zone_name(root.sources(std::nullopt)), std::nullopt);
    root.write("etc/timezone", "Nonsense\n");
    EXPECT_EQ(local_zone_name(root.sources(std::nullopt)), std::nullopt);
  }
  {
    FakeRoot root;  // nothing at all
    EXPECT_EQ(local_zone_name(root.sources(std::nullopt)), std::nullopt);
  }
}

TEST(LocalDayZone, ReadsTheZoneAnewOnEveryCall) {
  auto tz = std::make_shared<std::optional<std::string>>("Europe/Berlin");
  ZoneNameSources sources;
  sources.tz_variable = [tz] { return *tz; };
  sources.root = "/nonexistent-root";
  const LocalDayZone zone(sources);
  const Timestamp noon = at("2024-11-03T15:00:00Z");
  EXPECT_EQ(zone.day_bounds(noon)->start, at("2024-11-02T23:00:00Z"));
  *tz = "America/Havana";
  EXPECT_EQ(zone.day_bounds(noon)->start, at("2024-11-03T04:00:00Z"));
  *tz = std::nullopt;  // and no /etc/localtime under the root
  EXPECT_FALSE(zone.day_bounds(noon));

  EXPECT_EQ(NamedDayZone("Asia/Beirut").day_bounds(at("2024-03-31T09:00:00Z"))->start, at("2024-03-30T22:00:00Z"));
}

TEST(LocalDayZone, ProcessEnvironment) {
  const qv_testing::ScopedEnv tz("TZ", "Asia/Beirut");
  EXPECT_EQ(local_zone_name(), "Asia/Beirut");
  EXPECT_EQ(LocalDayZone().day_bounds(at("2024-03-31T09:00:00Z"))->start, at("2024-03-30T22:00:00Z"));
}

}  // namespace
}  // namespace qv_app::day_zone
