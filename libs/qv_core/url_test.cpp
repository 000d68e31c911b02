/*
 * Table-driven checks for each url helper. Every row pairs an input with its exact expected
 * output, and the input is streamed into the failure message so a failing row names itself.
 */
#include "qv_core/url.hpp"

#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qv_core::url {
namespace {

TEST(UrlEscape, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(escape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(escape("a b/c?d=e&f+g%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25");
  // ü is two UTF-8 bytes, and each is escaped on its own.
  EXPECT_EQ(escape("Zürich"), "Z%C3%BCrich");
  // The explicit length keeps the leading NUL, where a plain literal would end.
  EXPECT_EQ(escape(std::string_view("\0\xff", 2)), "%00%FF");
  EXPECT_EQ(escape(""), "");
}

TEST(ServerUrl, OnlyAbsoluteHttpAndHttpsWithAHost) {
  // 65535 is the largest port accepted, and the user:pw case shows that the user part may hold a
  // ':'.
  for (const char* ok : {"http://odoo.example.test", "https://odoo.example.test/", "HTTPS://x", "http://127.0.0.1:8069",
                         "https://odoo.example.test/web?db=prod#home", "https://user:pw@odoo.example.test:443/",
                         "http://[::1]:8069/", "http://[fe80::1]", "https://x?q", "https://x:65535"}) {
    EXPECT_TRUE(is_server_url(ok)) << ok;
  }
  for (const char* bad : {"", "not a url", "odoo.example.test", "ftp://x", "https://", "http:///path",
                          "file:///etc/passwd", "javascript:alert(1)", "javascript://x%0aalert(1)", " https://x",
                          "https://x ", "https://ex ample.test", "https://x/\npath", "https://x\t", "http://?q",
                          "http://#f", "https://user@", "https://user@/path", "https://:8069", "https://x:",
                          "https://x:80a", "https://x:65536", "https://x:1234567", "http://[::1", "http://[]",
                          "http://[::1]x", "http://[::1]:", "https://x\x7f", "data:text/html,hi"}) {
    EXPECT_FALSE(is_server_url(bad)) << bad;
  }
}

TEST(PercentDecode, FormDecoding) {
  // "%ff" decodes to a lone byte that is not valid UTF-8, so it comes back as U+FFFD; "%4" and "%"
  // lack two digits and stay as they are.
  const std::pair<std::string, std::string> rows[] = {
      {"%41", "A"},           {"%4", "%4"},       {"%zz", "%zz"},       {"%", "%"},
      {"100%", "100%"},       {"%%41", "%A"},     {"a+b", "a b"},       {"a%20b", "a b"},
      {"%e2%82%AC", "\u20ac"}, {"%ff", "\ufffd"},  {"%2B", "+"},         {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(ParseQuery, PiecesKeysAndValues) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(parse_query(""), Map{});
  EXPECT_EQ(parse_query("a=1&a=2"), (Map{{"a", "2"}}));
  EXPECT_EQ(parse_query("novalue&b=2"), (Map{{"b", "2"}}));
  EXPECT_EQ(parse_query("&&x=%41&"), (Map{{"x", "A"}}));
  EXPECT_EQ(parse_query("k=v=w"), (Map{{"k", "v=w"}}));
  EXPECT_EQ(parse_query("=v&e="), (Map{{"", "v"}, {"e", ""}}));
  // Keys are decoded too, so "sta%74e" reads as "state".
  EXPECT_EQ(parse_query("user_name=Team+Lead&sta%74e=s"), (Map{{"state", "s"}, {"user_name", "Team Lead"}}));
}

TEST(WithoutTrailingSlashes, OnlyTheEndIsTrimmed) {
  EXPECT_EQ(without_trailing_slashes("https://x///"), "https://x");
  EXPECT_EQ(without_trailing_slashes("https://x/a/"), "https://x/a");
  EXPECT_EQ(without_trailing_slashes("https://x"), "https://x");
  EXPECT_EQ(without_trailing_slashes("///"), "");
}

}  // namespace
}  // namespace qv_core::url
