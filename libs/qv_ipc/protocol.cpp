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

// The wire names of a union's members, in declaration order; used where an
// error lists the names a reader would have taken.
template <typename Union>
struct Names;
template <typename... Ts>
struct Names<std::variant<Ts...>> {
  static constexpr std::array<std::string_view, sizeof...(Ts)> value{Ts::kName...};
};

// Two members with one name would make the second unreadable.
template <typename Union>
constexpr bool names_are_distinct() {
  const auto& names = Names<Union>::value;
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j]) return false;
  return true;
}
static_assert(names_are_distinct<IpcRequest>());
static_assert(names_are_distinct<IpcResponse>());
static_assert(names_are_distinct<DeviceLinkStatus>());

template <typename... Ts>
std::string_view name_of(const std::variant<Ts...>& v) {
  return std::visit([]<typename T>(const T&) { return T::kName; }, v);
}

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

std::string_view name(const IpcRequest& r) { return name_of(r); }
std::string_view name(const IpcResponse& r) { return name_of(r); }
std::string_view name(const DeviceLinkStatus& s) { return name_of(s); }

// ---- writing ----

namespace {

// The members beside the tag. A message without fields has none; one with
// fields must have its own overload, or the program does not compile.
template <typename T>
  requires std::is_empty_v<T>
void write_fields(std::string&, const T&) {}

void write_fields(std::string& out, const device_link::Approved& a) {
  key(out, "display_name");
  json::write_string(out, a.display_name);
}

void write_fields(std::string& out, const device_link::Failed& f) {
  key(out, "message");
  json::write_string(out, f.message);
}

void write_fields(std::string& out, const request::Login& r) {
  key(out, "identifier");
  json::write_string(out, r.identifier);
  key(out, "secret");
  json::write_string(out, r.secret.reveal());
}

void write_fields(std::string& out, const request::StartTimer& r) {
  key(out, "note");
  write_optional_string(out, r.note);
}

void write_fields(std::string& out, const request::SetActiveProject& r) {
  key(out, "project_id");
  json::write_optional_int(out, r.project_id);
  key(out, "task_id");
  json::write_optional_int(out, r.task_id);
}

void write_fields(std::string& out, const request::ResolveIdleTime& r) {
  key(out, "keep");
  json::write_bool(out, r.keep);
}

void write_fields(std::string& out, const request::SetOdooConfig& r) {
  key(out, "base_url");
  json::write_string(out, r.base_url);
  key(out, "api_key");
  json::write_string(out, r.api_key.reveal());
}

void write_fields(std::string& out, const response::Health& r) {
  out += ',';
  qv_core::records::write_json_members(out, r.report);
}

void write_fields(std::string& out, const response::LoggedIn& r) {
  key(out, "display_name");
  json::write_string(out, r.display_name);
}

void write_fields(std::string& out, const response::CurrentUser& r) {
  key(out, "display_name");
  write_optional_string(out, r.display_name);
}

void write_fields(std::string& out, const response::Projects& r) {
  key(out, "projects");
  out += '[';
  for (std::size_t i = 0; i < r.projects.size(); ++i) {
    if (i) out += ',';
    qv_core::records::write_json(out, r.projects[i]);
  }
  out += ']';
}

void write_fields(std::string& out, const response::ActiveProjectInfo& r) {
  key(out, "active");
  if (r.active) {
    qv_core::records::write_json(out, *r.active);
  } else {
    out += "null";
  }
}

void write_fields(std::string& out, const response::Error& r) {
  key(out, "message");
  json::write_string(out, r.message);
}

void write_fields(std::string& out, const response::DashboardLink& r) {
  key(out, "url");
  json::write_string(out, r.url);
}

void write_fields(std::string& out, const response::OdooConfig& r) {
  key(out, "base_url");
  write_optional_string(out, r.base_url);
  key(out, "api_key");
  if (r.api_key) {
    json::write_string(out, r.api_key->reveal());
  } else {
    out += "null";
  }
}

void write_fields(std::string& out, const response::DeviceLinkStarted& r) {
  key(out, "auth_url");
  json::write_string(out, r.auth_url);
}

void write_fields(std::string& out, const response::DeviceLinkStatus& r) {
  key(out, "status");
  write_json(out, r.status);
}

// `{"<tag>":"<name>",<fields>}` for whichever member the union holds.
template <typename... Ts>
void write_tagged(std::string& out, std::string_view tag, const std::variant<Ts...>& v) {
  std::visit(
      [&]<typename T>(const T& message) {
        open_tagged(out, tag, T::kName);
        write_fields(out, message);
      },
      v);
  out += '}';
}

}  // namespace

void write_json(std::string& out, const DeviceLinkStatus& v) { write_tagged(out, "status", v); }
void write_json(std::string& out, const IpcRequest& v) { write_tagged(out, "type", v); }
void write_json(std::string& out, const IpcResponse& v) { write_tagged(out, "type", v); }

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

namespace {

// The fields of each message that has any, read from its object; `expected`
// names the member in error texts. A message without fields is read from
// its tag alone.

Decoded<device_link::Approved> read_fields(Value& v, std::string_view expected,
                                           std::type_identity<device_link::Approved>) {
  static constexpr std::array<std::string_view, 1> f = {"display_name"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(display_name, r.read(0, json::take_string));
  return device_link::Approved{std::move(display_name)};
}

Decoded<device_link::Failed> read_fields(Value& v, std::string_view expected, std::type_identity<device_link::Failed>) {
  static constexpr std::array<std::string_view, 1> f = {"message"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(message, r.read(0, json::take_string));
  return device_link::Failed{std::move(message)};
}

Decoded<request::Login> read_fields(Value& v, std::string_view expected, std::type_identity<request::Login>) {
  static constexpr std::array<std::string_view, 2> f = {"identifier", "secret"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(identifier, r.read(0, json::take_string));
  QV_TRY(secret, r.read(1, json::take_string));
  request::Login login{std::move(identifier), qv_core::SecretString(std::move(secret))};
  qv_core::wipe(secret.data(), secret.capacity());
  return login;
}

Decoded<request::StartTimer> read_fields(Value& v, std::string_view expected, std::type_identity<request::StartTimer>) {
  static constexpr std::array<std::string_view, 1> f = {"note"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(note, optional_string(r, 0));
  return request::StartTimer{std::move(note)};
}

Decoded<request::SetActiveProject> read_fields(Value& v, std::string_view expected,
                                               std::type_identity<request::SetActiveProject>) {
  static constexpr std::array<std::string_view, 2> f = {"project_id", "task_id"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(project_id, optional_i64(r, 0));
  QV_TRY(task_id, optional_i64(r, 1));
  return request::SetActiveProject{project_id, task_id};
}

Decoded<request::ResolveIdleTime> read_fields(Value& v, std::string_view expected,
                                              std::type_identity<request::ResolveIdleTime>) {
  static constexpr std::array<std::string_view, 1> f = {"keep"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(keep, r.read(0, json::read_bool));
  return request::ResolveIdleTime{keep};
}

Decoded<request::SetOdooConfig> read_fields(Value& v, std::string_view expected,
                                            std::type_identity<request::SetOdooConfig>) {
  static constexpr std::array<std::string_view, 2> f = {"base_url", "api_key"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(base_url, r.read(0, json::take_string));
  QV_TRY(api_key, r.read(1, json::take_string));
  request::SetOdooConfig set{std::move(base_url), qv_core::SecretString(std::move(api_key))};
  qv_core::wipe(api_key.data(), api_key.capacity());
  return set;
}

// The report's keys stand beside "type", so the report is read from the
// message's own object.
Decoded<response::Health> read_fields(Value& v, std::string_view, std::type_identity<response::Health>) {
  QV_TRY_VOID(refuse_positional_health(v));
  QV_TRY(report, qv_core::records::read_health_report(v));
  return response::Health{std::move(report)};
}

Decoded<response::LoggedIn> read_fields(Value& v, std::string_view expected, std::type_identity<response::LoggedIn>) {
  static constexpr std::array<std::string_view, 1> f = {"display_name"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(display_name, r.read(0, json::take_string));
  return response::LoggedIn{std::move(display_name)};
}

Decoded<response::CurrentUser> read_fields(Value& v, std::string_view expected,
                                           std::type_identity<response::CurrentUser>) {
  static constexpr std::array<std::string_view, 1> f = {"display_name"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(display_name, optional_string(r, 0));
  return response::CurrentUser{std::move(display_name)};
}

Decoded<response::Projects> read_fields(Value& v, std::string_view expected, std::type_identity<response::Projects>) {
  static constexpr std::array<std::string_view, 1> f = {"projects"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(list, r.required(0));
  QV_TRY_VOID(refuse_positional_projects(*list));
  QV_TRY(projects, qv_core::records::read_project_list(*list));
  return response::Projects{std::move(projects)};
}

Decoded<response::ActiveProjectInfo> read_fields(Value& v, std::string_view expected,
                                                 std::type_identity<response::ActiveProjectInfo>) {
  static constexpr std::array<std::string_view, 1> f = {"active"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  std::optional<qv_core::records::ActiveProject> active;
  if (Value* a = r.optional(0)) {
    QV_TRY(project, qv_core::records::read_active_project(*a));
    active = project;
  }
  return response::ActiveProjectInfo{active};
}

Decoded<response::Error> read_fields(Value& v, std::string_view expected, std::type_identity<response::Error>) {
  static constexpr std::array<std::string_view, 1> f = {"message"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(message, r.read(0, json::take_string));
  return response::Error{std::move(message)};
}

Decoded<response::DashboardLink> read_fields(Value& v, std::string_view expected,
                                             std::type_identity<response::DashboardLink>) {
  static constexpr std::array<std::string_view, 1> f = {"url"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(url, r.read(0, json::take_string));
  return response::DashboardLink{std::move(url)};
}

Decoded<response::OdooConfig> read_fields(Value& v, std::string_view expected,
                                          std::type_identity<response::OdooConfig>) {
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

Decoded<response::DeviceLinkStarted> read_fields(Value& v, std::string_view expected,
                                                 std::type_identity<response::DeviceLinkStarted>) {
  static constexpr std::array<std::string_view, 1> f = {"auth_url"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(auth_url, r.read(0, json::take_string));
  return response::DeviceLinkStarted{std::move(auth_url)};
}

Decoded<response::DeviceLinkStatus> read_fields(Value& v, std::string_view expected,
                                                std::type_identity<response::DeviceLinkStatus>) {
  static constexpr std::array<std::string_view, 1> f = {"status"};
  QV_TRY(r, StructReader::open(v, expected, f, false));
  QV_TRY(status, r.read(0, read_device_link_status));
  return response::DeviceLinkStatus{std::move(status)};
}

template <typename T>
Decoded<T> read_message(Value& v, std::string_view expected) {
  if constexpr (std::is_empty_v<T>) {
    return T{};
  } else {
    return read_fields(v, expected, std::type_identity<T>{});
  }
}

// The member of the union whose name the tag holds. Errors name the union
// ("internally tagged enum <union>") before the member is known and the
// member ("struct variant <union>::<member>") after.
template <typename... Ts>
Decoded<std::variant<Ts...>> read_tagged(Value& v, std::string_view tag, std::string_view union_name) {
  using Union = std::variant<Ts...>;
  const std::string expected = fmt::format("internally tagged enum {}", union_name);
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, expected));
  QV_TRY(got, json::read_tag(v, tag, expected));
  std::optional<Decoded<Union>> read;
  const auto read_if_named = [&]<typename T>(std::type_identity<T>) {
    if (got != T::kName) return false;
    auto message = read_message<T>(v, variant_expected(union_name, T::kName));
    if (message) {
      read.emplace(Union(std::in_place_type<T>, std::move(*message)));
    } else {
      read.emplace(tl::unexpected(std::move(message.error())));
    }
    return true;
  };
  if ((read_if_named(std::type_identity<Ts>{}) || ...)) return std::move(*read);
  return tl::unexpected(json::unknown_variant(v.find(tag)->pos(), got, Names<Union>::value));
}

template <typename... Ts>
Decoded<std::variant<Ts...>> read_union(Value& v, std::string_view tag, std::string_view union_name,
                                        std::type_identity<std::variant<Ts...>>) {
  return read_tagged<Ts...>(v, tag, union_name);
}

}  // namespace

Decoded<DeviceLinkStatus> read_device_link_status(Value& v) {
  return read_union(v, "status", "DeviceLinkStatus", std::type_identity<DeviceLinkStatus>{});
}

Decoded<IpcRequest> read_request(Value& v) {
  return read_union(v, "type", "IpcRequest", std::type_identity<IpcRequest>{});
}

Decoded<IpcResponse> read_response(Value& v) {
  return read_union(v, "type", "IpcResponse", std::type_identity<IpcResponse>{});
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
                 // A request with fields has its own case above, or this fails to compile.
                 []<typename T>(const T&) requires std::is_empty_v<T> {},
             },
             r);
  return out;
}

}  // namespace qv_ipc::protocol
