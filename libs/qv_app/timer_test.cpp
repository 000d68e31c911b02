/*
 * Tests the timer service against a fake clock, a publisher that records envelopes, and an entry
 * store that is either in memory or SQLite. A table drives every operation from every state: it
 * checks the exact refusal texts, and that a refusal leaves the state, the rows and the events as
 * they were. Focused tests then trace stored rows and durations through pause and resume, injected
 * storage failures, wall-clock jumps, restoring an open entry, progress writes, and a concurrent
 * pause/stop race. Each test builds its own Services, and the clock moves only when the test
 * advances or sets it, so the expected numbers follow from the order of the calls.
 */
#include "qv_app/timer.hpp"

#include <atomic>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_app/test_support.hpp"
#include "qv_testing/eventually.hpp"

namespace qv_app::test {
namespace {

using qv_core::Timestamp;
using qv_core::WallDuration;
using qv_core::event::EventKind;
namespace ev = qv_core::event;

// Expected rows and planted entries are built from this value, so it must match the fake clock's
// starting reading.
constexpr std::int64_t kStart = 1'750'000'000'000;  // the fake clock's first reading, in ms

// ---- every operation in every state ----

enum class From { Stopped, Running, Paused };
// Restore is always aimed at the other user's planted entry, not at the timer's own user.
enum class Op { Start, Pause, Resume, Stop, Restore };

// state_after and event are read only when outcome is "ok"; refusal rows leave them empty.
struct Case {
  From from;
  Op op;
  // "ok" or the exact display text of the refusal.
  std::string outcome;
  // On success: the state afterwards and the one event published (if any).
  std::string state_after;
  // Empty means the operation must publish nothing at all, as with restore.
  std::optional<EventKind> event;
};

// Produces the strings used in state_after. Any state that is neither stopped nor running is
// reported as "paused".
std::string state_name(const qv_core::model::TimerState& s) {
  return s.is_stopped() ? "stopped" : s.is_running() ? "running" : "paused";
}

// These are compared verbatim through outcome_text, so any change in the service's wording fails
// the table.
const char* const kNoActive = "invalid state transition for timer: no active timer";
const char* const kCannotStart =
    "invalid state transition for timer: cannot start while a timer is already running or paused";

// Fifteen rows, three states times five operations. Restore succeeds from every state and always
// ends paused on the planted entry, even when a timer was running.
std::vector<Case> timer_table() {
  return {
      {From::Stopped, Op::Start, "ok", "running", EventKind::TimerStarted},
      {From::Stopped, Op::Pause, kNoActive, "", {}},
      {From::Stopped, Op::Resume, kNoActive, "", {}},
      {From::Stopped, Op::Stop, kNoActive, "", {}},
      {From::Stopped, Op::Restore, "ok", "paused", {}},
      {From::Running, Op::Start, kCannotStart, "", {}},
      {From::Running, Op::Pause, "ok", "paused", EventKind::TimerPaused},
      {From::Running, Op::Resume, "invalid state transition for timer: cannot resume a timer that is not paused", "", {}},
      {From::Running, Op::Stop, "ok", "stopped", EventKind::TimerStopped},
      {From::Running, Op::Restore, "ok", "paused", {}},
      {From::Paused, Op::Start, kCannotStart, "", {}},
      {From::Paused, Op::Pause, "invalid state transition for timer: cannot pause a timer that is not running", "", {}},
      {From::Paused, Op::Resume, "ok", "running", EventKind::TimerResumed},
      {From::Paused, Op::Stop, "ok", "stopped", EventKind::TimerStopped},
      {From::Paused, Op::Restore, "ok", "paused", {}},
  };
}

// Parameterised on the storage backend, so the same table runs over memory and over SQLite.
class TimerTable : public ::testing::TestWithParam<Backend> {};

TEST_P(TimerTable, EveryOperationInEveryState) {
  // Each case builds fresh Services, so no state, rows or events carry over from one case to the
  // next.
  for (const auto& c : timer_table()) {
    // The enums are printed as integers: From counts 0 to 2 and Op counts 0 to 4, in declaration
    // order.
    SCOPED_TRACE(::testing::Message() << "from " << static_cast<int>(c.from) << " op " << static_cast<int>(c.op));
    Services s(GetParam());
    // Another user's open entry of 45 s, for restore to find.
    auto other_user = qv_core::UserId::new_v7();
    qv_core::model::TimeEntry planted{qv_core::TimeEntryId::new_v7(), other_user, s.device,
                                      Timestamp::from_epoch_millis(kStart - 3'600'000), std::nullopt,
                                      WallDuration::from_secs(45), std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(run(s.entries->insert(planted)));

    if (c.from != From::Stopped) {
      // The note, project and task values play no part in the checks. The 10 s advance that
      // follows is what Pause and Stop later expect as the total.
      ASSERT_EQ(outcome_text(run(s.timer->start(s.user, "n", 1, 2))), "ok");
      s.clock->advance_secs(10);
    }
    if (c.from == From::Paused) {
      // From Paused, 10 s have run and 5 s are paused, so a later stop must still total 10 s.
      ASSERT_EQ(outcome_text(run(s.timer->pause())), "ok");
      s.clock->advance_secs(5);
    }
    // Captured after setup, so that a refusal is compared only against the effect of the operation
    // under test.
    auto before_state = run(s.timer->snapshot()).state;
    auto before_rows = s.dump();
    // Clears the setup's events, so that only what this operation publishes remains.
    s.publisher->clear();

    qv_core::Status result;
    switch (c.op) {
      case Op::Start: result = run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)); break;
      case Op::Pause: result = run(s.timer->pause()); break;
      case Op::Resume: result = run(s.timer->resume()); break;
      case Op::Stop: result = run(s.timer->stop()); break;
      case Op::Restore: result = run(s.timer->restore(other_user)); break;
    }
    ASSERT_EQ(outcome_text(result), c.outcome);
    auto after = run(s.timer->snapshot());

    // Every refusal must be an InvalidState error with no side effects on the state, the rows or
    // the publisher.
    if (c.outcome != "ok") {
      EXPECT_EQ(result.error().kind(), qv_core::CoreError::Kind::InvalidState);
      EXPECT_EQ(after.state, before_state) << "a refusal changes nothing";
      EXPECT_EQ(s.dump(), before_rows) << "a refusal writes nothing";
      EXPECT_TRUE(s.publisher->envelopes().empty()) << "a refusal publishes nothing";
      continue;
    }

    EXPECT_EQ(state_name(after.state), c.state_after);
    auto kinds = s.publisher->kinds();
    if (c.event) {
      EXPECT_EQ(kinds, std::vector<EventKind>{*c.event});
    } else {
      EXPECT_TRUE(kinds.empty());
    }
    auto rows = s.dump();
    switch (c.op) {
      case Op::Start: {
        // Start succeeds only from Stopped, where the planted entry is the single existing row, so
        // the count goes from 1 to 2.
        EXPECT_EQ(rows.size(), before_rows.size() + 1);
        auto e = s.entry(s.current_entry());
        EXPECT_EQ(e.user_id, s.user);
        EXPECT_EQ(e.device_id, s.device);
        // In the Stopped case the clock has not moved since construction, so the new entry starts
        // at kStart.
        EXPECT_EQ(e.started_at, s.clock->now());
        EXPECT_FALSE(e.ended_at);
        EXPECT_TRUE(e.duration.is_zero());
        break;
      }
      case Op::Pause: {
        auto e = s.entry(s.current_entry());
        // Pause succeeds only from Running, after 10 s of running time. That total is both stored
        // in the row and shown as elapsed.
        EXPECT_EQ(e.duration, WallDuration::from_secs(10));
        EXPECT_FALSE(e.ended_at);
        EXPECT_EQ(after.elapsed, WallDuration::from_secs(10));
        break;
      }
      case Op::Resume:
        // Resume succeeds only from Paused. Elapsed stays at the 10 s counted before the pause
        // because the clock has not moved since the resume.
        EXPECT_EQ(rows, before_rows) << "resume writes nothing";
        EXPECT_EQ(after.elapsed, WallDuration::from_secs(10));
        break;
      case Op::Stop: {
        // The stopped state holds no entry, so the entry id is taken from the published
        // TimerStopped event instead.
        auto stopped = std::get<ev::TimerStopped>(s.publisher->envelopes().at(0).event);
        auto e = s.entry(stopped.time_entry_id);
        ASSERT_TRUE(e.ended_at);
        EXPECT_EQ(*e.ended_at, s.clock->now());
        // From Running this is 10 s of running; from Paused it is the same 10 s, because the 5 s
        // spent paused are excluded.
        EXPECT_EQ(e.duration, WallDuration::from_secs(10)) << "a paused timer's total is its accumulated time";
        EXPECT_EQ(stopped.total_elapsed, WallDuration::from_secs(10));
        break;
      }
      case Op::Restore:
        EXPECT_EQ(rows, before_rows) << "restore writes nothing";
        // Whatever the timer held before, restore replaces it with the planted entry paused at its
        // stored 45 s.
        EXPECT_EQ(after.state, qv_core::model::TimerState(qv_core::model::TimerPaused{planted.id, planted.duration}));
        EXPECT_EQ(after.elapsed, WallDuration::from_secs(45));
        break;
    }
  }
}

// backend_name gives each instantiation a readable suffix in the test names.
INSTANTIATE_TEST_SUITE_P(Backends, TimerTable, ::testing::Values(Backend::Memory, Backend::Sqlite), backend_name);

// ---- the 90 s / 30 s run over the real database ----

TEST(TimerOverSqlite, PauseAfterNinetySecondsThenStopAfterThirtyMore) {
  // Trace: 90 s running, 600 s paused, 30 s running, so the stored total is 90 + 30 = 120 s.
  Services s(Backend::Sqlite);
  auto t0 = s.clock->now();
  ASSERT_EQ(outcome_text(run(s.timer->start(s.user, "design review", 42, 7))), "ok");
  auto id = s.current_entry();
  // The row comes back as its columns joined by '|', with NULL for a missing end.
  auto row = [&] {
    return s.db->one("SELECT started_at_ms, ended_at_ms, duration_ms, note, project_id, task_id FROM time_entries "
                     "WHERE id = '" + id.to_string() + "'");
  };
  // A fresh entry has no end and zero duration, and carries the note, project and task passed to
  // start.
  EXPECT_EQ(row(), fmt::format("{}|NULL|0|design review|42|7", kStart));

  s.clock->advance_secs(90);
  auto t_pause = s.clock->now();
  ASSERT_EQ(outcome_text(run(s.timer->pause())), "ok");
  // The pause writes the 90 s counted so far as 90000 ms, and the end stays NULL.
  EXPECT_EQ(row(), fmt::format("{}|NULL|90000|design review|42|7", kStart));
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(90));

  s.clock->advance_secs(600);  // paused time does not count
  auto t_resume = s.clock->now();
  ASSERT_EQ(outcome_text(run(s.timer->resume())), "ok");
  EXPECT_EQ(row(), fmt::format("{}|NULL|90000|design review|42|7", kStart)) << "resume writes nothing";

  s.clock->advance_secs(30);
  auto t_stop = s.clock->now();
  ASSERT_EQ(outcome_text(run(s.timer->stop())), "ok");
  // The stop closes the row at the clock's reading and stores 120000 ms; the 600 s spent paused
  // are not included.
  EXPECT_EQ(row(), fmt::format("{}|{}|120000|design review|42|7", kStart, t_stop.to_epoch_millis()));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_stopped());

  auto envs = s.publisher->envelopes();
  // One event for each of the four calls, in call order.
  ASSERT_EQ(envs.size(), 4u);
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::TimerStarted{id, 42, 7}));
  EXPECT_EQ(envs[1].event, ev::DomainEvent(ev::TimerPaused{id, WallDuration::from_secs(90)}));
  EXPECT_EQ(envs[2].event, ev::DomainEvent(ev::TimerResumed{id}));
  // Both TimerPaused and TimerStopped carry the total counted so far; TimerStopped also repeats
  // the project and task.
  EXPECT_EQ(envs[3].event, ev::DomainEvent(ev::TimerStopped{id, WallDuration::from_secs(120), 42, 7}));
  // Each event's occurred_at must equal the clock reading taken just before the call that
  // published it.
  const Timestamp times[] = {t0, t_pause, t_resume, t_stop};
  for (std::size_t i = 0; i < envs.size(); ++i) {
    EXPECT_EQ(envs[i].device_id, s.device);
    EXPECT_EQ(envs[i].schema_version, 1);
    EXPECT_EQ(envs[i].occurred_at, times[i]);
    EXPECT_NE(envs[i].correlation_id, envs[i].event_id);
    // Correlation id minted before the event id: both time-ordered.
    EXPECT_LT(envs[i].correlation_id, envs[i].event_id);
  }
  // The JSON of the stop event, as the outbox will store it.
  EXPECT_EQ(ev::to_json(envs[3].event),
            R"({"type":"TimerStopped","time_entry_id":")" + id.to_string() +
                R"(","total_elapsed":{"secs":120,"nanos":0},"project_id":42,"task_id":7})");
}

// Between start and stop the row's project and task are rewritten directly in SQL. The stop event
// must report the stored 5 and 9, not the 42 given at start.
TEST(TimerOverSqlite, StoppedEventCarriesTheProjectAsStoredNotAsRemembered) {
  Services s(Backend::Sqlite);
  ASSERT_EQ(outcome_text(run(s.timer->start(s.user, std::nullopt, 42, std::nullopt))), "ok");
  auto id = s.current_entry();
  s.db->exec("UPDATE time_entries SET project_id = 5, task_id = 9 WHERE id = '" + id.to_string() + "'");
  ASSERT_EQ(outcome_text(run(s.timer->stop())), "ok");
  auto envs = s.publisher->envelopes();
  ASSERT_EQ(envs.size(), 2u);
  // The start event was published before the edit, so it still carries 42 and no task.
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::TimerStarted{id, 42, std::nullopt}));
  auto stopped = std::get<ev::TimerStopped>(envs[1].event);
  EXPECT_EQ(stopped.project_id, 5);
  EXPECT_EQ(stopped.task_id, 9);
}

// ---- failures ----

TEST(TimerFailures, FailedInsertLeavesTheTimerStoppedAndSilent) {
  Services s(Backend::Memory);
  // once() makes only the next insert fail, which is why the second start at the end of this test
  // succeeds.
  s.memory->fail_insert.once();
  auto r = run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt));
  // A storage failure is reported as an unavailable dependency, with the simulated message passed
  // through.
  EXPECT_EQ(outcome_text(r), "dependency 'storage' unavailable: simulated failure");
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_stopped());
  EXPECT_TRUE(s.memory->all().empty());
  EXPECT_TRUE(s.publisher->envelopes().empty());
  // A later start works.
  EXPECT_EQ(outcome_text(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt))), "ok");
}

// A change that cannot be made durable is not made: the timer keeps running
// and nothing is announced.
TEST(TimerFailures, FailedPauseWriteLeavesTheTimerRunningWithoutEvent) {
  Services s(Backend::Memory);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  s.clock->advance_secs(30);
  s.publisher->clear();
  // A pause must update the entry, so this makes the pause's write fail once.
  s.memory->fail_update.once();
  auto r = run(s.timer->pause());
  EXPECT_FALSE(r);
  auto snap = run(s.timer->snapshot());
  EXPECT_TRUE(snap.state.is_running());
  // The timer keeps counting: 30 s have passed since the start, so elapsed is 30 s even though the
  // pause failed.
  EXPECT_EQ(snap.elapsed, WallDuration::from_secs(30));
  EXPECT_TRUE(s.publisher->envelopes().empty());
  // The journal holds only the start; the failed pause added nothing to it.
  EXPECT_EQ(s.memory_journal->kinds(), std::vector<qv_core::event::EventKind>{qv_core::event::EventKind::TimerStarted});
}

TEST(TimerFailures, StopOfAVanishedEntryIsNotFoundAndChangesNothing) {
  // The same checks run on both backends. s.db is set only for SQLite, and that decides how the
  // entry is removed.
  for (auto backend : {Backend::Memory, Backend::Sqlite}) {
    Services s(backend);
    ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
    ASSERT_TRUE(run(s.timer->pause()));
    auto id = s.current_entry();
    if (s.db) {
      // The timer's entry is the only row in this test, so deleting every row removes exactly it.
      s.db->exec("DELETE FROM time_entries");
    } else {
      s.memory->erase(id);
    }
    s.publisher->clear();
    auto r = run(s.timer->stop());
    // The NotFound message names the missing entry's id.
    EXPECT_EQ(outcome_text(r), "time entry " + id.to_string() + " was not found");
    EXPECT_EQ(r.error().kind(), qv_core::CoreError::Kind::NotFound);
    // The timer stays paused rather than stopping without a row.
    EXPECT_TRUE(run(s.timer->snapshot()).state.is_paused());
    EXPECT_TRUE(s.publisher->envelopes().empty());
  }
}

// The same as above but from Running: the pause finds no row, so the timer stays running and
// nothing is published.
TEST(TimerFailures, PauseOfAVanishedEntryIsNotFound) {
  Services s(Backend::Memory);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  auto id = s.current_entry();
  s.memory->erase(id);
  s.publisher->clear();
  EXPECT_EQ(outcome_text(run(s.timer->pause())), "time entry " + id.to_string() + " was not found");
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(s.publisher->envelopes().empty());
}

// ---- time values ----

TEST(TimerTime, ClockGoingBackAddsNoNegativeTimeAndStoredDurationNeverShrinks) {
  // Trace: 60 s counted, pause, resume, then the clock is set back an hour before the start. The
  // second pause adds no negative span, so 60 s stays stored and shown, and the stop keeps it.
  Services s(Backend::Memory);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  s.clock->advance_secs(60);
  ASSERT_TRUE(run(s.timer->pause()));
  auto id = s.current_entry();
  ASSERT_TRUE(run(s.timer->resume()));
  s.clock->set(Timestamp::from_epoch_millis(kStart - 3'600'000));  // an hour before the start
  ASSERT_TRUE(run(s.timer->pause()));
  EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(60));
  EXPECT_EQ(run(s.timer->snapshot()).elapsed, WallDuration::from_secs(60));
  ASSERT_TRUE(run(s.timer->stop()));
  EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(60));
}

// The clock never moves, so the end equals the start and the duration is zero; GE also accepts
// that equal case.
TEST(TimerTime, StartThenStopAtOnce) {
  Services s(Backend::Sqlite);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  auto id = s.current_entry();
  ASSERT_TRUE(run(s.timer->stop()));
  auto e = s.entry(id);
  ASSERT_TRUE(e.ended_at);
  EXPECT_GE(*e.ended_at, e.started_at);
  EXPECT_TRUE(e.duration.is_zero());
  EXPECT_EQ(s.publisher->kinds(), (std::vector<EventKind>{EventKind::TimerStarted, EventKind::TimerStopped}));
}

// An entry's end, stored and sent, is never before its start plus its time:
// a wall clock set back during the entry would give one. Without a step the
// end is the wall-clock instant of the stop.
TEST(TimerTime, TheEndIsNeverBeforeTheStartPlusTheTimeCounted) {
  // Each case steps the wall clock while the timer runs and gives the expected distance from start
  // to end, in seconds.
  struct Case {
    const char* name;
    std::int64_t step_secs;     // the wall clock's step while the timer runs
    std::int64_t end_from_start;  // s, expected
  };
  // Counted time is always 5 + 10 = 15 s. Without a step, the end is 35 s after the start. Stepped
  // back three hours, the wall end would come before the start plus 15, so 15 is expected instead.
  // Stepped forward two hours, the step is kept: 7200 + 35.
  for (const Case c : {Case{"three hours back", -3 * 3'600, 5 + 10}, Case{"no step", 0, 5 + 20 + 10},
                       Case{"two hours forward", 2 * 3'600, 2 * 3'600 + 5 + 20 + 10}}) {
    SCOPED_TRACE(c.name);
    Services s(Backend::Sqlite);
    ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
    const auto id = s.current_entry();
    s.clock->advance_secs(5);
    ASSERT_TRUE(run(s.timer->pause()));
    s.clock->advance_secs(20);  // paused: not counted, but it passed
    ASSERT_TRUE(run(s.timer->resume()));
    // The step is applied after the resume, while the timer runs, and before the last 10 counted
    // seconds.
    s.clock->set(Timestamp::from_epoch_millis(s.clock->now().to_epoch_millis() + c.step_secs * 1'000));
    s.clock->advance_secs(10);
    ASSERT_TRUE(run(s.timer->stop()));

    const auto e = s.entry(id);
    ASSERT_TRUE(e.ended_at);
    EXPECT_EQ(e.duration, WallDuration::from_secs(15));
    // nanos_since_saturating returns nanoseconds, so the expected seconds are scaled by 10^9.
    EXPECT_EQ(e.ended_at->nanos_since_saturating(e.started_at), c.end_from_start * 1'000'000'000);
    const auto envs = s.publisher->envelopes();
    ASSERT_EQ(envs.back().kind(), EventKind::TimerStopped);
    EXPECT_EQ(envs.back().occurred_at, *e.ended_at) << "the stop is sent as it is stored";
    // The stop is never earlier than the start event plus the counted duration, even in the
    // stepped-back case.
    EXPECT_GE(envs.back().occurred_at, envs.front().occurred_at.saturating_add(e.duration));
  }
}

// The second pause is refused, so the 20 s spent paused since the first pause must not reach the
// stored 20000 ms.
TEST(TimerTime, SecondPauseKeepsTheFirstPausesDuration) {
  Services s(Backend::Sqlite);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  auto id = s.current_entry();
  s.clock->advance_secs(20);
  ASSERT_TRUE(run(s.timer->pause()));
  s.clock->advance_secs(20);
  EXPECT_FALSE(run(s.timer->pause()));
  EXPECT_EQ(s.db->one("SELECT duration_ms FROM time_entries WHERE id = '" + id.to_string() + "'"), "20000");
}

// ---- restore ----

TEST(TimerRestore, OpenEntryBecomesAPausedTimerShowingItsStoredDuration) {
  Services s(Backend::Sqlite);
  auto id = qv_core::TimeEntryId::new_v7();
  // An open entry for the test's own user, started 100 s before kStart and holding 45 s.
  qv_core::model::TimeEntry open{id, s.user, s.device, Timestamp::from_epoch_millis(kStart - 100'000), std::nullopt,
                                 WallDuration::from_secs(45), std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(run(s.entries->insert(open)));
  s.clock->advance_secs(3600);  // time since the last stored duration is not counted
  ASSERT_EQ(outcome_text(run(s.timer->restore(s.user))), "ok");
  auto snap = run(s.timer->snapshot());
  EXPECT_EQ(snap.state, qv_core::model::TimerState(qv_core::model::TimerPaused{id, WallDuration::from_secs(45)}));
  EXPECT_EQ(snap.elapsed, WallDuration::from_secs(45));
  // Restore publishes nothing, so its effect shows only in the snapshot.
  EXPECT_TRUE(s.publisher->envelopes().empty());
  // The restored timer carries on with the same entry.
  ASSERT_TRUE(run(s.timer->resume()));
  s.clock->advance_secs(15);
  ASSERT_TRUE(run(s.timer->stop()));
  // 45 s restored plus 15 s counted after the resume gives 60 s.
  EXPECT_EQ(s.entry(id).duration, WallDuration::from_secs(60));
}

TEST(TimerRestore, WithoutAnOpenEntryOrOnFailureTheStateIsUntouched) {
  Services s(Backend::Memory);
  // With no entries at all, restore succeeds and the timer stays stopped.
  ASSERT_EQ(outcome_text(run(s.timer->restore(s.user))), "ok");
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_stopped());

  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  ASSERT_TRUE(run(s.timer->stop()));  // closed entries are not restored
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  auto running = run(s.timer->snapshot()).state;
  // A user with no open entry: restore succeeds and leaves the running timer untouched, unlike the
  // table, where an open entry replaces it.
  ASSERT_EQ(outcome_text(run(s.timer->restore(qv_core::UserId::new_v7()))), "ok");
  EXPECT_EQ(run(s.timer->snapshot()).state, running);

  // The lookup of open entries fails once, and the running state must survive that too.
  s.memory->fail_open_for_user.once();
  EXPECT_EQ(outcome_text(run(s.timer->restore(s.user))), "dependency 'storage' unavailable: simulated failure");
  EXPECT_EQ(run(s.timer->snapshot()).state, running);
}

// ---- progress of a running timer ----

// While the timer runs its entry is brought up to date without an event and
// without touching the state; what a restart brings back is then the time
// worked up to the last write. Paused or stopped, nothing is written.
TEST(TimerProgress, ARunningEntryHoldsTheTimeSoFarAndTheNextStartBringsItBack) {
  // Trace: 61 s then 60 more gives 61000 and 121000 ms; 9 more at the pause gives 130000 ms; 59
  // more after settling gives 189 s.
  Services s(Backend::Sqlite);
  ASSERT_TRUE(run(s.timer->start(s.user, "note", 42, 7)));
  const auto id = s.current_entry();
  auto row = [&] {
    return s.db->one("SELECT ended_at_ms, duration_ms, note FROM time_entries WHERE id = '" + id.to_string() + "'");
  };
  const auto running = run(s.timer->snapshot()).state;
  s.publisher->clear();

  s.clock->advance_secs(61);
  // A progress write changes only the duration; the end stays NULL and the note is kept.
  ASSERT_EQ(outcome_text(run(s.timer->record_progress())), "ok");
  EXPECT_EQ(row(), "NULL|61000|note");
  s.clock->advance_secs(60);
  ASSERT_EQ(outcome_text(run(s.timer->record_progress())), "ok");
  EXPECT_EQ(row(), "NULL|121000|note");
  EXPECT_TRUE(s.publisher->envelopes().empty());
  EXPECT_EQ(run(s.timer->snapshot()).state, running) << "the state is left as it was";

  // A pause still counts from the start, and the mark it makes is honoured.
  s.clock->advance_secs(9);
  // The pause is staged in this unit, and its row is checked only after the unit commits.
  publishing::Unit unit(s.journal);
  // The assertion below expects a result holding a value that is itself true.
  auto paused = run(s.timer->pause_for_away(unit, WallDuration()));
  ASSERT_TRUE(paused && *paused);
  ASSERT_TRUE(run(unit.commit()));
  EXPECT_EQ(row(), "NULL|130000|note");
  s.clock->advance_secs(500);
  ASSERT_EQ(outcome_text(run(s.timer->record_progress())), "ok");
  EXPECT_EQ(row(), "NULL|130000|note") << "a paused timer writes nothing";
  // After this call the timer counts again: 59 s later the progress write takes 130 + 59 = 189 s.
  ASSERT_TRUE(run(s.timer->settle_away(**paused, true, WallDuration())));

  // A fresh agent over the same database: the entry comes back paused with
  // the time written last.
  s.clock->advance_secs(59);
  ASSERT_EQ(outcome_text(run(s.timer->record_progress())), "ok");
  // No progress write follows these 30 s, so the restarted service cannot see them.
  s.clock->advance_secs(30);  // lost with the crash
  // A second service over the same storage, journal, clock and device, with no state of its own
  // yet.
  timer::TimerService restarted(s.db->storage(), s.journal, s.clock, s.device);
  ASSERT_TRUE(run(restarted.restore(s.user)));
  EXPECT_EQ(run(restarted.snapshot()).state,
            qv_core::model::TimerState(qv_core::model::TimerPaused{id, WallDuration::from_secs(189)}));

  // This stops the original service, not the restarted one.
  ASSERT_TRUE(run(s.timer->stop()));
  const std::string closed = row();
  // A stopped timer's progress call still succeeds; it just leaves the row as it was.
  ASSERT_TRUE(run(s.timer->record_progress()));
  EXPECT_EQ(row(), closed) << "a stopped timer writes nothing";
}

TEST(TimerProgress, AFailedWriteIsReportedAndChangesNothing) {
  Services s(Backend::Memory);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  const auto running = run(s.timer->snapshot()).state;
  s.clock->advance_secs(60);
  // The failure is injected into the journal's commit, yet it surfaces as the storage error text.
  s.memory_journal->fail_commit.once();
  EXPECT_EQ(outcome_text(run(s.timer->record_progress())), "dependency 'storage' unavailable: simulated failure");
  EXPECT_EQ(run(s.timer->snapshot()).state, running);
  // The failed write left the stored duration at zero, and the retry then writes the full 60 s.
  EXPECT_EQ(s.entry(s.current_entry()).duration, WallDuration());
  ASSERT_TRUE(run(s.timer->record_progress()));
  EXPECT_EQ(s.entry(s.current_entry()).duration, WallDuration::from_secs(60));
}

// The loop writes once per period while it runs, and ends when cancelled.
TEST(TimerProgress, TheLoopWritesEveryPeriodUntilCancelled) {
  Services s(Backend::Memory);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  const auto id = s.current_entry();
  // The clock is frozen from here on, so every write the loop makes stores the same 42 s.
  s.clock->advance_secs(42);
  // The loop runs on its own single-threaded runner while this thread polls the store.
  qv_testing::Runner runner(1);
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  boost::asio::co_spawn(runner.executor(), work::keep_progress(s.work, std::chrono::milliseconds(5)),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  EXPECT_TRUE(qv_testing::eventually([&] { return s.entry(id).duration == WallDuration::from_secs(42); }))
      << s.entry(id).duration.secs() << " s written";
  // The cancellation is emitted from the runner's own executor, so the signal is raised on the
  // loop's thread.
  boost::asio::post(runner.executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  // A loop that ignored the cancellation would leave the future unready past kHangLimit.
  EXPECT_EQ(ended.get_future().wait_for(qv_testing::kHangLimit), std::future_status::ready);
}

// ---- a closed entry stays closed ----

TEST(TimerEntryWrites, AWriteThatDoesNotCloseNeverReopensOrShortensAClosedEntry) {
  // Somebody closed the entry under the running timer; the pause's write
  // must leave the end and the total alone.
  Services s(Backend::Sqlite);
  ASSERT_TRUE(run(s.timer->start(s.user, std::nullopt, std::nullopt, std::nullopt)));
  auto id = s.current_entry();
  s.clock->advance_secs(30);
  // Closes the entry at kStart plus 50 s with a 50 s total, though only 30 s have run on the
  // timer.
  s.db->exec("UPDATE time_entries SET ended_at_ms = 1750000050000, duration_ms = 50000 WHERE id = '" +
             id.to_string() + "'");
  (void)run(s.timer->pause());
  // The pause's own result is ignored; only the row matters, and it must keep the outside end and
  // total.
  EXPECT_EQ(s.db->one("SELECT ended_at_ms, duration_ms FROM time_entries WHERE id = '" + id.to_string() + "'"),
            "1750000050000|50000");
}

// Concurrent pause and stop, over and over, on several threads: whichever
// comes first, the entry ends up closed with the total, never reopened by a
// late pause write, and nothing deadlocks.
TEST(TimerRace, ConcurrentPauseAndStopNeverLeaveAnOpenEntry) {
  Services s(Backend::Sqlite);
  // Each iteration starts one entry and races a pause against a stop on it, giving 500 rows in
  // all.
  constexpr int kIterations = 500;
  std::atomic<int> pause_first{0}, stop_first{0}, open_entries{0};
  // Four threads share one io_context, with a 240 s limit; finished is false if the body does not
  // complete in time.
  bool finished = run_threaded(4, std::chrono::seconds(240), [&](boost::asio::io_context& io) -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::optional<std::string> no_note;
    for (int i = 0; i < kIterations; ++i) {
      // The previous round always ended with a successful stop, so each start finds the timer
      // stopped.
      auto started = co_await s.timer->start(s.user, no_note, std::nullopt, std::nullopt);
      EXPECT_TRUE(started) << outcome_text(started);
      auto snap = co_await s.timer->snapshot();
      auto id = *snap.state.time_entry_id();
      // The same 1.5 s is counted in every round, whichever of the two operations wins.
      s.clock->advance_millis(1500);
      // Each on its own strand of the multi-threaded context, asked for in
      // alternating order.
      // A few yields first, varied per round, so either may win the lock.
      auto late_pause = [&](int yields) -> Task<qv_core::Status> {
        co_await yield(yields);
        co_return co_await s.timer->pause();
      };
      auto late_stop = [&](int yields) -> Task<qv_core::Status> {
        co_await yield(yields);
        co_return co_await s.timer->stop();
      };
      // The pause yields i % 3 times and the stop (i / 3) % 3 times, which covers all nine pairs
      // of yield counts.
      auto pause = boost::asio::co_spawn(boost::asio::make_strand(io), late_pause(i % 3),
                                         boost::asio::use_awaitable);
      auto stop = boost::asio::co_spawn(boost::asio::make_strand(io), late_stop((i / 3) % 3),
                                        boost::asio::use_awaitable);
      qv_core::Status paused, stopped;
      // Even rounds put the pause first in the && awaiting both, odd rounds put the stop first.
      // The tie order matches the operands.
      if (i % 2 == 0) {
        // Named first: g++ 12 may destroy a temporary inside co_await twice.
        auto both = std::move(pause) && std::move(stop);
        std::tie(paused, stopped) = co_await std::move(both);
      } else {
        auto both = std::move(stop) && std::move(pause);
        std::tie(stopped, paused) = co_await std::move(both);
      }
      // The stop succeeds in either order, because it accepts a running timer and a paused one
      // alike.
      EXPECT_TRUE(stopped) << outcome_text(stopped);
      if (paused) {
        ++pause_first;
      } else {
        // If the stop won, the timer is already stopped, and the late pause must be refused with
        // the no-active-timer text.
        EXPECT_EQ(outcome_text(paused), kNoActive);
        ++stop_first;
      }
      auto entry = co_await s.entries->get(id);
      // A failed read, a missing row or a row without an end all count as an open entry.
      if (!entry || !*entry || !(*entry)->ended_at) ++open_entries;
    }
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(open_entries.load(), 0);
  // The same check made in SQL after all threads have finished.
  EXPECT_EQ(s.db->one("SELECT count(*) FROM time_entries WHERE ended_at_ms IS NULL"), "0");
  EXPECT_EQ(s.db->one("SELECT count(*) FROM time_entries"), std::to_string(kIterations));
  // Every total is the 1.5 s the run lasted (stored as whole seconds).
  EXPECT_EQ(s.db->one("SELECT count(*) FROM time_entries WHERE duration_ms <> 1000"), "0");
  // The split varies from run to run; it is printed, not asserted.
  std::cout << "pause first " << pause_first << ", stop first " << stop_first << "\n";
}

}  // namespace
}  // namespace qv_app::test
