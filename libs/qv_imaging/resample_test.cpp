/*
 * Checks fit_within's size arithmetic against a table and checks Resampler::resize on images whose
 * correct output is known: solid colours that must stay byte-exact under both filters, a ramp
 * whose values must stay centred on the output pixels, scratch reuse across differing sizes and
 * filters, and a same-size resize that must return the input bytes.
 */
#include "qv_imaging/resample.hpp"

#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "qv_testing/images.hpp"

namespace qv_imaging {
namespace {

// Alpha is always 255 here, which is why the solid-colour test can expect 255 in every fourth
// byte.
std::vector<std::uint8_t> solid(Size s, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return qv_testing::images::solid(s.width, s.height, {r, g, b, 255});
}

TEST(FitWithin, KeepsAspectRoundsHalfAwayAndNeverEnlarges) {
  struct Case {
    Size from;
    std::uint32_t limit;
    Size want;
  };
  // For example, 1366x768 at 960 scales by 960/1366, so the height is 768 * 0.7028 = 539.8, which
  // rounds to 540. In 5000x3 at 1600 the height 0.96 rounds to 1, and the zero width of 0x4000 is
  // raised to 1.
  const Case cases[] = {
      {{3840, 2160}, 1600, {1600, 900}}, {{3840, 2160}, 960, {960, 540}}, {{1280, 720}, 1600, {1280, 720}},
      {{1280, 720}, 960, {960, 540}},    {{1600, 1600}, 1600, {1600, 1600}}, {{5000, 3}, 1600, {1600, 1}},
      {{3, 5000}, 1600, {1, 1600}},      {{1366, 768}, 960, {960, 540}},     {{0, 0}, 1600, {0, 0}},
      {{0, 4000}, 1600, {1, 1600}},      {{4294967295u, 1}, 1600, {1600, 1}},
      // 3 * 0.5 is exactly 1.5 and rounds up, away from zero.
      {{3200, 3}, 1600, {1600, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.from, c.limit), c.want) << c.from.width << "x" << c.from.height << " in " << c.limit;
  }
}

TEST(Resampler, SolidColourStaysExactForBothFilters) {
  Resampler r;
  for (Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    // At a limit of 96, 7x1 is not enlarged and keeps its size, and 5000x3 comes out as 96x1. This
    // covers one-row outputs and a resize that keeps its size.
    for (Size from : {Size{640, 360}, Size{5000, 3}, Size{7, 1}}) {
      auto src = solid(from, 200, 17, 99);
      const Size to = fit_within(from, 96);
      std::vector<std::uint8_t> out;
      r.resize({src.data(), src.size(), from}, to, f, out);
      ASSERT_EQ(out.size(), std::size_t{to.width} * to.height * 4);
      for (std::size_t i = 0; i < out.size(); i += 4) {
        ASSERT_EQ(out[i], 200) << i;
        ASSERT_EQ(out[i + 1], 17);
        ASSERT_EQ(out[i + 2], 99);
        ASSERT_EQ(out[i + 3], 255);
      }
    }
  }
}

// A horizontal ramp must come out as the same ramp sampled at the output
// pixel centres: a shifted or lopsided filter window shows up as an offset.
TEST(Resampler, RampKeepsItsPositionAwayFromTheEdges) {
  const Size from{400, 8};
  std::vector<std::uint8_t> src(std::size_t{from.width} * from.height * 4);
  for (std::uint32_t y = 0; y < from.height; ++y) {
    for (std::uint32_t x = 0; x < from.width; ++x) {
      auto* p = &src[(std::size_t{y} * from.width + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x / 2);
      p[3] = 255;
    }
  }
  Resampler r;
  for (Filter f : {Filter::Lanczos3, Filter::Triangle}) {
    std::vector<std::uint8_t> out;
    r.resize({src.data(), src.size(), from}, {100, 2}, f, out);
    for (std::uint32_t x = 8; x < 92; ++x) {
      // Output pixel x covers source pixels 4x to 4x+3, so its centre is at (x + 0.5) * 4 - 0.5.
      // For x = 10 that is 41.5, or 20.75 on the x / 2 ramp. The tolerance of 1.01 absorbs the
      // ramp's truncation and the rounding of the output.
      const double centre = (x + 0.5) * 4.0 - 0.5;  // in source pixels
      EXPECT_NEAR(out[x * 4], centre / 2.0, 1.01) << "x=" << x << " filter=" << static_cast<int>(f);
    }
  }
}

TEST(Resampler, ScratchReuseAcrossSizesGivesTheSameResult) {
  Resampler shared;
  auto big = solid({800, 600}, 10, 20, 30);
  // The red channel gets a pattern so the image is not uniform. A solid image would come out exact
  // even if stale scratch were read.
  for (std::size_t i = 0; i < big.size(); i += 4) big[i] = static_cast<std::uint8_t>((i / 4) % 251);
  std::vector<std::uint8_t> first;
  shared.resize({big.data(), big.size(), {800, 600}}, {160, 120}, Filter::Lanczos3, first);
  auto small = solid({50, 50}, 1, 2, 3);
  std::vector<std::uint8_t> other;
  // A smaller size with the other filter between two identical resizes leaves the scratch buffers
  // and the weights at other lengths and values.
  shared.resize({small.data(), small.size(), {50, 50}}, {10, 10}, Filter::Triangle, other);
  std::vector<std::uint8_t> again;
  shared.resize({big.data(), big.size(), {800, 600}}, {160, 120}, Filter::Lanczos3, again);
  Resampler fresh;
  std::vector<std::uint8_t> expected;
  fresh.resize({big.data(), big.size(), {800, 600}}, {160, 120}, Filter::Lanczos3, expected);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(again, expected);
}

TEST(Resampler, SameSizeCopiesPixelsUnchanged) {
  std::vector<std::uint8_t> src(3 * 2 * 4);
  // i * 7 wraps in the byte, so neighbouring bytes differ and any blending across pixels would
  // change them.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 7);
  Resampler r;
  std::vector<std::uint8_t> out;
  r.resize({src.data(), src.size(), {3, 2}}, {3, 2}, Filter::Lanczos3, out);
  EXPECT_EQ(out, src);
}

}  // namespace
}  // namespace qv_imaging
