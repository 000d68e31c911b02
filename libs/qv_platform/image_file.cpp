#include "qv_platform/image_file.hpp"

#include "qv_core/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <png.h>

namespace qv_platform::capture {
namespace {

using Failure = tl::unexpected<CaptureError>;

std::string os_text(const std::string& what, int err) { return what + ": " + qv_core::os_error_description(err); }

}  // namespace

tl::expected<std::vector<std::uint8_t>, CaptureError> take_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return Failure(CaptureError{"the screenshot file is a symbolic link: " + path.string()});
    return Failure(CaptureError{os_text("cannot open the screenshot file " + path.string(), errno)});
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return Failure(CaptureError{os_text("cannot read the screenshot file", errno)});
  if (!S_ISREG(st.st_mode)) return Failure(CaptureError{"the screenshot file is not a regular file: " + path.string()});
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageFileBytes) {
    return Failure(CaptureError{"the screenshot file is too large: " + std::to_string(st.st_size) + " bytes"});
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(CaptureError{os_text("cannot read the screenshot file", errno)});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  // Removed only while the name still leads to the file just read, so a file
  // swapped in meanwhile is not ours to delete.
  struct stat now {};
  if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) unlink(path.c_str());
  return bytes;
}

tl::expected<CapturedFrame, CaptureError> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string text = std::string("cannot read the screenshot image: ") + image.message;
    png_image_free(&image);
    return Failure(CaptureError{std::move(text)});
  }
  image.format = PNG_FORMAT_RGBA;
  if (image.width == 0 || image.height == 0 || std::uint64_t{image.width} * image.height > (1ull << 28)) {
    png_image_free(&image);
    return Failure(CaptureError{"the screenshot image has an unusable size"});
  }
  CapturedFrame frame{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, frame.rgba.data(), 0, nullptr) == 0) {
    std::string text = std::string("cannot decode the screenshot image: ") + image.message;
    png_image_free(&image);
    return Failure(CaptureError{std::move(text)});
  }
  return frame;
}

}  // namespace qv_platform::capture
