/*
 * Implements the debug text and the JSON entry points of the IPC records. The writers and readers
 * hand each record to the generic record mapping declared beside the types, so field names, key
 * order and reading rules live there. The debug forms nest each member record's own debug output.
 */
#include "qv_core/records.hpp"

#include <fmt/format.h>

namespace qv_core::records {
namespace {

using json::Decoded;
using json::Value;

}  // namespace

std::string TaskSummary::debug() const {
  return fmt::format("TaskSummary {{ id: {}, name: {} }}", id, debug_quoted(name));
}

// Tasks are joined with ", " and no trailing separator, so an empty list prints as tasks: [].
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

// The optional idle decision prints as Some(...) around the duration's debug form, or as None.
std::string HealthReport::debug() const {
  return fmt::format(
      "HealthReport {{ as_of: {}, timer: {}, tracking: {}, pending_sync_entries: {}, screenshot_count: {}, "
      "pending_idle_decision: {}, recorded_today_seconds: {} }}",
      as_of.debug(), timer.debug(), tracking.debug(), pending_sync_entries, screenshot_count,
      pending_idle_decision ? "Some(" + pending_idle_decision->debug() + ")" : std::string("None"),
      recorded_today_seconds);
}

void write_json(std::string& out, const TaskSummary& v) { json::write_record(out, v); }
void write_json(std::string& out, const ProjectSummary& v) { json::write_record(out, v); }
void write_json(std::string& out, const ActiveProject& v) { json::write_record(out, v); }
void write_json(std::string& out, const HealthReport& v) { json::write_record(out, v); }

// Relies on the field writer putting a comma before every key. With out holding {"type":"Health",
// the output gains ,"as_of":..., and erasing the character at the old end leaves one comma. The
// caller adds the closing brace.
void write_json_members(std::string& out, const HealthReport& v) {
  const std::size_t at = out.size();
  json::write_fields(out, v);
  out.erase(at, 1);  // the comma before the first key
}

Decoded<ProjectSummary> read_project_summary(Value& v) { return json::read_record<ProjectSummary>(v); }
Decoded<std::vector<ProjectSummary>> read_project_list(Value& v) {
  return json::read_value<std::vector<ProjectSummary>>(v);
}
Decoded<ActiveProject> read_active_project(Value& v) { return json::read_record<ActiveProject>(v); }
Decoded<HealthReport> read_health_report(Value& v) { return json::read_record<HealthReport>(v); }

}  // namespace qv_core::records
