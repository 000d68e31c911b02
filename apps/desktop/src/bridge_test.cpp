/*
 * Unit tests of parse, ok and fail. They check that each operation the script sends is read with
 * its fields, that malformed or unknown messages are refused with the expected wording, and that
 * replies come out as one JSON text.
 */
#include "bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelvara_desktop_lib::bridge {
namespace {

using ::testing::HasSubstr;

TEST(Bridge, ReadsEveryOperationOfThePage) {
  struct Case {
    std::string_view text;
    Op op;
  };
  // Only the operations without fields are in this table; invoke, window.theme and
  // notification.send carry fields and are checked one by one below.
  const Case cases[] = {
      {R"({"op":"window.minimize"})", Op::WindowMinimize},
      {R"({"op":"window.toggleMaximize"})", Op::WindowToggleMaximize},
      {R"({"op":"window.close"})", Op::WindowClose},
      {R"({"op":"window.startDragging"})", Op::WindowStartDragging},
      {R"({"op":"notification.isPermissionGranted"})", Op::NotificationIsPermissionGranted},
      {R"({"op":"notification.requestPermission"})", Op::NotificationRequestPermission},
  };
  for (const Case& c : cases) {
    auto m = parse(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->op, c.op);
  }

  auto invoke = parse(R"({"op":"invoke","cmd":"set_active_project","args":{"projectId":7,"taskId":null}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->op, Op::Invoke);
  EXPECT_EQ(invoke->cmd, "set_active_project");
  ASSERT_TRUE(invoke->args.is_object());
  // The args object is kept whole, numbers and nulls included, for the command to read.
  EXPECT_EQ(invoke->args.find("projectId")->as_uint(), 7u);

  auto bare = parse(R"({"op":"invoke","cmd":"get_health"})");
  ASSERT_TRUE(bare);
  // Without "args" the message still parses, with args left null.
  EXPECT_TRUE(bare->args.is_null());

  auto light = parse(R"({"op":"window.theme","dark":false})");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->op, Op::WindowTheme);
  EXPECT_FALSE(light->dark);
  // Both values are checked because Message::dark defaults to true, so a parse that ignored the
  // field would still pass the true case.
  EXPECT_TRUE(parse(R"({"op":"window.theme","dark":true})")->dark);

  auto note = parse(R"({"op":"notification.send","title":"Quelvara Stintdesk","body":"Screenshot captured \u2603"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->title, "Quelvara Stintdesk");
  EXPECT_EQ(note->body, "Screenshot captured \xE2\x98\x83");
}

TEST(Bridge, RefusesWhatThePageNeverSends) {
  auto unknown = parse(R"({"op":"window.destroy"})");
  ASSERT_FALSE(unknown);
  // The unknown operation gets its own exact text, not the invalid prefix.
  EXPECT_EQ(unknown.error(), "unknown bridge operation: window.destroy");
  // Each text here fails a different check: parsing, the top-level type, the type of op, a missing
  // or mistyped field, a repeated key, trailing text, or the theme's boolean.
  for (std::string_view bad : {"", "[]", "{\"op\":1}", "{}", R"({"op":"invoke"})", R"({"op":"invoke","cmd":3})",
                               R"({"op":"invoke","cmd":"ping","cmd":"ping"})",
                               R"({"op":"notification.send","title":5})", "{\"op\":\"invoke\"} trailing",
                               R"({"op":"window.theme"})", R"({"op":"window.theme","dark":"yes"})"}) {
    auto m = parse(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_THAT(m.error(), HasSubstr("invalid bridge message: ")) << bad;
  }
}

TEST(Bridge, RepliesAreOneJsonTextEach) {
  EXPECT_EQ(ok(R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(ok("null"), R"({"ok":true,"value":null})");
  // The quotes inside the text are escaped, while the non-ASCII bytes pass through unchanged.
  EXPECT_EQ(fail("could not reach the Quelvara agent \xE2\x80\x94 \"x\""),
            "{\"ok\":false,\"error\":\"could not reach the Quelvara agent \xE2\x80\x94 \\\"x\\\"\"}");
  // Bytes that are not UTF-8 cannot break the reply.
  EXPECT_EQ(fail("bad \xFF"), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace quelvara_desktop_lib::bridge
