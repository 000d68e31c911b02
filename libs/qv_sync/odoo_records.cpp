/*
 * Decodes server reply bodies into the sync client's record types. Every public decoder passes its
 * body to decode_body with its own record type. decode_body parses the whole body under the value
 * limit kMaxReplyValues, then reads one record of that type from the document. A parse error is
 * returned before any reading.
 */
#include "qv_sync/odoo_records.hpp"

#include "qv_core/try.hpp"

namespace qv_sync::odoo_records {
namespace {

namespace json = qv_core::json;

// The whole body, one record of T.
template <typename T>
json::Decoded<T> decode_body(std::string_view body) {
  json::ParseOptions options;
  // kMaxReplyValues bounds how many JSON values one reply may hold, whichever record is expected.
  options.max_values = kMaxReplyValues;
  QV_TRY(doc, json::parse(body, options));
  return json::read_record<T>(doc);
}

}  // namespace

json::Decoded<TokenResponse> decode_token_response(std::string_view body) {
  return decode_body<TokenResponse>(body);
}
json::Decoded<ApiErrorBody> decode_api_error_body(std::string_view body) { return decode_body<ApiErrorBody>(body); }
json::Decoded<EventsResponse> decode_events_response(std::string_view body) {
  return decode_body<EventsResponse>(body);
}
json::Decoded<ProjectsResponse> decode_projects_response(std::string_view body) {
  return decode_body<ProjectsResponse>(body);
}
json::Decoded<TodayResponse> decode_today_response(std::string_view body) {
  return decode_body<TodayResponse>(body);
}
json::Decoded<DevicePolicy> decode_device_policy(std::string_view body) { return decode_body<DevicePolicy>(body); }
json::Decoded<PortalLinkResponse> decode_portal_link_response(std::string_view body) {
  return decode_body<PortalLinkResponse>(body);
}

}  // namespace qv_sync::odoo_records
