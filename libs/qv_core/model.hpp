#pragma once

// The timer and tracking state values with their pure transition rules, the
// snapshots that travel to the desktop, and the records the repositories store.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/json_mapping.hpp"
#include "qv_core/time.hpp"

namespace qv_core::model {

// ---- timer ----

struct TimerStopped {
  friend bool operator==(const TimerStopped&, const TimerStopped&) = default;
};
struct TimerRunning {
  TimeEntryId time_entry_id;
  Timestamp started_at;      // when the current running span began
  WallDuration accumulated;  // time counted before that span
  // The steady clocks at started_at, when the span began on a reading that
  // had them: the span is then the time since boot that passed, which a step
  // of the wall clock does not move, and the time the machine slept during
  // it is known. Kept in memory only (the JSON form has no such key).
  std::optional<SteadyReading> steady_start{};
  friend bool operator==(const TimerRunning&, const TimerRunning&) = default;
};
struct TimerPaused {
  TimeEntryId time_entry_id;
  WallDuration accumulated;  // all time counted so far
  friend bool operator==(const TimerPaused&, const TimerPaused&) = default;
};

struct TimerSnapshot;

class TimerState {
 public:
  using Variant = std::variant<TimerStopped, TimerRunning, TimerPaused>;

  TimerState() = default;
  TimerState(Variant v) : v_(std::move(v)) {}  // NOLINT

  static TimerState stopped() { return TimerState(); }

  bool is_stopped() const { return std::holds_alternative<TimerStopped>(v_); }
  bool is_running() const { return std::holds_alternative<TimerRunning>(v_); }
  bool is_paused() const { return std::holds_alternative<TimerPaused>(v_); }
  const Variant& value() const { return v_; }
  // The time entry of a running or paused timer.
  std::optional<TimeEntryId> time_entry_id() const;

  // Total counted time at now: zero when stopped, accumulated when paused,
  // accumulated plus the running span when running. The span is the time
  // since boot that passed since it began when both readings have it, else
  // now - started_at on the wall clock; a negative span counts as zero, and
  // the sum saturates instead of overflowing.
  WallDuration elapsed_at(ClockReading now) const;
  // How long the machine slept during the running span up to now; none when
  // the timer is not running or either reading lacks the steady clocks.
  std::optional<std::chrono::nanoseconds> slept_while_running(ClockReading now) const;

  Result<TimerState> start(TimeEntryId id, ClockReading now) const;
  Result<TimerState> pause(ClockReading now) const;
  Result<TimerState> resume(ClockReading now) const;
  // The stopped state together with the total elapsed time at now.
  Result<std::pair<TimerState, WallDuration>> stop(ClockReading now) const;
  // as_of is the wall instant of now.
  TimerSnapshot snapshot(ClockReading now) const;

  std::string debug() const;
  friend bool operator==(const TimerState&, const TimerState&) = default;

 private:
  Variant v_;
};

struct TimerSnapshot {
  TimerState state;
  WallDuration elapsed;
  Timestamp as_of;
  // TimerSnapshot { state: ..., elapsed: ..., as_of: ... }
  std::string debug() const;
  friend bool operator==(const TimerSnapshot&, const TimerSnapshot&) = default;
};

// ---- tracking ----

struct TrackingStopped {
  friend bool operator==(const TrackingStopped&, const TrackingStopped&) = default;
};
struct TrackingActive {
  Timestamp started_at;
  friend bool operator==(const TrackingActive&, const TrackingActive&) = default;
};
struct TrackingPaused {
  Timestamp started_at;
  friend bool operator==(const TrackingPaused&, const TrackingPaused&) = default;
};

struct TrackingSnapshot;

class TrackingState {
 public:
  using Variant = std::variant<TrackingStopped, TrackingActive, TrackingPaused>;

  TrackingState() = default;
  TrackingState(Variant v) : v_(std::move(v)) {}  // NOLINT

  bool is_stopped() const { return std::holds_alternative<TrackingStopped>(v_); }
  bool is_active() const { return std::holds_alternative<TrackingActive>(v_); }
  bool is_paused() const { return std::holds_alternative<TrackingPaused>(v_); }
  const Variant& value() const { return v_; }

  Result<TrackingState> start(Timestamp now) const;
  Result<TrackingState> pause() const;
  Result<TrackingState> resume() const;
  Result<TrackingState> stop() const;
  TrackingSnapshot snapshot(Timestamp now) const;

  std::string debug() const;
  friend bool operator==(const TrackingState&, const TrackingState&) = default;

 private:
  Variant v_;
};

struct TrackingSnapshot {
  TrackingState state;
  Timestamp as_of;
  // TrackingSnapshot { state: ..., as_of: ... }
  std::string debug() const;
  friend bool operator==(const TrackingSnapshot&, const TrackingSnapshot&) = default;
};

// ---- JSON forms (shared with the desktop program) ----
//
// The states are objects tagged by "status"; the snapshots plain objects.

constexpr auto json_record(std::type_identity<TimerStopped>) { return json::tagged<TimerStopped>("stopped", "", {}); }
constexpr auto json_record(std::type_identity<TimerRunning>) {
  using T = TimerRunning;
  return json::tagged<T>("running", "struct variant TimerState::Running", {},
                         json::field("time_entry_id", &T::time_entry_id), json::field("started_at", &T::started_at),
                         json::field("accumulated", &T::accumulated));
}
constexpr auto json_record(std::type_identity<TimerPaused>) {
  using T = TimerPaused;
  return json::tagged<T>("paused", "struct variant TimerState::Paused", {},
                         json::field("time_entry_id", &T::time_entry_id), json::field("accumulated", &T::accumulated));
}
constexpr auto json_record(std::type_identity<TimerSnapshot>) {
  using T = TimerSnapshot;
  return json::record<T>("struct TimerSnapshot", {}, json::field("state", &T::state),
                         json::field("elapsed", &T::elapsed), json::field("as_of", &T::as_of));
}
constexpr auto json_record(std::type_identity<TrackingStopped>) {
  return json::tagged<TrackingStopped>("stopped", "", {});
}
constexpr auto json_record(std::type_identity<TrackingActive>) {
  using T = TrackingActive;
  return json::tagged<T>("active", "struct variant TrackingState::Active", {}, json::field("started_at", &T::started_at));
}
constexpr auto json_record(std::type_identity<TrackingPaused>) {
  using T = TrackingPaused;
  return json::tagged<T>("paused", "struct variant TrackingState::Paused", {}, json::field("started_at", &T::started_at));
}
constexpr auto json_record(std::type_identity<TrackingSnapshot>) {
  using T = TrackingSnapshot;
  return json::record<T>("struct TrackingSnapshot", {}, json::field("state", &T::state),
                         json::field("as_of", &T::as_of));
}

void write_json(std::string& out, const TimerState& v);
void write_json(std::string& out, const TimerSnapshot& v);
void write_json(std::string& out, const TrackingState& v);
void write_json(std::string& out, const TrackingSnapshot& v);
json::Decoded<TimerState> read_timer_state(json::Value& v);
json::Decoded<TimerSnapshot> read_timer_snapshot(json::Value& v);
json::Decoded<TrackingState> read_tracking_state(json::Value& v);
json::Decoded<TrackingSnapshot> read_tracking_snapshot(json::Value& v);
// How the states are read and written as fields of other records.
inline void json_write(std::string& out, const TimerState& v) { write_json(out, v); }
inline void json_write(std::string& out, const TrackingState& v) { write_json(out, v); }
inline json::Decoded<TimerState> json_read(json::Value& v, std::type_identity<TimerState>) {
  return read_timer_state(v);
}
inline json::Decoded<TrackingState> json_read(json::Value& v, std::type_identity<TrackingState>) {
  return read_tracking_state(v);
}

// ---- records of the repositories ----

struct User {
  UserId id;
  std::string display_name;
  std::string email;
  std::string provider;
  friend bool operator==(const User&, const User&) = default;
};

struct Session {
  SessionId id;
  UserId user_id;
  DeviceId device_id;
  Timestamp created_at;
  std::optional<Timestamp> expires_at;
  bool revoked = false;
  friend bool operator==(const Session&, const Session&) = default;
};

struct TimeEntry {
  TimeEntryId id;
  UserId user_id;
  DeviceId device_id;
  Timestamp started_at;
  std::optional<Timestamp> ended_at;  // absent while the entry is open
  WallDuration duration;
  std::optional<std::string> note;
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  friend bool operator==(const TimeEntry&, const TimeEntry&) = default;
};

}  // namespace qv_core::model
