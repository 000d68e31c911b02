#include "qv_imaging/blur.hpp"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

namespace qv_imaging {
namespace {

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

std::vector<std::uint8_t> grey(Size s, std::uint8_t v) {
  std::vector<std::uint8_t> px(std::size_t{s.width} * s.height * 4, v);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
  return px;
}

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
  EXPECT_LT(at(out, 30, 30), 255);
  EXPECT_GT(at(out, 30, 30), at(out, 36, 30));
  EXPECT_GT(at(out, 36, 30), 0);
  for (std::uint32_t d = 1; d <= 18; ++d) {
    EXPECT_EQ(at(out, 30 - d, 30), at(out, 30 + d, 30)) << d;
    EXPECT_EQ(at(out, 30, 30 - d), at(out, 30, 30 + d)) << d;
  }
  long in_sum = 0, out_sum = 0;
  for (std::size_t i = 0; i < src.size(); i += 4) {
    in_sum += src[i];
    out_sum += out[i];
  }
  EXPECT_NEAR(static_cast<double>(out_sum), static_cast<double>(in_sum), in_sum * 0.02);
  EXPECT_EQ(out.size(), src.size());
}

}  // namespace
}  // namespace qv_imaging
