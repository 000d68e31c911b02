#pragma once

// Separable resampling with a windowed filter: horizontal pass per source row,
// vertical pass streamed through a ring of horizontally resampled rows, so no
// full-size float intermediate ever exists -- nor, when the rows are pushed
// as they are read, the full-size source. Scratch memory is kept between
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

  // The same with the source arriving a row at a time: start(), then
  // push() for every source row, top to bottom. `dst` is resized by start()
  // and holds the result once the last row was pushed; it must stay alive
  // (and unmoved) until then. Each output row is written as soon as the
  // source rows it needs are in, so only `taps` source rows are ever held.
  void start(Size from, Size to, Filter filter, std::vector<std::uint8_t>& dst);
  void push(const std::uint8_t* row, ChannelOrder order);
  // Whether every source row has been pushed since start().
  bool complete() const { return next_row_ >= from_.height; }

 private:
  // For each output index along one axis: the first input index and the
  // weights of the inputs from there on, padded to `taps` per output.
  struct Axis {
    std::vector<std::uint32_t> first;
    std::vector<float> weights;
    std::uint32_t taps = 0;
  };
  static void plan_axis(std::uint32_t in, std::uint32_t out, Filter filter, Axis& axis);
  void resample_row(const std::uint8_t* in, ChannelOrder order, float* out);
  void emit_row(std::uint32_t y);

  Axis horizontal_;
  Axis vertical_;
  std::vector<float> source_row_;  // one source row as floats
  std::vector<float> ring_;        // horizontally resampled rows, `taps` of them
  std::vector<float> sum_;         // one output row being accumulated

  // The resize in progress.
  Size from_;
  Size to_;
  std::vector<std::uint8_t>* dst_ = nullptr;
  std::uint32_t next_row_ = 0;  // next source row to come
  std::uint32_t next_out_ = 0;  // next output row to write
};

}  // namespace qv_imaging
