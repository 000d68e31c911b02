#include "qv_sync/odoo_records.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qv_sync::odoo_records {
namespace {

using qv_core::records::ProjectSummary;
using qv_core::records::TaskSummary;

struct ProjectsCase {
  const char* body;
  bool ok;
  std::vector<ProjectSummary> want;
};

TEST(OdooRecords, ProjectsResponseFollowsTheReadingRules) {
  const std::vector<ProjectsCase> cases = {
      {R"({"projects": []})", true, {}},
      {R"({"projects": [{"id": 5, "name": "Website", "tasks": [{"id": 9, "name": "Design"}]},
                        {"id": -1, "name": "", "tasks": []}]})",
       true,
       {ProjectSummary{5, "Website", {TaskSummary{9, "Design"}}}, ProjectSummary{-1, "", {}}}},
      // An unknown member is skipped whatever its value.
      {R"({"projects": [{"id": 5, "name": "W", "color": {"r": [1, null]}, "tasks": []}], "total": 1})",
       true,
       {ProjectSummary{5, "W", {}}}},
      // Positional forms.
      {R"({"projects": [[5, "Website", []]]})", true, {ProjectSummary{5, "Website", {}}}},
      {R"([[[5, "Website", [[9, "Design"]]]]])", true, {ProjectSummary{5, "Website", {TaskSummary{9, "Design"}}}}},
      {" \t\r\n{\"projects\":[]}\n ", true, {}},
      {R"({"projects": [{"id": 9223372036854775807, "name": "max", "tasks": []},
                        {"id": -9223372036854775808, "name": "min", "tasks": []}]})",
       true,
       {ProjectSummary{INT64_MAX, "max", {}}, ProjectSummary{INT64_MIN, "min", {}}}},
      // Failures.
      {R"({"projects": [{"id": 5, "name": "W"}]})", false, {}},
      {R"({"projects": [{"id": 5, "name": "W", "tasks": null}]})", false, {}},
      {R"({"projects": [{"id": 5.0, "name": "W", "tasks": []}]})", false, {}},
      {R"({"projects": [{"id": 5e0, "name": "W", "tasks": []}]})", false, {}},
      {R"({"projects": [{"id": "5", "name": "W", "tasks": []}]})", false, {}},
      {R"({"projects": [{"id": 9223372036854775808, "name": "W", "tasks": []}]})", false, {}},
      {R"({"projects": [{"id": 5, "name": null, "tasks": []}]})", false, {}},
      {R"({"projects": [{"id": 5, "id": 6, "name": "W", "tasks": []}]})", false, {}},
      {R"({"projects": [[5, "Website"]]})", false, {}},
      {R"({"projects": [[5, "Website", [], 1]]})", false, {}},
      {R"({"projects": null})", false, {}},
      {R"({})", false, {}},
      {R"({"projects": []} x)", false, {}},
      {"", false, {}},
      {"\xEF\xBB\xBF{\"projects\":[]}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_projects_response(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().to_string());
    if (c.ok) {
      EXPECT_EQ(got->projects, c.want);
    }
  }
}

TEST(OdooRecords, TodayResponseDefaultsOnlyTheDeductions) {
  struct Case {
    const char* body;
    bool ok;
    TodayResponse want;
  };
  const std::vector<Case> cases = {
      {R"({"seconds": 3600})", true, {3600, 0}},
      {R"({"seconds": 3600, "deducted_seconds": 60, "date": "2025-03-04"})", true, {3600, 60}},
      {R"({"seconds": 18446744073709551615, "deducted_seconds": 0})", true, {UINT64_MAX, 0}},
      {R"([3600])", true, {3600, 0}},
      {R"([3600, 60])", true, {3600, 60}},
      {R"({"deducted_seconds": 60})", false, {}},
      {R"({"seconds": 3600, "deducted_seconds": -5})", false, {}},
      {R"({"seconds": 3600, "deducted_seconds": null})", false, {}},
      {R"({"seconds": 1.5})", false, {}},
      {R"({"seconds": 18446744073709551616})", false, {}},
      {R"([])", false, {}},
      {R"([1, 2, 3])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_today_response(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().to_string());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OdooRecords, DevicePolicyTreatsAbsentAsZeroButNotNull) {
  struct Case {
    const char* body;
    bool ok;
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      {R"({})", true, 0},
      {R"({"screenshot_interval_seconds": 0})", true, 0},
      {R"({"screenshot_interval_seconds": 300, "idle": true})", true, 300},
      {R"([])", true, 0},
      {R"([300])", true, 300},
      {R"({"screenshot_interval_seconds": null})", false, 0},
      {R"({"screenshot_interval_seconds": -1})", false, 0},
      {R"({"screenshot_interval_seconds": 2.5})", false, 0},
      {R"({"screenshot_interval_seconds": "300"})", false, 0},
      {R"({"screenshot_interval_seconds": 1, "screenshot_interval_seconds": 2})", false, 0},
      {R"([null])", false, 0},
      {R"(null)", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_device_policy(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().to_string());
    if (c.ok) {
      EXPECT_EQ(got->screenshot_interval_seconds, c.want);
    }
  }
}

TEST(OdooRecords, PortalLinkAndErrorBodies) {
  auto link = decode_portal_link_response(R"({"url": "x"})");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->url, "x");
  EXPECT_EQ(decode_portal_link_response(R"(["https://a\/b"])")->url, "https://a/b");
  EXPECT_FALSE(decode_portal_link_response(R"({})"));
  EXPECT_FALSE(decode_portal_link_response(R"({"url": null})"));

  auto err = decode_api_error_body(R"( {"error": {"message": "access denied", "code": 3}, "x": 1} )");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error.message, "access denied");
  EXPECT_FALSE(decode_api_error_body(R"({"error": {"code": 7}})"));
  EXPECT_FALSE(decode_api_error_body("Bad Gateway"));
  EXPECT_FALSE(decode_api_error_body(R"({"error": {"message": "a"}} trailing)"));
}

TEST(OdooRecords, EventsResponseNeedsBothMembers) {
  struct Case {
    const char* body;
    bool ok;
    EventsResponse want;
  };
  const std::vector<Case> cases = {
      {R"({"accepted": 1, "server_time": "2025-03-04T12:00:00+02:00"})", true, {1, "2025-03-04T12:00:00+02:00"}},
      {R"({"accepted": 0, "server_time": "not a date", "extra": []})", true, {0, "not a date"}},
      {R"([4294967295, ""])", true, {UINT32_MAX, ""}},
      {R"({"accepted": 1})", false, {}},
      {R"({"server_time": "x"})", false, {}},
      {R"({"accepted": -1, "server_time": "x"})", false, {}},
      {R"({"accepted": 4294967296, "server_time": "x"})", false, {}},
      {R"({"accepted": 1.0, "server_time": "x"})", false, {}},
      {R"({"accepted": 1, "server_time": null})", false, {}},
      {R"([1])", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_events_response(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().to_string());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OdooRecords, TokenResponseNeedsTokenAndLifetime) {
  auto ok = decode_token_response(R"({"access_token": "abc", "expires_in": 3600, "token_type": "Bearer"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token.reveal(), "abc");
  EXPECT_EQ(ok->expires_in, 3600u);
  EXPECT_TRUE(decode_token_response(R"(["abc", 0])"));
  EXPECT_FALSE(decode_token_response(R"({"access_token": "abc"})"));
  EXPECT_FALSE(decode_token_response(R"({"access_token": "abc", "expires_in": -1})"));
  EXPECT_FALSE(decode_token_response(R"({"access_token": 5, "expires_in": 1})"));
}

// Every reply reader refuses a body past its value limit before building
// the rest of it, and reads one just within it as far as the limit goes.
TEST(OdooRecords, EveryReplyReaderRefusesTooManyValues) {
  // {"x":[0,0,...]}: the object, the array and `count` zeros.
  const auto flat = [](std::size_t count) {
    std::string body = R"({"x":[)";
    body.reserve(body.size() + 2 * count + 2);
    for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "0" : ",0";
    body += "]}";
    return body;
  };
  const std::string over = flat(kMaxReplyValues - 1);
  const std::string within = flat(kMaxReplyValues - 2);
  using Reader = std::function<std::optional<std::string>(std::string_view)>;
  const auto error_of = [](auto decoded) -> std::optional<std::string> {
    if (decoded) return std::nullopt;
    return decoded.error().to_string();
  };
  const std::vector<std::pair<const char*, Reader>> readers = {
      {"token", [&](std::string_view b) { return error_of(decode_token_response(b)); }},
      {"api error", [&](std::string_view b) { return error_of(decode_api_error_body(b)); }},
      {"events", [&](std::string_view b) { return error_of(decode_events_response(b)); }},
      {"projects", [&](std::string_view b) { return error_of(decode_projects_response(b)); }},
      {"today", [&](std::string_view b) { return error_of(decode_today_response(b)); }},
      {"device policy", [&](std::string_view b) { return error_of(decode_device_policy(b)); }},
      {"portal link", [&](std::string_view b) { return error_of(decode_portal_link_response(b)); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    auto refused = read(over);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("too many values in JSON document"), std::string::npos) << *refused;
    // Within the limit the body parses; it fails only on its shape.
    auto shaped = read(within);
    if (shaped) {
      EXPECT_EQ(shaped->find("too many values"), std::string::npos) << *shaped;
    }
  }
}

}  // namespace
}  // namespace qv_sync::odoo_records
