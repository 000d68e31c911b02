#pragma once

// Records that travel over IPC to the desktop program, so both programs link
// them from here: the health report of the dashboard and the project records
// of the Odoo server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv_core/json_mapping.hpp"
#include "qv_core/model.hpp"
#include "qv_core/time.hpp"

namespace qv_core::records {

struct TaskSummary {
  std::int64_t id = 0;
  std::string name;
  // TaskSummary { id: 7, name: "Design" }
  std::string debug() const;
  friend bool operator==(const TaskSummary&, const TaskSummary&) = default;
};

struct ProjectSummary {
  std::int64_t id = 0;
  std::string name;
  std::vector<TaskSummary> tasks;
  // ProjectSummary { id: 42, name: "Website", tasks: [TaskSummary { ... }] }
  std::string debug() const;
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// The project, and optionally the task, chosen for time tracking.
struct ActiveProject {
  std::int64_t project_id = 0;
  std::optional<std::int64_t> task_id;
  // ActiveProject { project_id: 42, task_id: Some(7) }
  std::string debug() const;
  friend bool operator==(const ActiveProject&, const ActiveProject&) = default;
};

struct HealthReport {
  Timestamp as_of;
  model::TimerSnapshot timer;
  model::TrackingSnapshot tracking;
  std::uint64_t pending_sync_entries = 0;
  std::uint64_t screenshot_count = 0;
  std::optional<WallDuration> pending_idle_decision;
  std::uint64_t recorded_today_seconds = 0;
  // HealthReport { as_of: Timestamp(...), timer: TimerSnapshot { ... }, ... }
  std::string debug() const;
  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

// ---- JSON forms ----
//
// Objects with the keys in declaration order ("tasks" always present), read
// strictly (unknown keys skipped; a repeated key, a missing field or a value
// of the wrong type fails). Task and project summaries may also be arrays of
// their field values in declaration order.

constexpr auto json_record(std::type_identity<TaskSummary>) {
  using T = TaskSummary;
  return json::record<T>("struct TaskSummary", {.positional = true}, json::field("id", &T::id),
                         json::field("name", &T::name));
}

constexpr auto json_record(std::type_identity<ProjectSummary>) {
  using T = ProjectSummary;
  return json::record<T>("struct ProjectSummary", {.positional = true}, json::field("id", &T::id),
                         json::field("name", &T::name), json::field("tasks", &T::tasks));
}

constexpr auto json_record(std::type_identity<ActiveProject>) {
  using T = ActiveProject;
  return json::record<T>("struct ActiveProject", {}, json::field("project_id", &T::project_id),
                         json::field("task_id", &T::task_id));
}

constexpr auto json_record(std::type_identity<HealthReport>) {
  using T = HealthReport;
  return json::record<T>("struct HealthReport", {}, json::field("as_of", &T::as_of), json::field("timer", &T::timer),
                         json::field("tracking", &T::tracking),
                         json::field("pending_sync_entries", &T::pending_sync_entries),
                         json::field("screenshot_count", &T::screenshot_count),
                         json::field("pending_idle_decision", &T::pending_idle_decision),
                         json::field("recorded_today_seconds", &T::recorded_today_seconds));
}

void write_json(std::string& out, const TaskSummary& v);
void write_json(std::string& out, const ProjectSummary& v);
void write_json(std::string& out, const ActiveProject& v);
// The health report's keys only, without braces, so a tagged reply can put
// its own tag first ({"type":"Health", ...}).
void write_json_members(std::string& out, const HealthReport& v);
void write_json(std::string& out, const HealthReport& v);

json::Decoded<ProjectSummary> read_project_summary(json::Value& v);
json::Decoded<std::vector<ProjectSummary>> read_project_list(json::Value& v);
json::Decoded<ActiveProject> read_active_project(json::Value& v);
// Reads the report's keys from an object (other keys, such as a reply's tag, are skipped).
json::Decoded<HealthReport> read_health_report(json::Value& v);

}  // namespace qv_core::records
