/*
 * Tests for the text helpers: decoding well-formed UTF-8 at an offset, trimming Unicode white
 * space, blankness, cutting at a character boundary, ASCII lower case and hex digit values. Most
 * cases feed malformed or truncated bytes and check that such bytes count as content, never as
 * white space.
 */
#include "qv_core/text.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qv_core::text {
namespace {

// Each case holds the bytes, the expected code point or nullopt for a refused sequence, and the
// sequence length; all decode from offset 0.
TEST(CodePointAt, DecodesOnlyWellFormedSequences) {
  struct Case {
    std::string text;
    std::optional<char32_t> value;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00e9', 2},
      {"\xE2\x80\xA8", U'\u2028', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xA0", std::nullopt, 0},          // overlong space
      {"\xED\xA0\x80", std::nullopt, 0},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // past U+10FFFF
      {"\xA0", std::nullopt, 0},              // a lone continuation byte
      {"\xE2\x80", std::nullopt, 0},          // cut short
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The empty text also yields nothing here, because offset 0 is not below its size.
    const auto got = code_point_at(c.text, 0);
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (!got) continue;
    EXPECT_EQ(got->value, *c.value);
    EXPECT_EQ(got->length, c.length);
  }
  // Offset 2 starts on the lead byte of the two-byte sequence, so decoding begins mid-text; in
  // "ab" the same offset is past the end.
  EXPECT_EQ(code_point_at("ab\xC3\xA9", 2)->value, U'\u00e9');
  EXPECT_FALSE(code_point_at("ab", 2));
}

TEST(TrimWhiteSpace, RemovesOnlyUnicodeWhiteSpace) {
  // The last two bytes are one two-byte white space sequence, so trimming at the back must look
  // past the final byte to find its lead.
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r x \xC2\x85"), "x");
  EXPECT_EQ(trim_white_space("\xE1\x9A\x80\xE2\x80\x8A" "a b" "\xE2\x80\xAF\xE2\x81\x9F"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80" "id" "\xE2\x80\xA8\xE2\x80\xA9"), "id");
  // Zero-width space (U+200B) is not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // Bytes that are not a well-formed sequence are content, at either end.
  EXPECT_EQ(trim_white_space(" \xC0\xA0x\xA0 "), "\xC0\xA0x\xA0");
  // Trace: the look-back stops on the lead byte E2 four bytes from the end, the three-byte
  // sequence found there is shorter than those four bytes, so nothing is trimmed.
  EXPECT_EQ(trim_white_space("x\xE2\x80\x80\x80"), "x\xE2\x80\x80\x80");
  // The single space goes first; then the look-back gives up after four continuation bytes, so a
  // thousand of them cost no more than four.
  EXPECT_EQ(trim_white_space("x" + std::string(1000, '\x80') + " "), "x" + std::string(1000, '\x80'));
}

TEST(IsBlank, MeansOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\u00a0\u1680\u200a\u202f\u205f\u3000"));
  EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not white space
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\xa0"));      // a lone continuation byte is content
  EXPECT_FALSE(is_blank("\xc2"));      // a cut sequence too
  EXPECT_FALSE(is_blank("\xc0\xa0"));  // an overlong space too
}

TEST(CutAtCharBoundary, StopsBeforeASplitCharacter) {
  EXPECT_EQ(cut_at_char_boundary("abc", 10), "abc");
  EXPECT_EQ(cut_at_char_boundary("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab\xC3\xA9", 4), "ab\xC3\xA9");
  // Every byte from offset 3 back to 1 is a continuation byte, so the cut walks back to 0 and
  // nothing of the four-byte character is kept.
  EXPECT_EQ(cut_at_char_boundary("\xF0\x9F\x98\x80x", 3), "");
}

TEST(Ascii, CaseAndHexDigitsWithoutALocale) {
  EXPECT_EQ(ascii_lower("HTTPS://Odoo.Example"), "https://odoo.example");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89 I"), "\xC3\x89t\xC3\x89 i");  // only ASCII letters change
  EXPECT_EQ(ascii_lower(""), "");
  // The NUL byte and letters just past F or f must all give -1.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                         {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {'\0', -1}};
  for (const auto& [c, value] : digits) EXPECT_EQ(hex_digit_value(c), value) << c;
}

}  // namespace
}  // namespace qv_core::text
