#include "qv_app/sleep_rule.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace qv_app::sleep_rule {
namespace {

using qv_core::WallDuration;
using Act = Verdict::Act;

constexpr std::chrono::milliseconds kThreshold{600'000};
constexpr double kNight = 7'200;

std::chrono::nanoseconds at(double secs) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}
WallDuration secs(double s) { return WallDuration::from_nanos(static_cast<std::uint64_t>(s * 1e9)); }

// A sleep that began after the look at `after` (awake clock, s) and was
// found at `found`; a reading at `heard` found no input since.
Sleep slept(double after, double found, double length, std::optional<double> heard = std::nullopt) {
  return Sleep{at(after), at(found), secs(length), heard ? std::optional(at(*heard)) : std::nullopt, std::nullopt};
}

// The same, with the last input before it known: `idle_before` s of awake
// time before the look it began after.
Sleep slept_after_idle(double idle_before, double after, double found, double length) {
  Sleep s = slept(after, found, length);
  s.input_before = at(after - idle_before);
  return s;
}

// One call of the rule and what it must answer. Awake clock in seconds; the
// last look before each sleep is at 1000, and it was found at `found`.
struct Case {
  const char* name;
  std::vector<Sleep> unsettled;
  Finding finding;
  Act act;
  double away = 0;         // with a pause
  double undecided = 0;    // what keeps waiting
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  const auto look = [](double now, bool reading_to_come = true) { return Finding::look(at(now), reading_to_come); };
  const auto reading = [](double now, double idle, bool is_idle = false) {
    return Finding::reading(at(now), secs(idle), is_idle);
  };
  return {
      // A night found by the look: time away, whatever comes after.
      {"LookFindsTheNight", {slept(1'000, 1'000.5, kNight)}, look(1'000.5), Act::PauseForSleep, kNight},
      // The reading comes first after waking. Input lay between the last
      // look and the sleep (the click on "Suspend"), right after waking, or
      // well after it: the night is time away all the same.
      {"ReadingFirstInputBeforeTheSleep", {slept(1'000, 1'001, kNight)}, reading(1'001, 0.6), Act::PauseForSleep,
       kNight + 0.6},
      {"ReadingFirstInputRightAfterWaking", {slept(1'000, 1'001, kNight)}, reading(1'001, 0.1), Act::PauseForSleep,
       kNight + 0.1},
      {"ReadingAfterTheLookWithInputSinceWaking", {slept(1'000, 1'000.5, kNight)}, reading(1'010, 4),
       Act::PauseForSleep, kNight},
      // A reading with input since waking paused for it (or tried to: a
      // failed commit leaves the sleep); the looks after it find it still
      // time away.
      {"LookAfterAReadingWithInputSinceWaking", {slept(1'000, 1'001, kNight, 1'001)}, look(1'002),
       Act::PauseForSleep, kNight},
      {"UserStepAfterTheNight", {slept(1'000, 1'000.5, kNight)}, Finding::user_step(at(1'000.6)),
       Act::PauseForSleep, kNight},
      // A short sleep: input after the point where it was found makes it
      // work; none means time away with the idle time around it.
      {"ShortSleepInputAfterWaking", {slept(1'000, 1'000.5, 300)}, reading(1'010, 2), Act::None},
      {"ShortSleepNoInputReachesTheThreshold", {slept(1'000, 1'000.5, 300)}, reading(1'010, 400),
       Act::PauseForSleep, 700},
      {"ShortSleepNoInputShortOfTheThreshold", {slept(1'000, 1'000.5, 300)}, reading(1'010, 100), Act::None, 0,
       300},
      // A reading that finds the sleep itself cannot tell input after the
      // wake from the click before it: the sleep waits with the stretch.
      {"ShortSleepFoundByTheReading", {slept(1'000, 1'001, 300)}, reading(1'001, 0.5), Act::None, 0, 300},
      {"ShortSleepAndAnIdleReading", {slept(1'000, 1'000.5, 300)}, reading(1'610, 610, true), Act::PauseForSleep,
       910},
      // Two short sleeps with no input since the first reach it together.
      {"TwoShortSleepsWithoutInput", {slept(1'000, 1'000.5, 360), slept(1'003, 1'003.5, 360)}, reading(1'010, 20),
       Act::PauseForSleep, 740},
      // Input between them: the first was work, the second waits.
      {"TwoShortSleepsInputBetween", {slept(1'000, 1'000.5, 360), slept(1'005, 1'005.5, 360)}, reading(1'010, 6),
       Act::None, 0, 360},
      // The user came back after a night and left again: both are away.
      {"NightThenInputThenIdle", {slept(1'000, 1'000.5, kNight)}, reading(1'700, 610, true), Act::PauseForSleep,
       kNight + 610},
      // Looks and user steps know of no input: a short sleep waits for a
      // reading when one is to come, and is work otherwise.
      {"LookShortSleepWaits", {slept(1'000, 1'000.5, 300)}, look(1'001), Act::None, 0, 300},
      {"LookShortSleepNoReadingToCome", {slept(1'000, 1'000.5, 300)}, look(1'001, false), Act::None},
      {"LookShortSleepNoReadingWithinAMinute", {slept(1'000, 1'000.5, 300)}, look(1'061), Act::None},
      {"LookShortSleepAReadingToldOfLately", {slept(1'000, 1'000.5, 300, 1'050)}, look(1'100), Act::None, 0, 300},
      {"UserStepShortSleepIsWork", {slept(1'000, 1'000.5, 300)}, Finding::user_step(at(1'001)), Act::None},
      {"LookNightWithAShortSleepBeforeIt", {slept(1'000, 1'000.5, 300), slept(1'003, 1'003.5, kNight)},
       look(1'004), Act::PauseForSleep, kNight + 300},
      {"UserStepNightWithAShortSleepBeforeIt", {slept(1'000, 1'000.5, 300), slept(1'003, 1'003.5, kNight)},
       Finding::user_step(at(1'004)), Act::PauseForSleep, kNight},
      // Microseconds between the two clock reads are no sleep: an idle
      // reading pauses as idle (never replacing a decision), a look waits
      // for nothing.
      {"PhantomWithAnIdleReading", {slept(1'000, 1'000.5, 0.000'03)}, reading(1'001, 600, true), Act::PauseAsIdle,
       600},
      {"PhantomWithAReading", {slept(1'000, 1'000.5, 0.000'03)}, reading(1'001, 5), Act::None},
      {"PhantomAtALook", {slept(1'000, 1'000.5, 0.000'044)}, look(1'001), Act::None},
      {"NoSleepIdleReading", {}, reading(1'001, 600, true), Act::PauseAsIdle, 600},
      {"NoSleepReading", {}, reading(1'001, 5), Act::None},
      // Lost input is a reading of the same stretch: the awake time since
      // the last input known, with each sleep found after it counted once
      // (the awake clock stood still through it). A sleep found no later
      // than that input was before it; one found after it, even with the
      // input after the last look (the click on "Suspend"), is in it. A
      // pause with a sleep in it replaces an open decision.
      {"InputLostNoSleep", {}, Finding::input_lost(at(2'000), at(1'400)), Act::PauseAsIdle, 600},
      {"InputLostWithANight", {slept(1'000, 1'000.5, kNight)}, Finding::input_lost(at(1'700), at(995)),
       Act::PauseForSleep, kNight + 705},
      {"InputLostWithAShortSleep", {slept(1'000, 1'000.5, 20)}, Finding::input_lost(at(1'590), at(990)),
       Act::PauseForSleep, 620},
      {"InputLostWithASleepBeforeTheLastInput", {slept(1'000, 1'000.5, 300)},
       Finding::input_lost(at(1'800), at(1'200)), Act::PauseAsIdle, 600},
      {"InputLostWithInputBetweenTheLookAndTheSleep", {slept(1'000, 1'000.5, 300)},
       Finding::input_lost(at(1'600.2), at(1'000.2)), Act::PauseForSleep, 900},
      {"InputLostWithTwoSleepsOneBeforeTheInput", {slept(1'000, 1'000.5, 300), slept(1'100, 1'100.5, 30)},
       Finding::input_lost(at(1'650), at(1'050)), Act::PauseForSleep, 630},

      // The idle time before a sleep is part of the stretch: once the two
      // reach the threshold the first entry point after the wake pauses,
      // even with input right after the wake.
      {"Idle406ThenSleep400", {slept_after_idle(406, 1'000, 1'000.5, 400)}, look(1'000.5), Act::PauseForSleep,
       806.5},
      {"Idle318ThenSleep599", {slept_after_idle(318, 1'000, 1'000.5, 599)}, look(1'000.5), Act::PauseForSleep,
       917.5},
      {"Idle561ThenSleep100", {slept_after_idle(561, 1'000, 1'000.5, 100)}, look(1'000.5), Act::PauseForSleep,
       661.5},
      {"Idle35ThenTwoSleeps350", {slept_after_idle(35, 1'000, 1'000.5, 350), slept_after_idle(37, 1'002, 1'002.5, 350)},
       look(1'002.5), Act::PauseForSleep, 737.5},
      {"Idle300ThenANight", {slept_after_idle(300, 1'000, 1'000.5, kNight)}, look(1'000.5), Act::PauseForSleep,
       kNight + 300.5},
      // The reading comes first after the wake and tells of the touch that
      // woke the machine; a step the user takes first is the same input.
      {"Idle406ThenSleep400ReadingFirstWithInput", {slept_after_idle(406, 1'000, 1'001, 400)}, reading(1'001, 0.1),
       Act::PauseForSleep, 807},
      {"Idle406ThenSleep400UserStepFirst", {slept_after_idle(406, 1'000, 1'000.5, 400)},
       Finding::user_step(at(1'000.5)), Act::PauseForSleep, 806.5},
      // A pause that failed leaves the sleeps as the reading heard them: the
      // looks after it find the stretch as long as it told.
      {"ALookAfterAReadingThatHeardTheStretchReachIt",
       {Sleep{at(1'000), at(1'000.5), secs(300), at(1'320), at(700)}}, look(1'321), Act::PauseForSleep, 920},
      // Controls: the stretch short of the threshold is work once input
      // comes after the wake, and waits until then.
      {"Idle100ThenSleep300Waits", {slept_after_idle(100, 1'000, 1'000.5, 300)}, look(1'000.5), Act::None, 0, 300},
      {"Idle100ThenSleep300ThenInput", {slept_after_idle(100, 1'000, 1'000.5, 300)}, reading(1'010, 2), Act::None},
      {"InputJustBeforeASleep400Waits", {slept_after_idle(0.1, 1'000, 1'000.5, 400)}, look(1'000.5), Act::None, 0,
       400},
      {"InputJustBeforeASleep400ThenInput", {slept_after_idle(0.1, 1'000, 1'000.5, 400)}, reading(1'015, 5),
       Act::None},
      {"Idle100ThenSleep300UserStep", {slept_after_idle(100, 1'000, 1'000.5, 300)}, Finding::user_step(at(1'001)),
       Act::None},
      // With no input after the wake the stretch goes on, the idle time on
      // both sides of the sleep together.
      {"Idle100ThenSleep300ThenIdle200", {slept_after_idle(100, 1'000, 1'000.5, 300)}, reading(1'200, 300),
       Act::PauseForSleep, 600},
  };
}

class SleepRule : public ::testing::TestWithParam<Case> {};

TEST_P(SleepRule, SaysWhatToDo) {
  const Case& c = GetParam();
  const Verdict v = judge(c.unsettled, kThreshold, c.finding);
  EXPECT_EQ(static_cast<int>(v.act), static_cast<int>(c.act));
  EXPECT_EQ(v.away, secs(c.away));
  EXPECT_EQ(v.undecided(), secs(c.undecided));
  if (v.act != Act::None) {
    EXPECT_TRUE(v.waiting.empty()) << "a pause settles every sleep";
  }
  if (v.act == Act::PauseAsIdle && c.finding.from == Finding::From::Reading) {
    EXPECT_TRUE(v.slept.is_zero());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SleepRule, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A short sleep with no input since stays time away from one reading to the
// next, until input makes it work or the stretch reaches the threshold; a
// reading that tells of it keeps it from the minute's expiry.
TEST(SleepRuleOverTime, AShortSleepWaitsUntilInputOrTheThreshold) {
  for (bool input_comes : {false, true}) {
    SCOPED_TRACE(input_comes ? "input comes" : "nobody comes back");
    std::vector<Sleep> unsettled{slept(1'000, 1'000.5, 300)};
    double now = 1'001;
    double idle = 100;
    for (int i = 0; i < 20; ++i) {
      now += 15;
      idle += 15;
      if (input_comes && i == 10) idle = 3;
      const Verdict looked = judge(unsettled, kThreshold, Finding::look(at(now), true));
      ASSERT_EQ(looked.act, Act::None);
      ASSERT_EQ(looked.waiting.size(), 1u) << "dropped by a look at " << now;
      const Verdict read = judge(looked.waiting, kThreshold, Finding::reading(at(now + 0.5), secs(idle), false));
      if (input_comes && i == 10) {
        EXPECT_EQ(read.act, Act::None);
        EXPECT_TRUE(read.waiting.empty()) << "input made it work";
        return;
      }
      if (idle + 300 >= 600) {
        EXPECT_EQ(read.act, Act::PauseForSleep);
        EXPECT_EQ(read.away, secs(idle + 300));
        EXPECT_FALSE(input_comes);
        return;
      }
      ASSERT_EQ(read.act, Act::None);
      ASSERT_EQ(read.waiting.size(), 1u);
      EXPECT_EQ(read.waiting[0].heard_at, at(now + 0.5));
      unsettled = read.waiting;
    }
    FAIL() << "never settled";
  }
}

}  // namespace
}  // namespace qv_app::sleep_rule
