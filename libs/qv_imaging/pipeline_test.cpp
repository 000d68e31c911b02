/*
 * Tests Pipeline end to end by decoding its Base64 output. The tests cover output sizes and
 * quantisation tables for each settings object, the buffer-length check including overflow, zero
 * sides, blur smoothing fine stripes, strip-by-strip input in BGRX order giving byte-identical
 * output to a whole-frame run, and a frame that ends early. Each Pipeline is reused across cases,
 * so state left over between frames would show up.
 */
#include "qv_imaging/pipeline.hpp"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include "qv_imaging/base64.hpp"
#include "qv_testing/images.hpp"
#include "qv_testing/jpeg_inspect.hpp"

namespace qv_imaging {
namespace {

// No blur, quality 78. The blurred settings use a 960 limit, the Triangle filter, sigma 6 and
// quality 55.
const PipelineSettings kFull{1600, Filter::Lanczos3, std::nullopt, 78};
const PipelineSettings kBlurred{960, Filter::Triangle, 6.0, 55};

TEST(Pipeline, SizesAndQualitiesPerSettings) {
  struct Case {
    Size from;
    const PipelineSettings* settings;
    Size want;
  };
  // With a 1600 limit, 3840x2160 scales by 1600/3840 = 0.4167, giving 1600x900. 5000x3 scales by
  // 0.32, so its height is 0.96, which rounds to 1. 1280x720 and 1600x1600 have scale 1 or more
  // and keep their size under kFull.
  const Case cases[] = {
      {{3840, 2160}, &kFull, {1600, 900}}, {{3840, 2160}, &kBlurred, {960, 540}},
      {{1280, 720}, &kFull, {1280, 720}},  {{1280, 720}, &kBlurred, {960, 540}},
      {{1600, 1600}, &kFull, {1600, 1600}}, {{5000, 3}, &kFull, {1600, 1}},
  };
  Pipeline pipeline;  // one pipeline for all: scratch memory is reused
  for (const auto& c : cases) {
    auto px = qv_testing::images::solid(c.from.width, c.from.height, {40, 120, 200, 255});
    auto out = pipeline.run({px.data(), px.size(), c.from}, *c.settings);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->size, c.want);
    auto jpeg = base64_decode(out->base64);
    ASSERT_TRUE(jpeg);
    auto info = qv_testing::jpeg::inspect(*jpeg);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->baseline);
    EXPECT_EQ(info->width, c.want.width);
    EXPECT_EQ(info->height, c.want.height);
    EXPECT_EQ(info->tables[0],
              qv_testing::jpeg::scaled(qv_testing::jpeg::kStandardLuminance, c.settings->jpeg_quality));

    // A flat colour survives resampling, blur and encoding.
    tjhandle d = tjInitDecompress();
    std::vector<std::uint8_t> rgb(std::size_t{c.want.width} * c.want.height * 3);
    ASSERT_EQ(tjDecompress2(d, jpeg->data(), jpeg->size(), rgb.data(), static_cast<int>(c.want.width), 0,
                            static_cast<int>(c.want.height), TJPF_RGB, 0),
              0);
    tjDestroy(d);
    // rgb.size() / 2 / 3 * 3 is the first byte of the pixel nearest the middle. The tolerance of 3
    // covers resampling, blur and JPEG rounding.
    EXPECT_NEAR(rgb[rgb.size() / 2 / 3 * 3], 40, 3);
    EXPECT_NEAR(rgb[rgb.size() / 2 / 3 * 3 + 1], 120, 3);
    EXPECT_NEAR(rgb[rgb.size() / 2 / 3 * 3 + 2], 200, 3);
  }
}

TEST(Pipeline, BufferShorterThanTheFrameIsRejected) {
  Pipeline pipeline;
  auto px = qv_testing::images::solid(10, 10, {1, 2, 3, 255});
  // 399 bytes against the 400 that a 10x10 frame needs.
  auto short_by_one = pipeline.run({px.data(), px.size() - 1, {10, 10}}, kFull);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().kind, PipelineError::Kind::BufferTooShort);
  // (2^32-1)^2 * 4 overflows 64 bits: too short, never a wrapped small size.
  auto overflow = pipeline.run({px.data(), px.size(), {4294967295u, 4294967295u}}, kFull);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, PipelineError::Kind::BufferTooShort);
  // A longer buffer is fine.
  px.resize(px.size() + 100);
  // Only the first 400 bytes are read.
  EXPECT_TRUE(pipeline.run({px.data(), px.size(), {10, 10}}, kFull));
}

TEST(Pipeline, ZeroSideIsAnEncodeErrorForBothSettings) {
  Pipeline pipeline;
  std::vector<std::uint8_t> px(4 * 4000);
  for (const auto* settings : {&kFull, &kBlurred}) {
    for (Size s : {Size{0, 4000}, Size{4000, 0}, Size{0, 0}}) {
      // A zero side needs zero bytes, so it passes the buffer check and fails in start.
      auto out = pipeline.run({px.data(), px.size(), s}, *settings);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, PipelineError::Kind::Encode);
      EXPECT_FALSE(out.error().text.empty());
    }
  }
}

// The stripes have a 16-pixel period. kFull shrinks 1920 to 1600 and keeps them about 6.7 pixels
// wide. kBlurred halves them to 4 pixels, and sigma 6 then averages across several stripes.
TEST(Pipeline, BlurredOutputIsSmootherThanFull) {
  // Alternating 8-pixel stripes: the full path keeps them, the blurred one
  // flattens them toward their average.
  const Size s{1920, 1080};
  std::vector<std::uint8_t> px(std::size_t{s.width} * s.height * 4);
  for (std::uint32_t y = 0; y < s.height; ++y)
    for (std::uint32_t x = 0; x < s.width; ++x) {
      auto* p = &px[(std::size_t{y} * s.width + x) * 4];
      p[0] = p[1] = p[2] = (x / 8) % 2 ? 255 : 0;
      p[3] = 255;
    }
  Pipeline pipeline;
  auto spread = [&](const PipelineSettings& settings) {
    auto out = pipeline.run({px.data(), px.size(), s}, settings);
    EXPECT_TRUE(out);
    auto jpeg = *base64_decode(out->base64);
    tjhandle d = tjInitDecompress();
    std::vector<std::uint8_t> g(std::size_t{out->size.width} * out->size.height);
    tjDecompress2(d, jpeg.data(), jpeg.size(), g.data(), static_cast<int>(out->size.width), 0,
                  static_cast<int>(out->size.height), TJPF_GRAY, 0);
    tjDestroy(d);
    // The middle row of the grey decode. Pixels 40 to 79 lie away from the left edge.
    const auto row = g.begin() + static_cast<std::ptrdiff_t>(out->size.width * (out->size.height / 2));
    auto [lo, hi] = std::minmax_element(row + 40, row + 80);
    return *hi - *lo;
  };
  EXPECT_GT(spread(kFull), 150);
  EXPECT_LT(spread(kBlurred), 10);
}

}  // namespace
}  // namespace qv_imaging

namespace qv_imaging {
namespace {

// A frame with detail everywhere, so any misplaced row or channel shows.
std::vector<std::uint8_t> detailed(Size s) {
  std::vector<std::uint8_t> px(std::size_t{s.width} * s.height * 4);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < px.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Every third pixel gets 128 added to a random 0 to 127 in all four bytes, so neighbouring
    // pixels differ strongly.
    px[i] = static_cast<std::uint8_t>((i / 4 % 3 == 0 ? 128 : 0) + (state >> 25));
  }
  return px;
}

// The same pixels as X11 and Wayland hand them over: B, G, R, padding.
std::vector<std::uint8_t> as_bgrx(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // Red and blue swap places, and the fourth byte becomes padding.
    out[i] = rgba[i + 2];
    out[i + 1] = rgba[i + 1];
    out[i + 2] = rgba[i];
    out[i + 3] = 0;  // an X11 frame's padding byte
  }
  return out;
}

TEST(Pipeline, StripsInAnyChannelOrderGiveTheSameJpegAsTheWholeFrame) {
  // Bytes 2, 1 and 0 are read as R, G and B, and alpha is forced to 255. The whole-frame run keeps
  // detailed()'s random alpha instead, but the resampler and blur treat channels independently and
  // the encoder drops the fourth byte, so the files still match.
  constexpr ChannelOrder kBgrx{2, 1, 0, ChannelOrder::kOpaque};
  struct Case {
    Size size;
    const PipelineSettings* settings;
  };
  // 1931x1087 is resized. 700x500 under kFull keeps its size, so it takes the direct copy path
  // with channel reordering.
  const Case cases[] = {{{1931, 1087}, &kFull}, {{1931, 1087}, &kBlurred}, {{700, 500}, &kFull}};
  Pipeline whole;
  Pipeline streamed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.width);
    const auto rgba = detailed(c.size);
    auto want = whole.run({rgba.data(), rgba.size(), c.size}, *c.settings);
    ASSERT_TRUE(want);
    const auto bgrx = as_bgrx(rgba);
    const std::size_t row = std::size_t{c.size.width} * 4;
    // Strips of uneven heights, the last one short, as a screen read in
    // parts gives them.
    for (std::uint32_t strip : {1u, 7u, 64u, c.size.height}) {
      ASSERT_TRUE(streamed.start(c.size, *c.settings));
      for (std::uint32_t y = 0; y < c.size.height; y += strip) {
        // std::min trims the last strip to the rows that remain.
        streamed.add_rows(bgrx.data() + y * row, row, std::min(strip, c.size.height - y), kBgrx);
      }
      auto got = streamed.finish();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size, want->size);
      EXPECT_EQ(got->base64, want->base64) << "strips of " << strip;
    }
  }
}

TEST(Pipeline, AFrameThatEndsEarlyIsTooShort) {
  Pipeline pipeline;
  const Size s{320, 200};
  const auto rgba = detailed(s);
  ASSERT_TRUE(pipeline.start(s, kFull));
  // 199 of the 200 rows.
  pipeline.add_rows(rgba.data(), std::size_t{s.width} * 4, 199, ChannelOrder{});
  auto out = pipeline.finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, PipelineError::Kind::BufferTooShort);
  // Rows beyond the frame's height are ignored, and the next frame starts clean.
  ASSERT_TRUE(pipeline.start(s, kFull));
  // A stride of 0 pushes the first row 400 times. The resampler ignores every push after row 200,
  // so the frame completes.
  pipeline.add_rows(rgba.data(), 0, 400, ChannelOrder{});
  EXPECT_TRUE(pipeline.finish());
  // The previous finish cleared the started flag.
  EXPECT_FALSE(pipeline.finish()) << "finish without a start";
}

}  // namespace
}  // namespace qv_imaging
