#include "qv_platform/x11_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "qv_platform/capture_frame.hpp"

namespace qv_platform::x11 {
namespace {

using capture::Monitor;
using capture::PixelLayout;
using capture::Rect;

using Failure = tl::unexpected<CaptureError>;

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

std::string x_error_text(const char* what, xcb_generic_error_t* e) {
  std::string text = std::string(what) + " failed";
  if (e != nullptr) {
    text += " (X error " + std::to_string(e->error_code) + ")";
    std::free(e);
  }
  return text;
}

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == number) return it.data;
  }
  return nullptr;
}

std::vector<Monitor> monitors_of(xcb_connection_t* c, xcb_screen_t* screen) {
  const Monitor whole{{0, 0, screen->width_in_pixels, screen->height_in_pixels}, false};
  const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return {whole};
  auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 5)) return {whole};
  auto list = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
  if (!list) return {whole};
  std::vector<Monitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(list.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const auto* m = it.data;
    out.push_back({{m->x, m->y, m->width, m->height}, m->primary != 0});
  }
  return out;
}

// Where R, G and B sit inside a 32-bit pixel of the root visual.
tl::expected<PixelLayout, CaptureError> layout_of(xcb_connection_t* c, xcb_screen_t* screen, std::uint8_t depth,
                                                  xcb_visualid_t visual_id) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == depth) bpp = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && visual == nullptr; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual_id) {
        visual = v.data;
        break;
      }
    }
  }
  if (bpp != 32 || visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
    return Failure(CaptureError{"unsupported X11 pixel format (depth " + std::to_string(depth) + ", " +
                                std::to_string(bpp) + " bits per pixel)"});
  }
  auto byte_of = [&](std::uint32_t mask) -> int {
    for (int shift = 0; shift < 32; shift += 8) {
      if (mask == (0xFFu << shift)) {
        const int index = shift / 8;
        return setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? index : 3 - index;
      }
    }
    return -1;
  };
  const int r = byte_of(visual->red_mask), g = byte_of(visual->green_mask), b = byte_of(visual->blue_mask);
  if (r < 0 || g < 0 || b < 0) return Failure(CaptureError{"unsupported X11 colour masks"});
  return PixelLayout{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
}

// Through a shared memory segment: no 33 MB reply to copy out of the socket.
// None when the server cannot do it, so the caller reads the plain way.
std::optional<tl::expected<CapturedFrame, CaptureError>> capture_shm(xcb_connection_t* c, xcb_screen_t* screen,
                                                                     Rect r) {
  const auto* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (ext == nullptr || !ext->present) return std::nullopt;
  auto version = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 2)) return std::nullopt;

  const std::size_t size = std::size_t{r.width} * r.height * 4;
  const int fd = memfd_create("quelvara-x11-capture", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return std::nullopt;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return std::nullopt;
  }
  struct Unmap {
    void* p;
    std::size_t n;
    ~Unmap() { munmap(p, n); }
  } unmap{map, size};

  const xcb_shm_seg_t seg = xcb_generate_id(c);
  // xcb takes the descriptor and closes it once sent.
  xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg, fd, 0));
  if (err != nullptr) {
    std::free(err);
    return std::nullopt;
  }
  auto image = reply(xcb_shm_get_image_reply(
      c,
      xcb_shm_get_image(c, screen->root, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                        static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
      &err));
  xcb_shm_detach(c, seg);
  xcb_flush(c);
  if (!image) {
    std::free(err);
    return std::nullopt;
  }
  auto layout = layout_of(c, screen, image->depth, image->visual);
  if (!layout) return Failure(std::move(layout.error()));
  return capture::pack_rgba(static_cast<const std::uint8_t*>(map), std::min<std::size_t>(size, image->size), r.width,
                            r.height, std::size_t{r.width} * 4, *layout, false);
}

tl::expected<CapturedFrame, CaptureError> capture_plain(xcb_connection_t* c, xcb_screen_t* screen, Rect r) {
  xcb_generic_error_t* err = nullptr;
  auto image = reply(xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                    static_cast<std::uint16_t>(r.height), ~0u),
      &err));
  if (!image) return Failure(CaptureError{x_error_text("X11 GetImage", err)});
  auto layout = layout_of(c, screen, image->depth, image->visual);
  if (!layout) return Failure(std::move(layout.error()));
  const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image.get()));
  return capture::pack_rgba(xcb_get_image_data(image.get()), length, r.width, r.height, std::size_t{r.width} * 4,
                            *layout, false);
}

}  // namespace

tl::expected<CapturedFrame, CaptureError> capture_primary_monitor() {
  int screen_number = 0;
  Connection c(xcb_connect(nullptr, &screen_number));
  if (!c || xcb_connection_has_error(c.get()) != 0) return Failure(CaptureError{std::string(capture::kNoDisplay)});
  xcb_screen_t* screen = screen_of(c.get(), screen_number);
  if (screen == nullptr) return Failure(CaptureError{std::string(capture::kNoDisplay)});

  const auto monitors = monitors_of(c.get(), screen);
  const auto chosen = capture::choose_monitor(monitors);
  if (!chosen) return Failure(CaptureError{std::string(capture::kNoDisplay)});
  // A monitor reaching past the root window is read where the two overlap.
  const auto area = capture::clip(*chosen, screen->width_in_pixels, screen->height_in_pixels);
  if (!area) return Failure(CaptureError{"the primary monitor lies outside the screen"});

  if (auto shm = capture_shm(c.get(), screen, *area)) return std::move(*shm);
  return capture_plain(c.get(), screen, *area);
}

}  // namespace qv_platform::x11
