#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv_core {

// An unsigned span of time: whole seconds and nanoseconds below one second.
class WallDuration {
 public:
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  constexpr WallDuration() = default;
  // Nanoseconds of a second or more are carried into the seconds, saturating.
  static WallDuration from_parts_saturating(std::uint64_t secs, std::uint64_t nanos);
  // As above, but nullopt when the carried seconds overflow.
  static std::optional<WallDuration> from_parts(std::uint64_t secs, std::uint64_t nanos);
  static constexpr WallDuration from_secs(std::uint64_t secs) { return WallDuration(secs, 0); }
  static WallDuration from_millis(std::uint64_t millis);
  static WallDuration from_nanos(std::uint64_t nanos);
  static WallDuration max();

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t nanos() const { return nanos_; }
  bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

  // Whole milliseconds, saturating at the largest 64-bit value.
  std::uint64_t as_millis_saturating() const;
  // Whole nanoseconds, saturating.
  std::uint64_t as_nanos_saturating() const;

  WallDuration saturating_add(WallDuration other) const;
  std::optional<WallDuration> checked_add(WallDuration other) const;
  // Zero when other is larger.
  WallDuration saturating_sub(WallDuration other) const;

  // Saturates at the target type's largest value instead of overflowing.
  template <typename Rep, typename Period>
  std::chrono::duration<Rep, Period> to_chrono() const {
    using namespace std::chrono;
    using Target = duration<Rep, Period>;
    if constexpr (treat_as_floating_point_v<Rep>) {
      return duration_cast<Target>(duration<long double>(static_cast<long double>(secs_) +
                                                         static_cast<long double>(nanos_) / kNanosPerSec));
    } else {
      // Whole seconds that surely fit; the sub-second part cannot tip it over.
      const auto max_secs = duration_cast<seconds>(Target::max()).count();
      if (max_secs <= 0 || secs_ >= static_cast<std::uint64_t>(max_secs)) return Target::max();
      return duration_cast<Target>(seconds(static_cast<std::int64_t>(secs_))) +
             duration_cast<Target>(nanoseconds(nanos_));
    }
  }
  // Debug form: WallDuration(1.5s), WallDuration(250ms).
  std::string debug() const;

  friend auto operator<=>(const WallDuration&, const WallDuration&) = default;
  friend bool operator==(const WallDuration&, const WallDuration&) = default;

 private:
  constexpr WallDuration(std::uint64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// One instant in UTC with nanosecond precision, between the years 1 and 9999.
class Timestamp {
 public:
  // 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since the epoch.
  static constexpr std::int64_t kMinUnixSecs = -62'135'596'800;
  static constexpr std::int64_t kMaxUnixSecs = 253'402'300'799;

  constexpr Timestamp() = default;  // the Unix epoch

  static std::optional<Timestamp> from_unix(std::int64_t secs, std::uint32_t nanos);
  static Timestamp from_system(std::chrono::system_clock::time_point tp);
  static Timestamp system_now();

  // Milliseconds since the epoch; a count outside the calendar range gives
  // the epoch itself.
  static Timestamp from_epoch_millis(std::int64_t millis);
  static std::optional<Timestamp> try_from_epoch_millis(std::int64_t millis);
  // Whole milliseconds since the epoch, rounded toward the past.
  std::int64_t to_epoch_millis() const;

  std::int64_t unix_secs() const { return secs_; }
  std::uint32_t subsec_nanos() const { return nanos_; }

  // The span from earlier to this instant, or nullopt when earlier is later.
  std::optional<WallDuration> since(Timestamp earlier) const;
  // Signed difference this - other in nanoseconds, saturating at the 64-bit range.
  std::int64_t nanos_since_saturating(Timestamp other) const;
  // This instant moved forward; stays at the calendar's end instead of overflowing.
  Timestamp saturating_add(WallDuration d) const;
  Timestamp saturating_add_millis(std::uint64_t millis) const;

  // RFC 3339 ending in "Z", fraction of 0, 3, 6 or 9 digits (the JSON form).
  std::string to_json_text() const;
  // RFC 3339 with the offset written "+00:00" (the display form).
  std::string to_rfc3339() const;
  // Timestamp(2025-03-04T05:06:07.250Z)
  std::string debug() const;
  // Clamped to the range the system clock's time points can hold.
  std::chrono::system_clock::time_point to_system() const;

  // Reads an RFC 3339 date-time with any offset and converts it to UTC. A leap
  // second (second 60) and anything outside the calendar range are refused.
  static std::optional<Timestamp> parse_rfc3339(std::string_view text);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// Where the kernel's two steady clocks stand; no setting of the wall clock
// moves either. `awake` stands still while the machine is suspended
// (CLOCK_MONOTONIC); `since_boot` goes on through a suspend (CLOCK_BOOTTIME).
// Their difference grows by exactly the time the machine slept.
struct SteadyReading {
  std::chrono::nanoseconds awake{0};
  std::chrono::nanoseconds since_boot{0};

  static SteadyReading system_now();
  // The time the machine slept between `earlier` and this reading; zero
  // when it did not (or `earlier` is the later reading).
  std::chrono::nanoseconds slept_since(const SteadyReading& earlier) const;
  friend bool operator==(const SteadyReading&, const SteadyReading&) = default;
};

// One reading of the clock for counting a span of time: the wall instant it
// is shown and stored with, and, where known, the steady clocks, which count
// the span. A span counted on the time since boot includes a suspend and is
// moved by no step of the wall clock; without them the wall clock counts.
struct ClockReading {
  Timestamp wall;
  std::optional<SteadyReading> steady;

  ClockReading() = default;
  ClockReading(Timestamp w, SteadyReading s) : wall(w), steady(s) {}
  // A reading with the wall clock alone: a span between two of them is
  // counted on the wall clock, which a step of that clock moves. Said by
  // name, so no wall instant becomes such a reading unnoticed.
  static ClockReading wall_only(Timestamp w) {
    ClockReading r;
    r.wall = w;
    return r;
  }
  friend bool operator==(const ClockReading&, const ClockReading&) = default;
};

// Proleptic Gregorian conversions (days since 1970-01-01).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);

// Appends the fraction of a second for an RFC 3339 text: nothing for 0,
// otherwise "." and the fewest of 3, 6 or 9 digits that show it exactly.
void append_rfc3339_fraction(std::string& out, std::uint32_t nanos);

}  // namespace qv_core

// The display form of an instant: RFC 3339 with the offset "+00:00".
template <>
struct fmt::formatter<qv_core::Timestamp> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const qv_core::Timestamp& t, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(t.to_rfc3339(), ctx);
  }
};
