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

// Why an image was not encoded; text is the display text.
struct JpegError {
  enum class Kind : std::uint8_t {
    InvalidSize,  // a side is 0 or beyond the format's 65535
    TooLarge,     // the worst-case output does not fit one TurboJPEG buffer
    OutOfMemory,  // the output buffer could not be had
    Encoder,      // TurboJPEG refused; text is its message
  };
  Kind kind;
  std::string text;
};

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The JPEG file, valid until the next call; or why not.
  // `image` is checked: its buffer holds width * height * 4 bytes.
  tl::expected<std::span<const std::uint8_t>, JpegError> encode(const ImageView& image, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace qv_imaging
