/*
 * Wraps a TurboJPEG compressor that owns one output buffer, kept between calls. encode() checks
 * the sides, asks tjBufSize for the 4:2:0 worst case, grows the buffer only when that case exceeds
 * the current capacity, and compresses with TJFLAG_NOREALLOC, so TurboJPEG writes into that buffer
 * and does not replace it. The returned span points into the buffer and is valid only until the
 * next encode or the destructor.
 */
#include "qv_imaging/jpeg.hpp"

#include <limits>

#include <turbojpeg.h>

namespace qv_imaging {
namespace {

// Turns TurboJPEG's error text for `handle` into an Encoder error. encode passes nullptr when no
// handle could be created.
tl::unexpected<JpegError> turbojpeg_error(void* handle) {
  return tl::unexpected(JpegError{JpegError::Kind::Encoder, tjGetErrorStr2(handle)});
}

}  // namespace

// tjInitCompress gives null on failure. Each encode then returns an Encoder error, so the
// constructor itself does not fail.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_ != nullptr) tjFree(buffer_);
  if (handle_ != nullptr) tjDestroy(handle_);
}

tl::expected<std::span<const std::uint8_t>, JpegError> JpegEncoder::encode(const ImageView& image, int quality) {
  if (handle_ == nullptr) return turbojpeg_error(nullptr);
  const Size s = image.size;
  // TurboJPEG would say much the same; saying it here keeps its size
  // arithmetic (int, unsigned long) away from values it cannot hold.
  if (s.width == 0 || s.height == 0 || s.width > 65535 || s.height > 65535) {
    std::string text = "invalid image size " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                       " (each side must be 1 to 65535 pixels)";
    return tl::unexpected(JpegError{JpegError::Kind::InvalidSize, std::move(text)});
  }
  const unsigned long needed = tjBufSize(static_cast<int>(s.width), static_cast<int>(s.height), TJSAMP_420);
  // tjBufSize signals failure with -1 converted to unsigned long.
  if (needed == static_cast<unsigned long>(-1)) return turbojpeg_error(handle_);
  // tjAlloc takes an int: a worst case beyond that cannot be provided for.
  if (needed > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
    std::string text =
        "image of " + std::to_string(s.width) + "x" + std::to_string(s.height) + " pixels is too large to encode";
    return tl::unexpected(JpegError{JpegError::Kind::TooLarge, std::move(text)});
  }
  // The buffer only grows, and smaller images reuse it. capacity_ is zeroed before tjAlloc, so a
  // failed allocation leaves the encoder with no buffer and a capacity of 0.
  if (needed > capacity_) {
    if (buffer_ != nullptr) tjFree(buffer_);
    capacity_ = 0;
    buffer_ = tjAlloc(static_cast<int>(needed));
    if (buffer_ == nullptr)
      return tl::unexpected(JpegError{JpegError::Kind::OutOfMemory, "out of memory for the JPEG buffer"});
    capacity_ = needed;
  }
  // `size` goes in as the buffer's capacity and comes back as the number of bytes written.
  unsigned long size = capacity_;
  // A pitch of width * 4 with TJPF_RGBX reads each pixel's fourth byte as padding, so alpha never
  // reaches the file.
  const int rc = tjCompress2(handle_, image.rgba, static_cast<int>(s.width), static_cast<int>(s.width) * 4,
                             static_cast<int>(s.height), TJPF_RGBX, &buffer_, &size, TJSAMP_420, quality,
                             TJFLAG_NOREALLOC);
  if (rc != 0) return turbojpeg_error(handle_);
  return std::span<const std::uint8_t>(buffer_, size);
}

}  // namespace qv_imaging
