/*
 * Tests the timer and tracking state machines, the elapsed-time arithmetic behind timer snapshots,
 * their debug text and their JSON form. Every transition is a const call that returns a new state
 * or an invalid_state error, so the table tests keep the starting value and compare it afterwards.
 * Elapsed time is checked on wall-only readings built by wall() and on readings with steady
 * clocks, where the span comes from the time since boot. The JSON tests write states and snapshots
 * to text, read them back through read_timer, read_tracking and the snapshot readers, and match
 * errors by substring.
 */
#include "qv_core/model.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv_core::model {
namespace {

// Used to build accumulated totals a few seconds below the 64-bit second limit, where the
// saturation tests sit.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Fixed entry id used by every running or paused fixture; the debug and JSON expectations spell it
// out verbatim.
const TimeEntryId kEntry(*Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
const TimeEntryId kOther(*Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000002"));

// Dereferences the parse result without checking it, so every literal passed here must parse as
// RFC 3339 with a zone offset or Z.
Timestamp ts(std::string_view text) { return *Timestamp::parse_rfc3339(text); }
// A reading without the steady clocks: spans are counted on the wall clock.
ClockReading wall(Timestamp t) { return ClockReading::wall_only(t); }
// kT1 is 250 ms after kT0, so a running fixture with the default 5.5 s accumulated reads 5.75 s at
// kT1.
const Timestamp kT0 = ts("2025-03-04T10:00:00.750Z");
const Timestamp kT1 = ts("2025-03-04T10:00:01Z");

// By default 5.5 s is already accumulated and the span began at kT0; tests override either value
// to probe a zero start, nanosecond carry or saturation.
TimerState running(WallDuration acc = WallDuration::from_millis(5'500), Timestamp start = kT0) {
  return TimerState(TimerRunning{kEntry, start, acc});
}
// A paused fixture holds only the entry and the accumulated total, with no start instant.
TimerState paused(WallDuration acc = WallDuration::from_millis(5'500)) { return TimerState(TimerPaused{kEntry, acc}); }

// Appends into an empty string, so the result is exactly one document with nothing before it.
std::string timer_json(const TimerState& s) {
  std::string out;
  write_json(out, s);
  return out;
}

// Parse failures come back as the same error type as read failures, so an expected message can
// come from either stage.
json::Decoded<TimerState> read_timer(std::string_view doc) {
  auto v = json::parse(doc);
  if (!v) return tl::unexpected(v.error());
  return read_timer_state(*v);
}

json::Decoded<TrackingState> read_tracking(std::string_view doc) {
  auto v = json::parse(doc);
  if (!v) return tl::unexpected(v.error());
  return read_tracking_state(*v);
}

// ---- timer transitions ----

TEST(TimerRules, EveryOperationFromEveryState) {
  enum class Op { Start, Pause, Resume, Stop };
  struct Case {
    Op op;
    TimerState from;
    std::optional<TimerState> to;  // nullopt: refused with `error`
    const char* error;
  };
  // Twelve rows, four operations from each of the three states. A pause at kT1 adds 250 ms to 5.5
  // s, a resume keeps 5.5 s and restarts the span at kT1, and a start from stopped begins at zero
  // from kT1.
  const std::vector<Case> cases = {
      {Op::Start, TimerState(), running(WallDuration(), kT1), nullptr},
      {Op::Start, running(), std::nullopt, "cannot start while a timer is already running or paused"},
      {Op::Start, paused(), std::nullopt, "cannot start while a timer is already running or paused"},
      {Op::Pause, running(), paused(WallDuration::from_millis(5'750)), nullptr},
      {Op::Pause, TimerState(), std::nullopt, "cannot pause a timer that is not running"},
      {Op::Pause, paused(), std::nullopt, "cannot pause a timer that is not running"},
      {Op::Resume, paused(), running(WallDuration::from_millis(5'500), kT1), nullptr},
      {Op::Resume, TimerState(), std::nullopt, "cannot resume a timer that is not paused"},
      {Op::Resume, running(), std::nullopt, "cannot resume a timer that is not paused"},
      {Op::Stop, running(), TimerState(), nullptr},
      {Op::Stop, paused(), TimerState(), nullptr},
      {Op::Stop, TimerState(), std::nullopt, "cannot stop a timer that is not running"},
  };
  for (const auto& c : cases) {
    const TimerState before = c.from;
    // Result needs a value before the switch; the placeholder error is replaced in every branch.
    Result<TimerState> r = fail(CoreError::serialization("unset"));
    switch (c.op) {
      case Op::Start: r = c.from.start(kEntry, wall(kT1)); break;
      case Op::Pause: r = c.from.pause(wall(kT1)); break;
      case Op::Resume: r = c.from.resume(wall(kT1)); break;
      case Op::Stop: {
        auto s = c.from.stop(wall(kT1));
        // stop returns the new state paired with the final total, so only the state is kept here
        // to compare like the other operations.
        r = s ? Result<TimerState>(s->first) : fail(s.error());
        break;
      }
    }
    // Confirms that every operation leaves its receiver as it was and returns the new state
    // instead.
    EXPECT_EQ(c.from, before) << "the value itself never changes";
    if (c.to) {
      ASSERT_TRUE(r) << c.from.debug() << ": " << r.error().display();
      EXPECT_EQ(*r, *c.to) << c.from.debug();
    } else {
      ASSERT_FALSE(r) << c.from.debug();
      // Both the structured error and its display text are compared, so changing either the
      // "timer" subject or the display prefix breaks these rows.
      EXPECT_EQ(r.error(), CoreError::invalid_state("timer", c.error));
      EXPECT_EQ(r.error().display(), std::string("invalid state transition for timer: ") + c.error);
    }
  }
}

TEST(TimerRules, StopTotalsAndPausedStopKeepsAccumulated) {
  auto stop_running = running().stop(wall(kT1));
  ASSERT_TRUE(stop_running);
  EXPECT_TRUE(stop_running->first.is_stopped());
  // The running total is 5.5 s plus the 250 ms from kT0 to kT1.
  EXPECT_EQ(stop_running->second, WallDuration::from_millis(5'750));
  // A paused timer's total is its accumulated value whatever the stop instant, here years later.
  auto stop_paused = paused(WallDuration::from_secs(42)).stop(wall(ts("2030-01-01T00:00:00Z")));
  ASSERT_TRUE(stop_paused);
  EXPECT_EQ(stop_paused->second, WallDuration::from_secs(42));
  EXPECT_EQ(running().time_entry_id(), kEntry);
  EXPECT_EQ(paused().time_entry_id(), kEntry);
  // A stopped timer has no entry id, so time_entry_id yields an empty optional.
  EXPECT_FALSE(TimerState().time_entry_id());
}

TEST(TimerElapsed, CountsTheRunningSpanToTheNanosecondNeverBackwardsAndSaturates) {
  // A stopped timer reports zero elapsed.
  EXPECT_EQ(TimerState().snapshot(wall(kT1)).elapsed, WallDuration());
  // Started 10:00:00.750 with 5.5 s before: 5.75 s at 10:00:01.
  EXPECT_EQ(running().snapshot(wall(kT1)).elapsed, WallDuration::from_millis(5'750));
  // The clock behind the start: the running span counts as zero.
  EXPECT_EQ(running().snapshot(wall(ts("2025-03-04T09:59:59Z"))).elapsed, WallDuration::from_millis(5'500));
  // At exactly the start instant the running span is zero, so only the 5.5 s remains.
  EXPECT_EQ(running().snapshot(wall(kT0)).elapsed, WallDuration::from_millis(5'500));
  // Nanosecond precision with a carry into the seconds.
  EXPECT_EQ(running(*WallDuration::from_parts(1, 999'999'999), ts("2025-03-04T10:00:00.000000001Z"))
                .elapsed_at(wall(ts("2025-03-04T10:00:00.000000003Z"))),
            *WallDuration::from_parts(2, 1));
  // Near the 64-bit limit the sum saturates.
  const TimerState huge = running(WallDuration::from_secs(kU64Max - 1));
  // The span from 10:00:00.750 to 10:00:05 is 4.25 s, which pushes max-1 seconds past the limit,
  // so the result clamps to max.
  EXPECT_EQ(huge.snapshot(wall(ts("2025-03-04T10:00:05Z"))).elapsed, WallDuration::max());
  EXPECT_EQ(running(WallDuration::max()).elapsed_at(wall(ts("9999-12-31T23:59:59Z"))), WallDuration::max());
  // stop uses the same saturating sum for its total.
  auto huge_stop = huge.stop(wall(ts("2025-03-04T10:00:05Z")));
  ASSERT_TRUE(huge_stop);
  EXPECT_EQ(huge_stop->second, WallDuration::max());
  // Just below the limit nothing clamps: max-5 seconds plus the 2 s span from kT0 to 10:00:02.750
  // is exactly max-3.
  EXPECT_EQ(running(WallDuration::from_secs(kU64Max - 5)).elapsed_at(wall(ts("2025-03-04T10:00:02.750Z"))),
            WallDuration::from_secs(kU64Max - 3));
}

TEST(TimerElapsed, PauseSnapshotAndResumeAgree) {
  const TimerState r = running();
  const Timestamp t = ts("2025-03-04T10:07:13.123456789Z");
  // at_t is 5.5 s plus the span from 10:00:00.750 to 10:07:13.123456789.
  const WallDuration at_t = r.snapshot(wall(t)).elapsed;
  auto p = r.pause(wall(t));
  ASSERT_TRUE(p);
  // The first instant equals the pause time; the later ones show that a paused total does not
  // grow.
  for (const char* later : {"2025-03-04T10:07:13.123456789Z", "2025-03-04T11:00:00Z", "2031-01-01T00:00:00Z"}) {
    EXPECT_EQ(p->snapshot(wall(ts(later))).elapsed, at_t) << later;
  }
  // Resuming restarts the span at its own instant; the pause is not counted.
  const Timestamp resume_at = ts("2025-03-04T12:00:00Z");
  auto resumed = p->resume(wall(resume_at));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->snapshot(wall(resume_at)).elapsed, at_t);
  // Two seconds after the resume the total is at_t plus exactly 2 s, and stop below returns the
  // same figure.
  EXPECT_EQ(resumed->snapshot(wall(resume_at.saturating_add_millis(2'000))).elapsed,
            at_t.saturating_add(WallDuration::from_secs(2)));
  auto stopped = resumed->stop(wall(resume_at.saturating_add_millis(2'000)));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->second, at_t.saturating_add(WallDuration::from_secs(2)));

  // A snapshot records the state it was taken from and the wall instant of its reading.
  const TimerSnapshot snap = r.snapshot(wall(t));
  EXPECT_EQ(snap.state, r);
  EXPECT_EQ(snap.as_of, t);
}

// A span begun on a reading with the steady clocks is counted on the time
// since boot: the wall clock's steps move nothing, a suspend counts as it
// passed (and is known as slept), and the wall instant is still what the
// snapshot and the state show.
TEST(TimerElapsed, ASpanBegunWithTheSteadyClocksIsCountedOnTheTimeSinceBoot) {
  using std::chrono::seconds;
  // awake and since-boot seconds
  auto at = [](Timestamp wall, long awake, long boot) { return ClockReading(wall, SteadyReading{seconds(awake), seconds(boot)}); };
  // The span starts at 900 s awake and 1,000 s since boot, while the state still stores the wall
  // instant kT0.
  auto r = TimerState().start(kEntry, at(kT0, 900, 1'000));
  ASSERT_TRUE(r);
  const auto* run = std::get_if<TimerRunning>(&r->value());
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->started_at, kT0);
  struct Case {
    const char* what;
    ClockReading now;
    std::uint64_t elapsed_secs;
    std::optional<std::int64_t> slept_secs;
  };
  // The since-boot growth of each row is its elapsed value: the third row grows 3,610 s since boot
  // but only 10 s awake, so 3,600 s counts as slept. A since-boot value below the start counts as
  // zero, and a wall-only reading falls back to the wall span and reports no sleep figure.
  const std::vector<Case> cases = {
      {"wall two hours ahead, 5 s passed", at(ts("2025-03-04T12:00:05.750Z"), 905, 1'005), 5, 0},
      {"wall three hours behind, 13 s passed", at(ts("2025-03-04T07:00:13.750Z"), 913, 1'013), 13, 0},
      {"an hour's sleep and 10 s awake", at(ts("2025-03-04T11:00:10.750Z"), 910, 4'610), 3'610, 3'600},
      {"since boot behind the start (no such reading)", at(kT1, 899, 999), 0, 0},
      {"no steady clocks: the wall clock counts", wall(ts("2025-03-04T10:00:03.750Z")), 3, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r->elapsed_at(c.now), WallDuration::from_secs(c.elapsed_secs)) << c.what;
    // as_of stays the wall instant of the reading even though the span ignores the wall clock.
    EXPECT_EQ(r->snapshot(c.now).as_of, c.now.wall) << c.what;
    const auto slept = r->slept_while_running(c.now);
    EXPECT_EQ(slept ? std::optional<std::int64_t>(std::chrono::duration_cast<seconds>(*slept).count()) : std::nullopt,
              c.slept_secs)
        << c.what;
  }
  // A pause keeps what the span counted; a resume begins a new span on the
  // resume's own reading, which knows of no earlier sleep.
  auto p = r->pause(at(ts("2025-03-04T07:00:00Z"), 960, 1'060));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->elapsed_at(wall(kT1)), WallDuration::from_secs(60));
  // A paused timer has no running span, so no sleep is reported even when the time since boot
  // jumps.
  EXPECT_EQ(p->slept_while_running(at(kT1, 970, 9'000)), std::nullopt);
  auto again = p->resume(at(ts("2025-03-04T07:05:00Z"), 1'000, 4'000));
  ASSERT_TRUE(again);
  // The new span starts at 4,000 s since boot; 10 s later the total is 60 + 10 = 70 s, whatever
  // the wall instant says.
  EXPECT_EQ(again->elapsed_at(at(ts("2025-03-04T23:00:00Z"), 1'010, 4'010)), WallDuration::from_secs(70));
  EXPECT_EQ(again->slept_while_running(at(kT1, 1'010, 4'010)), seconds(0));
  // Stopping 20 s after the resume gives 60 + 20 = 80 s.
  auto stopped = again->stop(at(ts("2025-03-04T01:00:00Z"), 1'020, 4'020));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->second, WallDuration::from_secs(80));
}

TEST(SteadyReading, SleptIsTheGrowthOfTheTimeSinceBootOverTheAwakeTime) {
  using std::chrono::seconds;
  // From 100/130, the reading 160/190 grew 60 s on both clocks, so nothing slept; 101/3,731 grew 1
  // s awake and 3,601 s since boot, so 3,600 s slept. Swapping the readings would give a negative
  // value, which comes out as zero.
  const SteadyReading before{seconds(100), seconds(130)};
  EXPECT_EQ((SteadyReading{seconds(160), seconds(190)}.slept_since(before)), seconds(0)) << "awake all along";
  EXPECT_EQ((SteadyReading{seconds(101), seconds(3'731)}.slept_since(before)), seconds(3'600)) << "slept an hour";
  EXPECT_EQ(before.slept_since(SteadyReading{seconds(101), seconds(3'731)}), seconds(0)) << "readings swapped";
  // The live reading must have since_boot at least as large as awake, and a positive awake time.
  const auto now = SteadyReading::system_now();
  EXPECT_GE(now.since_boot, now.awake);
  EXPECT_GT(now.awake.count(), 0);
}

// ---- tracking transitions ----

TEST(TrackingRules, EveryOperationFromEveryState) {
  // Tracking states carry only the instant tracking began, with no entry and no accumulated time.
  const TrackingState stopped;
  const TrackingState active(TrackingActive{kT0});
  const TrackingState paused_t(TrackingPaused{kT0});
  enum class Op { Start, Pause, Resume, Stop };
  struct Case {
    Op op;
    TrackingState from;
    std::optional<TrackingState> to;
    const char* error;
  };
  // Same twelve-row grid as the timer. start uses kT1 while the fixtures hold kT0, so a fresh
  // start is told apart from the fixtures; pause and resume take no clock and keep kT0.
  const std::vector<Case> cases = {
      {Op::Start, stopped, TrackingState(TrackingActive{kT1}), nullptr},
      {Op::Start, active, std::nullopt, "cannot start tracking that is already active or paused"},
      {Op::Start, paused_t, std::nullopt, "cannot start tracking that is already active or paused"},
      {Op::Pause, active, paused_t, nullptr},
      {Op::Pause, stopped, std::nullopt, "cannot pause tracking that is not active"},
      {Op::Pause, paused_t, std::nullopt, "cannot pause tracking that is not active"},
      {Op::Resume, paused_t, active, nullptr},
      {Op::Resume, stopped, std::nullopt, "cannot resume tracking that is not paused"},
      {Op::Resume, active, std::nullopt, "cannot resume tracking that is not paused"},
      {Op::Stop, active, stopped, nullptr},
      {Op::Stop, paused_t, stopped, nullptr},
      {Op::Stop, stopped, std::nullopt, "cannot stop tracking that is not running"},
  };
  for (const auto& c : cases) {
    Result<TrackingState> r = fail(CoreError::serialization("unset"));
    switch (c.op) {
      case Op::Start: r = c.from.start(kT1); break;
      case Op::Pause: r = c.from.pause(); break;
      case Op::Resume: r = c.from.resume(); break;
      case Op::Stop: r = c.from.stop(); break;
    }
    if (c.to) {
      ASSERT_TRUE(r) << c.from.debug();
      EXPECT_EQ(*r, *c.to) << c.from.debug();
    } else {
      ASSERT_FALSE(r) << c.from.debug();
      EXPECT_EQ(r.error(), CoreError::invalid_state("tracking", c.error));
      EXPECT_EQ(r.error().display(), std::string("invalid state transition for tracking: ") + c.error);
    }
  }
}

TEST(TrackingRules, PauseAndResumeKeepTheStartInstant) {
  auto a = TrackingState().start(kT0);
  ASSERT_TRUE(a);
  auto p = a->pause();
  ASSERT_TRUE(p);
  auto r = p->resume();
  ASSERT_TRUE(r);
  // After a pause and a resume the state is again active from kT0, so the start instant is kept as
  // it was.
  EXPECT_EQ(*r, TrackingState(TrackingActive{kT0}));
  // Tracking snapshots take a bare timestamp rather than a clock reading and carry no elapsed
  // figure.
  const auto snap = r->snapshot(kT1);
  EXPECT_EQ(snap.state, *r);
  EXPECT_EQ(snap.as_of, kT1);
}

// ---- debug forms ----

TEST(StateDebug, Forms) {
  EXPECT_EQ(TimerState().debug(), "Stopped");
  // Durations print as seconds with a fraction, and the zero duration prints as 0ns, as the
  // snapshot line below shows.
  EXPECT_EQ(running().debug(),
            "Running { time_entry_id: TimeEntryId(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b), started_at: "
            "Timestamp(2025-03-04T10:00:00.750Z), accumulated: WallDuration(5.5s) }");
  EXPECT_EQ(paused().debug(),
            "Paused { time_entry_id: TimeEntryId(0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b), accumulated: "
            "WallDuration(5.5s) }");
  EXPECT_EQ(TrackingState().debug(), "Stopped");
  EXPECT_EQ(TrackingState(TrackingActive{kT1}).debug(), "Active { started_at: Timestamp(2025-03-04T10:00:01Z) }");
  EXPECT_EQ(TrackingState(TrackingPaused{kT1}).debug(), "Paused { started_at: Timestamp(2025-03-04T10:00:01Z) }");
  EXPECT_EQ(TimerState().snapshot(wall(kT1)).debug(),
            "TimerSnapshot { state: Stopped, elapsed: WallDuration(0ns), as_of: Timestamp(2025-03-04T10:00:01Z) }");
  EXPECT_EQ(TrackingState().snapshot(kT1).debug(),
            "TrackingSnapshot { state: Stopped, as_of: Timestamp(2025-03-04T10:00:01Z) }");
}

// ---- JSON ----

TEST(StateJson, WrittenForms) {
  const std::string id = "\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\"";
  // Timers are tagged by "status", and accumulated is written as whole seconds plus nanoseconds,
  // so 5.5 s becomes 5 and 500000000.
  EXPECT_EQ(timer_json(TimerState()), R"({"status":"stopped"})");
  EXPECT_EQ(timer_json(running()), R"({"status":"running","time_entry_id":)" + id +
                                       R"(,"started_at":"2025-03-04T10:00:00.750Z","accumulated":{"secs":5,"nanos":500000000}})");
  EXPECT_EQ(timer_json(paused()),
            R"({"status":"paused","time_entry_id":)" + id + R"(,"accumulated":{"secs":5,"nanos":500000000}})");

  // A snapshot nests the state object under "state" beside elapsed and as_of.
  std::string snap;
  write_json(snap, TimerState().snapshot(wall(kT1)));
  EXPECT_EQ(snap, R"({"state":{"status":"stopped"},"elapsed":{"secs":0,"nanos":0},"as_of":"2025-03-04T10:00:01Z"})");

  std::string tr;
  write_json(tr, TrackingState());
  EXPECT_EQ(tr, R"({"status":"stopped"})");
  // write_json appends, so the buffer is cleared between cases.
  tr.clear();
  write_json(tr, TrackingState(TrackingActive{kT0}));
  EXPECT_EQ(tr, R"({"status":"active","started_at":"2025-03-04T10:00:00.750Z"})");
  tr.clear();
  // Tracking snapshots have no elapsed field.
  write_json(tr, TrackingState(TrackingPaused{kT0}).snapshot(kT1));
  EXPECT_EQ(tr, R"({"state":{"status":"paused","started_at":"2025-03-04T10:00:00.750Z"},"as_of":"2025-03-04T10:00:01Z"})");
}

TEST(StateJson, RoundTrips) {
  // running(WallDuration::max()) checks that the largest duration survives writing and reading
  // unchanged.
  for (const TimerState& s : {TimerState(), running(), paused(), running(WallDuration::max())}) {
    auto back = read_timer(timer_json(s));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s);
    std::string snap;
    // Snapshots go through json::parse and then read_timer_snapshot, so elapsed and as_of must
    // come back equal as well.
    write_json(snap, s.snapshot(wall(kT1)));
    auto v = json::parse(snap);
    ASSERT_TRUE(v);
    auto back_snap = read_timer_snapshot(*v);
    ASSERT_TRUE(back_snap) << back_snap.error().to_string();
    EXPECT_EQ(*back_snap, s.snapshot(wall(kT1)));
  }
  for (const TrackingState& s :
       {TrackingState(), TrackingState(TrackingActive{kT0}), TrackingState(TrackingPaused{kT1})}) {
    std::string out;
    write_json(out, s.snapshot(kT1));
    auto v = json::parse(out);
    ASSERT_TRUE(v);
    auto back = read_tracking_snapshot(*v);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s.snapshot(kT1));
  }
}

TEST(StateJson, ReadingRules) {
  const std::string id = "\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\"";
  struct Case {
    std::string doc;
    std::optional<TimerState> value;
    const char* error;
  };
  // Reading takes keys in any order, ignores unknown keys even with nested values, and accepts
  // accumulated as an object or as a [secs, nanos] array. Tags match case-sensitively, duplicated
  // keys and non-object documents are refused, ids must parse as UUIDs and a time without a zone
  // offset fails.
  const std::vector<Case> cases = {
      // status last, fields in another order, an unknown key
      {R"({"accumulated":{"secs":5,"nanos":500000000},"started_at":"2025-03-04T10:00:00.750Z","colour":[1,{"a":null}],"time_entry_id":)" +
           id + R"(,"status":"running"})",
       running(), nullptr},
      {R"({"time_entry_id":)" + id + R"(,"accumulated":[5,500000000],"status":"paused"})", paused(), nullptr},
      {R"({"extra":1,"status":"stopped"})", TimerState(), nullptr},
      {R"({"status":"running"})", std::nullopt, "missing field `time_entry_id`"},
      {R"({"status":"running","time_entry_id":)" + id + "}", std::nullopt, "missing field `started_at`"},
      {R"({"status":"paused","time_entry_id":)" + id + "}", std::nullopt, "missing field `accumulated`"},
      {R"({"status":"Running"})", std::nullopt, "unknown variant `Running`, expected one of `stopped`, `running`, `paused`"},
      {R"({"status":"STOPPED"})", std::nullopt, "unknown variant `STOPPED`"},
      {R"({"status":1})", std::nullopt, "invalid type: integer `1`"},
      {R"({"time_entry_id":)" + id + "}", std::nullopt, "missing field `status`"},
      {R"({"status":"stopped","status":"stopped"})", std::nullopt, "duplicate field `status`"},
      {R"(["stopped"])", std::nullopt, "expected internally tagged enum TimerState"},
      {R"("stopped")", std::nullopt, "expected internally tagged enum TimerState"},
      {R"({"status":"running","time_entry_id":"nope","started_at":"2025-03-04T10:00:00Z","accumulated":[0,0]})",
       std::nullopt, "expected UUID in field `time_entry_id`"},
      {R"({"status":"running","time_entry_id":)" + id + R"(,"started_at":"2025-03-04T10:00:00","accumulated":[0,0]})",
       std::nullopt, "expected an RFC 3339 formatted date and time string"},
  };
  for (const auto& c : cases) {
    auto r = read_timer(c.doc);
    if (c.value) {
      ASSERT_TRUE(r) << c.doc << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.value) << c.doc;
    } else {
      ASSERT_FALSE(r) << c.doc;
      // Only a substring of the message is required, so a row can pin the key phrase without the
      // rest of the text.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.doc << ": " << r.error().message;
    }
  }

  // Tracking reads follow the same rules: keys in any order, unknown keys ignored, case-sensitive
  // tags.
  EXPECT_EQ(*read_tracking(R"({"started_at":"2025-03-04T10:00:00.750Z","status":"paused","x":2})"),
            TrackingState(TrackingPaused{kT0}));
  EXPECT_NE(read_tracking(R"({"status":"active"})").error().message.find("missing field `started_at`"),
            std::string::npos);
  EXPECT_NE(read_tracking(R"({"status":"Active","started_at":"2025-03-04T10:00:00Z"})").error().message.find(
                "unknown variant `Active`"),
            std::string::npos);

  // Snapshots need every field.
  for (const char* doc : {R"({"state":{"status":"stopped"},"elapsed":[0,0]})",
                          R"({"state":{"status":"stopped"},"as_of":"2025-03-04T10:00:01Z"})",
                          R"({"elapsed":[0,0],"as_of":"2025-03-04T10:00:01Z"})"}) {
    // Each document drops one of state, elapsed and as_of; even a stopped state's snapshot is
    // refused without all three.
    auto v = json::parse(doc);
    ASSERT_TRUE(v);
    auto r = read_timer_snapshot(*v);
    ASSERT_FALSE(r) << doc;
    EXPECT_NE(r.error().message.find("missing field"), std::string::npos);
  }
  auto v = json::parse(R"({"state":{"status":"active","started_at":"2025-03-04T10:00:00Z"}})");
  ASSERT_TRUE(v);
  // Here the message is compared whole: a tracking snapshot without as_of yields exactly this
  // text.
  EXPECT_EQ(read_tracking_snapshot(*v).error().message, "missing field `as_of`");
}

}  // namespace
}  // namespace qv_core::model
