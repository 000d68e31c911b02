#include "qv_platform/capture_frame.hpp"

#include <algorithm>
#include <cstring>

namespace qv_platform::capture {

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return "the screen is too large to capture whole (" + std::to_string(width) + "x" + std::to_string(height) +
         " pixels; at most " + std::to_string(kMaxFramePixels) + ")";
}

std::optional<Rect> choose_monitor(std::span<const Monitor> monitors) {
  if (monitors.empty()) return std::nullopt;
  for (const auto& m : monitors) {
    if (m.primary) return m.area;
  }
  return monitors.front().area;
}

std::optional<Rect> clip(Rect r, std::uint32_t width, std::uint32_t height) {
  const std::int64_t x0 = std::max<std::int64_t>(r.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(r.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{r.x} + r.width, width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{r.y} + r.height, height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
              static_cast<std::uint32_t>(y1 - y0)};
}

CapturedFrame crop(CapturedFrame frame, Rect r) {
  auto area = clip(r, frame.width, frame.height);
  if (!area || (area->width == frame.width && area->height == frame.height)) return frame;
  const std::size_t src_stride = std::size_t{frame.width} * 4;
  const std::size_t dst_stride = std::size_t{area->width} * 4;
  // In place: each destination row starts at or before its source row.
  for (std::uint32_t y = 0; y < area->height; ++y) {
    const std::uint8_t* src = frame.rgba.data() + (std::size_t{static_cast<std::uint32_t>(area->y)} + y) * src_stride +
                              std::size_t{static_cast<std::uint32_t>(area->x)} * 4;
    std::memmove(frame.rgba.data() + y * dst_stride, src, dst_stride);
  }
  frame.rgba.resize(dst_stride * area->height);
  frame.width = area->width;
  frame.height = area->height;
  return frame;
}

tl::expected<CapturedFrame, CaptureError> pack_rgba(const std::uint8_t* pixels, std::size_t bytes,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::size_t stride, PixelLayout layout, bool flip) {
  const std::size_t row = std::size_t{width} * 4;
  if (width == 0 || height == 0) return tl::unexpected(CaptureError{"the captured image is empty"});
  std::size_t last_row_start = 0;
  if (stride < row || __builtin_mul_overflow(stride, std::size_t{height - 1}, &last_row_start) ||
      last_row_start > bytes || bytes - last_row_start < row) {
    return tl::unexpected(CaptureError{"the captured image is smaller than its size says"});
  }
  CapturedFrame frame{width, height, std::vector<std::uint8_t>(row * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = pixels + std::size_t{flip ? height - 1 - y : y} * stride;
    std::uint8_t* out = frame.rgba.data() + std::size_t{y} * row;
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[layout.r];
      out[1] = in[layout.g];
      out[2] = in[layout.b];
      out[3] = 255;
    }
  }
  return frame;
}

}  // namespace qv_platform::capture

namespace qv_platform {

tl::expected<void, CaptureError> hand_over(const CapturedFrame& frame, FrameSink& sink) {
  if (auto begun = sink.begin(frame.width, frame.height); !begun) return tl::unexpected(CaptureError{begun.error()});
  // A buffer shorter than its size says gives the rows it holds, no more:
  // the sink finds the frame incomplete.
  const std::size_t row = std::size_t{frame.width} * 4;
  const auto rows = static_cast<std::uint32_t>(row == 0 ? 0 : std::min<std::size_t>(frame.height, frame.rgba.size() / row));
  if (rows == 0) return {};
  if (auto taken = sink.rows(FrameStrip{frame.rgba.data(), row, rows, ChannelOrder{}}); !taken) {
    return tl::unexpected(CaptureError{taken.error()});
  }
  return {};
}

tl::expected<void, CaptureError> ScreenCaptureProbe::capture_primary_into(FrameSink& sink) {
  auto frame = capture_primary();
  if (!frame) return tl::unexpected(std::move(frame.error()));
  return hand_over(*frame, sink);
}

}  // namespace qv_platform
