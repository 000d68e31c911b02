#pragma once

// A captured frame to a Base64 JPEG: fit inside the long-edge limit, resample,
// blur when asked, encode. One Pipeline keeps its scratch memory between
// runs (fresh pages cost more than the work on them); it is not for use by
// two threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "qv_imaging/blur.hpp"
#include "qv_imaging/image.hpp"
#include "qv_imaging/jpeg.hpp"
#include "qv_imaging/resample.hpp"

namespace qv_imaging {

struct PipelineSettings {
  std::uint32_t long_edge_limit = 1600;
  Filter filter = Filter::Lanczos3;
  std::optional<double> blur_sigma;  // none: no blur
  int jpeg_quality = 78;
};

struct EncodedImage {
  std::string base64;  // the JPEG file in standard Base64
  Size size;           // of the encoded image
};

struct PipelineError {
  enum class Kind : std::uint8_t {
    BufferTooShort,  // fewer than width * height * 4 bytes (or the product overflows)
    Encode,          // the image cannot be encoded; `text` says why
  };
  Kind kind;
  std::string text;
};

class Pipeline {
 public:
  tl::expected<EncodedImage, PipelineError> run(const ImageView& frame, const PipelineSettings& settings);

  // The same with the frame arriving a strip at a time, as a screen is read:
  // start() with its size, add_rows() top to bottom, then finish(). Only the
  // output-sized image and a few rows of scratch are held, whatever the
  // frame's size. A frame that ends early is BufferTooShort at finish().
  tl::expected<void, PipelineError> start(Size frame, const PipelineSettings& settings);
  void add_rows(const std::uint8_t* pixels, std::size_t stride, std::uint32_t count, ChannelOrder order);
  tl::expected<EncodedImage, PipelineError> finish();

 private:
  Resampler resampler_;
  GaussianBlur blur_;
  JpegEncoder encoder_;
  std::vector<std::uint8_t> resized_;
  std::vector<std::uint8_t> blurred_;
  // The frame in progress.
  PipelineSettings settings_;
  Size target_;
  bool started_ = false;
};

}  // namespace qv_imaging
