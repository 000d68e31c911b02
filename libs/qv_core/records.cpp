#include "qv_core/records.hpp"

#include <array>

#include <fmt/format.h>

#include "qv_core/try.hpp"

namespace qv_core::records {
namespace {

using json::Decoded;
using json::StructReader;
using json::Value;

}  // namespace

std::string TaskSummary::debug() const {
  return fmt::format("TaskSummary {{ id: {}, name: {} }}", id, debug_quoted(name));
}

std::string ProjectSummary::debug() const {
  std::string list;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i) list += ", ";
    list += tasks[i].debug();
  }
  return fmt::format("ProjectSummary {{ id: {}, name: {}, tasks: [{}] }}", id, debug_quoted(name), list);
}

std::string ActiveProject::debug() const {
  return fmt::format("ActiveProject {{ project_id: {}, task_id: {} }}", project_id,
                     task_id ? fmt::format("Some({})", *task_id) : std::string("None"));
}

std::string HealthReport::debug() const {
  return fmt::format(
      "HealthReport {{ as_of: {}, timer: {}, tracking: {}, pending_sync_entries: {}, screenshot_count: {}, "
      "pending_idle_decision: {}, recorded_today_seconds: {} }}",
      as_of.debug(), timer.debug(), tracking.debug(), pending_sync_entries, screenshot_count,
      pending_idle_decision ? "Some(" + pending_idle_decision->debug() + ")" : std::string("None"),
      recorded_today_seconds);
}

void write_json(std::string& out, const TaskSummary& v) {
  out += R"({"id":)";
  json::write_int(out, v.id);
  out += R"(,"name":)";
  json::write_string(out, v.name);
  out += '}';
}

void write_json(std::string& out, const ProjectSummary& v) {
  out += R"({"id":)";
  json::write_int(out, v.id);
  out += R"(,"name":)";
  json::write_string(out, v.name);
  out += R"(,"tasks":[)";
  for (std::size_t i = 0; i < v.tasks.size(); ++i) {
    if (i) out += ',';
    write_json(out, v.tasks[i]);
  }
  out += "]}";
}

void write_json(std::string& out, const ActiveProject& v) {
  out += R"({"project_id":)";
  json::write_int(out, v.project_id);
  out += R"(,"task_id":)";
  json::write_optional_int(out, v.task_id);
  out += '}';
}

void write_json_members(std::string& out, const HealthReport& v) {
  out += R"("as_of":)";
  json::write_timestamp(out, v.as_of);
  out += R"(,"timer":)";
  model::write_json(out, v.timer);
  out += R"(,"tracking":)";
  model::write_json(out, v.tracking);
  out += R"(,"pending_sync_entries":)";
  json::write_uint(out, v.pending_sync_entries);
  out += R"(,"screenshot_count":)";
  json::write_uint(out, v.screenshot_count);
  out += R"(,"pending_idle_decision":)";
  if (v.pending_idle_decision) {
    json::write_duration(out, *v.pending_idle_decision);
  } else {
    out += "null";
  }
  out += R"(,"recorded_today_seconds":)";
  json::write_uint(out, v.recorded_today_seconds);
}

void write_json(std::string& out, const HealthReport& v) {
  out += '{';
  write_json_members(out, v);
  out += '}';
}

Decoded<TaskSummary> read_task_summary(Value& v) {
  static constexpr std::array<std::string_view, 2> f = {"id", "name"};
  QV_TRY(r, StructReader::open(v, "struct TaskSummary", f, true));
  QV_TRY(id, r.read(0, json::read_i64));
  QV_TRY(name, r.read(1, json::take_string));
  return TaskSummary{id, std::move(name)};
}

Decoded<ProjectSummary> read_project_summary(Value& v) {
  static constexpr std::array<std::string_view, 3> f = {"id", "name", "tasks"};
  QV_TRY(r, StructReader::open(v, "struct ProjectSummary", f, true));
  QV_TRY(id, r.read(0, json::read_i64));
  QV_TRY(name, r.read(1, json::take_string));
  QV_TRY(list, r.required(2));
  if (!list->is_array()) return tl::unexpected(json::in_field(json::invalid_type(*list, "a sequence"), "tasks"));
  std::vector<TaskSummary> tasks;
  tasks.reserve(list->as_array().size());
  for (auto& t : list->as_array()) {
    QV_TRY(task, read_task_summary(t));
    tasks.push_back(std::move(task));
  }
  return ProjectSummary{id, std::move(name), std::move(tasks)};
}

Decoded<std::vector<ProjectSummary>> read_project_list(Value& v) {
  if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<ProjectSummary> out;
  out.reserve(v.as_array().size());
  for (auto& p : v.as_array()) {
    QV_TRY(project, read_project_summary(p));
    out.push_back(std::move(project));
  }
  return out;
}

Decoded<ActiveProject> read_active_project(Value& v) {
  static constexpr std::array<std::string_view, 2> f = {"project_id", "task_id"};
  QV_TRY(r, StructReader::open(v, "struct ActiveProject", f, false));
  QV_TRY(project, r.read(0, json::read_i64));
  std::optional<std::int64_t> task;
  if (Value* t = r.optional(1)) {
    QV_TRY(id, json::read_i64(*t).map_error([](json::Error e) { return json::in_field(std::move(e), "task_id"); }));
    task = id;
  }
  return ActiveProject{project, task};
}

Decoded<HealthReport> read_health_report(Value& v) {
  static constexpr std::array<std::string_view, 7> f = {
      "as_of",           "timer", "tracking", "pending_sync_entries", "screenshot_count", "pending_idle_decision",
      "recorded_today_seconds"};
  QV_TRY(r, StructReader::open(v, "struct HealthReport", f, false));
  QV_TRY(as_of, r.read(0, json::read_timestamp));
  QV_TRY(timer, r.read(1, model::read_timer_snapshot));
  QV_TRY(tracking, r.read(2, model::read_tracking_snapshot));
  QV_TRY(pending, r.read(3, json::read_u64));
  QV_TRY(shots, r.read(4, json::read_u64));
  std::optional<WallDuration> idle;
  if (Value* d = r.optional(5)) {
    QV_TRY(dur, json::read_duration(*d).map_error(
                    [](json::Error e) { return json::in_field(std::move(e), "pending_idle_decision"); }));
    idle = dur;
  }
  QV_TRY(today, r.read(6, json::read_u64));
  return HealthReport{as_of, std::move(timer), std::move(tracking), pending, shots, idle, today};
}

}  // namespace qv_core::records
