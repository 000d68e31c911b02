#include "qv_imaging/blur.hpp"

#include <algorithm>
#include <cmath>

namespace qv_imaging {
namespace {

inline std::uint8_t to_byte(float v) {
  v = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

std::vector<float> gaussian_kernel(double sigma) {
  const auto radius = static_cast<std::size_t>(std::ceil(3.0 * sigma));
  std::vector<double> w(2 * radius + 1);
  double total = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double x = static_cast<double>(i) - static_cast<double>(radius);
    w[i] = std::exp(-(x * x) / (2.0 * sigma * sigma));
    total += w[i];
  }
  std::vector<float> kernel(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) kernel[i] = static_cast<float>(w[i] / total);
  return kernel;
}

void GaussianBlur::apply(const ImageView& src, double sigma, std::vector<std::uint8_t>& dst) {
  if (kernel_.empty() || kernel_sigma_ != sigma) {
    kernel_ = gaussian_kernel(sigma);
    kernel_sigma_ = sigma;
  }
  const std::size_t taps = kernel_.size();
  const std::size_t radius = taps / 2;
  const std::size_t w = src.size.width;
  const std::size_t h = src.size.height;
  const std::size_t row_floats = w * 4;
  // The vertical pass needs the horizontally blurred rows of one window
  // only: a ring of `taps` rows, not a float copy of the whole image.
  const std::size_t ring_rows = std::min(h, taps);
  dst.resize(row_floats * h);
  padded_row_.resize((w + 2 * radius) * 4);
  rows_.resize(row_floats * ring_rows);
  sum_.resize(row_floats);
  const float* kernel = kernel_.data();

  // Horizontal: pad each row once so the taps never need clamping.
  auto blur_row = [&](std::size_t y) {
    const std::uint8_t* in = src.rgba + y * row_floats;
    float* padded = padded_row_.data();
    for (std::size_t i = 0; i < radius; ++i) {
      for (std::size_t c = 0; c < 4; ++c) padded[i * 4 + c] = in[c];
    }
    for (std::size_t i = 0; i < row_floats; ++i) padded[radius * 4 + i] = in[i];
    const std::uint8_t* last = in + (w - 1) * 4;
    for (std::size_t i = 0; i < radius; ++i) {
      for (std::size_t c = 0; c < 4; ++c) padded[(radius + w + i) * 4 + c] = last[c];
    }
    float* __restrict out = &rows_[(y % ring_rows) * row_floats];
    std::fill(out, out + row_floats, 0.0f);
    // Tap-major: each tap adds a shifted copy of the padded row, a loop the
    // compiler turns into plain vector multiply-adds.
    for (std::size_t k = 0; k < taps; ++k) {
      const float wk = kernel[k];
      const float* __restrict p = padded + k * 4;
      for (std::size_t i = 0; i < row_floats; ++i) out[i] += wk * p[i];
    }
  };

  // Vertical, clamping the row index at the top and bottom edges; the rows
  // of each window are blurred horizontally as the window reaches them.
  std::size_t next_row = 0;
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t last_needed = std::min(h - 1, y + radius);
    while (next_row <= last_needed) blur_row(next_row++);
    float* __restrict sum = sum_.data();
    std::fill(sum, sum + row_floats, 0.0f);
    for (std::size_t k = 0; k < taps; ++k) {
      const auto offset = static_cast<std::ptrdiff_t>(y) + static_cast<std::ptrdiff_t>(k) -
                          static_cast<std::ptrdiff_t>(radius);
      const auto row = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(h) - 1));
      const float wk = kernel[k];
      const float* __restrict in = &rows_[(row % ring_rows) * row_floats];
      for (std::size_t i = 0; i < row_floats; ++i) sum[i] += wk * in[i];
    }
    std::uint8_t* out = dst.data() + y * row_floats;
    for (std::size_t i = 0; i < row_floats; ++i) out[i] = to_byte(sum[i]);
  }
}

}  // namespace qv_imaging
