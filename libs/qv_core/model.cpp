/*
 * Implements the timer and tracking state machines as immutable values. Each transition checks the
 * current variant alternative and returns either a new state or a CoreError tagged with the state
 * kind, leaving the receiver unchanged. Timer time is an accumulated duration plus the start of
 * the current running span: pause folds the span into accumulated through elapsed_at, and resume
 * opens a new span. Tracking only carries its start timestamp across pause and resume. The JSON
 * functions delegate to the generic json helpers, driven by the json_record descriptions in the
 * header.
 */
#include "qv_core/model.hpp"

#include "qv_core/overloaded.hpp"


namespace qv_core::model {
namespace {

// Each helper names the state kind, so timer and tracking failures report different subjects.
CoreError timer_error(const char* reason) { return CoreError::invalid_state("timer", reason); }
CoreError tracking_error(const char* reason) { return CoreError::invalid_state("tracking", reason); }

using json::Decoded;
using json::Value;

}  // namespace

// ---- timer ----

std::optional<TimeEntryId> TimerState::time_entry_id() const {
  // Stopped carries no entry; both other alternatives do.
  if (auto r = std::get_if<TimerRunning>(&v_)) return r->time_entry_id;
  if (auto p = std::get_if<TimerPaused>(&v_)) return p->time_entry_id;
  return std::nullopt;
}

WallDuration TimerState::elapsed_at(ClockReading now) const {
  return std::visit(overloaded{
                        [](const TimerStopped&) { return WallDuration(); },
                        [](const TimerPaused& p) { return p.accumulated; },
                        [&](const TimerRunning& r) {
                          if (r.steady_start && now.steady) {
                            // Difference of since_boot values: with the span started 100 s after
                            // boot, now at 160 s and 30 s accumulated, the result is 90 s.
                            const auto span = now.steady->since_boot - r.steady_start->since_boot;
                            // A zero or negative span adds nothing, which also keeps the unsigned
                            // cast below from wrapping.
                            if (span.count() <= 0) return r.accumulated;
                            return r.accumulated.saturating_add(
                                WallDuration::from_nanos(static_cast<std::uint64_t>(span.count())));
                          }
                          // Fallback when either reading lacks the steady clocks; wall-clock steps
                          // can shift this span.
                          auto span = now.wall.since(r.started_at);
                          if (!span) return r.accumulated;  // the clock went back
                          return r.accumulated.saturating_add(*span);
                        },
                    },
                    v_);
}

std::optional<std::chrono::nanoseconds> TimerState::slept_while_running(ClockReading now) const {
  const auto* r = std::get_if<TimerRunning>(&v_);
  // Only a running timer with steady readings at both ends can measure sleep.
  if (!r || !r->steady_start || !now.steady) return std::nullopt;
  return now.steady->slept_since(*r->steady_start);
}

Result<TimerState> TimerState::start(TimeEntryId id, ClockReading now) const {
  // Starting is allowed only from stopped, so a running or paused timer must be stopped first.
  if (!is_stopped()) return fail(timer_error("cannot start while a timer is already running or paused"));
  // Accumulated starts at zero, and steady_start is taken from now so elapsed_at can use
  // since_boot later.
  return TimerState(TimerRunning{id, now.wall, WallDuration(), now.steady});
}

Result<TimerState> TimerState::pause(ClockReading now) const {
  auto r = std::get_if<TimerRunning>(&v_);
  if (!r) return fail(timer_error("cannot pause a timer that is not running"));
  // The paused state stores the full total up to now and drops started_at and steady_start.
  return TimerState(TimerPaused{r->time_entry_id, elapsed_at(now)});
}

Result<TimerState> TimerState::resume(ClockReading now) const {
  auto p = std::get_if<TimerPaused>(&v_);
  if (!p) return fail(timer_error("cannot resume a timer that is not paused"));
  // The new span starts at now with the paused total carried over, so time between pause and
  // resume is not counted.
  return TimerState(TimerRunning{p->time_entry_id, now.wall, p->accumulated, now.steady});
}

Result<std::pair<TimerState, WallDuration>> TimerState::stop(ClockReading now) const {
  if (is_stopped()) return fail(timer_error("cannot stop a timer that is not running"));
  // Works from running or paused; the total is computed from the old state before it is replaced
  // with stopped.
  return std::pair{TimerState(), elapsed_at(now)};
}

TimerSnapshot TimerState::snapshot(ClockReading now) const {
  // elapsed and as_of come from the same reading, so they describe the same instant.
  return TimerSnapshot{*this, elapsed_at(now), now.wall};
}

std::string TimerState::debug() const {
  return std::visit(overloaded{
                        [](const TimerStopped&) { return std::string("Stopped"); },
                        [](const TimerRunning& r) {
                          // steady_start is left out here, as it is in the JSON form.
                          return "Running { time_entry_id: " + r.time_entry_id.debug() +
                                 ", started_at: " + r.started_at.debug() +
                                 ", accumulated: " + r.accumulated.debug() + " }";
                        },
                        [](const TimerPaused& p) {
                          return "Paused { time_entry_id: " + p.time_entry_id.debug() +
                                 ", accumulated: " + p.accumulated.debug() + " }";
                        },
                    },
                    v_);
}

std::string TimerSnapshot::debug() const {
  return "TimerSnapshot { state: " + state.debug() + ", elapsed: " + elapsed.debug() + ", as_of: " + as_of.debug() +
         " }";
}

// ---- tracking ----

Result<TrackingState> TrackingState::start(Timestamp now) const {
  // The same rule as the timer: starting is allowed only from stopped.
  if (!is_stopped()) return fail(tracking_error("cannot start tracking that is already active or paused"));
  return TrackingState(TrackingActive{now});
}

Result<TrackingState> TrackingState::pause() const {
  auto a = std::get_if<TrackingActive>(&v_);
  if (!a) return fail(tracking_error("cannot pause tracking that is not active"));
  // started_at survives pause and resume, marking when tracking began rather than the current
  // span.
  return TrackingState(TrackingPaused{a->started_at});
}

Result<TrackingState> TrackingState::resume() const {
  auto p = std::get_if<TrackingPaused>(&v_);
  if (!p) return fail(tracking_error("cannot resume tracking that is not paused"));
  return TrackingState(TrackingActive{p->started_at});
}

Result<TrackingState> TrackingState::stop() const {
  if (is_stopped()) return fail(tracking_error("cannot stop tracking that is not running"));
  // Stopping works from active or paused and keeps nothing.
  return TrackingState();
}

// Unlike the timer snapshot, nothing is computed here; now only stamps as_of.
TrackingSnapshot TrackingState::snapshot(Timestamp now) const { return TrackingSnapshot{*this, now}; }

std::string TrackingState::debug() const {
  return std::visit(overloaded{
                        [](const TrackingStopped&) { return std::string("Stopped"); },
                        [](const TrackingActive& a) { return "Active { started_at: " + a.started_at.debug() + " }"; },
                        [](const TrackingPaused& p) { return "Paused { started_at: " + p.started_at.debug() + " }"; },
                    },
                    v_);
}

std::string TrackingSnapshot::debug() const {
  return "TrackingSnapshot { state: " + state.debug() + ", as_of: " + as_of.debug() + " }";
}

// ---- JSON ----

void write_json(std::string& out, const TimerState& v) { json::write_tagged(out, "status", v.value()); }
void write_json(std::string& out, const TimerSnapshot& v) { json::write_record(out, v); }
void write_json(std::string& out, const TrackingState& v) { json::write_tagged(out, "status", v.value()); }
void write_json(std::string& out, const TrackingSnapshot& v) { json::write_record(out, v); }

Decoded<TimerState> read_timer_state(Value& v) {
  // The "status" tag picks the alternative. TimerRunning's json_record lists no steady_start, so a
  // decoded running timer has no steady clocks to offer elapsed_at.
  return json::read_tagged<TimerState::Variant>(v, "status", "internally tagged enum TimerState");
}

Decoded<TimerSnapshot> read_timer_snapshot(Value& v) { return json::read_record<TimerSnapshot>(v); }

Decoded<TrackingState> read_tracking_state(Value& v) {
  return json::read_tagged<TrackingState::Variant>(v, "status", "internally tagged enum TrackingState");
}

Decoded<TrackingSnapshot> read_tracking_snapshot(Value& v) { return json::read_record<TrackingSnapshot>(v); }

}  // namespace qv_core::model
