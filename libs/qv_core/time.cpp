/*
 * Converts between Unix seconds with nanoseconds and the proleptic Gregorian calendar, and
 * implements WallDuration and Timestamp arithmetic, their text forms and RFC 3339 parsing.
 * Timestamp keeps its nanoseconds below one second; from_unix refuses seconds outside the years 1
 * to 9999, and parse_rfc3339 and the epoch-millisecond readers go through it. WallDuration
 * arithmetic carries nanoseconds into seconds through from_parts, which reports overflow, and the
 * saturating forms turn that into max(). SteadyReading compares two Linux kernel clocks to count
 * time spent suspended.
 */
#include "qv_core/time.hpp"

#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qv_core {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Floor division splits secs into days and seconds of the day so times before 1970 get a positive
// remainder: secs = -1 gives days = -1 and rem = 86399, that is 1969-12-31T23:59:59.
std::string format_utc(std::int64_t secs, std::uint32_t nanos, std::string_view suffix) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, rem / 3600,
                                (rem / 60) % 60, rem % 60);
  append_rfc3339_fraction(out, nanos);
  out += suffix;
  return out;
}

// Reads exactly n ASCII digits starting at pos. It returns false when the text is too short,
// checked before any byte is read, or when any byte is not a digit; value may then hold a partial
// result.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// m must be 1 to 12. Gregorian leap rule: 2024 and 2000 are leap years, 2100 is not.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[m - 1];
}

}  // namespace

// Picks the shortest exact width: 250'000'000 is a whole number of milliseconds and gives ".250",
// while 100'000 gives ".000100" and 10 gives ".000000010".
void append_rfc3339_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
}

// ---- calendar ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so that a leap day is the last day of its year. The subtraction
  // of 399 makes the 400-year era a floor division for negative years. Check: 2000-03-01 gives era
  // 5, yoe 0, doy 0, so 5 * 146097 - 719468 = 11017. The final constant makes 1970-01-01 day 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: after moving the origin back by 719468 days, it finds the era, the
// year of the era (corrected for its leap days) and the March-based month mp, then maps mp 10 and
// 11 to January and February of the next year.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// ---- WallDuration ----

std::optional<WallDuration> WallDuration::from_parts(std::uint64_t secs, std::uint64_t nanos) {
  // Example: (1, 2'500'000'000) carries 2, giving 3 s and 500'000'000 ns; (u64 max, 1'000'000'000)
  // has nowhere to put the carried second and gives nullopt.
  const std::uint64_t carry = nanos / kNanosPerSec;
  if (carry > kU64Max - secs) return std::nullopt;
  return WallDuration(secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSec));
}

WallDuration WallDuration::from_parts_saturating(std::uint64_t secs, std::uint64_t nanos) {
  auto d = from_parts(secs, nanos);
  return d ? *d : max();
}

WallDuration WallDuration::from_millis(std::uint64_t millis) {
  // The remainder below 1000, times one million, stays below one billion, so it fits the 32-bit
  // nanosecond field.
  return WallDuration(millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000));
}

WallDuration WallDuration::from_nanos(std::uint64_t nanos) {
  return WallDuration(nanos / kNanosPerSec, static_cast<std::uint32_t>(nanos % kNanosPerSec));
}

WallDuration WallDuration::max() { return WallDuration(kU64Max, kNanosPerSec - 1); }

std::uint64_t WallDuration::as_millis_saturating() const {
  const std::uint64_t ms = nanos_ / 1'000'000;
  // Floor division keeps the test exact: secs * 1000 + ms fits exactly when secs <= (max - ms) /
  // 1000.
  if (secs_ > (kU64Max - ms) / 1000) return kU64Max;
  return secs_ * 1000 + ms;
}

std::uint64_t WallDuration::as_nanos_saturating() const {
  if (secs_ > (kU64Max - nanos_) / kNanosPerSec) return kU64Max;
  return secs_ * kNanosPerSec + nanos_;
}

std::optional<WallDuration> WallDuration::checked_add(WallDuration other) const {
  // The seconds are checked first. The nanosecond sum, below two billion and held in 64 bits, is
  // carried by from_parts, which can still overflow: u64 max seconds plus 0.6 s plus 0.5 s carries
  // one second too many.
  if (other.secs_ > kU64Max - secs_) return std::nullopt;
  return from_parts(secs_ + other.secs_, std::uint64_t{nanos_} + other.nanos_);
}

WallDuration WallDuration::saturating_add(WallDuration other) const {
  auto sum = checked_add(other);
  return sum ? *sum : max();
}

WallDuration WallDuration::saturating_sub(WallDuration other) const {
  // The defaulted comparison orders by seconds, then nanoseconds. Borrow example: 1.2 s minus 0.3
  // s gives s = 0 and n = 200'000'000 + 1'000'000'000 - 300'000'000 = 900'000'000.
  if (*this <= other) return WallDuration();
  std::uint64_t s = secs_ - other.secs_;
  std::uint32_t n;
  if (nanos_ >= other.nanos_) {
    n = nanos_ - other.nanos_;
  } else {
    --s;
    n = nanos_ + kNanosPerSec - other.nanos_;
  }
  return WallDuration(s, n);
}

std::string WallDuration::debug() const {
  // Decimal with its unit, trailing zeros of the fraction trimmed.
  auto render = [](std::uint64_t whole, std::uint64_t frac, int frac_digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
      // The fraction is padded to its full width before trailing zeros go: 500'000'000 at 9 digits
      // becomes "500000000", then "5", so 1.5 s prints "1.5s".
      std::string f = fmt::format("{:0{}}", frac, frac_digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return "WallDuration(" + s + unit + ")";
  };
  // The unit is the largest one with a nonzero whole part: 1'000'001 ns has no whole second, so it
  // prints as 1 ms plus "000001", that is "1.000001ms".
  if (secs_ > 0) return render(secs_, nanos_, 9, "s");
  if (nanos_ >= 1'000'000) return render(nanos_ / 1'000'000, nanos_ % 1'000'000, 6, "ms");
  if (nanos_ >= 1'000) return render(nanos_ / 1'000, nanos_ % 1'000, 3, "\xC2\xB5s");
  return render(nanos_, 0, 0, "ns");
}

// ---- Timestamp ----

std::optional<Timestamp> Timestamp::from_unix(std::int64_t secs, std::uint32_t nanos) {
  // The only range check on a Timestamp: the other factories either call this or build values
  // already inside the range.
  if (secs < kMinUnixSecs || secs > kMaxUnixSecs || nanos >= WallDuration::kNanosPerSec)
    return std::nullopt;
  return Timestamp(secs, nanos);
}

Timestamp Timestamp::from_system(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  // Splits the count with floor division so nanos are never negative: -1.5 s gives s = -1, n =
  // -500'000'000, then s = -2, n = 500'000'000.
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t n = ns % 1'000'000'000;
  if (n < 0) {
    n += 1'000'000'000;
    --s;
  }
  return Timestamp(s, static_cast<std::uint32_t>(n));
}

SteadyReading SteadyReading::system_now() {
  auto read = [](clockid_t id) {
    timespec ts{};
    // Neither clock can fail on Linux for a valid id; a zero reading would
    // only make the next span look shorter, never longer.
    if (::clock_gettime(id, &ts) != 0) return std::chrono::nanoseconds{0};
    return std::chrono::seconds{ts.tv_sec} + std::chrono::nanoseconds{ts.tv_nsec};
  };
  SteadyReading r;
  r.awake = read(CLOCK_MONOTONIC);
  r.since_boot = read(CLOCK_BOOTTIME);
  return r;
}

std::chrono::nanoseconds SteadyReading::slept_since(const SteadyReading& earlier) const {
  // The gap between the two clocks grows only while suspended, so the change in that gap between
  // the readings is the sleep; a negative change is clamped to zero.
  const auto slept = (since_boot - awake) - (earlier.since_boot - earlier.awake);
  return std::max(slept, std::chrono::nanoseconds{0});
}

Timestamp Timestamp::system_now() { return from_system(std::chrono::system_clock::now()); }

std::optional<Timestamp> Timestamp::try_from_epoch_millis(std::int64_t millis) {
  // -1001 ms gives s = -1, ms = -1, then s = -2 and ms = 999, that is 1969-12-31T23:59:58.999Z.
  // Division and remainder do not overflow even at the smallest 64-bit value, and from_unix then
  // refuses anything out of range.
  std::int64_t s = millis / 1000;
  std::int64_t ms = millis % 1000;
  if (ms < 0) {  // round toward the past so the millisecond part is never negative
    ms += 1000;
    --s;
  }
  return from_unix(s, static_cast<std::uint32_t>(ms) * 1'000'000);
}

Timestamp Timestamp::from_epoch_millis(std::int64_t millis) {
  auto t = try_from_epoch_millis(millis);
  return t ? *t : Timestamp();
}

std::int64_t Timestamp::to_epoch_millis() const {
  // Because secs_ is floored and nanos_ is never negative, this rounds toward the past:
  // 1969-12-31T23:59:59.9995Z is -1 s plus 999'500'000 ns, so -1000 + 999 = -1. Within the
  // calendar range the product cannot overflow.
  return secs_ * 1000 + static_cast<std::int64_t>(nanos_ / 1'000'000);
}

std::optional<WallDuration> Timestamp::since(Timestamp earlier) const {
  if (*this < earlier) return std::nullopt;
  std::int64_t s = secs_ - earlier.secs_;  // fits: both within the calendar range
  std::int64_t n = static_cast<std::int64_t>(nanos_) - earlier.nanos_;
  // Borrow one second when this instant's nanoseconds are the smaller; s stays non-negative
  // because this instant is not earlier.
  if (n < 0) {
    n += WallDuration::kNanosPerSec;
    --s;
  }
  // With n below one second nothing is carried, so from_parts always returns a value here.
  return WallDuration::from_parts(static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(n));
}

std::int64_t Timestamp::nanos_since_saturating(Timestamp other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t ds = secs_ - other.secs_;  // fits: both lie in the calendar range
  const std::int64_t dn = static_cast<std::int64_t>(nanos_) - other.nanos_;
  // With ds kept at least one second inside the range that fits in nanoseconds, adding dn (whose
  // magnitude is below one billion) cannot overflow. The years 1 to 9999 span about 3.2e11 s, far
  // more than the roughly 9.2e9 s that fit.
  if (ds > kMax / 1'000'000'000 - 1) return kMax;
  if (ds < kMin / 1'000'000'000 + 1) return kMin;
  return ds * 1'000'000'000 + dn;
}

Timestamp Timestamp::saturating_add(WallDuration d) const {
  const Timestamp end(kMaxUnixSecs, WallDuration::kNanosPerSec - 1);
  // kMaxUnixSecs - secs_ is never negative because secs_ is in range. The nanosecond sum stays
  // below two billion, which fits in 32 bits; its carry can still cross the end, as in
  // kMaxUnixSecs - 1 s plus 0.5 s, plus 1.6 s.
  if (d.secs() > static_cast<std::uint64_t>(kMaxUnixSecs - secs_)) return end;
  std::int64_t s = secs_ + static_cast<std::int64_t>(d.secs());
  std::uint32_t n = nanos_ + d.nanos();
  if (n >= WallDuration::kNanosPerSec) {
    n -= WallDuration::kNanosPerSec;
    ++s;
  }
  if (s > kMaxUnixSecs) return end;
  return Timestamp(s, n);
}

Timestamp Timestamp::saturating_add_millis(std::uint64_t millis) const {
  return saturating_add(WallDuration::from_millis(millis));
}

std::string Timestamp::to_json_text() const { return format_utc(secs_, nanos_, "Z"); }
std::string Timestamp::to_rfc3339() const { return format_utc(secs_, nanos_, "+00:00"); }
std::string Timestamp::debug() const { return "Timestamp(" + to_json_text() + ")"; }

std::chrono::system_clock::time_point Timestamp::to_system() const {
  using namespace std::chrono;
  using D = system_clock::duration;
  // With nanosecond time points the clock spans only about 1677 to 2262.
  const auto max_secs = duration_cast<seconds>(D::max()).count();
  const auto min_secs = duration_cast<seconds>(D::min()).count();
  // Using >= rather than > also sends the boundary second to max, so adding the nanoseconds below
  // cannot overflow the clock's duration.
  if (secs_ >= max_secs) return system_clock::time_point::max();
  if (secs_ <= min_secs) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<D>(seconds(secs_)) + duration_cast<D>(nanoseconds(nanos_)));
}

std::optional<Timestamp> Timestamp::parse_rfc3339(std::string_view s) {
  // date-time = full-date "T" partial-time time-offset (RFC 3339 section 5.6)
  unsigned year, month, day, hour, minute, second;
  // The shortest accepted text, "YYYY-MM-DDTHH:MM:SSZ", is 20 bytes, so once the size is at least
  // 20 every fixed index up to 19 is readable. A sign or a fifth year digit fails the check on the
  // separator at index 4.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  // The month is tested before days_in_month is called, so that function only sees 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;  // second 60 (a leap second) is refused on purpose

  // Fraction digits fill nanoseconds from 100'000'000 downward: ".5" gives 500'000'000. After nine
  // digits scale is 0, so further digits are consumed but dropped. A dot with no digits is
  // refused.
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_secs = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    // The offset must be exactly sign, two digits, colon, two digits; the size check before s[pos
    // + 3] keeps that read in range after "+02".
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_secs = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The local time minus the offset gives UTC: 07:06:07+02:00 becomes 05:06:07Z. The range check
  // in from_unix comes after this shift, so 0001-01-01T00:00:00+00:01 is refused, and so is year
  // 0000.
  const std::int64_t local = days_from_civil(year, month, day) * 86400 +
                             static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second;
  return from_unix(local - offset_secs, nanos);
}

}  // namespace qv_core
