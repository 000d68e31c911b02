/*
 * Checks base64 against known encodings in both directions, then a round trip of every byte value,
 * then rejection of unpadded, URL-safe and line-broken input.
 */
#include "qv_imaging/base64.hpp"

#include <gtest/gtest.h>

namespace qv_imaging {
namespace {

// Views the characters as bytes without copying, so s must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the two characters beyond the letters and digits
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, RoundTripOfAllByteValuesAndRejectsOtherForms) {
  std::vector<std::uint8_t> all(1000);
  // 31 is odd, so i * 31 + 7 modulo 256 hits every byte value once per 256 indices; 1000 bytes
  // also leave a partial final group.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 31 + 7);
  auto text = base64_encode(all);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(base64_decode(text), all);
  for (std::string_view bad : {"Zg", "Zm8", "Z-8=", "Zm9v\n", "Zm_v"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace qv_imaging
