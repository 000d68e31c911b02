#pragma once

// Separable resampling with a windowed filter: horizontal pass per source row,
// vertical pass streamed through a ring of horizontally resampled rows, so no
// full-size float intermediate ever exists. Scratch memory is kept between
// calls: a screenshot every few minutes would otherwise fault in tens of
// megabytes of fresh pages each time.

#include <cstdint>
#include <vector>

#include "qv_imaging/image.hpp"

namespace qv_imaging {

enum class Filter : std::uint8_t {
  Lanczos3,  // sinc windowed by sinc, support 3
  Triangle,  // linear, support 1
};

// The size that fits `from` inside a square of `long_edge_limit` pixels while
// keeping its aspect: each side scaled by limit / max(width, height, 1) and
// rounded half away from zero, at least 1. Never enlarges.
Size fit_within(Size from, std::uint32_t long_edge_limit);

class Resampler {
 public:
  // Resamples `src` (checked: non-empty, buffer long enough) to `to` (each side
  // at least 1) into `dst`, which is resized to to.width * to.height * 4.
  void resize(const ImageView& src, Size to, Filter filter, std::vector<std::uint8_t>& dst);

 private:
  // For each output index along one axis: the first input index and the
  // weights of the inputs from there on, padded to `taps` per output.
  struct Axis {
    std::vector<std::uint32_t> first;
    std::vector<float> weights;
    std::uint32_t taps = 0;
  };
  static void plan_axis(std::uint32_t in, std::uint32_t out, Filter filter, Axis& axis);

  Axis horizontal_;
  Axis vertical_;
  std::vector<float> source_row_;  // one source row as floats
  std::vector<float> ring_;        // horizontally resampled rows, `taps` of them
  std::vector<float> sum_;         // one output row being accumulated
};

}  // namespace qv_imaging
