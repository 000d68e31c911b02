#include "qv_ipc/protocol.hpp"

#include "qv_core/overloaded.hpp"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "qv_core/try.hpp"

namespace qv_ipc::protocol {
namespace {

using qv_core::overloaded;

namespace json = qv_core::json;
using json::Decoded;
using json::StructReader;
using json::Value;

constexpr std::array<std::string_view, 23> kRequestNames = {
    "Ping",          "GetHealth",      "Login",           "Logout",          "StartTimer",
    "PauseTimer",    "ResumeTimer",    "StopTimer",       "StartTracking",   "PauseTracking",
    "ResumeTracking", "StopTracking",  "TriggerSync",     "ListProjects",    "SetActiveProject",
    "GetActiveProject", "WhoAmI",      "ResolveIdleTime", "GetDashboardLink", "GetOdooConfig",
    "SetOdooConfig", "StartDeviceLink", "GetDeviceLinkStatus"};
static_assert(kRequestNames.size() == std::variant_size_v<IpcRequest>);

constexpr std::array<std::string_view, 12> kResponseNames = {
    "Pong",  "Health",        "LoggedIn",   "CurrentUser",       "Ack",          "Projects",
    "ActiveProjectInfo", "Error", "DashboardLink", "OdooConfig", "DeviceLinkStarted", "DeviceLinkStatus"};
static_assert(kResponseNames.size() == std::variant_size_v<IpcResponse>);

constexpr std::array<std::string_view, 5> kStatusNames = {"Idle", "Pending", "Approved", "Denied", "Failed"};
static_assert(kStatusNames.size() == std::variant_size_v<DeviceLinkStatus>);

// ---- writing helpers ----

void write_optional_string(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::write_string(out, *v);
  } else {
    out += "null";
  }
}

// `{"<tag>":"<name>"` (no closing brace).
void open_tagged(std::string& out, std::string_view tag, std::string_view name) {
  out += "{\"";
  out += tag;
  out += "\":\"";
  out += name;  // names are plain ASCII identifiers
  out += '"';
}

void key(std::string& out, std::string_view k) {
  out += ",\"";
  out += k;
  out += "\":";
}

// ---- reading helpers ----

Decoded<std::optional<std::string>> optional_string(StructReader& r, std::size_t i) {
  Value* v = r.optional(i);
  if (!v) return std::optional<std::string>();
  QV_TRY(s, json::take_string(*v));
  return std::optional<std::string>(std::move(s));
}

Decoded<std::optional<std::int64_t>> optional_i64(StructReader& r, std::size_t i) {
  Value* v = r.optional(i);
  if (!v) return std::optional<std::int64_t>();
  QV_TRY(n, json::read_i64(*v));
  return std::optional<std::int64_t>(n);
}

// The index of the tag's name in names, or an "unknown variant" error.
template <std::size_t N>
Decoded<std::size_t> tag_index(Value& object, std::string_view tag, std::string_view expected,
                               const std::array<std::string_view, N>& names) {
  if (!object.is_object()) return tl::unexpected(json::invalid_type(object, expected));
  QV_TRY(got, json::read_tag(object, tag, expected));
  for (std::size_t i = 0; i < N; ++i)
    if (got == names[i]) return i;
  return tl::unexpected(json::unknown_variant(object.find(tag)->pos(), got, names));
}

// Arrays stand for records only in the envelopes. The shared record readers
// also take the positional form (they serve other formats too), so the
// places where IPC messages carry records are checked for it first.
json::Error positional_refused(const Value& v, std::string_view expected) {
  return json::invalid_type(v, expected);
}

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

std::string variant_expected(std::string_view union_name, std::string_view variant) {
  return fmt::format("struct variant {}::{}", union_name, variant);
}

}  // namespace

// ---- names ----

std::string_view name(const IpcRequest& r) { return kRequestNames[r.index()]; }
std::string_view name(const IpcResponse& r) { return kResponseNames[r.index()]; }
std::string_view name(const DeviceLinkStatus& s) { return kStatusNames[s.index()]; }

// ---- writing ----

void write_json(std::string& out, const DeviceLinkStatus& v) {
  open_tagged(out, "status", name(v));
  std::visit(overloaded{
                 [&](const device_link::Approved& a) {
                   key(out, "display_name");
                   json::write_string(out, a.display_name);
                 },
                 [&](const device_link::Failed& f) {
                   key(out, "message");
                   json::write_string(out, f.message);
                 },
                 [](const auto&) {},
             },
             v);
  out += '}';
}

void write_json(std::string& out, const IpcRequest& v) {
  open_tagged(out, "type", name(v));
  std::visit(overloaded{
                 [&](const request::Login& r) {
                   key(out, "identifier");
                   json::write_string(out, r.identifier);
                   key(out, "secret");
                   json::write_string(out, r.secret.reveal());
                 },
                 [&](const request::StartTimer& r) {
                   key(out, "note");
                   write_optional_string(out, r.note);
                 },
                 [&](const request::SetActiveProject& r) {
                   key(out, "project_id");
                   json::write_optional_int(out, r.project_id);
                   key(out, "task_id");
                   json::write_optional_int(out, r.task_id);
                 },
                 [&](const request::ResolveIdleTime& r) {
                   key(out, "keep");
                   json::write_bool(out, r.keep);
                 },
                 [&](const request::SetOdooConfig& r) {
                   key(out, "base_url");
                   json::write_string(out, r.base_url);
                   key(out, "api_key");
                   json::write_string(out, r.api_key.reveal());
                 },
                 [](const auto&) {},
             },
             v);
  out += '}';
}

void write_json(std::string& out, const IpcResponse& v) {
  open_tagged(out, "type", name(v));
  std::visit(overloaded{
                 [&](const response::Health& r) {
                   out += ',';
                   qv_core::records::write_json_members(out, r.report);
                 },
                 [&](const response::LoggedIn& r) {
                   key(out, "display_name");
                   json::write_string(out, r.display_name);
                 },
                 [&](const response::CurrentUser& r) {
                   key(out, "display_name");
                   write_optional_string(out, r.display_name);
                 },
                 [&](const response::Projects& r) {
                   key(out, "projects");
                   out += '[';
                   for (std::size_t i = 0; i < r.projects.size(); ++i) {
                     if (i) out += ',';
                     qv_core::records::write_json(out, r.projects[i]);
                   }
                   out += ']';
                 },
                 [&](const response::ActiveProjectInfo& r) {
                   key(out, "active");
                   if (r.active) {
                     qv_core::records::write_json(out, *r.active);
                   } else {
                     out += "null";
                   }
                 },
                 [&](const response::Error& r) {
                   key(out, "message");
                   json::write_string(out, r.message);
                 },
                 [&](const response::DashboardLink& r) {
                   key(out, "url");
                   json::write_string(out, r.url);
                 },
                 [&](const response::OdooConfig& r) {
                   key(out, "base_url");
                   write_optional_string(out, r.base_url);
                   key(out, "api_key");
                   if (r.api_key) {
                     json::write_string(out, r.api_key->reveal());
                   } else {
                     out += "null";
                   }
                 },
                 [&](const response::DeviceLinkStarted& r) {
                   key(out, "auth_url");
                   json::write_string(out, r.auth_url);
                 },
                 [&](const response::DeviceLinkStatus& r) {
                   key(out, "status");
                   write_json(out, r.status);
                 },
                 [](const auto&) {},
             },
             v);
  out += '}';
}

void write_json(std::string& out, const RequestEnvelope& v) {
  out += R"({"id":)";
  json::write_uint(out, v.id);
  out += R"(,"version":)";
  json::write_uint(out, v.version);
  out += R"(,"request":)";
  write_json(out, v.request);
  out += '}';
}

void write_json(std::string& out, const ResponseEnvelope& v) {
  out += R"({"id":)";
  json::write_uint(out, v.id);
  out += R"(,"version":)";
  json::write_uint(out, v.version);
  out += R"(,"response":)";
  write_json(out, v.response);
  out += '}';
}

// ---- reading ----

Decoded<DeviceLinkStatus> read_device_link_status(Value& v) {
  static constexpr std::string_view kExpected = "internally tagged enum DeviceLinkStatus";
  QV_TRY(index, tag_index(v, "status", kExpected, kStatusNames));
  switch (index) {
    case 0: return device_link::Idle{};
    case 1: return device_link::Pending{};
    case 2: {
      static constexpr std::array<std::string_view, 1> f = {"display_name"};
      QV_TRY(r, StructReader::open(v, "struct variant DeviceLinkStatus::Approved", f, false));
      QV_TRY(display_name, r.read(0, json::take_string));
      return device_link::Approved{std::move(display_name)};
    }
    case 3: return device_link::Denied{};
    default: {
      static constexpr std::array<std::string_view, 1> f = {"message"};
      QV_TRY(r, StructReader::open(v, "struct variant DeviceLinkStatus::Failed", f, false));
      QV_TRY(message, r.read(0, json::take_string));
      return device_link::Failed{std::move(message)};
    }
  }
}

Decoded<IpcRequest> read_request(Value& v) {
  static constexpr std::string_view kExpected = "internally tagged enum IpcRequest";
  QV_TRY(index, tag_index(v, "type", kExpected, kRequestNames));
  const std::string expected = variant_expected("IpcRequest", kRequestNames[index]);
  switch (index) {
    case 0: return request::Ping{};
    case 1: return request::GetHealth{};
    case 2: {
      static constexpr std::array<std::string_view, 2> f = {"identifier", "secret"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(identifier, r.read(0, json::take_string));
      QV_TRY(secret, r.read(1, json::take_string));
      request::Login login{std::move(identifier), qv_core::SecretString(std::move(secret))};
      qv_core::wipe(secret.data(), secret.capacity());
      return login;
    }
    case 3: return request::Logout{};
    case 4: {
      static constexpr std::array<std::string_view, 1> f = {"note"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(note, optional_string(r, 0));
      return request::StartTimer{std::move(note)};
    }
    case 5: return request::PauseTimer{};
    case 6: return request::ResumeTimer{};
    case 7: return request::StopTimer{};
    case 8: return request::StartTracking{};
    case 9: return request::PauseTracking{};
    case 10: return request::ResumeTracking{};
    case 11: return request::StopTracking{};
    case 12: return request::TriggerSync{};
    case 13: return request::ListProjects{};
    case 14: {
      static constexpr std::array<std::string_view, 2> f = {"project_id", "task_id"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(project_id, optional_i64(r, 0));
      QV_TRY(task_id, optional_i64(r, 1));
      return request::SetActiveProject{project_id, task_id};
    }
    case 15: return request::GetActiveProject{};
    case 16: return request::WhoAmI{};
    case 17: {
      static constexpr std::array<std::string_view, 1> f = {"keep"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(keep, r.read(0, json::read_bool));
      return request::ResolveIdleTime{keep};
    }
    case 18: return request::GetDashboardLink{};
    case 19: return request::GetOdooConfig{};
    case 20: {
      static constexpr std::array<std::string_view, 2> f = {"base_url", "api_key"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(base_url, r.read(0, json::take_string));
      QV_TRY(api_key, r.read(1, json::take_string));
      request::SetOdooConfig set{std::move(base_url), qv_core::SecretString(std::move(api_key))};
      qv_core::wipe(api_key.data(), api_key.capacity());
      return set;
    }
    case 21: return request::StartDeviceLink{};
    default: return request::GetDeviceLinkStatus{};
  }
}

Decoded<IpcResponse> read_response(Value& v) {
  static constexpr std::string_view kExpected = "internally tagged enum IpcResponse";
  QV_TRY(index, tag_index(v, "type", kExpected, kResponseNames));
  const std::string expected = variant_expected("IpcResponse", kResponseNames[index]);
  switch (index) {
    case 0: return response::Pong{};
    case 1: {
      QV_TRY_VOID(refuse_positional_health(v));
      QV_TRY(report, qv_core::records::read_health_report(v));
      return response::Health{std::move(report)};
    }
    case 2: {
      static constexpr std::array<std::string_view, 1> f = {"display_name"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(display_name, r.read(0, json::take_string));
      return response::LoggedIn{std::move(display_name)};
    }
    case 3: {
      static constexpr std::array<std::string_view, 1> f = {"display_name"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(display_name, optional_string(r, 0));
      return response::CurrentUser{std::move(display_name)};
    }
    case 4: return response::Ack{};
    case 5: {
      static constexpr std::array<std::string_view, 1> f = {"projects"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(list, r.required(0));
      QV_TRY_VOID(refuse_positional_projects(*list));
      QV_TRY(projects, qv_core::records::read_project_list(*list));
      return response::Projects{std::move(projects)};
    }
    case 6: {
      static constexpr std::array<std::string_view, 1> f = {"active"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      std::optional<qv_core::records::ActiveProject> active;
      if (Value* a = r.optional(0)) {
        QV_TRY(project, qv_core::records::read_active_project(*a));
        active = project;
      }
      return response::ActiveProjectInfo{active};
    }
    case 7: {
      static constexpr std::array<std::string_view, 1> f = {"message"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(message, r.read(0, json::take_string));
      return response::Error{std::move(message)};
    }
    case 8: {
      static constexpr std::array<std::string_view, 1> f = {"url"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(url, r.read(0, json::take_string));
      return response::DashboardLink{std::move(url)};
    }
    case 9: {
      static constexpr std::array<std::string_view, 2> f = {"base_url", "api_key"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(base_url, optional_string(r, 0));
      QV_TRY(api_key, optional_string(r, 1));
      response::OdooConfig config{std::move(base_url), std::nullopt};
      if (api_key) {
        config.api_key.emplace(std::move(*api_key));
        qv_core::wipe(api_key->data(), api_key->capacity());
      }
      return config;
    }
    case 10: {
      static constexpr std::array<std::string_view, 1> f = {"auth_url"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(auth_url, r.read(0, json::take_string));
      return response::DeviceLinkStarted{std::move(auth_url)};
    }
    default: {
      static constexpr std::array<std::string_view, 1> f = {"status"};
      QV_TRY(r, StructReader::open(v, expected, f, false));
      QV_TRY(status, r.read(0, read_device_link_status));
      return response::DeviceLinkStatus{std::move(status)};
    }
  }
}

namespace {

template <typename Envelope, typename Body>
Decoded<Envelope> read_envelope(Value& v, std::string_view expected, std::string_view body_key,
                                Decoded<Body> (*read_body)(Value&)) {
  const std::array<std::string_view, 3> f = {"id", "version", body_key};
  QV_TRY(r, StructReader::open(v, expected, f, true));
  QV_TRY(id, r.read(0, json::read_u64));
  QV_TRY(version, r.read(1, json::read_u16));
  QV_TRY(body, r.read(2, read_body));
  return Envelope{id, version, std::move(body)};
}

}  // namespace

Decoded<RequestEnvelope> read_request_envelope(Value& v) {
  return read_envelope<RequestEnvelope, IpcRequest>(v, "struct RequestEnvelope", "request", read_request);
}

Decoded<ResponseEnvelope> read_response_envelope(Value& v) {
  return read_envelope<ResponseEnvelope, IpcResponse>(v, "struct ResponseEnvelope", "response", read_response);
}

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
    out += v ? fmt::format(": Some({})", *v) : std::string(": None");
  };
  std::visit(overloaded{
                 [&](const request::Login& l) {
                   text("identifier", l.identifier, true);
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
                 [](const auto&) {},
             },
             r);
  return out;
}

}  // namespace qv_ipc::protocol
