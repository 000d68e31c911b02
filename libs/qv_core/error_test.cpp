/*
 * Tests CoreError's text forms: the display text, which fmt formatting also yields, and the debug
 * form, which begins with the kind's name and quotes and escapes its texts. It also tests
 * accessors, equality and the try macros, which pass the first failure on with an optional context
 * trail, in plain functions and in coroutines run on a qv_testing::Runner.
 */
#include "qv_core/error.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv_core/task.hpp"
#include "qv_core/try.hpp"
#include "qv_testing/runner.hpp"

namespace qv_core {
namespace {

// Both constants hold the same id, so expected texts are built from the text form while the errors
// take the parsed Uuid.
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
  // Fails if a case is added or dropped without this count changing with it.
  ASSERT_EQ(cases.size(), 9u);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // rfind with start 0 can only match at the front, so this is a starts-with check.
    EXPECT_EQ(c.error.debug().rfind(kind_name(c.kind), 0), 0u) << "debug starts with the variant name";
  }
}

TEST(CoreErrorText, DebugQuotesAndEscapesTexts) {
  const CoreError e = CoreError::dependency_unavailable("os secret store", "say \"no\"\\\n\t\r\x01\x7f\0end");
  EXPECT_EQ(e.debug(),
            R"(DependencyUnavailable { dependency: "os secret store", reason: "say \"no\"\\\n\t\r\u{1}\u{7f}" })");
  // Giving the length keeps the NUL byte, which debug writes as \0.
  const CoreError nul = CoreError::serialization(std::string("a\0b", 3));
  EXPECT_EQ(nul.debug(), R"(Serialization("a\0b"))");
  // Display keeps the text as it is.
  EXPECT_EQ(CoreError::permission_denied("a\nb").display(), "permission denied: a\nb");
  // Invalid UTF-8 shows as U+FFFD in the debug form.
  EXPECT_EQ(CoreError::serialization("x\xff").debug(), "Serialization(\"x\xEF\xBF\xBD\")");
}

TEST(CoreErrorText, DebugQuotedHelper) {
  EXPECT_EQ(debug_quoted(""), R"("")");
  // Valid multi-byte UTF-8 stays as it is; only the inner quotes are escaped.
  EXPECT_EQ(debug_quoted("caf\xC3\xA9 \"x\""), "\"caf\xC3\xA9 \\\"x\\\"\"");
  EXPECT_EQ(debug_quoted("\x1b[0m"), R"("\u{1b}[0m")");
}

TEST(CoreErrorText, AccessorsAndEquality) {
  const CoreError a = CoreError::not_found("session", "abc");
  EXPECT_EQ(a.name(), "session");
  EXPECT_EQ(a.text(), "abc");
  EXPECT_EQ(a, CoreError::not_found("session", "abc"));
  EXPECT_NE(a, CoreError::not_found("user", "abc"));
  // Equality compares the kind as well as the texts.
  EXPECT_NE(a, CoreError::invalid_state("session", "abc"));
  EXPECT_EQ(CoreError::unknown_user(UserId(kId)).id(), kId);
}

Result<int> half(int v) {
  // An odd value fails with a Validation error naming it, e.g. 3 gives "3 is odd"; an even one is
  // halved.
  if (v % 2) return fail(CoreError::validation("value", fmt::format("{} is odd", v)));
  return v / 2;
}

Result<int> quarter(int v) {
  // QV_TRY binds the value or returns the error from quarter at once: 8 gives 4 then 2, while 6
  // gives 3 and the second call fails.
  QV_TRY(h, half(v));
  QV_TRY(q, half(h));
  return q;
}

Status check_even(int v) {
  // Mapping to a void lambda drops the value so the void form can take the result.
  QV_TRY_VOID(half(v).map([](int) {}));
  return {};
}

Result<int> quarter_with_context(int v) {
  // Each context text is added to the error only when this step fails, and travels beside it up
  // the calls.
  QV_TRY(h, half(v), "while halving once");
  QV_TRY(q, half(h), "while halving twice");
  return q;
}

Status check_even_with_context(int v) {
  QV_TRY_VOID(quarter_with_context(v).map([](int) {}), "while checking");
  return {};
}

// Wraps half in a task so the co_await forms have something to await.
Task<Result<int>> half_later(int v) { co_return half(v); }

// The awaited task is built by a call whose argument is a temporary: the
// await form must keep it alive, and destroy it once.
Task<Result<int>> eighth(std::vector<int> v) {
  QV_CO_AWAIT_TRY(h, half_later(v.at(0)), "while awaiting the first half");
  QV_CO_AWAIT_TRY(q, half_later(h));
  QV_CO_TRY(e, half(q), "while halving in hand");
  co_return e;
}

Task<Status> eighth_is_whole(int v) {
  QV_CO_AWAIT_TRY_VOID(eighth(std::vector<int>{v}), "while checking the eighth");
  QV_CO_TRY_VOID(half(v).map([](int) {}));
  co_return Status{};
}

TEST(CoreErrorResult, TryMacrosPassTheFirstFailureOn) {
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().display(), "validation failed for value: 3 is odd");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error().kind(), CoreError::Kind::Validation);
}

TEST(CoreErrorResult, ContextTravelsBesideTheErrorAndNeverChangesItsTexts) {
  auto r = check_even_with_context(6);  // 6 -> 3: the second halving fails
  ASSERT_FALSE(r);
  const auto plain = CoreError::validation("value", "3 is odd");
  EXPECT_EQ(r.error(), plain);
  EXPECT_EQ(r.error().display(), plain.display());
  EXPECT_EQ(r.error().debug(), plain.debug());
  // The trail lists the innermost context first, joined by "; ": the failing second halving adds
  // its text, then check_even_with_context adds its own.
  EXPECT_EQ(r.error().context_trail(), "while halving twice; while checking");
  EXPECT_EQ(plain.context_trail(), "");
  EXPECT_TRUE(check_even_with_context(8));
}

TEST(CoreErrorResult, CoroutineFormsAwaitOnceAndAddTheirContext) {
  qv_testing::Runner runner(2);
  // 16 halves to 8, 4 and then 2 with no failure.
  EXPECT_EQ(*runner.run(eighth(std::vector<int>{16})), 2);
  const struct {
    int value;
    std::string display;
    std::string trail;
  } cases[] = {
      {3, "validation failed for value: 3 is odd", "while awaiting the first half; while checking the eighth"},
      {6, "validation failed for value: 3 is odd", "while checking the eighth"},
      {12, "validation failed for value: 3 is odd", "while halving in hand; while checking the eighth"},
  };
  // 3 fails at the first await; 6 gives 3 and fails at the second await, which adds no context; 12
  // gives 6 then 3 and fails in hand.
  for (const auto& c : cases) {
    auto r = runner.run(eighth_is_whole(c.value));
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().display(), c.display) << c.value;
    EXPECT_EQ(r.error().context_trail(), c.trail) << c.value;
  }
  // 16 gives an eighth of 2, and half(16) succeeds, so the whole check does.
  EXPECT_TRUE(runner.run(eighth_is_whole(16)));
}

}  // namespace
}  // namespace qv_core
