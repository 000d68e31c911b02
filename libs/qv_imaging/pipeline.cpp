#include "qv_imaging/pipeline.hpp"

#include "qv_imaging/base64.hpp"

namespace qv_imaging {

tl::expected<EncodedImage, PipelineError> Pipeline::run(const ImageView& frame, const PipelineSettings& settings) {
  const auto needed = rgba_bytes(frame.size);
  if (!needed || frame.bytes < *needed || (*needed > 0 && frame.rgba == nullptr)) {
    return tl::unexpected(PipelineError{PipelineError::Kind::BufferTooShort, {}});
  }
  // An empty side reaches neither the resampler nor the blur: the encoder's
  // own check gives the error text.
  if (frame.size.width == 0 || frame.size.height == 0) {
    auto failed = encoder_.encode(frame, settings.jpeg_quality);
    std::string why = failed ? std::string("empty image") : std::move(failed.error().text);
    return tl::unexpected(PipelineError{PipelineError::Kind::Encode, std::move(why)});
  }

  const Size target = fit_within(frame.size, settings.long_edge_limit);
  ImageView image = frame;
  if (target != frame.size) {
    resampler_.resize(frame, target, settings.filter, resized_);
    image = ImageView{resized_.data(), resized_.size(), target};
  }
  if (settings.blur_sigma) {
    blur_.apply(image, *settings.blur_sigma, blurred_);
    image = ImageView{blurred_.data(), blurred_.size(), target};
  }
  auto jpeg = encoder_.encode(image, settings.jpeg_quality);
  if (!jpeg) return tl::unexpected(PipelineError{PipelineError::Kind::Encode, std::move(jpeg.error().text)});
  return EncodedImage{base64_encode(*jpeg), target};
}

}  // namespace qv_imaging
