/*
 * Turns a frame into a Base64 JPEG by passing it through the Resampler, then the optional
 * GaussianBlur, then the JpegEncoder. run() checks the buffer and feeds every row, in the default
 * channel order, through the same start/add_rows/finish path that streaming callers use, so both
 * routes give identical files. started_ guards that sequence: add_rows does nothing until start
 * succeeds, and finish clears the flag whether it succeeds or fails.
 */
#include "qv_imaging/pipeline.hpp"

#include "qv_imaging/base64.hpp"

namespace qv_imaging {

tl::expected<EncodedImage, PipelineError> Pipeline::run(const ImageView& frame, const PipelineSettings& settings) {
  const auto needed = rgba_bytes(frame.size);
  // An empty rgba_bytes result means width * height * 4 overflowed. A null pointer is accepted
  // only when zero bytes are needed, which start then turns into an Encode error.
  if (!needed || frame.bytes < *needed || (*needed > 0 && frame.rgba == nullptr)) {
    return tl::unexpected(PipelineError{PipelineError::Kind::BufferTooShort, {}});
  }
  if (auto started = start(frame.size, settings); !started) return tl::unexpected(std::move(started.error()));
  // The stride is exactly width * 4, so any bytes past the frame are ignored.
  add_rows(frame.rgba, static_cast<std::size_t>(frame.size.width) * 4, frame.size.height, ChannelOrder{});
  return finish();
}

tl::expected<void, PipelineError> Pipeline::start(Size frame, const PipelineSettings& settings) {
  started_ = false;
  // An empty side reaches neither the resampler nor the blur: the encoder's
  // own check gives the error text.
  if (frame.width == 0 || frame.height == 0) {
    // The encoder rejects a zero side before it reads any pixels, so the null view is never read.
    // Its error text becomes the pipeline's.
    auto failed = encoder_.encode(ImageView{nullptr, 0, frame}, settings.jpeg_quality);
    std::string why = failed ? std::string("empty image") : std::move(failed.error().text);
    return tl::unexpected(PipelineError{PipelineError::Kind::Encode, std::move(why)});
  }
  settings_ = settings;
  target_ = fit_within(frame, settings.long_edge_limit);
  // The rows go through the resampler even when the size stays: it then
  // copies them, converting the channel order.
  resampler_.start(frame, target_, settings.filter, resized_);
  started_ = true;
  return {};
}

void Pipeline::add_rows(const std::uint8_t* pixels, std::size_t stride, std::uint32_t count, ChannelOrder order) {
  if (!started_) return;
  for (std::uint32_t i = 0; i < count; ++i) resampler_.push(pixels + i * stride, order);
}

tl::expected<EncodedImage, PipelineError> Pipeline::finish() {
  // The resampler is incomplete when fewer than height rows arrived.
  if (!started_ || !resampler_.complete()) {
    started_ = false;
    return tl::unexpected(PipelineError{PipelineError::Kind::BufferTooShort, {}});
  }
  started_ = false;
  ImageView image{resized_.data(), resized_.size(), target_};
  // The blur runs after resizing, so sigma is measured in output pixels.
  if (settings_.blur_sigma) {
    blur_.apply(image, *settings_.blur_sigma, blurred_);
    image = ImageView{blurred_.data(), blurred_.size(), target_};
  }
  auto jpeg = encoder_.encode(image, settings_.jpeg_quality);
  if (!jpeg) return tl::unexpected(PipelineError{PipelineError::Kind::Encode, std::move(jpeg.error().text)});
  // The span is valid only until the next encode, so it is copied into Base64 at once.
  return EncodedImage{base64_encode(*jpeg), target_};
}

}  // namespace qv_imaging
