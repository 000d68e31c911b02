#pragma once

// The messages that the desktop program and the agent exchange over the local
// socket: the two envelopes, the 23 requests, the 12 responses and the state
// of a browser sign-in, with their JSON forms.
//
// Naming: each request is a struct in `request` and each response a struct in
// `response`, named as the message's "type" ("Ping", "DeviceLinkStatus", ...);
// the five sign-in states are structs in `device_link`. The unions over them
// are `IpcRequest`, `IpcResponse` and `DeviceLinkStatus` in this namespace, so
// `protocol::DeviceLinkStatus` is the state and `response::DeviceLinkStatus`
// the reply that carries one. Every message type carries its wire name as
// `kName`; reading, writing and `name` find a message by its type, so the
// order of the alternatives shows only in the list of names an "unknown
// variant" error gives.
//
// Adding a message: declare its struct in `request` (or `response`) with
// `kName` (QV_IPC_UNIT does that for a message without fields) and add it to
// `IpcRequest` (or `IpcResponse`). A message with fields also needs its
// `json_record` beside it, the one list of its fields that both reading and
// writing follow, and a request its case in `log_form`; the build fails
// until they are there.
//
// Secrets (Login's secret, the API key of SetOdooConfig and OdooConfig) are
// SecretString values, so they can only leave the process as JSON on the
// socket; the log form of a request shows a fixed marker in their place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv_core/json_mapping.hpp"
#include "qv_core/records.hpp"
#include "qv_core/secret.hpp"

namespace qv_ipc::protocol {

// How the fields of every message read: a failure of a required field names
// the field, one of an optional field (absent or null allowed) is reported as
// the value's own error.
inline constexpr qv_core::json::RecordOptions kMessageFields{.naming = qv_core::json::Naming::RequiredOnly};

// A message without fields: its name is all there is to read and write.
#define QV_IPC_UNIT(Name)                                                 \
  struct Name {                                                           \
    static constexpr std::string_view kName = #Name;                      \
    friend bool operator==(const Name&, const Name&) = default;           \
    friend constexpr auto json_record(std::type_identity<Name>) {         \
      return qv_core::json::tagged<Name>(kName, "", kMessageFields);      \
    }                                                                     \
  }

inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

// ---- state of a browser sign-in, tagged by "status" ----

namespace device_link {
QV_IPC_UNIT(Idle);
QV_IPC_UNIT(Pending);
struct Approved {
  static constexpr std::string_view kName = "Approved";
  std::string display_name;
  friend bool operator==(const Approved&, const Approved&) = default;
};
constexpr auto json_record(std::type_identity<Approved>) {
  using T = Approved;
  return qv_core::json::tagged<T>(T::kName, "struct variant DeviceLinkStatus::Approved", kMessageFields,
                                  qv_core::json::field("display_name", &T::display_name));
}

QV_IPC_UNIT(Denied);
struct Failed {
  static constexpr std::string_view kName = "Failed";
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
constexpr auto json_record(std::type_identity<Failed>) {
  using T = Failed;
  return qv_core::json::tagged<T>(T::kName, "struct variant DeviceLinkStatus::Failed", kMessageFields,
                                  qv_core::json::field("message", &T::message));
}

}  // namespace device_link

using DeviceLinkStatus = std::variant<device_link::Idle, device_link::Pending, device_link::Approved,
                                      device_link::Denied, device_link::Failed>;

namespace device_link {
// The state as a field of a reply (found by argument-dependent lookup).
void json_write(std::string& out, const DeviceLinkStatus& v);
qv_core::json::Decoded<DeviceLinkStatus> json_read(qv_core::json::Value& v, std::type_identity<DeviceLinkStatus>);
}  // namespace device_link

// ---- requests, tagged by "type" ----

namespace request {
QV_IPC_UNIT(Ping);
QV_IPC_UNIT(GetHealth);
struct Login {
  static constexpr std::string_view kName = "Login";
  std::string identifier;
  qv_core::SecretString secret;
  friend bool operator==(const Login&, const Login&) = default;
};
constexpr auto json_record(std::type_identity<Login>) {
  using T = Login;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcRequest::Login", kMessageFields,
                                  qv_core::json::field("identifier", &T::identifier),
                                  qv_core::json::field("secret", &T::secret));
}
QV_IPC_UNIT(Logout);
struct StartTimer {
  static constexpr std::string_view kName = "StartTimer";
  std::optional<std::string> note;
  friend bool operator==(const StartTimer&, const StartTimer&) = default;
};
constexpr auto json_record(std::type_identity<StartTimer>) {
  using T = StartTimer;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcRequest::StartTimer", kMessageFields,
                                  qv_core::json::field("note", &T::note));
}
QV_IPC_UNIT(PauseTimer);
QV_IPC_UNIT(ResumeTimer);
QV_IPC_UNIT(StopTimer);
QV_IPC_UNIT(StartTracking);
QV_IPC_UNIT(PauseTracking);
QV_IPC_UNIT(ResumeTracking);
QV_IPC_UNIT(StopTracking);
QV_IPC_UNIT(TriggerSync);
QV_IPC_UNIT(ListProjects);
struct SetActiveProject {
  static constexpr std::string_view kName = "SetActiveProject";
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  friend bool operator==(const SetActiveProject&, const SetActiveProject&) = default;
};
constexpr auto json_record(std::type_identity<SetActiveProject>) {
  using T = SetActiveProject;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcRequest::SetActiveProject", kMessageFields,
                                  qv_core::json::field("project_id", &T::project_id),
                                  qv_core::json::field("task_id", &T::task_id));
}
QV_IPC_UNIT(GetActiveProject);
QV_IPC_UNIT(WhoAmI);
struct ResolveIdleTime {
  static constexpr std::string_view kName = "ResolveIdleTime";
  bool keep = false;
  friend bool operator==(const ResolveIdleTime&, const ResolveIdleTime&) = default;
};
constexpr auto json_record(std::type_identity<ResolveIdleTime>) {
  using T = ResolveIdleTime;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcRequest::ResolveIdleTime", kMessageFields,
                                  qv_core::json::field("keep", &T::keep));
}
QV_IPC_UNIT(GetDashboardLink);
QV_IPC_UNIT(GetOdooConfig);
struct SetOdooConfig {
  static constexpr std::string_view kName = "SetOdooConfig";
  std::string base_url;
  qv_core::SecretString api_key;
  friend bool operator==(const SetOdooConfig&, const SetOdooConfig&) = default;
};
constexpr auto json_record(std::type_identity<SetOdooConfig>) {
  using T = SetOdooConfig;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcRequest::SetOdooConfig", kMessageFields,
                                  qv_core::json::field("base_url", &T::base_url),
                                  qv_core::json::field("api_key", &T::api_key));
}
QV_IPC_UNIT(StartDeviceLink);
QV_IPC_UNIT(GetDeviceLinkStatus);
}  // namespace request

using IpcRequest =
    std::variant<request::Ping, request::GetHealth, request::Login, request::Logout, request::StartTimer,
                 request::PauseTimer, request::ResumeTimer, request::StopTimer, request::StartTracking,
                 request::PauseTracking, request::ResumeTracking, request::StopTracking, request::TriggerSync,
                 request::ListProjects, request::SetActiveProject, request::GetActiveProject, request::WhoAmI,
                 request::ResolveIdleTime, request::GetDashboardLink, request::GetOdooConfig,
                 request::SetOdooConfig, request::StartDeviceLink, request::GetDeviceLinkStatus>;

namespace request {
// The request as a field of its envelope.
void json_write(std::string& out, const IpcRequest& v);
qv_core::json::Decoded<IpcRequest> json_read(qv_core::json::Value& v, std::type_identity<IpcRequest>);
}  // namespace request

// ---- responses, tagged by "type" ----

namespace response {
QV_IPC_UNIT(Pong);
// Written as the report's keys beside "type" (protocol.cpp reads and writes
// it so; the field list below only names the member).
struct Health {
  static constexpr std::string_view kName = "Health";
  qv_core::records::HealthReport report;
  friend bool operator==(const Health&, const Health&) = default;
};
constexpr auto json_record(std::type_identity<Health>) {
  using T = Health;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::Health", kMessageFields,
                                  qv_core::json::field("report", &T::report));
}
struct LoggedIn {
  static constexpr std::string_view kName = "LoggedIn";
  std::string display_name;
  friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};
constexpr auto json_record(std::type_identity<LoggedIn>) {
  using T = LoggedIn;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::LoggedIn", kMessageFields,
                                  qv_core::json::field("display_name", &T::display_name));
}
struct CurrentUser {
  static constexpr std::string_view kName = "CurrentUser";
  std::optional<std::string> display_name;  // absent: nobody is signed in
  friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
};
constexpr auto json_record(std::type_identity<CurrentUser>) {
  using T = CurrentUser;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::CurrentUser", kMessageFields,
                                  qv_core::json::field("display_name", &T::display_name));
}
QV_IPC_UNIT(Ack);
struct Projects {
  static constexpr std::string_view kName = "Projects";
  std::vector<qv_core::records::ProjectSummary> projects;
  friend bool operator==(const Projects&, const Projects&) = default;
};
constexpr auto json_record(std::type_identity<Projects>) {
  using T = Projects;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::Projects", kMessageFields,
                                  qv_core::json::field("projects", &T::projects));
}
struct ActiveProjectInfo {
  static constexpr std::string_view kName = "ActiveProjectInfo";
  std::optional<qv_core::records::ActiveProject> active;
  friend bool operator==(const ActiveProjectInfo&, const ActiveProjectInfo&) = default;
};
constexpr auto json_record(std::type_identity<ActiveProjectInfo>) {
  using T = ActiveProjectInfo;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::ActiveProjectInfo", kMessageFields,
                                  qv_core::json::field("active", &T::active));
}
struct Error {
  static constexpr std::string_view kName = "Error";
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
constexpr auto json_record(std::type_identity<Error>) {
  using T = Error;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::Error", kMessageFields,
                                  qv_core::json::field("message", &T::message));
}
struct DashboardLink {
  static constexpr std::string_view kName = "DashboardLink";
  std::string url;
  friend bool operator==(const DashboardLink&, const DashboardLink&) = default;
};
constexpr auto json_record(std::type_identity<DashboardLink>) {
  using T = DashboardLink;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::DashboardLink", kMessageFields,
                                  qv_core::json::field("url", &T::url));
}
struct OdooConfig {
  static constexpr std::string_view kName = "OdooConfig";
  std::optional<std::string> base_url;
  std::optional<qv_core::SecretString> api_key;
  friend bool operator==(const OdooConfig&, const OdooConfig&) = default;
};
constexpr auto json_record(std::type_identity<OdooConfig>) {
  using T = OdooConfig;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::OdooConfig", kMessageFields,
                                  qv_core::json::field("base_url", &T::base_url),
                                  qv_core::json::field("api_key", &T::api_key));
}
struct DeviceLinkStarted {
  static constexpr std::string_view kName = "DeviceLinkStarted";
  std::string auth_url;
  friend bool operator==(const DeviceLinkStarted&, const DeviceLinkStarted&) = default;
};
constexpr auto json_record(std::type_identity<DeviceLinkStarted>) {
  using T = DeviceLinkStarted;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::DeviceLinkStarted", kMessageFields,
                                  qv_core::json::field("auth_url", &T::auth_url));
}
struct DeviceLinkStatus {
  static constexpr std::string_view kName = "DeviceLinkStatus";
  protocol::DeviceLinkStatus status;
  friend bool operator==(const DeviceLinkStatus&, const DeviceLinkStatus&) = default;
};
constexpr auto json_record(std::type_identity<DeviceLinkStatus>) {
  using T = DeviceLinkStatus;
  return qv_core::json::tagged<T>(T::kName, "struct variant IpcResponse::DeviceLinkStatus", kMessageFields,
                                  qv_core::json::field("status", &T::status));
}
}  // namespace response
#undef QV_IPC_UNIT

using IpcResponse =
    std::variant<response::Pong, response::Health, response::LoggedIn, response::CurrentUser, response::Ack,
                 response::Projects, response::ActiveProjectInfo, response::Error, response::DashboardLink,
                 response::OdooConfig, response::DeviceLinkStarted, response::DeviceLinkStatus>;

namespace response {
// The response as a field of its envelope.
void json_write(std::string& out, const IpcResponse& v);
qv_core::json::Decoded<IpcResponse> json_read(qv_core::json::Value& v, std::type_identity<IpcResponse>);
}  // namespace response

// ---- envelopes ----

struct RequestEnvelope {
  std::uint64_t id = 0;  // the sender's choice; copied into the reply
  std::uint16_t version = PROTOCOL_VERSION;
  IpcRequest request;
  friend bool operator==(const RequestEnvelope&, const RequestEnvelope&) = default;
};

struct ResponseEnvelope {
  std::uint64_t id = 0;
  std::uint16_t version = PROTOCOL_VERSION;
  IpcResponse response;
  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

constexpr auto json_record(std::type_identity<RequestEnvelope>) {
  using T = RequestEnvelope;
  return qv_core::json::record<T>("struct RequestEnvelope", {.positional = true}, qv_core::json::field("id", &T::id),
                                  qv_core::json::field("version", &T::version),
                                  qv_core::json::field("request", &T::request));
}

constexpr auto json_record(std::type_identity<ResponseEnvelope>) {
  using T = ResponseEnvelope;
  return qv_core::json::record<T>("struct ResponseEnvelope", {.positional = true}, qv_core::json::field("id", &T::id),
                                  qv_core::json::field("version", &T::version),
                                  qv_core::json::field("response", &T::response));
}

// ---- names ----

// The "type" of a request or response and the "status" of a sign-in state.
std::string_view name(const IpcRequest& r);
std::string_view name(const IpcResponse& r);
std::string_view name(const DeviceLinkStatus& s);

// ---- JSON ----
//
// Writers produce compact JSON with the keys in protocol order (tag first) and
// never fail. Readers are strict: tagged objects only (the envelopes may also
// be arrays of their three values), unknown keys ignored, repeated keys, a
// missing required field or a value of the wrong type or range refused.

void write_json(std::string& out, const DeviceLinkStatus& v);
void write_json(std::string& out, const IpcRequest& v);
void write_json(std::string& out, const IpcResponse& v);
void write_json(std::string& out, const RequestEnvelope& v);
void write_json(std::string& out, const ResponseEnvelope& v);

qv_core::json::Decoded<DeviceLinkStatus> read_device_link_status(qv_core::json::Value& v);
qv_core::json::Decoded<IpcRequest> read_request(qv_core::json::Value& v);
qv_core::json::Decoded<IpcResponse> read_response(qv_core::json::Value& v);
qv_core::json::Decoded<RequestEnvelope> read_request_envelope(qv_core::json::Value& v);
qv_core::json::Decoded<ResponseEnvelope> read_response_envelope(qv_core::json::Value& v);

// ---- log form ----

// What stands in the log form for a value that must not be shown; it says
// nothing about the value, not even its length.
inline constexpr std::string_view kWithheld = "<withheld>";

// One line naming the request and its fields, for example
//   Login { identifier: "ana", secret: <withheld> }
//   StartTimer { note: None }
// Login's secret and SetOdooConfig's api_key never appear.
std::string log_form(const IpcRequest& r);

// Writes s as a quoted text with quotes, backslashes and control characters
// escaped by a backslash (the form of texts in log and debug renderings).
void append_quoted(std::string& out, std::string_view s);

}  // namespace qv_ipc::protocol
