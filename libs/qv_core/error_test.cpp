#include "qv_core/error.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_core/try.hpp"

namespace qv_core {
namespace {

const Uuid kId = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
constexpr const char* kIdText = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

TEST(CoreErrorText, DisplayAndDebugOfEveryVariant) {
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    std::string display;
    std::string debug;
  };
  const std::string id = kIdText;
  const std::vector<Case> cases = {
      {CoreError::not_authenticated(DeviceId(kId)), CoreError::Kind::NotAuthenticated,
       "no active session for device " + id, "NotAuthenticated(DeviceId(" + id + "))"},
      {CoreError::session_invalid(SessionId(kId)), CoreError::Kind::SessionInvalid,
       "session " + id + " is no longer valid", "SessionInvalid(SessionId(" + id + "))"},
      {CoreError::not_found("time entry", id), CoreError::Kind::NotFound, "time entry " + id + " was not found",
       "NotFound { entity: \"time entry\", id: \"" + id + "\" }"},
      {CoreError::invalid_state("timer", "cannot stop a timer that is not running"), CoreError::Kind::InvalidState,
       "invalid state transition for timer: cannot stop a timer that is not running",
       R"(InvalidState { entity: "timer", reason: "cannot stop a timer that is not running" })"},
      {CoreError::validation("note", "too long"), CoreError::Kind::Validation, "validation failed for note: too long",
       R"(Validation { field: "note", reason: "too long" })"},
      {CoreError::permission_denied("capability ClipboardAccess"), CoreError::Kind::PermissionDenied,
       "permission denied: capability ClipboardAccess", R"(PermissionDenied("capability ClipboardAccess"))"},
      {CoreError::dependency_unavailable("storage", "disk I/O error"), CoreError::Kind::DependencyUnavailable,
       "dependency 'storage' unavailable: disk I/O error",
       R"(DependencyUnavailable { dependency: "storage", reason: "disk I/O error" })"},
      {CoreError::serialization("missing field `event` at line 1 column 2"), CoreError::Kind::Serialization,
       "serialization error: missing field `event` at line 1 column 2",
       R"(Serialization("missing field `event` at line 1 column 2"))"},
      {CoreError::unknown_user(UserId(kId)), CoreError::Kind::UnknownUser, "unknown user " + id,
       "UnknownUser(UserId(" + id + "))"},
  };
  ASSERT_EQ(cases.size(), 9u);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.debug().rfind(kind_name(c.kind), 0), 0u) << "debug starts with the variant name";
  }
}

TEST(CoreErrorText, DebugQuotesAndEscapesTexts) {
  const CoreError e = CoreError::dependency_unavailable("os secret store", "say \"no\"\\\n\t\r\x01\x7f\0end");
  EXPECT_EQ(e.debug(),
            R"(DependencyUnavailable { dependency: "os secret store", reason: "say \"no\"\\\n\t\r\u{1}\u{7f}" })");
  const CoreError nul = CoreError::serialization(std::string("a\0b", 3));
  EXPECT_EQ(nul.debug(), R"(Serialization("a\0b"))");
  // Display keeps the text as it is.
  EXPECT_EQ(CoreError::permission_denied("a\nb").display(), "permission denied: a\nb");
  // Invalid UTF-8 shows as U+FFFD in the debug form.
  EXPECT_EQ(CoreError::serialization("x\xff").debug(), "Serialization(\"x\xEF\xBF\xBD\")");
}

TEST(CoreErrorText, DebugQuotedHelper) {
  EXPECT_EQ(debug_quoted(""), R"("")");
  EXPECT_EQ(debug_quoted("caf\xC3\xA9 \"x\""), "\"caf\xC3\xA9 \\\"x\\\"\"");
  EXPECT_EQ(debug_quoted("\x1b[0m"), R"("\u{1b}[0m")");
}

TEST(CoreErrorText, AccessorsAndEquality) {
  const CoreError a = CoreError::not_found("session", "abc");
  EXPECT_EQ(a.name(), "session");
  EXPECT_EQ(a.text(), "abc");
  EXPECT_EQ(a, CoreError::not_found("session", "abc"));
  EXPECT_NE(a, CoreError::not_found("user", "abc"));
  EXPECT_NE(a, CoreError::invalid_state("session", "abc"));
  EXPECT_EQ(CoreError::unknown_user(UserId(kId)).id(), kId);
}

Result<int> half(int v) {
  if (v % 2) return fail(CoreError::validation("value", fmt::format("{} is odd", v)));
  return v / 2;
}

Result<int> quarter(int v) {
  QV_TRY(h, half(v));
  QV_TRY(q, half(h));
  return q;
}

Status check_even(int v) {
  QV_TRY_VOID(half(v).map([](int) {}));
  return {};
}

TEST(CoreErrorResult, TryMacrosPassTheFirstFailureOn) {
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().display(), "validation failed for value: 3 is odd");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error().kind(), CoreError::Kind::Validation);
}

}  // namespace
}  // namespace qv_core
