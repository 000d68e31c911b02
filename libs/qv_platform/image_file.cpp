#include "qv_platform/image_file.hpp"

#include "qv_core/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <png.h>

namespace qv_platform::capture {
namespace {

namespace fs = std::filesystem;
using Failure = tl::unexpected<CaptureError>;

// File times may lag the clock a little (coarse kernel clock, file systems
// that keep whole seconds).
constexpr std::chrono::seconds kFileTimeSlack{2};

std::string os_text(int err) { return qv_core::os_error_text(err); }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool is_folder(const fs::path& folder, const struct stat& st) {
  struct stat expected {};
  return !folder.empty() && stat(folder.c_str(), &expected) == 0 && S_ISDIR(expected.st_mode) && same_file(expected, st);
}

// The screenshot's file, opened and checked, with the folder it is in.
struct Opened {
  Descriptor folder;
  Descriptor file;
  std::string name;
  struct stat st {};
  bool made_for_capture = false;
};

// Opens the folder named by the path (its own links are followed: the folder
// is judged by what was opened, not by its name), then the file in it
// without following a link, and checks both on their descriptors.
tl::expected<Opened, CaptureError> open_checked(const fs::path& path, const ImageExpectation& expected) {
  const std::string shown = path.string();
  const std::string name = path.filename().string();
  if (!path.is_absolute() || name.empty() || name == "." || name == "..") {
    return Failure(CaptureError{"the screenshot file name is not usable: " + shown});
  }
  Descriptor folder(open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Failure(CaptureError{"cannot open the screenshot's folder: " + os_text(errno)});
  struct stat folder_st {};
  if (fstat(folder.get(), &folder_st) != 0) {
    return Failure(CaptureError{"cannot read the screenshot's folder: " + os_text(errno)});
  }
  bool expected_folder = false;
  for (const auto& f : expected.folders) expected_folder = expected_folder || is_folder(f, folder_st);
  if (!expected_folder && !expected.parent_folders.empty()) {
    struct stat up {};
    if (fstatat(folder.get(), "..", &up, 0) == 0) {
      for (const auto& f : expected.parent_folders) expected_folder = expected_folder || is_folder(f, up);
    }
  }
  if (!expected_folder) {
    return Failure(CaptureError{"the screenshot file is outside the folders a screenshot is expected in: " + shown});
  }

  Descriptor file(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    if (errno == ELOOP) return Failure(CaptureError{"the screenshot file is a symbolic link: " + shown});
    return Failure(CaptureError{"cannot open the screenshot file " + shown + ": " + os_text(errno)});
  }
  Opened out{std::move(folder), std::move(file), name};
  if (fstat(out.file.get(), &out.st) != 0) {
    return Failure(CaptureError{"cannot read the screenshot file: " + os_text(errno)});
  }
  if (!S_ISREG(out.st.st_mode)) return Failure(CaptureError{"the screenshot file is not a regular file: " + shown});
  if (out.st.st_uid != geteuid()) {
    return Failure(CaptureError{"the screenshot file belongs to another user: " + shown});
  }
  // A file with a second name, or one that has not changed since before the
  // request, existed apart from this capture: never ours to remove.
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(out.st.st_ctim.tv_sec) + std::chrono::nanoseconds(out.st.st_ctim.tv_nsec)));
  out.made_for_capture = out.st.st_nlink == 1 && changed + kFileTimeSlack >= expected.requested_at;
  return out;
}

// Removed only while the name still leads to the file that was checked.
void remove(const Opened& opened) {
  struct stat now {};
  if (fstatat(opened.folder.get(), opened.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened.st)) {
    unlinkat(opened.folder.get(), opened.name.c_str(), 0);
  }
}

// The PNG on the descriptor to an RGBA frame; the size in its header is
// checked against the pixel budget before any pixel is decoded.
tl::expected<CapturedFrame, CaptureError> decode_png(const Opened& opened) {
  if (static_cast<std::uint64_t>(opened.st.st_size) > kMaxImageFileBytes) {
    return Failure(CaptureError{"the screenshot file is too large: " + std::to_string(opened.st.st_size) + " bytes"});
  }
  const int fd = dup(opened.file.get());
  if (fd < 0) return Failure(CaptureError{"cannot read the screenshot file: " + os_text(errno)});
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    const int err = errno;
    close(fd);
    return Failure(CaptureError{"cannot read the screenshot file: " + os_text(err)});
  }
  struct StreamClose {
    std::FILE* f;
    ~StreamClose() { std::fclose(f); }
  } stream_close{stream};

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  struct ImageFree {
    png_image* i;
    ~ImageFree() { png_image_free(i); }
  } image_free{&image};
  if (png_image_begin_read_from_stdio(&image, stream) == 0) {
    return Failure(CaptureError{std::string("cannot read the screenshot image: ") + image.message});
  }
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels == 0) return Failure(CaptureError{"the screenshot image has no pixels"});
  if (pixels > kMaxImagePixels) {
    return Failure(CaptureError{"the screenshot image is too large to decode: " + std::to_string(image.width) + "x" +
                                std::to_string(image.height) + " pixels, at most " + std::to_string(kMaxImagePixels) +
                                " are decoded"});
  }
  image.format = PNG_FORMAT_RGBA;
  CapturedFrame frame{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, frame.rgba.data(), 0, nullptr) == 0) {
    return Failure(CaptureError{std::string("cannot decode the screenshot image: ") + image.message});
  }
  return frame;
}

// XDG_PICTURES_DIR from user-dirs.dirs: "$HOME/..." or an absolute path in
// double quotes.
std::optional<fs::path> configured_pictures(const fs::path& config_home, const fs::path& home) {
  std::ifstream in(config_home / "user-dirs.dirs");
  constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
  for (std::string line; std::getline(in, line);) {
    std::string_view v(line);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!v.starts_with(kKey)) continue;
    v.remove_prefix(kKey.size());
    const auto open = v.find('"');
    const auto close = v.rfind('"');
    if (open == std::string_view::npos || close <= open) return std::nullopt;
    std::string value;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (v[i] == '\\' && i + 1 < close) ++i;
      value += v[i];
    }
    if (value.starts_with("$HOME")) {
      if (home.empty()) return std::nullopt;
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (value.starts_with('/')) return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

fs::path env_folder(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? fs::path(v) : fs::path();
}

}  // namespace

ImageExpectation portal_expectation(std::chrono::system_clock::time_point requested_at) {
  ImageExpectation e;
  e.requested_at = requested_at;
  const fs::path temp = env_folder("TMPDIR");
  e.folders.push_back(temp.empty() ? fs::path("/tmp") : temp);
  const fs::path home = env_folder("HOME");
  fs::path config = env_folder("XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = home / ".config";
  auto pictures = config.empty() ? std::nullopt : configured_pictures(config, home);
  if (!pictures && !home.empty()) pictures = home / "Pictures";
  if (pictures) {
    e.folders.push_back(*pictures);
    e.parent_folders.push_back(*pictures);
  }
  return e;
}

tl::expected<CapturedFrame, CaptureError> take_image(const fs::path& path, const ImageExpectation& expected) {
  auto opened = open_checked(path, expected);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  if (!opened->made_for_capture) {
    return Failure(CaptureError{"the screenshot file was not made for this capture: " + path.string()});
  }
  auto frame = decode_png(*opened);
  remove(*opened);
  return frame;
}

void discard_image(const fs::path& path, const ImageExpectation& expected) {
  auto opened = open_checked(path, expected);
  if (opened && opened->made_for_capture) remove(*opened);
}

}  // namespace qv_platform::capture
