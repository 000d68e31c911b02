#pragma once

// Separable Gaussian blur: horizontal, then vertical, with a kernel of
// 2 * ceil(3 * sigma) + 1 normalised taps; pixels beyond the edges repeat the
// edge pixel. The image keeps its size.

#include <cstdint>
#include <vector>

#include "qv_imaging/image.hpp"

namespace qv_imaging {

// The normalised kernel for `sigma` (> 0): 37 taps for sigma 6.
std::vector<float> gaussian_kernel(double sigma);

class GaussianBlur {
 public:
  // Blurs `src` (checked: non-empty, buffer long enough) into `dst`, resized to
  // the same number of bytes. `dst` may not alias `src`.
  void apply(const ImageView& src, double sigma, std::vector<std::uint8_t>& dst);

 private:
  std::vector<float> kernel_;
  double kernel_sigma_ = 0.0;
  std::vector<float> padded_row_;  // one source row with `radius` edge pixels on each side
  std::vector<float> rows_;        // a ring of horizontally blurred rows, one window's worth
  std::vector<float> sum_;
};

}  // namespace qv_imaging
