/*
 * Tests gaussian_kernel and GaussianBlur against their stated properties: the kernel's length and
 * shape for sigma 6, flat images left unchanged at any size, a bright block spreading
 * symmetrically while keeping its sum, and an exact match with reference_blur, a plain separable
 * blur that keeps the whole horizontally blurred image. The last test reuses one GaussianBlur for
 * every size, so scratch left over from an earlier call would show up as a mismatch.
 */
#include "qv_imaging/blur.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "qv_testing/images.hpp"

namespace qv_imaging {
namespace {

// For sigma 6 the radius is ceil(3 * 6) = 18, so there are 2 * 18 + 1 = 37 taps with the centre at
// index 18. The loop checks that the taps mirror each other and that they rise strictly up to the
// centre.
TEST(GaussianKernel, SigmaSixHas37NormalisedSymmetricTaps) {
  const auto k = gaussian_kernel(6.0);
  ASSERT_EQ(k.size(), 37u);
  EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 1.0, 1e-6);
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_FLOAT_EQ(k[i], k[36 - i]);
    EXPECT_LT(k[i], k[i + 1]);
  }
  // exp(-18^2 / 72) relative to the centre.
  EXPECT_NEAR(k[0] / k[18], std::exp(-4.5), 1e-6);
}

// An opaque grey RGBA buffer with every pixel set to (v, v, v, 255).
std::vector<std::uint8_t> grey(Size s, std::uint8_t v) {
  return qv_testing::images::solid(s.width, s.height, {v, v, v, 255});
}

// The kernel sums to 1 and edge pixels repeat, so every output of a constant image is 123 times 1,
// which rounds back to 123. For 1x1 and 3x40 nearly the whole kernel falls beyond the edges.
TEST(GaussianBlur, FlatImageStaysFlatIncludingEdgesAndTinySizes) {
  GaussianBlur blur;
  for (Size s : {Size{96, 54}, Size{1, 1}, Size{3, 40}}) {
    auto src = grey(s, 123);
    std::vector<std::uint8_t> out;
    blur.apply({src.data(), src.size(), s}, 6.0, out);
    EXPECT_EQ(out, src) << s.width << "x" << s.height;
  }
}

TEST(GaussianBlur, DotSpreadsSymmetricallyAndKeepsItsEnergy) {
  const Size s{61, 61};
  auto src = grey(s, 0);
  auto at = [&](std::vector<std::uint8_t>& v, std::uint32_t x, std::uint32_t y) -> std::uint8_t& {
    return v[(std::size_t{y} * s.width + x) * 4];
  };
  at(src, 30, 30) = 255;
  // A 5x5 block so the spread stays above rounding.
  for (std::uint32_t y = 28; y <= 32; ++y)
    for (std::uint32_t x = 28; x <= 32; ++x) at(src, x, y) = 255;
  GaussianBlur blur;
  std::vector<std::uint8_t> out;
  blur.apply({src.data(), src.size(), s}, 6.0, out);
  // The spread lowers the centre below 255, and 6 pixels out still receives some of the block.
  EXPECT_LT(at(out, 30, 30), 255);
  EXPECT_GT(at(out, 30, 30), at(out, 36, 30));
  EXPECT_GT(at(out, 36, 30), 0);
  // The block is centred at 30 in a 61-pixel side, so pixels at the same distance either way must
  // match exactly, out to the 18-pixel radius.
  for (std::uint32_t d = 1; d <= 18; ++d) {
    EXPECT_EQ(at(out, 30 - d, 30), at(out, 30 + d, 30)) << d;
    EXPECT_EQ(at(out, 30, 30 - d), at(out, 30, 30 + d)) << d;
  }
  // Only the first channel of each pixel is summed. The block plus the 18-pixel radius spans 10 to
  // 50, inside 0 to 60, so no edge pixel is repeated and only the rounding of each output to a
  // byte moves the total.
  long in_sum = 0, out_sum = 0;
  for (std::size_t i = 0; i < src.size(); i += 4) {
    in_sum += src[i];
    out_sum += out[i];
  }
  EXPECT_NEAR(static_cast<double>(out_sum), static_cast<double>(in_sum), in_sum * 0.02);
  EXPECT_EQ(out.size(), src.size());
}

// The plain separable blur, with the whole horizontally blurred image in
// floats and the same order of additions: what the windowed one must equal.
std::vector<std::uint8_t> reference_blur(const std::vector<std::uint8_t>& src, Size s, double sigma) {
  const auto k = gaussian_kernel(sigma);
  const auto r = static_cast<std::ptrdiff_t>(k.size() / 2);
  const auto w = static_cast<std::ptrdiff_t>(s.width), h = static_cast<std::ptrdiff_t>(s.height);
  std::vector<float> rows(src.size(), 0.0f);
  for (std::ptrdiff_t y = 0; y < h; ++y)
    for (std::size_t t = 0; t < k.size(); ++t)
      for (std::ptrdiff_t x = 0; x < w; ++x) {
        // Clamping the source column repeats the edge pixel, as the blur does.
        const auto sx = std::clamp<std::ptrdiff_t>(x + static_cast<std::ptrdiff_t>(t) - r, 0, w - 1);
        for (int c = 0; c < 4; ++c) rows[(y * w + x) * 4 + c] += k[t] * src[(y * w + sx) * 4 + c];
      }
  std::vector<std::uint8_t> out(src.size());
  for (std::ptrdiff_t y = 0; y < h; ++y) {
    std::vector<float> sum(static_cast<std::size_t>(w) * 4, 0.0f);
    for (std::size_t t = 0; t < k.size(); ++t) {
      // The same edge repetition applied to rows.
      const auto sy = std::clamp<std::ptrdiff_t>(y + static_cast<std::ptrdiff_t>(t) - r, 0, h - 1);
      for (std::ptrdiff_t i = 0; i < w * 4; ++i) sum[i] += k[t] * rows[sy * w * 4 + i];
    }
    for (std::ptrdiff_t i = 0; i < w * 4; ++i) {
      // The sum is clamped to the byte range, then 0.5 is added before truncation to round to
      // nearest.
      out[y * w * 4 + i] = static_cast<std::uint8_t>(std::clamp(sum[i], 0.0f, 255.0f) + 0.5f);
    }
  }
  return out;
}

TEST(GaussianBlur, TheWindowedPassEqualsThePlainOneAtEverySize) {
  GaussianBlur blur;  // one for all sizes: its scratch is reused
  std::uint32_t state = 99;
  // Heights below, at and above the 37-row window.
  for (Size s : {Size{40, 5}, Size{33, 37}, Size{50, 38}, Size{97, 130}, Size{1, 90}}) {
    std::vector<std::uint8_t> src(std::size_t{s.width} * s.height * 4);
    for (auto& b : src) {
      // A linear congruential generator with a fixed seed gives the same bytes on every run. Its
      // top byte is taken.
      state = state * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(state >> 24);
    }
    std::vector<std::uint8_t> out;
    blur.apply({src.data(), src.size(), s}, 6.0, out);
    EXPECT_EQ(out, reference_blur(src, s, 6.0)) << s.width << "x" << s.height;
  }
}

}  // namespace
}  // namespace qv_imaging
