/*
 * Table-driven checks of the scheme rules: which URIs count as the app's origin, which navigations
 * are allowed, which content type each extension gets, and how requests map to embedded resource
 * paths and types.
 */
#include "app_scheme.hpp"

#include <gtest/gtest.h>

namespace quelvara_desktop_lib::app_scheme {
namespace {

TEST(AppScheme, OnlyThePagesOwnOriginCounts) {
  struct Case {
    std::string_view uri;
    bool own;
  };
  // The false cases sit just beside the origin: a longer host, a host sharing the prefix, a
  // truncated host, an upper-case scheme, and the origin text embedded inside another URI.
  const Case cases[] = {
      {"quelvara://app", true},
      {"quelvara://app/", true},
      {"quelvara://app/index.html", true},
      {"quelvara://app/assets/app.js?v=1#top", true},
      {"quelvara://app.evil.test/index.html", false},
      {"quelvara://application/index.html", false},
      {"quelvara://ap", false},
      {"QUELVARA://app/index.html", false},
      {"https://quelvara://app/", false},
      {"http://127.0.0.1:9/elsewhere", false},
      {"about:blank", false},
      {"", false},
  };
  // Streaming the URI into the failure message names the case that broke, since one loop covers
  // them all.
  for (const Case& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

TEST(AppScheme, NavigationStaysOnThePage) {
  EXPECT_TRUE(may_navigate_to(kEntryPage));
  EXPECT_TRUE(may_navigate_to("quelvara://app/index.html#settings"));
  // What a fresh view shows before the entry page loads.
  EXPECT_TRUE(may_navigate_to("about:blank"));
  // Only the exact "about:blank" passes. A fragment, "about:srcdoc", other schemes, a look-alike
  // host and the empty string all fail.
  for (std::string_view elsewhere :
       {"about:blank#x", "about:srcdoc", "http://127.0.0.1:9/elsewhere", "https://odoo.test/my", "file:///etc/passwd",
        "data:text/html,<script>1</script>", "javascript:alert(1)", "quelvara://app.evil.test/", ""}) {
    EXPECT_FALSE(may_navigate_to(elsewhere)) << elsewhere;
  }
}

TEST(AppScheme, FilesAreServedWithTheirTypes) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // The cases include near-misses that must fall back to "application/octet-stream": no extension,
  // a trailing ".map", upper case, and an empty path.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      // Module scripts load only with a JavaScript type.
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/logic.mjs", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/font.woff2", "font/woff2"},
      {"/font.woff", "font/woff"},
      {"/README", "application/octet-stream"},
      {"/app.js.map", "application/octet-stream"},
      {"/style.CSS", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type(c.path), c.type) << c.path;
}

TEST(AppScheme, RequestsMapToTheEmbeddedFiles) {
  struct Case {
    std::string_view uri;
    std::string_view path;
    std::string_view resource;
    std::string_view type;
  };
  // The root arrives both as "/" and as an empty path; each resolves to index.html under the
  // resource folder with the HTML type.
  const Case cases[] = {
      {"quelvara://app/index.html", "/index.html", "/com/quelvara/stintdesk/desktop/web/index.html",
       "text/html; charset=utf-8"},
      {"quelvara://app/", "/", "/com/quelvara/stintdesk/desktop/web/index.html", "text/html; charset=utf-8"},
      {"quelvara://app", "", "/com/quelvara/stintdesk/desktop/web/index.html", "text/html; charset=utf-8"},
      {"quelvara://app/assets/app.js", "/assets/app.js", "/com/quelvara/stintdesk/desktop/web/assets/app.js",
       "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto file = file_for(c.uri, c.path);
    // ASSERT ends this case before file is dereferenced when no file was found.
    ASSERT_TRUE(file) << c.uri;
    EXPECT_EQ(file->resource, c.resource) << c.uri;
    // content_type is a C string, so it is wrapped here to compare contents rather than pointers.
    EXPECT_EQ(std::string_view(file->content_type), c.type) << c.uri;
  }
  // Another host of the scheme serves nothing, whatever path it names.
  EXPECT_FALSE(file_for("quelvara://other/index.html", "/index.html"));
  // A path that exists on the own origin still gives nothing when the URI's host differs.
  EXPECT_FALSE(file_for("quelvara://app.evil.test/index.html", "/index.html"));
}

}  // namespace
}  // namespace quelvara_desktop_lib::app_scheme
