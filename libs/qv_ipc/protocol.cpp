/*
 * Converts the IPC messages to and from JSON, and renders a request as one line for logs. The
 * three tagged unions are written and read by the shared json helpers, keyed by "type" or
 * "status". ReadMessage and WriteMessage step in for Health and Projects, whose content comes from
 * shared records. Before those records are read, the refuse_positional helpers reject arrays where
 * records belong, because the shared readers would otherwise accept them. The json_write/json_read
 * hooks forward to the same functions, so a union nested in an envelope or reply gets the same
 * form. log_form builds its text field by field, quotes strings with append_quoted and puts
 * kWithheld in place of secrets.
 */
#include "qv_ipc/protocol.hpp"

#include <array>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "qv_core/overloaded.hpp"
#include "qv_core/try.hpp"

namespace qv_ipc::protocol {
namespace {

using qv_core::overloaded;

namespace json = qv_core::json;
using json::Decoded;
using json::StructReader;
using json::Value;

// Arrays stand for records only in the envelopes. The shared record readers
// also take the positional form (they serve other formats too), so the
// places where IPC messages carry records are checked for it first.
json::Error positional_refused(const Value& v, std::string_view expected) {
  // This is the ordinary wrong-type error, and expected names the record that should have stood
  // there.
  return json::invalid_type(v, expected);
}

// Only three paths in a health report hold a Duration: pending_idle_decision, timer.elapsed and
// timer.state.accumulated. Missing keys and non-object parents pass here and are left for
// read_health_report to judge.
Decoded<std::monostate> refuse_positional_health(const Value& report) {
  if (const Value* idle = report.find("pending_idle_decision"); idle && idle->is_array())
    return tl::unexpected(positional_refused(*idle, "struct Duration"));
  if (const Value* timer = report.find("timer"); timer && timer->is_object()) {
    if (const Value* elapsed = timer->find("elapsed"); elapsed && elapsed->is_array())
      return tl::unexpected(positional_refused(*elapsed, "struct Duration"));
    if (const Value* state = timer->find("state"); state && state->is_object()) {
      if (const Value* acc = state->find("accumulated"); acc && acc->is_array())
        return tl::unexpected(positional_refused(*acc, "struct Duration"));
    }
  }
  return std::monostate{};
}

// A list that is not an array passes, so read_project_list reports the wrong type itself. Each
// project must be an object. A project without a tasks array is skipped; otherwise each of its
// tasks must be an object.
Decoded<std::monostate> refuse_positional_projects(const Value& list) {
  if (!list.is_array()) return std::monostate{};
  for (const Value& project : list.as_array()) {
    if (!project.is_object()) return tl::unexpected(positional_refused(project, "struct ProjectSummary"));
    const Value* tasks = project.find("tasks");
    if (!tasks || !tasks->is_array()) continue;
    for (const Value& task : tasks->as_array())
      if (!task.is_object()) return tl::unexpected(positional_refused(task, "struct TaskSummary"));
  }
  return std::monostate{};
}

// Reads a message from its object. Health and Projects carry shared records,
// which take an array form that IPC refuses, so they are checked for it
// first; Health's report stands beside the tag in the message's own object.
struct ReadMessage {
  template <typename T>
  Decoded<T> operator()(Value& v, std::type_identity<T> t) const {
    // Health has no field of its own: the report's keys stand beside "type" in v, so v itself is
    // checked and then read as the report.
    if constexpr (std::is_same_v<T, response::Health>) {
      QV_TRY_VOID(refuse_positional_health(v));
      QV_TRY(report, qv_core::records::read_health_report(v));
      return response::Health{std::move(report)};
    } else if constexpr (std::is_same_v<T, response::Projects>) {
      static constexpr std::array<std::string_view, 1> f = {"projects"};
      QV_TRY(r, StructReader::open(v, json::description_of<T>.expected, f, false));
      // required(0) reads "projects", index 0 of f, and fails if the key is missing.
      QV_TRY(list, r.required(0));
      // The check runs before read_project_list so that a project given as an array is refused
      // rather than read positionally.
      QV_TRY_VOID(refuse_positional_projects(*list));
      QV_TRY(projects, qv_core::records::read_project_list(*list));
      return response::Projects{std::move(projects)};
    } else {
      // Every other message is read through the field list of its json_record.
      return json::ReadFields{}(v, t);
    }
  }
};

struct WriteMessage {
  template <typename T>
  void operator()(std::string& out, const T& message) const {
    if constexpr (std::is_same_v<T, response::Health>) {
      // Mirrors ReadMessage: the report's fields go directly beside the tag, not under a "report"
      // key.
      json::write_fields(out, message.report);
    } else {
      json::write_fields(out, message);
    }
  }
};

}  // namespace

// ---- names ----

std::string_view name(const IpcRequest& r) { return json::tag_of(r); }
std::string_view name(const IpcResponse& r) { return json::tag_of(r); }
std::string_view name(const DeviceLinkStatus& s) { return json::tag_of(s); }

// ---- JSON ----

void write_json(std::string& out, const DeviceLinkStatus& v) { json::write_tagged(out, "status", v); }
// WriteMessage is passed so that Health gets its flattened form; DeviceLinkStatus has no such case
// and uses the default writer.
void write_json(std::string& out, const IpcRequest& v) { json::write_tagged(out, "type", v, WriteMessage{}); }
void write_json(std::string& out, const IpcResponse& v) { json::write_tagged(out, "type", v, WriteMessage{}); }
void write_json(std::string& out, const RequestEnvelope& v) { json::write_record(out, v); }
void write_json(std::string& out, const ResponseEnvelope& v) { json::write_record(out, v); }

Decoded<DeviceLinkStatus> read_device_link_status(Value& v) {
  return json::read_tagged<DeviceLinkStatus>(v, "status", "internally tagged enum DeviceLinkStatus");
}

Decoded<IpcRequest> read_request(Value& v) {
  return json::read_tagged<IpcRequest>(v, "type", "internally tagged enum IpcRequest", ReadMessage{});
}

Decoded<IpcResponse> read_response(Value& v) {
  return json::read_tagged<IpcResponse>(v, "type", "internally tagged enum IpcResponse", ReadMessage{});
}

// The envelopes' json_record sets positional = true, so they may also arrive as an array of id,
// version and message.
Decoded<RequestEnvelope> read_request_envelope(Value& v) { return json::read_record<RequestEnvelope>(v); }
Decoded<ResponseEnvelope> read_response_envelope(Value& v) { return json::read_record<ResponseEnvelope>(v); }

// These hooks let a union that is a field of a record be written and read by the same functions as
// a top-level message.
void device_link::json_write(std::string& out, const DeviceLinkStatus& v) { write_json(out, v); }
Decoded<DeviceLinkStatus> device_link::json_read(Value& v, std::type_identity<DeviceLinkStatus>) {
  return read_device_link_status(v);
}
void request::json_write(std::string& out, const IpcRequest& v) { write_json(out, v); }
Decoded<IpcRequest> request::json_read(Value& v, std::type_identity<IpcRequest>) { return read_request(v); }
void response::json_write(std::string& out, const IpcResponse& v) { write_json(out, v); }
Decoded<IpcResponse> response::json_read(Value& v, std::type_identity<IpcResponse>) { return read_response(v); }

// ---- log form ----

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string log_form(const IpcRequest& r) {
  std::string out(name(r));
  // Each helper opens with " { " for the first field and ", " after that; each case closes with "
  // }".
  auto text = [&](std::string_view k, std::string_view v, bool first) {
    out += first ? " { " : ", ";
    out += k;
    out += ": ";
    append_quoted(out, v);
  };
  auto withheld = [&](std::string_view k, bool first) {
    out += first ? " { " : ", ";
    out += k;
    out += ": ";
    out += kWithheld;
  };
  auto optional_int = [&](std::string_view k, const std::optional<std::int64_t>& v, bool first) {
    out += first ? " { " : ", ";
    out += k;
    // For example, project_id 42 gives "project_id: Some(42)" and an absent one gives "project_id:
    // None".
    out += v ? fmt::format(": Some({})", *v) : std::string(": None");
  };
  std::visit(overloaded{
                 [&](const request::Login& l) {
                   text("identifier", l.identifier, true);
                   // The secret is never read, so nothing about it, not even its length, reaches
                   // the log.
                   withheld("secret", false);
                   out += " }";
                 },
                 [&](const request::StartTimer& s) {
                   if (s.note) {
                     out += " { note: Some(";
                     append_quoted(out, *s.note);
                     out += ") }";
                   } else {
                     out += " { note: None }";
                   }
                 },
                 [&](const request::SetActiveProject& s) {
                   optional_int("project_id", s.project_id, true);
                   optional_int("task_id", s.task_id, false);
                   out += " }";
                 },
                 [&](const request::ResolveIdleTime& s) { out += s.keep ? " { keep: true }" : " { keep: false }"; },
                 [&](const request::SetOdooConfig& s) {
                   text("base_url", s.base_url, true);
                   withheld("api_key", false);
                   out += " }";
                 },
                 // A request with fields has its own case above, or this fails to compile.
                 []<typename T>(const T&) requires std::is_empty_v<T> {},
             },
             r);
  return out;
}

}  // namespace qv_ipc::protocol
