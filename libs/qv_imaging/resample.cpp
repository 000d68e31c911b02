/*
 * Resizes RGBA images with a separable filter planned in advance per axis: plan_axis gives each
 * output column or row a first input index and a fixed count of normalised weights. push() takes
 * one source row at a time, converts it to RGBA floats, filters it horizontally into a ring of
 * vertical_.taps rows, and writes every output row whose vertical window is now fully in the ring.
 * start() must come before push(). When the sizes match, push() instead copies or reorders each
 * row straight into the destination.
 */
#include "qv_imaging/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace qv_imaging {
namespace {

// The normalised sinc, defined as 1 at 0.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double filter_support(Filter f) { return f == Filter::Lanczos3 ? 3.0 : 1.0; }

// Lanczos3 is sinc(x) * sinc(x / 3) for |x| < 3, and the triangle is 1 - |x| for |x| < 1. Both are
// zero outside.
double filter_weight(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Lanczos3) return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Example: 3 * 0.32 = 0.96 rounds to 1. Results below 1 become 1, so a thin side never vanishes.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  // Rounded half away from zero; sides are positive, so std::round does it.
  const double v = std::round(static_cast<double>(side) * scale);
  if (v < 1.0) return 1;
  if (v > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

// Lanczos lobes can push sums outside 0 to 255, so the value is clamped, then rounded to nearest.
inline std::uint8_t to_byte(float v) {
  v = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

Size fit_within(Size from, std::uint32_t long_edge_limit) {
  // Taking at least 1 avoids dividing by zero. A scale of 1 or more returns the size unchanged, so
  // images are never enlarged.
  const std::uint32_t longest = std::max({from.width, from.height, std::uint32_t{1}});
  const double scale = static_cast<double>(long_edge_limit) / static_cast<double>(longest);
  if (scale >= 1.0) return from;
  return {scaled_side(from.width, scale), scaled_side(from.height, scale)};
}

void Resampler::plan_axis(std::uint32_t in, std::uint32_t out, Filter filter, Axis& axis) {
  // The number of input pixels per output pixel.
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  const double widen = std::max(scale, 1.0);  // a downscale widens the filter
  // Halving with Lanczos3 gives scale 2, so the support is 6 input pixels on each side.
  const double support = filter_support(filter) * widen;

  // The windows first, to learn the widest one.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> windows(out);
  std::uint32_t taps = 1;
  for (std::uint32_t i = 0; i < out; ++i) {
    // Output i's centre in input coordinates. Input pixel j is centred at j + 0.5.
    const double center = (static_cast<double>(i) + 0.5) * scale;
    const double lo = std::max(std::floor(center - support + 0.5), 0.0);
    const double hi = std::min(std::floor(center + support + 0.5), static_cast<double>(in));
    auto begin = static_cast<std::uint32_t>(lo);
    // The three adjustments keep at least one pixel in the window and ensure begin < end <= in.
    auto end = std::max(static_cast<std::uint32_t>(hi), begin + 1);
    end = std::min(end, in);
    begin = std::min(begin, end - 1);
    windows[i] = {begin, end};
    taps = std::max(taps, end - begin);
  }

  // Every output gets exactly `taps` weights, zero outside its own window,
  // with the window shifted left at the far edge so reads stay inside the row.
  axis.taps = taps;
  axis.first.assign(out, 0);
  axis.weights.assign(static_cast<std::size_t>(out) * taps, 0.0f);
  std::vector<double> w(taps);
  for (std::uint32_t i = 0; i < out; ++i) {
    const auto [begin, end] = windows[i];
    const double center = (static_cast<double>(i) + 0.5) * scale;
    double total = 0.0;
    for (std::uint32_t j = begin; j < end; ++j) {
      w[j - begin] = filter_weight(filter, (static_cast<double>(j) + 0.5 - center) / widen);
      total += w[j - begin];
    }
    // Near the right edge the start moves left so that first + taps never exceeds `in`, and the
    // weights are stored at offset j - first. Example: in 10, taps 4, window 8 to 10 gives first
    // 6, with weights at offsets 2 and 3 and zeros before them.
    const std::uint32_t first = std::min(begin, in - taps);
    axis.first[i] = first;
    float* dst = &axis.weights[static_cast<std::size_t>(i) * taps];
    for (std::uint32_t j = begin; j < end; ++j) {
      // If the weights cancel to 0, the whole weight goes to the window's first pixel.
      const double v = total != 0.0 ? w[j - begin] / total : (j == begin ? 1.0 : 0.0);
      dst[j - first] = static_cast<float>(v);
    }
  }
}

void Resampler::resize(const ImageView& src, Size to, Filter filter, std::vector<std::uint8_t>& dst) {
  start(src.size, to, filter, dst);
  const std::size_t row_bytes = static_cast<std::size_t>(src.size.width) * 4;
  for (std::uint32_t y = 0; y < src.size.height; ++y) push(src.rgba + y * row_bytes, ChannelOrder{});
}

void Resampler::start(Size from, Size to, Filter filter, std::vector<std::uint8_t>& dst) {
  from_ = from;
  to_ = to;
  dst_ = &dst;
  next_row_ = 0;
  next_out_ = 0;
  // dst is sized before the equal-size return, because the copy path also writes into it.
  dst.resize(static_cast<std::size_t>(to.width) * to.height * 4);
  if (from == to) return;

  plan_axis(from.width, to.width, filter, horizontal_);
  plan_axis(from.height, to.height, filter, vertical_);
  const std::size_t row_floats = static_cast<std::size_t>(to.width) * 4;
  source_row_.resize(static_cast<std::size_t>(from.width) * 4);
  // The ring holds one window of horizontally filtered rows.
  ring_.resize(row_floats * vertical_.taps);
  sum_.resize(row_floats);
}

void Resampler::push(const std::uint8_t* row, ChannelOrder order) {
  // Pushes before start() or beyond the source height are ignored.
  if (dst_ == nullptr || next_row_ >= from_.height) return;
  const std::uint32_t y = next_row_++;
  if (from_ == to_) {
    const std::size_t row_bytes = static_cast<std::size_t>(to_.width) * 4;
    std::uint8_t* out = dst_->data() + y * row_bytes;
    if (order == ChannelOrder{}) {
      std::memcpy(out, row, row_bytes);
    } else {
      to_rgba(row, to_.width, order, out);
    }
    return;
  }
  // Rows below the last output's window are not needed.
  if (next_out_ >= to_.height) return;
  const std::uint32_t vtaps = vertical_.taps;
  // Row y goes to slot y % vtaps. An output needs rows first to first + vtaps - 1, which occupy
  // distinct slots. Because it is written as soon as its last row arrives, none of those rows has
  // been overwritten yet.
  resample_row(row, order, &ring_[(y % vtaps) * static_cast<std::size_t>(to_.width) * 4]);
  // Every output whose window ends here is complete; windows only move down.
  while (next_out_ < to_.height && vertical_.first[next_out_] + vtaps <= next_row_) emit_row(next_out_++);
}

void Resampler::resample_row(const std::uint8_t* in, ChannelOrder order, float* out) {
  const std::size_t in_w = from_.width;
  const std::size_t out_w = to_.width;
  const std::uint32_t htaps = horizontal_.taps;
  float* row = source_row_.data();
  // In the default order the bytes already are RGBA and are widened to floats as they stand.
  if (order == ChannelOrder{}) {
    for (std::size_t k = 0; k < in_w * 4; ++k) row[k] = in[k];
  } else {
    const bool opaque = order.a == ChannelOrder::kOpaque;
    for (std::size_t x = 0; x < in_w; ++x, in += 4, row += 4) {
      row[0] = in[order.r];
      row[1] = in[order.g];
      row[2] = in[order.b];
      row[3] = opaque ? 255.0f : in[order.a];
    }
    // The conversion loop advanced `row`, so it is reset to the start of the row.
    row = source_row_.data();
  }
  const float* weights = horizontal_.weights.data();
  for (std::size_t x = 0; x < out_w; ++x, weights += htaps) {
    // Because first[x] + htaps <= in_w, every read stays inside the row.
    const float* p = row + static_cast<std::size_t>(horizontal_.first[x]) * 4;
    float r = 0, g = 0, b = 0, a = 0;
    for (std::uint32_t k = 0; k < htaps; ++k, p += 4) {
      const float wk = weights[k];
      r += wk * p[0];
      g += wk * p[1];
      b += wk * p[2];
      a += wk * p[3];
    }
    out[x * 4 + 0] = r;
    out[x * 4 + 1] = g;
    out[x * 4 + 2] = b;
    out[x * 4 + 3] = a;
  }
}

void Resampler::emit_row(std::uint32_t y) {
  const std::uint32_t vtaps = vertical_.taps;
  const std::size_t row_floats = static_cast<std::size_t>(to_.width) * 4;
  const std::uint32_t first = vertical_.first[y];
  float* __restrict sum = sum_.data();
  std::fill(sum, sum + row_floats, 0.0f);
  const float* weights = &vertical_.weights[static_cast<std::size_t>(y) * vtaps];
  for (std::uint32_t k = 0; k < vtaps; ++k) {
    const float wk = weights[k];
    // Zero weights cover the padding left by the edge shift and are skipped.
    if (wk == 0.0f) continue;
    const float* __restrict row = &ring_[((first + k) % vtaps) * row_floats];
    for (std::size_t i = 0; i < row_floats; ++i) sum[i] += wk * row[i];
  }
  std::uint8_t* out = dst_->data() + static_cast<std::size_t>(y) * row_floats;
  // Each float channel becomes a byte, clamped and rounded by to_byte.
  for (std::size_t i = 0; i < row_floats; ++i) out[i] = to_byte(sum[i]);
}

}  // namespace qv_imaging
