#pragma once

// The Odoo server's reply records and their strict readers.
//
// Every reader takes the whole reply body: one JSON value with optional
// whitespace around it. A record is an object (members matched by exact key,
// other keys skipped, a repeated key refused) or an array of its field values
// in declaration order, where trailing fields that have a value for absence
// may be left out. Integers must be plain JSON integers in the field's range;
// null is never taken for a missing member.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv_core/json_mapping.hpp"
#include "qv_core/records.hpp"
#include "qv_core/secret.hpp"

namespace qv_sync::odoo_records {

using qv_core::records::ActiveProject;
using qv_core::records::ProjectSummary;
using qv_core::records::TaskSummary;

// Reply records: no error names the field it is about, and the array form is
// taken too.
inline constexpr qv_core::json::RecordOptions kReplyFields{.positional = true,
                                                           .naming = qv_core::json::Naming::None};

// Reply of POST /api/v1/auth/token.
struct TokenResponse {
  qv_core::SecretString access_token;
  std::uint64_t expires_in = 0;  // seconds
};
constexpr auto json_record(std::type_identity<TokenResponse>) {
  using T = TokenResponse;
  // Both keys are looked for before either value is read.
  qv_core::json::RecordOptions options = kReplyFields;
  options.presence_first = true;
  return qv_core::json::record<T>("struct TokenResponse", options,
                                  qv_core::json::field("access_token", &T::access_token),
                                  qv_core::json::field("expires_in", &T::expires_in));
}

struct ApiErrorDetail {
  std::string message;
  friend bool operator==(const ApiErrorDetail&, const ApiErrorDetail&) = default;
};
constexpr auto json_record(std::type_identity<ApiErrorDetail>) {
  using T = ApiErrorDetail;
  return qv_core::json::record<T>("struct ApiErrorDetail", kReplyFields,
                                  qv_core::json::field("message", &T::message));
}

// The body of a failure reply, {"error":{"message":...}}.
struct ApiErrorBody {
  ApiErrorDetail error;
  friend bool operator==(const ApiErrorBody&, const ApiErrorBody&) = default;
};
constexpr auto json_record(std::type_identity<ApiErrorBody>) {
  using T = ApiErrorBody;
  return qv_core::json::record<T>("struct ApiErrorBody", kReplyFields,
                                  qv_core::json::field("error", &T::error));
}

// Reply of POST /api/v1/events.
struct EventsResponse {
  std::uint32_t accepted = 0;
  std::string server_time;  // any text; read as RFC 3339 by the caller
  friend bool operator==(const EventsResponse&, const EventsResponse&) = default;
};
constexpr auto json_record(std::type_identity<EventsResponse>) {
  using T = EventsResponse;
  return qv_core::json::record<T>("struct EventsResponse", kReplyFields,
                                  qv_core::json::field("accepted", &T::accepted),
                                  qv_core::json::field("server_time", &T::server_time));
}

// Reply of GET /api/v1/projects.
struct ProjectsResponse {
  std::vector<ProjectSummary> projects;
  friend bool operator==(const ProjectsResponse&, const ProjectsResponse&) = default;
};
constexpr auto json_record(std::type_identity<ProjectsResponse>) {
  using T = ProjectsResponse;
  return qv_core::json::record<T>("struct ProjectsResponse", kReplyFields,
                                  qv_core::json::field("projects", &T::projects));
}

// Reply of GET /api/v1/time/today.
struct TodayResponse {
  std::uint64_t seconds = 0;
  std::uint64_t deducted_seconds = 0;  // 0 when absent
  friend bool operator==(const TodayResponse&, const TodayResponse&) = default;
};
constexpr auto json_record(std::type_identity<TodayResponse>) {
  using T = TodayResponse;
  return qv_core::json::record<T>("struct TodayResponse", kReplyFields,
                                  qv_core::json::field("seconds", &T::seconds),
                                  qv_core::json::defaulted_field("deducted_seconds", &T::deducted_seconds));
}

// Reply of GET /api/v1/config. An interval of 0 (or none given) means the
// company sets no screenshot interval.
struct DevicePolicy {
  std::uint64_t screenshot_interval_seconds = 0;
  friend bool operator==(const DevicePolicy&, const DevicePolicy&) = default;
};
constexpr auto json_record(std::type_identity<DevicePolicy>) {
  using T = DevicePolicy;
  return qv_core::json::record<T>("struct DevicePolicy", kReplyFields,
                                  qv_core::json::defaulted_field("screenshot_interval_seconds", &T::screenshot_interval_seconds));
}

// Reply of POST /api/v1/portal/link.
struct PortalLinkResponse {
  std::string url;
  friend bool operator==(const PortalLinkResponse&, const PortalLinkResponse&) = default;
};
constexpr auto json_record(std::type_identity<PortalLinkResponse>) {
  using T = PortalLinkResponse;
  return qv_core::json::record<T>("struct PortalLinkResponse", kReplyFields,
                                  qv_core::json::field("url", &T::url));
}

// Values one reply may hold: a few hundred thousand is far more than the
// largest projects list, and bounds what a hostile reply can cost.
inline constexpr std::size_t kMaxReplyValues = 500'000;

qv_core::json::Decoded<TokenResponse> decode_token_response(std::string_view body);
qv_core::json::Decoded<ApiErrorBody> decode_api_error_body(std::string_view body);
qv_core::json::Decoded<EventsResponse> decode_events_response(std::string_view body);
qv_core::json::Decoded<ProjectsResponse> decode_projects_response(std::string_view body);
qv_core::json::Decoded<TodayResponse> decode_today_response(std::string_view body);
qv_core::json::Decoded<DevicePolicy> decode_device_policy(std::string_view body);
qv_core::json::Decoded<PortalLinkResponse> decode_portal_link_response(std::string_view body);

}  // namespace qv_sync::odoo_records
