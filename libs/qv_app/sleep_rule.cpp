#include "qv_app/sleep_rule.hpp"

#include <algorithm>

namespace qv_app::sleep_rule {

using qv_core::WallDuration;

Finding Finding::look(std::chrono::nanoseconds awake_now, bool reading_to_come) {
  return {From::Look, awake_now, reading_to_come, {}, false};
}

Finding Finding::reading(std::chrono::nanoseconds awake_now, WallDuration idle, bool is_idle) {
  return {From::Reading, awake_now, false, idle, is_idle};
}

Finding Finding::input_lost(std::chrono::nanoseconds awake_now, WallDuration unreadable_for) {
  return {From::InputLost, awake_now, false, unreadable_for, false};
}

Finding Finding::user_step(std::chrono::nanoseconds awake_now) { return {From::UserStep, awake_now, false, {}, false}; }

WallDuration Verdict::undecided() const {
  WallDuration sum;
  for (const Sleep& s : waiting) sum = sum.saturating_add(s.slept);
  return sum;
}

namespace {

WallDuration sum_of(const std::vector<Sleep>& sleeps) {
  WallDuration sum;
  for (const Sleep& s : sleeps) sum = sum.saturating_add(s.slept);
  return sum;
}

Verdict pause(Verdict::Act act, WallDuration away, WallDuration slept) {
  Verdict v;
  v.act = act;
  v.away = away;
  v.slept = slept;
  return v;
}

Verdict pause_for_sleep(WallDuration away, WallDuration slept) {
  return pause(Verdict::Act::PauseForSleep, away, slept);
}

Verdict keep_waiting(std::vector<Sleep> waiting) {
  Verdict v;
  v.waiting = std::move(waiting);
  return v;
}

// A reading: the sleeps since the last input are time away together with
// the idle time it tells of; those it came after were work, unless they
// reach the threshold by themselves.
Verdict on_reading(const std::vector<Sleep>& sleeps, WallDuration threshold, const Finding& f) {
  const auto last_input = f.awake_now - f.idle.to_chrono<std::int64_t, std::nano>();
  std::vector<Sleep> since_input;
  WallDuration woken_to_long;  // sleeps the user came back after that reach the threshold alone
  for (const Sleep& s : sleeps) {
    if (last_input <= s.woke_by) {
      since_input.push_back(s);
    } else if (s.slept >= threshold) {
      woken_to_long = woken_to_long.saturating_add(s.slept);
    }
  }
  const WallDuration slept_since_input = sum_of(since_input);
  const WallDuration stretch = f.idle.saturating_add(slept_since_input);
  const bool stretch_pauses = f.is_idle || (!since_input.empty() && stretch >= threshold);
  if (!stretch_pauses && woken_to_long.is_zero()) {
    for (Sleep& s : since_input) s.heard_at = f.awake_now;
    return keep_waiting(std::move(since_input));
  }
  // Pausing anyway: the stretch since the last input is away time as soon as
  // it holds a sleep, even one short of the threshold with it.
  const bool stretch_counts = stretch_pauses || !since_input.empty();
  const WallDuration away = woken_to_long.saturating_add(stretch_counts ? stretch : WallDuration{});
  const WallDuration slept = woken_to_long.saturating_add(stretch_counts ? slept_since_input : WallDuration{});
  return pause(slept.is_zero() ? Verdict::Act::PauseAsIdle : Verdict::Act::PauseForSleep, away, slept);
}

}  // namespace

Verdict judge(const std::vector<Sleep>& unsettled, std::chrono::milliseconds threshold_ms, const Finding& f) {
  const auto threshold = WallDuration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(threshold_ms.count(), 0)));
  const auto shortest = WallDuration::from_millis(static_cast<std::uint64_t>(kShortestSleep.count()));
  std::vector<Sleep> sleeps;
  for (const Sleep& s : unsettled)
    if (s.slept >= shortest) sleeps.push_back(s);
  WallDuration long_ones;
  for (const Sleep& s : sleeps)
    if (s.slept >= threshold) long_ones = long_ones.saturating_add(s.slept);

  switch (f.from) {
    case Finding::From::Look: {
      // No word of input: a sleep short of the threshold is not known to be
      // work, so it joins the pause for one that reaches it.
      if (!long_ones.is_zero()) {
        const WallDuration all = sum_of(sleeps);
        return pause_for_sleep(all, all);
      }
      if (!f.reading_to_come) return Verdict{};
      std::erase_if(sleeps, [&](const Sleep& s) { return f.awake_now - s.heard_at.value_or(s.woke_by) > kReadingWait; });
      return keep_waiting(std::move(sleeps));
    }
    case Finding::From::UserStep:
      // The step is input after every wake.
      if (!long_ones.is_zero()) return pause_for_sleep(long_ones, long_ones);
      return Verdict{};
    case Finding::From::Reading:
      return on_reading(sleeps, threshold, f);
    case Finding::From::InputLost: {
      // The sleeps no reading told of came after the last one, inside the
      // time input was unreadable; those a reading told of came before it,
      // with no input since.
      WallDuration heard, unheard;
      for (const Sleep& s : sleeps) {
        WallDuration& part = s.heard_at ? heard : unheard;
        part = part.saturating_add(s.slept);
      }
      const WallDuration away = std::max(f.idle, unheard).saturating_add(heard);
      const WallDuration slept = heard.saturating_add(unheard);
      return pause(long_ones.is_zero() ? Verdict::Act::PauseAsIdle : Verdict::Act::PauseForSleep, away, slept);
    }
  }
  return Verdict{};
}

}  // namespace qv_app::sleep_rule
