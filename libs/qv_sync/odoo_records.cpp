#include "qv_sync/odoo_records.hpp"

#include <array>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "qv_core/try.hpp"

namespace qv_sync::odoo_records {
namespace {

using qv_core::json::Decoded;
using qv_core::json::Value;
namespace json = qv_core::json;

// The members of one record: an object read by key, or an array of the field
// values in declaration order with at least `required` of them. Absent
// members are nullptr; a present null stays a null value for the field's
// reader to refuse.
Decoded<std::vector<Value*>> open_record(Value& v, std::string_view expected,
                                         std::span<const std::string_view> fields, std::size_t required) {
  std::vector<Value*> out(fields.size(), nullptr);
  if (v.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = v.find(fields[i]);
    return out;
  }
  if (v.is_array()) {
    auto& items = v.as_array();
    if (items.size() < required || items.size() > fields.size()) {
      const std::string want = required == fields.size()
                                   ? fmt::format("{} with {} element{}", expected, fields.size(),
                                                 fields.size() == 1 ? "" : "s")
                                   : fmt::format("{} with {} to {} elements", expected, required, fields.size());
      return tl::unexpected(json::invalid_length(v.pos(), items.size(), want));
    }
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = &items[i];
    return out;
  }
  return tl::unexpected(json::invalid_type(v, expected));
}

Decoded<Value*> need(const std::vector<Value*>& members, std::size_t i, std::span<const std::string_view> fields,
                     const Value& record) {
  if (members[i] == nullptr) return tl::unexpected(json::missing_field(record.pos(), fields[i]));
  return members[i];
}

template <typename T, typename F>
Decoded<T> decode_body(std::string_view body, F&& read) {
  json::ParseOptions options;
  options.max_values = kMaxReplyValues;
  QV_TRY(doc, json::parse(body, options));
  return read(doc);
}

Decoded<ApiErrorDetail> read_api_error_detail(Value& v) {
  static constexpr std::array<std::string_view, 1> f = {"message"};
  QV_TRY(m, open_record(v, "struct ApiErrorDetail", f, 1));
  QV_TRY(message, need(m, 0, f, v));
  QV_TRY(text, json::take_string(*message));
  return ApiErrorDetail{std::move(text)};
}

}  // namespace

Decoded<TokenResponse> decode_token_response(std::string_view body) {
  return decode_body<TokenResponse>(body, [](Value& v) -> Decoded<TokenResponse> {
    static constexpr std::array<std::string_view, 2> f = {"access_token", "expires_in"};
    QV_TRY(m, open_record(v, "struct TokenResponse", f, 2));
    QV_TRY(token, need(m, 0, f, v));
    QV_TRY(expires, need(m, 1, f, v));
    QV_TRY(expires_in, json::read_u64(*expires));
    QV_TRY(text, json::take_string(*token));
    TokenResponse out{qv_core::SecretString(std::move(text)), expires_in};
    qv_core::wipe(text.data(), text.capacity());
    return out;
  });
}

Decoded<ApiErrorBody> decode_api_error_body(std::string_view body) {
  return decode_body<ApiErrorBody>(body, [](Value& v) -> Decoded<ApiErrorBody> {
    static constexpr std::array<std::string_view, 1> f = {"error"};
    QV_TRY(m, open_record(v, "struct ApiErrorBody", f, 1));
    QV_TRY(error, need(m, 0, f, v));
    QV_TRY(detail, read_api_error_detail(*error));
    return ApiErrorBody{std::move(detail)};
  });
}

Decoded<EventsResponse> decode_events_response(std::string_view body) {
  return decode_body<EventsResponse>(body, [](Value& v) -> Decoded<EventsResponse> {
    static constexpr std::array<std::string_view, 2> f = {"accepted", "server_time"};
    QV_TRY(m, open_record(v, "struct EventsResponse", f, 2));
    QV_TRY(accepted_v, need(m, 0, f, v));
    QV_TRY(accepted, json::read_u32(*accepted_v));
    QV_TRY(time_v, need(m, 1, f, v));
    QV_TRY(server_time, json::take_string(*time_v));
    return EventsResponse{accepted, std::move(server_time)};
  });
}

Decoded<ProjectsResponse> decode_projects_response(std::string_view body) {
  return decode_body<ProjectsResponse>(body, [](Value& v) -> Decoded<ProjectsResponse> {
    static constexpr std::array<std::string_view, 1> f = {"projects"};
    QV_TRY(m, open_record(v, "struct ProjectsResponse", f, 1));
    QV_TRY(list, need(m, 0, f, v));
    QV_TRY(projects, qv_core::records::read_project_list(*list));
    return ProjectsResponse{std::move(projects)};
  });
}

Decoded<TodayResponse> decode_today_response(std::string_view body) {
  return decode_body<TodayResponse>(body, [](Value& v) -> Decoded<TodayResponse> {
    static constexpr std::array<std::string_view, 2> f = {"seconds", "deducted_seconds"};
    QV_TRY(m, open_record(v, "struct TodayResponse", f, 1));
    QV_TRY(seconds_v, need(m, 0, f, v));
    QV_TRY(seconds, json::read_u64(*seconds_v));
    std::uint64_t deducted = 0;
    if (m[1] != nullptr) {
      QV_TRY(d, json::read_u64(*m[1]));
      deducted = d;
    }
    return TodayResponse{seconds, deducted};
  });
}

Decoded<DevicePolicy> decode_device_policy(std::string_view body) {
  return decode_body<DevicePolicy>(body, [](Value& v) -> Decoded<DevicePolicy> {
    static constexpr std::array<std::string_view, 1> f = {"screenshot_interval_seconds"};
    QV_TRY(m, open_record(v, "struct DevicePolicy", f, 0));
    std::uint64_t interval = 0;
    if (m[0] != nullptr) {
      QV_TRY(i, json::read_u64(*m[0]));
      interval = i;
    }
    return DevicePolicy{interval};
  });
}

Decoded<PortalLinkResponse> decode_portal_link_response(std::string_view body) {
  return decode_body<PortalLinkResponse>(body, [](Value& v) -> Decoded<PortalLinkResponse> {
    static constexpr std::array<std::string_view, 1> f = {"url"};
    QV_TRY(m, open_record(v, "struct PortalLinkResponse", f, 1));
    QV_TRY(url_v, need(m, 0, f, v));
    QV_TRY(url, json::take_string(*url_v));
    return PortalLinkResponse{std::move(url)};
  });
}

}  // namespace qv_sync::odoo_records
