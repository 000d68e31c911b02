#include "qv_core/model.hpp"

#include "qv_core/overloaded.hpp"

#include <array>

namespace qv_core::model {
namespace {

CoreError timer_error(const char* reason) { return CoreError::invalid_state("timer", reason); }
CoreError tracking_error(const char* reason) { return CoreError::invalid_state("tracking", reason); }

using json::Decoded;
using json::Value;

template <typename T>
tl::unexpected<json::Error> err(const tl::expected<T, json::Error>& r) {
  return tl::unexpected(r.error());
}

constexpr std::array<std::string_view, 3> kTimerStatuses = {"stopped", "running", "paused"};
constexpr std::array<std::string_view, 3> kTrackingStatuses = {"stopped", "active", "paused"};

}  // namespace

// ---- timer ----

std::optional<TimeEntryId> TimerState::time_entry_id() const {
  if (auto r = std::get_if<TimerRunning>(&v_)) return r->time_entry_id;
  if (auto p = std::get_if<TimerPaused>(&v_)) return p->time_entry_id;
  return std::nullopt;
}

WallDuration TimerState::elapsed_at(Timestamp now) const {
  return std::visit(overloaded{
                        [](const TimerStopped&) { return WallDuration(); },
                        [](const TimerPaused& p) { return p.accumulated; },
                        [&](const TimerRunning& r) {
                          auto span = now.since(r.started_at);
                          if (!span) return r.accumulated;  // the clock went back
                          return r.accumulated.saturating_add(*span);
                        },
                    },
                    v_);
}

Result<TimerState> TimerState::start(TimeEntryId id, Timestamp now) const {
  if (!is_stopped()) return fail(timer_error("cannot start while a timer is already running or paused"));
  return TimerState(TimerRunning{id, now, WallDuration()});
}

Result<TimerState> TimerState::pause(Timestamp now) const {
  auto r = std::get_if<TimerRunning>(&v_);
  if (!r) return fail(timer_error("cannot pause a timer that is not running"));
  return TimerState(TimerPaused{r->time_entry_id, elapsed_at(now)});
}

Result<TimerState> TimerState::resume(Timestamp now) const {
  auto p = std::get_if<TimerPaused>(&v_);
  if (!p) return fail(timer_error("cannot resume a timer that is not paused"));
  return TimerState(TimerRunning{p->time_entry_id, now, p->accumulated});
}

Result<std::pair<TimerState, WallDuration>> TimerState::stop(Timestamp now) const {
  if (is_stopped()) return fail(timer_error("cannot stop a timer that is not running"));
  return std::pair{TimerState(), elapsed_at(now)};
}

TimerSnapshot TimerState::snapshot(Timestamp now) const { return TimerSnapshot{*this, elapsed_at(now), now}; }

std::string TimerState::debug() const {
  return std::visit(overloaded{
                        [](const TimerStopped&) { return std::string("Stopped"); },
                        [](const TimerRunning& r) {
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
  if (!is_stopped()) return fail(tracking_error("cannot start tracking that is already active or paused"));
  return TrackingState(TrackingActive{now});
}

Result<TrackingState> TrackingState::pause() const {
  auto a = std::get_if<TrackingActive>(&v_);
  if (!a) return fail(tracking_error("cannot pause tracking that is not active"));
  return TrackingState(TrackingPaused{a->started_at});
}

Result<TrackingState> TrackingState::resume() const {
  auto p = std::get_if<TrackingPaused>(&v_);
  if (!p) return fail(tracking_error("cannot resume tracking that is not paused"));
  return TrackingState(TrackingActive{p->started_at});
}

Result<TrackingState> TrackingState::stop() const {
  if (is_stopped()) return fail(tracking_error("cannot stop tracking that is not running"));
  return TrackingState();
}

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

void write_json(std::string& out, const TimerState& v) {
  std::visit(overloaded{
                 [&](const TimerStopped&) { out += R"({"status":"stopped"})"; },
                 [&](const TimerRunning& r) {
                   out += R"({"status":"running","time_entry_id":)";
                   json::write_id(out, r.time_entry_id);
                   out += R"(,"started_at":)";
                   json::write_timestamp(out, r.started_at);
                   out += R"(,"accumulated":)";
                   json::write_duration(out, r.accumulated);
                   out += '}';
                 },
                 [&](const TimerPaused& p) {
                   out += R"({"status":"paused","time_entry_id":)";
                   json::write_id(out, p.time_entry_id);
                   out += R"(,"accumulated":)";
                   json::write_duration(out, p.accumulated);
                   out += '}';
                 },
             },
             v.value());
}

void write_json(std::string& out, const TimerSnapshot& v) {
  out += R"({"state":)";
  write_json(out, v.state);
  out += R"(,"elapsed":)";
  json::write_duration(out, v.elapsed);
  out += R"(,"as_of":)";
  json::write_timestamp(out, v.as_of);
  out += '}';
}

void write_json(std::string& out, const TrackingState& v) {
  std::visit(overloaded{
                 [&](const TrackingStopped&) { out += R"({"status":"stopped"})"; },
                 [&](const TrackingActive& a) {
                   out += R"({"status":"active","started_at":)";
                   json::write_timestamp(out, a.started_at);
                   out += '}';
                 },
                 [&](const TrackingPaused& p) {
                   out += R"({"status":"paused","started_at":)";
                   json::write_timestamp(out, p.started_at);
                   out += '}';
                 },
             },
             v.value());
}

void write_json(std::string& out, const TrackingSnapshot& v) {
  out += R"({"state":)";
  write_json(out, v.state);
  out += R"(,"as_of":)";
  json::write_timestamp(out, v.as_of);
  out += '}';
}

Decoded<TimerState> read_timer_state(Value& v) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "internally tagged enum TimerState"));
  auto tag = json::read_tag(v, "status", "internally tagged enum TimerState");
  if (!tag) return err(tag);
  if (*tag == "stopped") return TimerState();
  if (*tag == "running") {
    static constexpr std::array<std::string_view, 3> f = {"time_entry_id", "started_at", "accumulated"};
    auto r = json::StructReader::open(v, "struct variant TimerState::Running", f, false);
    if (!r) return err(r);
    auto id = r->read(0, [](Value& x) { return json::read_id<TimeEntryIdTag>(x); });
    if (!id) return err(id);
    auto at = r->read(1, [](Value& x) { return json::read_timestamp(x); });
    if (!at) return err(at);
    auto acc = r->read(2, [](Value& x) { return json::read_duration(x); });
    if (!acc) return err(acc);
    return TimerState(TimerRunning{*id, *at, *acc});
  }
  if (*tag == "paused") {
    static constexpr std::array<std::string_view, 2> f = {"time_entry_id", "accumulated"};
    auto r = json::StructReader::open(v, "struct variant TimerState::Paused", f, false);
    if (!r) return err(r);
    auto id = r->read(0, [](Value& x) { return json::read_id<TimeEntryIdTag>(x); });
    if (!id) return err(id);
    auto acc = r->read(1, [](Value& x) { return json::read_duration(x); });
    if (!acc) return err(acc);
    return TimerState(TimerPaused{*id, *acc});
  }
  return tl::unexpected(json::unknown_variant(v.find("status")->pos(), *tag, kTimerStatuses));
}

Decoded<TimerSnapshot> read_timer_snapshot(Value& v) {
  static constexpr std::array<std::string_view, 3> f = {"state", "elapsed", "as_of"};
  auto r = json::StructReader::open(v, "struct TimerSnapshot", f, false);
  if (!r) return err(r);
  auto state = r->read(0, [](Value& x) { return read_timer_state(x); });
  if (!state) return err(state);
  auto elapsed = r->read(1, [](Value& x) { return json::read_duration(x); });
  if (!elapsed) return err(elapsed);
  auto as_of = r->read(2, [](Value& x) { return json::read_timestamp(x); });
  if (!as_of) return err(as_of);
  return TimerSnapshot{std::move(*state), *elapsed, *as_of};
}

Decoded<TrackingState> read_tracking_state(Value& v) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "internally tagged enum TrackingState"));
  auto tag = json::read_tag(v, "status", "internally tagged enum TrackingState");
  if (!tag) return err(tag);
  if (*tag == "stopped") return TrackingState();
  const bool active = *tag == "active";
  if (active || *tag == "paused") {
    static constexpr std::array<std::string_view, 1> f = {"started_at"};
    auto r = json::StructReader::open(
        v, active ? "struct variant TrackingState::Active" : "struct variant TrackingState::Paused", f, false);
    if (!r) return err(r);
    auto at = r->read(0, [](Value& x) { return json::read_timestamp(x); });
    if (!at) return err(at);
    if (active) return TrackingState(TrackingActive{*at});
    return TrackingState(TrackingPaused{*at});
  }
  return tl::unexpected(json::unknown_variant(v.find("status")->pos(), *tag, kTrackingStatuses));
}

Decoded<TrackingSnapshot> read_tracking_snapshot(Value& v) {
  static constexpr std::array<std::string_view, 2> f = {"state", "as_of"};
  auto r = json::StructReader::open(v, "struct TrackingSnapshot", f, false);
  if (!r) return err(r);
  auto state = r->read(0, [](Value& x) { return read_tracking_state(x); });
  if (!state) return err(state);
  auto as_of = r->read(1, [](Value& x) { return json::read_timestamp(x); });
  if (!as_of) return err(as_of);
  return TrackingSnapshot{std::move(*state), *as_of};
}

}  // namespace qv_core::model
