#pragma once

// The one rule for time the machine slept while the timer ran, free of locks
// and coroutines: given the sleeps of the running span that are not settled
// yet, the idle threshold and what one entry point of the idle watchdog
// knows, it says what to do.
//
// Time away is the stretch since the last input, with every sleep in it,
// whatever ended it: the idle time before the sleeps, the sleeps, and the
// idle time after the wake until input.
//
//   - At the first entry point after a wake (the look, an idle reading, a
//     step the user asked for), the stretch is measured up to that point.
//     When it reaches the threshold it is time away, even if input came
//     right after the wake: the timer pauses with the whole stretch as the
//     decision. The last input before the sleeps is known from the last idle
//     reading before them (its time less its idle time) and from any step
//     the user took since; input between that reading and the sleep cannot
//     be seen, so the stretch may be up to a reading period too long, which
//     the user's decision (keep or discard) puts right.
//   - Without such a reading (tracking not active, no idle facility) the
//     last input is not known, and a sleep counts alone: one that reaches
//     the threshold by itself is time away; whether one short of it was
//     time away is not known, and it goes as below.
//   - A stretch short of the threshold at the wake waits for an idle
//     reading. Input after the wake ends it: it was work, as a short idle
//     is. Without such input it goes on (the X server's idle counter stands
//     still through a sleep, so a reading tells of the idle time on both
//     sides of it) and pauses once it reaches the threshold; until then the
//     next reading tells again.
//   - A stretch short of the threshold is work at a step the user asked for
//     (which is input itself), when no reading is to come (tracking not
//     active), and when no reading told of it for kReadingWait of awake
//     time.
//   - Lost input is judged as a reading of the same stretch: the awake time
//     since the last input known, with every sleep found after it counted
//     once -- also one that was let go as work, as no input came after it.
//   - A "sleep" shorter than kShortestSleep is no sleep: the two steady
//     clocks are read one after the other, and a thread preempted between
//     the two reads shows a few microseconds of one.
//
// Where a sleep lies: the awake clock stands still through it, so on that
// clock it is one instant, somewhere after the last look before it and no
// later than where it was found. Input is surely after its wake only when it
// came after where it was found. Input in between may have been the click on
// "Suspend" or the key that woke the machine: it ends no stretch short of the
// threshold, and the stretch through the sleep is still measured from the
// input before it.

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
// Also how recent, awake, the last reading before a sleep must be for the
// input it told of to count as the last input before the sleep.
inline constexpr std::chrono::seconds kReadingWait{60};

// One sleep of the running span, on the awake clock. The unsettled sleeps
// are one stretch: no input is known between them.
struct Sleep {
  std::chrono::nanoseconds began_after{0};  // the last look before it
  std::chrono::nanoseconds woke_by{0};      // where it was found
  qv_core::WallDuration slept;
  // The last idle reading that found no input since it, if any.
  std::optional<std::chrono::nanoseconds> heard_at;
  // The last input known before it, when idle readings were coming in; the
  // first sleep's is where the stretch began.
  std::optional<std::chrono::nanoseconds> input_before;
  friend bool operator==(const Sleep&, const Sleep&) = default;
};

// What an entry point knows when it looks, on the awake clock.
struct Finding {
  enum class From { Look, Reading, InputLost, UserStep };
  From from = From::Look;
  std::chrono::nanoseconds awake_now{0};
  // Look: whether an idle reading is still to come (tracking active).
  bool reading_to_come = false;
  // Reading: the time since the last input.
  qv_core::WallDuration idle;
  // Reading: the idle collector's verdict.
  bool is_idle = false;
  // InputLost: the last input known.
  std::chrono::nanoseconds last_input{0};

  // The agent's periodic look, or the one before a checkpoint.
  static Finding look(std::chrono::nanoseconds awake_now, bool reading_to_come);
  static Finding reading(std::chrono::nanoseconds awake_now, qv_core::WallDuration idle, bool is_idle);
  static Finding input_lost(std::chrono::nanoseconds awake_now, std::chrono::nanoseconds last_input);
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

// `unsettled` in the order found (for lost input: every sleep found since
// the last input, settled or not); `threshold` the idle collector's.
Verdict judge(const std::vector<Sleep>& unsettled, std::chrono::milliseconds threshold, const Finding& finding);

// The sum of the sleeps' lengths.
qv_core::WallDuration total_slept(const std::vector<Sleep>& sleeps);

// A span of the awake clock as a duration; a negative one is none.
qv_core::WallDuration duration_of(std::chrono::nanoseconds span);

}  // namespace qv_app::sleep_rule
