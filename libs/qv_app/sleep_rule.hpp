#pragma once

// The one rule for time the machine slept while the timer ran, free of locks
// and coroutines: given the sleeps of the running span that are not settled
// yet, the idle threshold and what one entry point of the idle watchdog
// knows, it says what to do.
//
//   - A sleep that reaches the threshold by itself is time away however it
//     is found (a look, an idle reading, lost input, a step the user asked
//     for) and whatever input came around it: the timer pauses for it.
//   - A shorter sleep waits for an idle reading. Input after its wake makes
//     it work. Without such input it is part of the time away the reading
//     tells of (the X server's idle counter stands still through a sleep),
//     and pauses once that time, sleeps included, reaches the threshold;
//     until then it keeps waiting, and the next reading tells again.
//   - A shorter sleep is work at a step the user asked for (which is input
//     itself), when no reading is to come (tracking not active), and when no
//     reading told of it for kReadingWait of awake time.
//   - A "sleep" shorter than kShortestSleep is no sleep: the two steady
//     clocks are read one after the other, and a thread preempted between
//     the two reads shows a few microseconds of one.
//
// Where a sleep lies: the awake clock stands still through it, so on that
// clock it is one instant, somewhere after the last look before it and no
// later than where it was found. Input is after its wake only when it came
// after where it was found; input in between may have been the click on
// "Suspend" and does not count against it.

#include <chrono>
#include <optional>
#include <vector>

#include "qv_core/time.hpp"

namespace qv_app::sleep_rule {

// The shortest sleep; also how often the agent looks while the timer runs.
inline constexpr std::chrono::milliseconds kShortestSleep{1'000};

// How long, awake, a sleep short of the threshold waits for an idle reading
// to tell of it. The idle collector reads every 15 to 18 s while tracking;
// none by then means none are coming (no idle facility on this display).
inline constexpr std::chrono::seconds kReadingWait{60};

// One sleep of the running span, on the awake clock.
struct Sleep {
  std::chrono::nanoseconds began_after{0};  // the last look before it
  std::chrono::nanoseconds woke_by{0};      // where it was found
  qv_core::WallDuration slept;
  // The last idle reading that found no input since it, if any.
  std::optional<std::chrono::nanoseconds> heard_at;
  friend bool operator==(const Sleep&, const Sleep&) = default;
};

// What an entry point knows when it looks, on the awake clock.
struct Finding {
  enum class From { Look, Reading, InputLost, UserStep };
  From from = From::Look;
  std::chrono::nanoseconds awake_now{0};
  // Look: whether an idle reading is still to come (tracking active).
  bool reading_to_come = false;
  // Reading: the time since the last input. InputLost: the time since input
  // stopped being readable.
  qv_core::WallDuration idle;
  // Reading: the idle collector's verdict.
  bool is_idle = false;

  // The agent's periodic look, or the one before a checkpoint.
  static Finding look(std::chrono::nanoseconds awake_now, bool reading_to_come);
  static Finding reading(std::chrono::nanoseconds awake_now, qv_core::WallDuration idle, bool is_idle);
  static Finding input_lost(std::chrono::nanoseconds awake_now, qv_core::WallDuration unreadable_for);
  // A pause, stop or sign-out the user asked for.
  static Finding user_step(std::chrono::nanoseconds awake_now);
};

struct Verdict {
  enum class Act {
    None,
    // Pause the timer (and tracking when active) with `away` as the
    // decision; it holds a sleep, so it replaces a pending decision.
    PauseForSleep,
    // Pause as for an idle user (tracking first); never replaces a pending
    // decision.
    PauseAsIdle,
  };
  Act act = Act::None;
  qv_core::WallDuration away;
  // Of `away`, the sleeps.
  qv_core::WallDuration slept;
  // The sleeps that go on waiting; every other one was work, or is in `away`.
  std::vector<Sleep> waiting;

  // The time a checkpoint leaves out: undecided sleeps.
  qv_core::WallDuration undecided() const;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// `unsettled` in the order found; `threshold` the idle collector's.
Verdict judge(const std::vector<Sleep>& unsettled, std::chrono::milliseconds threshold, const Finding& finding);

}  // namespace qv_app::sleep_rule
