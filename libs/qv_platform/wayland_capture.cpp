#include "qv_platform/wayland_capture.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <wayland-client.h>

#include "qv_platform/wayland_dispatch.hpp"
#include "screencopy-client-client-protocol.h"

namespace qv_platform::wayland {
namespace {

struct Globals {
  wl_shm* shm = nullptr;
  wl_output* output = nullptr;  // the first one announced
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  // The first output's position (geometry) and current mode.
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool have_mode = false;

  std::optional<capture::Rect> output_rect() const {
    if (!have_mode || width <= 0 || height <= 0) return std::nullopt;
    return capture::Rect{x, y, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
};

void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t,
                 const char*, const char*, std::int32_t) {
  auto* g = static_cast<Globals*>(data);
  g->x = x;
  g->y = y;
}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
  auto* g = static_cast<Globals*>(data);
  if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
    g->width = w;
    g->height = h;
    g->have_mode = true;
  }
}
void on_output_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, std::int32_t) {}
void on_name(void*, wl_output*, const char*) {}
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener{on_geometry, on_mode, on_output_done, on_scale, on_name, on_description};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  const std::string_view iface(interface);
  if (iface == wl_shm_interface.name && g->shm == nullptr) {
    g->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (iface == wl_output_interface.name && g->output == nullptr) {
    g->output = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
    wl_output_add_listener(g->output, &kOutputListener, g);
  } else if (iface == zwlr_screencopy_manager_v1_interface.name && g->screencopy == nullptr) {
    g->screencopy = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_screencopy_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

struct FrameState {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool have_buffer = false;
  bool buffer_done = false;
  bool y_invert = false;
  bool ready = false;
  bool failed = false;
};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w, std::uint32_t h,
               std::uint32_t stride) {
  auto* f = static_cast<FrameState*>(data);
  if (f->have_buffer) return;  // the first shm offer is taken
  f->format = format;
  f->width = w;
  f->height = h;
  f->stride = stride;
  f->have_buffer = true;
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<FrameState*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<FrameState*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->failed = true; }
void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->buffer_done = true; }
const zwlr_screencopy_frame_v1_listener kFrameListener{on_buffer, on_flags,  on_ready,      on_failed,
                                                       on_damage, on_dmabuf, on_buffer_done};

// Byte positions of R, G, B in memory for the little-endian wl_shm formats.
std::optional<capture::PixelLayout> layout_of(std::uint32_t format) {
  switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888: return capture::PixelLayout{2, 1, 0};
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888: return capture::PixelLayout{0, 1, 2};
    default: return std::nullopt;
  }
}

struct Session {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Globals globals;
  ~Session() {
    if (globals.screencopy != nullptr) zwlr_screencopy_manager_v1_destroy(globals.screencopy);
    if (globals.output != nullptr) wl_output_destroy(globals.output);
    if (globals.shm != nullptr) wl_shm_destroy(globals.shm);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) wl_display_disconnect(display);
  }
};

}  // namespace

Outcome capture_first_output(std::chrono::milliseconds round_trip_limit) {
  Session s;
  s.display = wl_display_connect(nullptr);
  if (s.display == nullptr) return NoCompositor{};
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &kRegistryListener, &s.globals);
  // Two round trips: the globals, then the first output's geometry and mode.
  for (int i = 0; i < 2; ++i) {
    if (auto r = round_trip(s.display, Clock::now() + round_trip_limit); !r) {
      return Failed{"Wayland registry: " + r.error(), s.globals.output_rect()};
    }
  }
  const auto rect = s.globals.output_rect();
  if (s.globals.screencopy == nullptr) return NoScreencopy{rect};
  if (s.globals.output == nullptr) return Failed{"the compositor announced no output", rect};
  if (s.globals.shm == nullptr) return Failed{"the compositor offers no shared-memory buffers", rect};

  FrameState state;
  zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output(s.globals.screencopy, 0, s.globals.output);
  struct FrameGuard {
    zwlr_screencopy_frame_v1* f;
    ~FrameGuard() { zwlr_screencopy_frame_v1_destroy(f); }
  } frame_guard{frame};
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &state);
  const bool announces_done = zwlr_screencopy_manager_v1_get_version(s.globals.screencopy) >= 3;
  auto offered = dispatch_until(s.display, Clock::now() + round_trip_limit, [&] {
    return state.failed || (state.have_buffer && (state.buffer_done || !announces_done));
  });
  if (!offered) return Failed{"screen copy: " + offered.error(), rect};
  if (state.failed) return Failed{"the compositor could not copy the output", rect};

  const auto layout = layout_of(state.format);
  if (!layout) return Failed{"unsupported Wayland pixel format " + std::to_string(state.format), rect};
  std::size_t size = 0;
  if (state.width == 0 || state.height == 0 || state.stride < std::size_t{state.width} * 4 ||
      __builtin_mul_overflow(std::size_t{state.stride}, std::size_t{state.height}, &size) ||
      size > static_cast<std::size_t>(INT32_MAX)) {
    return Failed{"the compositor offered an unusable buffer size", rect};
  }

  const int fd = memfd_create("quelvara-wl-capture", MFD_CLOEXEC);
  if (fd < 0) return Failed{std::string("memfd_create: ") + qv_core::os_error_description(errno), rect};
  struct FdGuard {
    int fd;
    ~FdGuard() { close(fd); }
  } fd_guard{fd};
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return Failed{std::string("ftruncate: ") + qv_core::os_error_description(errno), rect};
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return Failed{std::string("mmap: ") + qv_core::os_error_description(errno), rect};
  struct MapGuard {
    void* p;
    std::size_t n;
    ~MapGuard() { munmap(p, n); }
  } map_guard{map, size};

  wl_shm_pool* pool = wl_shm_create_pool(s.globals.shm, fd, static_cast<std::int32_t>(size));
  wl_buffer* buffer =
      wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(state.width), static_cast<std::int32_t>(state.height),
                                static_cast<std::int32_t>(state.stride), state.format);
  wl_shm_pool_destroy(pool);
  struct BufferGuard {
    wl_buffer* b;
    ~BufferGuard() { wl_buffer_destroy(b); }
  } buffer_guard{buffer};
  zwlr_screencopy_frame_v1_copy(frame, buffer);
  auto copied = dispatch_until(s.display, Clock::now() + round_trip_limit, [&] { return state.ready || state.failed; });
  if (!copied) return Failed{"screen copy: " + copied.error(), rect};
  if (state.failed) return Failed{"the compositor could not copy the output", rect};

  auto packed = capture::pack_rgba(static_cast<const std::uint8_t*>(map), size, state.width, state.height,
                                   state.stride, *layout, state.y_invert);
  if (!packed) return Failed{packed.error().message, rect};
  return std::move(*packed);
}

}  // namespace qv_platform::wayland
