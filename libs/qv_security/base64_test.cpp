/*
 * Checks the strict Base64 codec in both directions: the RFC 4648 vectors, a round trip over many
 * lengths, the exact reason given for each kind of non-canonical text, and that no reason repeats
 * fragments of its input. Two helpers convert between plain strings and the byte spans and
 * revealed secret bytes that the codec uses, so every expectation can be written as ordinary text.
 */
#include "qv_security/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv_security::base64 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reinterprets the characters in place without copying, so the span is only valid while s is
// alive.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text(const qv_core::SecretBytes& b) { return {b.reveal().begin(), b.reveal().end()}; }

TEST(Base64Test, Rfc4648Vectors) {
  // Plaintexts of 1, 2 and 3 bytes give two, one and no "=" characters; 0xff 0xfe 0xfd yields the
  // symbols 63, 63, 59 and 61, reaching "/" at the top of the alphabet; four zero bytes need the
  // explicit-length constructor so they are not cut off at the first NUL.
  const std::vector<std::pair<std::string, std::string>> vectors{
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode(bytes(plain)).reveal(), encoded);
    auto back = decode(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error();
    EXPECT_EQ(text(*back), plain);
  }
}

// 32 bytes are 10 full groups of three plus 2 left over, so there are 11 groups of four
// characters, 44 in all, and the 2-byte tail gets exactly one "=".
TEST(Base64Test, ThirtyTwoByteKeyIsFortyFourCharactersEndingInOnePad) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const auto encoded = encode(key);
  EXPECT_EQ(encoded.size(), 44u);
  EXPECT_TRUE(encoded.reveal().ends_with("=") && !encoded.reveal().ends_with("=="));
  EXPECT_EQ(decode(encoded.reveal())->reveal(), key);
}

// 97 is odd, so n * 97 + 13 taken mod 256 runs through every byte value within 256 consecutive n.
// Growing the data by one byte per pass round-trips every length from 1 to 300.
TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    data.push_back(static_cast<std::uint8_t>(n * 97 + 13));
    auto back = decode(encode(data).reveal());
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(back->reveal(), data) << n;
  }
}

// Traced through describe_fault, "Zh==" has two pads, so the last symbol is at offset 1; "h"
// carries a nonzero low bit that one byte of output cannot use. "Zg=A" ends in "A", so pad is 0
// and the "=" at offset 2 is a padding fault.
TEST(Base64Test, StrictDecodingRefusesEverythingNonCanonical) {
  const std::vector<std::pair<std::string, std::string>> bad{
      {"abc", "invalid length 3"},
      {"Zm9v\n", "invalid length 5"},
      {"Zm9vYg==\n", "invalid length 9"},
      {"Zm9\nYg==", "invalid character at offset 3"},
      {"Zm9 ", "invalid character at offset 3"},
      {"Zm8", "invalid length 3"},  // missing "="
      {"Zg=", "invalid length 3"},
      {"Zm-v", "invalid character at offset 2"},  // URL-safe alphabet
      {"Zm_v", "invalid character at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zg=A", "invalid padding at offset 2"},
      {"Zh==", "invalid last symbol at offset 1"},  // unused bits set
      {"Zm9=", "invalid last symbol at offset 2"},
  };
  for (const auto& [input, why] : bad) {
    auto r = decode(input);
    ASSERT_FALSE(r) << input;
    EXPECT_THAT(r.error().reason, HasSubstr(why)) << input;
  }
}

TEST(Base64Test, ErrorsNeverQuoteTheInput) {
  // The three inputs fail for different reasons: wrong length, a non-alphabet character, and a
  // last symbol with stray bits.
  for (const std::string input : {"c2VjcmV0IQ", "c2VjcmV0IQ=!", "c2VjcmV0IR=="}) {
    auto r = decode(input);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().reason, Not(HasSubstr("c2Vj")));
    EXPECT_THAT(r.error().reason, Not(HasSubstr("IR")));
  }
}

}  // namespace
}  // namespace qv_security::base64
