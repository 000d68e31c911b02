#include "qv_app/sleep_rule.hpp"

#include <algorithm>

namespace qv_app::sleep_rule {

using qv_core::WallDuration;
using std::chrono::nanoseconds;

Finding Finding::look(nanoseconds awake_now, bool reading_to_come) {
  return {From::Look, awake_now, reading_to_come, {}, false, {}};
}

Finding Finding::reading(nanoseconds awake_now, WallDuration idle, bool is_idle) {
  return {From::Reading, awake_now, false, idle, is_idle, {}};
}

Finding Finding::input_lost(nanoseconds awake_now, nanoseconds last_input) {
  return {From::InputLost, awake_now, false, {}, false, last_input};
}

Finding Finding::user_step(nanoseconds awake_now) { return {From::UserStep, awake_now, false, {}, false, {}}; }

WallDuration total_slept(const std::vector<Sleep>& sleeps) {
  WallDuration sum;
  for (const Sleep& s : sleeps) sum = sum.saturating_add(s.slept);
  return sum;
}

WallDuration Verdict::undecided() const { return total_slept(waiting); }

WallDuration duration_of(nanoseconds span) {
  return span.count() <= 0 ? WallDuration{} : WallDuration::from_nanos(static_cast<std::uint64_t>(span.count()));
}

namespace {

Verdict pause(Verdict::Act act, WallDuration away, WallDuration slept) {
  Verdict v;
  v.act = act;
  v.away = away;
  v.slept = slept;
  return v;
}

Verdict keep_waiting(std::vector<Sleep> waiting) {
  Verdict v;
  v.waiting = std::move(waiting);
  return v;
}

// What a stretch makes of its sleeps.
struct Away {
  bool is_away = false;
  WallDuration away;
  WallDuration slept;
};

// The stretch through `sleeps` as far as it is known to have gone without
// input: from the input before them to where the last was found, or to the
// last reading that heard no input since, whichever is later. None when the
// input before them is not known.
std::optional<WallDuration> known_stretch(const std::vector<Sleep>& sleeps) {
  if (sleeps.empty() || !sleeps.front().input_before) return std::nullopt;
  const Sleep& last = sleeps.back();
  const nanoseconds end = std::max(last.woke_by, last.heard_at.value_or(last.woke_by));
  return duration_of(end - *sleeps.front().input_before).saturating_add(total_slept(sleeps));
}

// The stretch through `sleeps` as the first entry point after their wake
// finds it. With the input before them known, time away once it reaches the
// threshold. Otherwise each sleep counts alone: those that reach the
// threshold are time away, and with `short_ones_join` the shorter ones,
// which nothing tells were work, join them.
Away at_wake(const std::vector<Sleep>& sleeps, WallDuration threshold, bool short_ones_join) {
  if (sleeps.empty()) return {};
  if (const auto whole = known_stretch(sleeps)) {
    if (*whole < threshold) return {};
    return {true, *whole, total_slept(sleeps)};
  }
  WallDuration long_ones;
  for (const Sleep& s : sleeps)
    if (s.slept >= threshold) long_ones = long_ones.saturating_add(s.slept);
  if (long_ones.is_zero()) return {};
  if (short_ones_join) {
    const WallDuration all = total_slept(sleeps);
    return {true, all, all};
  }
  return {true, long_ones, long_ones};
}

// A reading: the sleeps its last input came after belong to a stretch that
// input ended, judged as at their wake; the others go on with the idle time
// it tells of.
Verdict on_reading(const std::vector<Sleep>& sleeps, WallDuration threshold, const Finding& f) {
  const nanoseconds last_input = f.awake_now - f.idle.to_chrono<std::int64_t, std::nano>();
  std::vector<Sleep> ended, ongoing;
  for (const Sleep& s : sleeps) (last_input > s.woke_by ? ended : ongoing).push_back(s);
  const Away before = at_wake(ended, threshold, false);

  // The stretch since the last input; a step the user took is input too,
  // and may be known later than the X server's last.
  nanoseconds start = last_input;
  WallDuration since = f.idle;
  if (!ongoing.empty()) {
    const Sleep& first = ongoing.front();
    if (first.input_before && *first.input_before > last_input) {
      start = *first.input_before;
      since = duration_of(f.awake_now - start);
    }
    since = since.saturating_add(total_slept(ongoing));
    // Input after the last look before the sleeps may have come right after
    // their wake and ended the stretch through them there, measured from the
    // input before them.
    if (ended.empty() && last_input > first.began_after) {
      if (const auto through = known_stretch(ongoing)) since = std::max(since, *through);
    }
  }
  const bool since_pauses = f.is_idle || (!ongoing.empty() && since >= threshold);
  if (!before.is_away && !since_pauses) {
    for (Sleep& s : ongoing) {
      s.heard_at = f.awake_now;
      s.input_before = start;
    }
    return keep_waiting(std::move(ongoing));
  }
  // Pausing anyway: the stretch since the last input is away time as soon as
  // it holds a sleep, even one short of the threshold with it.
  const bool since_counts = since_pauses || !ongoing.empty();
  const WallDuration away = before.away.saturating_add(since_counts ? since : WallDuration{});
  const WallDuration slept = before.slept.saturating_add(since_counts ? total_slept(ongoing) : WallDuration{});
  return pause(slept.is_zero() ? Verdict::Act::PauseAsIdle : Verdict::Act::PauseForSleep, away, slept);
}

}  // namespace

Verdict judge(const std::vector<Sleep>& unsettled, std::chrono::milliseconds threshold_ms, const Finding& f) {
  const auto threshold = WallDuration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(threshold_ms.count(), 0)));
  const auto shortest = WallDuration::from_millis(static_cast<std::uint64_t>(kShortestSleep.count()));
  std::vector<Sleep> sleeps;
  for (const Sleep& s : unsettled)
    if (s.slept >= shortest) sleeps.push_back(s);

  switch (f.from) {
    case Finding::From::Look: {
      if (const Away found = at_wake(sleeps, threshold, true); found.is_away) {
        return pause(Verdict::Act::PauseForSleep, found.away, found.slept);
      }
      if (!f.reading_to_come) return Verdict{};
      std::erase_if(sleeps, [&](const Sleep& s) { return f.awake_now - s.heard_at.value_or(s.woke_by) > kReadingWait; });
      return keep_waiting(std::move(sleeps));
    }
    case Finding::From::UserStep: {
      // The step is input after every wake: what did not reach the
      // threshold was work.
      if (const Away found = at_wake(sleeps, threshold, false); found.is_away) {
        return pause(Verdict::Act::PauseForSleep, found.away, found.slept);
      }
      return Verdict{};
    }
    case Finding::From::Reading:
      return on_reading(sleeps, threshold, f);
    case Finding::From::InputLost: {
      // The awake clock stood still through the sleeps: each is added once.
      WallDuration slept;
      for (const Sleep& s : sleeps)
        if (s.woke_by > f.last_input) slept = slept.saturating_add(s.slept);
      const WallDuration away = duration_of(f.awake_now - f.last_input).saturating_add(slept);
      return pause(slept.is_zero() ? Verdict::Act::PauseAsIdle : Verdict::Act::PauseForSleep, away, slept);
    }
  }
  return Verdict{};
}

}  // namespace qv_app::sleep_rule
