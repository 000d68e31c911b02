#pragma once

// Baseline JPEG through TurboJPEG: three components (YCbCr, 4:2:0), the
// alpha channel dropped, the standard quantisation tables scaled for the
// quality. The output buffer is kept between calls.

#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "qv_imaging/image.hpp"

namespace qv_imaging {

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The JPEG file, valid until the next call; or the encoder's error text.
  // `image` is checked: its buffer holds width * height * 4 bytes.
  tl::expected<std::span<const std::uint8_t>, std::string> encode(const ImageView& image, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace qv_imaging
