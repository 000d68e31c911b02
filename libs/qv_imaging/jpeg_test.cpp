/*
 * Checks JpegEncoder output by parsing it with a test inspector and by decoding it back with
 * TurboJPEG. The tests cover a baseline, three-component file whose quantisation tables are the
 * standard ones scaled for the quality; a colour that survives while alpha is zero; and errors for
 * sides outside 1 to 65535 or too large for one buffer, after which the same encoder still works.
 */
#include "qv_imaging/jpeg.hpp"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "qv_testing/images.hpp"
#include "qv_testing/jpeg_inspect.hpp"

namespace qv_imaging {
namespace {

// Red ramps with the pixel index modulo 200, green and blue are fixed, and alpha is 0.
std::vector<std::uint8_t> pattern(Size s) {
  std::vector<std::uint8_t> px(std::size_t{s.width} * s.height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<std::uint8_t>(i / 4 % 200);
    px[i + 1] = 90;
    px[i + 2] = 30;
    px[i + 3] = 0;  // the alpha byte of an X11 frame: must not matter
  }
  return px;
}

TEST(JpegEncoder, BaselineThreeComponentsWithTablesScaledForTheQuality) {
  JpegEncoder enc;
  // One encoder serves all four qualities, so tables left over from the previous call would fail
  // the comparison.
  for (int quality : {78, 55, 50, 99}) {
    auto px = pattern({64, 48});
    auto jpeg = enc.encode({px.data(), px.size(), {64, 48}}, quality);
    ASSERT_TRUE(jpeg) << jpeg.error().text;
    auto info = qv_testing::jpeg::inspect(*jpeg);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->baseline);
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 48u);
    EXPECT_EQ(info->components, 3);
    EXPECT_EQ(info->tables[0], qv_testing::jpeg::scaled(qv_testing::jpeg::kStandardLuminance, quality)) << quality;
    EXPECT_EQ(info->tables[1], qv_testing::jpeg::scaled(qv_testing::jpeg::kStandardChrominance, quality)) << quality;
  }
}

TEST(JpegEncoder, DecodesBackToTheColourIgnoringAlpha) {
  const Size s{33, 17};  // odd sides exercise the chroma subsampling edges
  const auto px = qv_testing::images::solid(s.width, s.height, {255, 0, 0, 0});
  JpegEncoder enc;
  auto jpeg = enc.encode({px.data(), px.size(), s}, 78);
  ASSERT_TRUE(jpeg);
  tjhandle d = tjInitDecompress();
  // Three bytes per pixel. A pitch of 0 in tjDecompress2 means width * 3.
  std::vector<std::uint8_t> rgb(std::size_t{s.width} * s.height * 3);
  ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), rgb.data(), static_cast<int>(s.width), 0,
                          static_cast<int>(s.height), TJPF_RGB, 0),
            0);
  tjDestroy(d);
  // The tolerance of 5 allows for JPEG rounding of pure red.
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    ASSERT_GE(rgb[i], 250);
    ASSERT_LE(rgb[i + 1], 5);
    ASSERT_LE(rgb[i + 2], 5);
  }
}

TEST(JpegEncoder, SidesOutsideTheFormatAreErrorsWithText) {
  JpegEncoder enc;
  // 280000 bytes, enough for a whole 70000x1 frame, so the size check is the only thing that can
  // fail.
  std::vector<std::uint8_t> px(4 * 70000);
  for (Size s : {Size{0, 10}, Size{10, 0}, Size{70000, 1}, Size{1, 70000}}) {
    auto jpeg = enc.encode({px.data(), px.size(), s}, 78);
    ASSERT_FALSE(jpeg) << s.width << "x" << s.height;
    EXPECT_EQ(jpeg.error().kind, JpegError::Kind::InvalidSize);
    EXPECT_NE(jpeg.error().text.find("invalid image size"), std::string::npos);
  }
  // Sides the format allows whose worst-case output TurboJPEG cannot be given
  // in one buffer: refused before anything reads the (short) pixel buffer.
  auto huge = enc.encode({px.data(), px.size(), {60000, 60000}}, 78);
  // 60000x60000 passes the 65535 check, but its worst-case output exceeds int's range.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, JpegError::Kind::TooLarge);
  EXPECT_NE(huge.error().text.find("too large"), std::string::npos) << huge.error().text;
  // And the encoder still works afterwards, with a larger buffer than before.
  auto big = pattern({300, 200});
  // The refused calls allocated nothing, so this call has to allocate its buffer from scratch.
  EXPECT_TRUE(enc.encode({big.data(), big.size(), {300, 200}}, 78));
}

}  // namespace
}  // namespace qv_imaging
