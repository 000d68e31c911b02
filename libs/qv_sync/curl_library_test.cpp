// libcurl loaded on first use: the process-wide table, and the errors of a
// library that is missing or is not libcurl.
#include "qv_sync/curl_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv_sync::curl_library {
namespace {

using ::testing::HasSubstr;

TEST(CurlLibrary, IsLoadedOnceAndWorks) {
  auto first = functions();
  ASSERT_TRUE(first) << first.error();
  auto second = functions();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(&loaded(), *first);

  // The table reaches the real library: a URL goes in and its host comes out.
  const Functions& curl = **first;
  CURLU* u = curl.url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl.url_set(u, CURLUPART_URL, "https://odoo.example:8443/web", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl.url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "odoo.example");
  curl.free(host);
  curl.url_cleanup(u);
  EXPECT_STREQ(curl.easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlLibrary, AMissingOrForeignLibraryIsAClearError) {
  struct Case {
    const char* file;
    const char* says;
  };
  for (const Case& c : {Case{"libcurl-that-is-not-installed.so.4", "libcurl could not be loaded from "
                                                                    "libcurl-that-is-not-installed.so.4"},
                        Case{"libz.so.1", "libcurl from libz.so.1 lacks curl_global_init"}}) {
    SCOPED_TRACE(c.file);
    auto table = load(c.file);
    ASSERT_FALSE(table);
    EXPECT_THAT(table.error(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace qv_sync::curl_library
