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

#include "qv_core/json.hpp"
#include "qv_core/records.hpp"
#include "qv_core/secret.hpp"

namespace qv_sync::odoo_records {

using qv_core::records::ActiveProject;
using qv_core::records::ProjectSummary;
using qv_core::records::TaskSummary;

// Reply of POST /api/v1/auth/token.
struct TokenResponse {
  qv_core::SecretString access_token;
  std::uint64_t expires_in = 0;  // seconds
};

struct ApiErrorDetail {
  std::string message;
  friend bool operator==(const ApiErrorDetail&, const ApiErrorDetail&) = default;
};

// The body of a failure reply, {"error":{"message":...}}.
struct ApiErrorBody {
  ApiErrorDetail error;
  friend bool operator==(const ApiErrorBody&, const ApiErrorBody&) = default;
};

// Reply of POST /api/v1/events.
struct EventsResponse {
  std::uint32_t accepted = 0;
  std::string server_time;  // any text; read as RFC 3339 by the caller
  friend bool operator==(const EventsResponse&, const EventsResponse&) = default;
};

// Reply of GET /api/v1/projects.
struct ProjectsResponse {
  std::vector<ProjectSummary> projects;
  friend bool operator==(const ProjectsResponse&, const ProjectsResponse&) = default;
};

// Reply of GET /api/v1/time/today.
struct TodayResponse {
  std::uint64_t seconds = 0;
  std::uint64_t deducted_seconds = 0;  // 0 when absent
  friend bool operator==(const TodayResponse&, const TodayResponse&) = default;
};

// Reply of GET /api/v1/config. An interval of 0 (or none given) means the
// company sets no screenshot interval.
struct DevicePolicy {
  std::uint64_t screenshot_interval_seconds = 0;
  friend bool operator==(const DevicePolicy&, const DevicePolicy&) = default;
};

// Reply of POST /api/v1/portal/link.
struct PortalLinkResponse {
  std::string url;
  friend bool operator==(const PortalLinkResponse&, const PortalLinkResponse&) = default;
};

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
