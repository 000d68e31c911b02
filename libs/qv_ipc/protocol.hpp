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
// `write_fields` and `read_fields` overloads in protocol.cpp, and a request
// its case in `log_form`; the build fails until they are there.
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

#include "qv_core/json.hpp"
#include "qv_core/records.hpp"
#include "qv_core/secret.hpp"

namespace qv_ipc::protocol {

inline constexpr std::uint16_t PROTOCOL_VERSION = 1;

// ---- state of a browser sign-in, tagged by "status" ----

namespace device_link {
struct Idle {
  static constexpr std::string_view kName = "Idle";
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Pending {
  static constexpr std::string_view kName = "Pending";
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Approved {
  static constexpr std::string_view kName = "Approved";
  std::string display_name;
  friend bool operator==(const Approved&, const Approved&) = default;
};
struct Denied {
  static constexpr std::string_view kName = "Denied";
  friend bool operator==(const Denied&, const Denied&) = default;
};
struct Failed {
  static constexpr std::string_view kName = "Failed";
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace device_link

using DeviceLinkStatus = std::variant<device_link::Idle, device_link::Pending, device_link::Approved,
                                      device_link::Denied, device_link::Failed>;

// ---- requests, tagged by "type" ----

namespace request {
#define QV_IPC_UNIT(Name)                                       \
  struct Name {                                                 \
    static constexpr std::string_view kName = #Name;            \
    friend bool operator==(const Name&, const Name&) = default; \
  }
QV_IPC_UNIT(Ping);
QV_IPC_UNIT(GetHealth);
struct Login {
  static constexpr std::string_view kName = "Login";
  std::string identifier;
  qv_core::SecretString secret;
  friend bool operator==(const Login&, const Login&) = default;
};
QV_IPC_UNIT(Logout);
struct StartTimer {
  static constexpr std::string_view kName = "StartTimer";
  std::optional<std::string> note;
  friend bool operator==(const StartTimer&, const StartTimer&) = default;
};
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
QV_IPC_UNIT(GetActiveProject);
QV_IPC_UNIT(WhoAmI);
struct ResolveIdleTime {
  static constexpr std::string_view kName = "ResolveIdleTime";
  bool keep = false;
  friend bool operator==(const ResolveIdleTime&, const ResolveIdleTime&) = default;
};
QV_IPC_UNIT(GetDashboardLink);
QV_IPC_UNIT(GetOdooConfig);
struct SetOdooConfig {
  static constexpr std::string_view kName = "SetOdooConfig";
  std::string base_url;
  qv_core::SecretString api_key;
  friend bool operator==(const SetOdooConfig&, const SetOdooConfig&) = default;
};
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

// ---- responses, tagged by "type" ----

namespace response {
QV_IPC_UNIT(Pong);
// Written as the report's keys beside "type".
struct Health {
  static constexpr std::string_view kName = "Health";
  qv_core::records::HealthReport report;
  friend bool operator==(const Health&, const Health&) = default;
};
struct LoggedIn {
  static constexpr std::string_view kName = "LoggedIn";
  std::string display_name;
  friend bool operator==(const LoggedIn&, const LoggedIn&) = default;
};
struct CurrentUser {
  static constexpr std::string_view kName = "CurrentUser";
  std::optional<std::string> display_name;  // absent: nobody is signed in
  friend bool operator==(const CurrentUser&, const CurrentUser&) = default;
};
QV_IPC_UNIT(Ack);
struct Projects {
  static constexpr std::string_view kName = "Projects";
  std::vector<qv_core::records::ProjectSummary> projects;
  friend bool operator==(const Projects&, const Projects&) = default;
};
struct ActiveProjectInfo {
  static constexpr std::string_view kName = "ActiveProjectInfo";
  std::optional<qv_core::records::ActiveProject> active;
  friend bool operator==(const ActiveProjectInfo&, const ActiveProjectInfo&) = default;
};
struct Error {
  static constexpr std::string_view kName = "Error";
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct DashboardLink {
  static constexpr std::string_view kName = "DashboardLink";
  std::string url;
  friend bool operator==(const DashboardLink&, const DashboardLink&) = default;
};
struct OdooConfig {
  static constexpr std::string_view kName = "OdooConfig";
  std::optional<std::string> base_url;
  std::optional<qv_core::SecretString> api_key;
  friend bool operator==(const OdooConfig&, const OdooConfig&) = default;
};
struct DeviceLinkStarted {
  static constexpr std::string_view kName = "DeviceLinkStarted";
  std::string auth_url;
  friend bool operator==(const DeviceLinkStarted&, const DeviceLinkStarted&) = default;
};
struct DeviceLinkStatus {
  static constexpr std::string_view kName = "DeviceLinkStatus";
  protocol::DeviceLinkStatus status;
  friend bool operator==(const DeviceLinkStatus&, const DeviceLinkStatus&) = default;
};
}  // namespace response
#undef QV_IPC_UNIT

using IpcResponse =
    std::variant<response::Pong, response::Health, response::LoggedIn, response::CurrentUser, response::Ack,
                 response::Projects, response::ActiveProjectInfo, response::Error, response::DashboardLink,
                 response::OdooConfig, response::DeviceLinkStarted, response::DeviceLinkStatus>;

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
