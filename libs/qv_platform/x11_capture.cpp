/*
 * Captures the primary X11 monitor as RGBA, one strip of rows at a time, on a connection kept
 * between captures. `capture_into` holds `mu_` for the whole read and then calls
 * `drop_unusable_locked`, so a connection that broke during the capture is released at once,
 * together with its segment. `capture_locked` first reads the root window's current size and the
 * RandR monitors, then chooses and clips the area to read. It keeps or grows one MIT-SHM segment
 * and reads strips with shared-memory or plain GetImage requests. The pixel layout is worked out
 * once per capture, and each strip goes to the `FrameSink`, which `WholeFrame` turns into a single
 * frame.
 */
#include "qv_platform/x11_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// Names the failed request in the message, for example "X11 GetGeometry failed: the X server did
// not answer in time".
Failure failed(const RoundTripFailure& f, std::string_view what) { return Failure(CaptureError{f.text(what)}); }

// The monitors of the screen; the whole root window when RandR cannot say.
// An X server that stops answering is an error, not "no monitors".
tl::expected<std::vector<Monitor>, RoundTripFailure> monitors_of(Connection& conn, Rect root) {
  const std::vector<Monitor> whole{{root, false}};
  xcb_connection_t* c = conn.get();
  // `extension` gives null both when RandR is absent and when it was not prefetched at connection
  // time, so reading the whole root window is the fallback.
  if (conn.extension(xcb_randr_id) == nullptr) return whole;
  // 1.5 is asked for because GetMonitors needs it.
  auto version = conn.reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c, 1, 5));
  if (!version) {
    // Only a refusal by the server falls back to the whole root; a broken, frozen or cancelled
    // connection fails the capture.
    if (version.error().kind != RoundTripFailure::Kind::XError) return tl::unexpected(version.error());
    return whole;
  }
  if ((*version)->major_version == 1 && (*version)->minor_version < 5) return whole;
  // The final 1 asks for active monitors only.
  auto list = conn.reply<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(c, conn.screen()->root, 1));
  if (!list) {
    if (list.error().kind != RoundTripFailure::Kind::XError) return tl::unexpected(list.error());
    return whole;
  }
  // An empty reply gives an empty list, which then goes to `choose_monitor` as it is.
  std::vector<Monitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(list->get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const auto* m = it.data;
    out.push_back({{m->x, m->y, m->width, m->height}, m->primary != 0});
  }
  return out;
}

// Where R, G and B sit inside a 32-bit pixel of the image's visual.
tl::expected<PixelLayout, CaptureError> layout_of(xcb_connection_t* c, xcb_screen_t* screen, std::uint8_t depth,
                                                  xcb_visualid_t visual_id) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    // Bits per pixel of the image's depth, from the set-up's pixmap formats; 0 when no format
    // matches, which the check below rejects.
    if (f.data->depth == depth) bpp = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  // The outer loop stops once the visual is found, and the inner `break` ends the search within a
  // depth.
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0 && visual == nullptr; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == visual_id) {
        visual = v.data;
        break;
      }
    }
  }
  // Only 32-bit TrueColor pixels, each channel one whole byte, can be rearranged by index.
  if (bpp != 32 || visual == nullptr || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
    return Failure(CaptureError{"unsupported X11 pixel format (depth " + std::to_string(depth) + ", " +
                                std::to_string(bpp) + " bits per pixel)"});
  }
  // Maps a channel mask to that channel's byte offset in memory: mask 0x00FF0000 has shift 16 and
  // index 2, so byte 2 for LSB-first servers and byte 1 for MSB-first ones; a mask that is not one
  // aligned byte gives -1.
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

// Collects the strips into one frame.
class WholeFrame final : public FrameSink {
 public:
  tl::expected<void, std::string> begin(std::uint32_t width, std::uint32_t height) override {
    // The product is taken in 64 bits so huge sizes cannot wrap past the limit; 320x200 gives a
    // buffer of 256000 bytes.
    if (std::uint64_t{width} * height > capture::kMaxFramePixels) return tl::unexpected(capture::too_large(width, height));
    frame.width = width;
    frame.height = height;
    frame.rgba.resize(std::size_t{width} * height * 4);
    return {};
  }
  tl::expected<void, std::string> rows(const FrameStrip& strip) override {
    const std::size_t row = std::size_t{frame.width} * 4;
    // `next` is the frame row written next, across calls; rows beyond the frame's height are
    // ignored.
    for (std::uint32_t i = 0; i < strip.rows && next < frame.height; ++i, ++next) {
      // Input rows lie `stride` bytes apart, four bytes per pixel; each channel is picked by its
      // byte index and alpha is always opaque.
      const std::uint8_t* in = strip.pixels + i * strip.stride;
      std::uint8_t* out = frame.rgba.data() + std::size_t{next} * row;
      for (std::uint32_t x = 0; x < frame.width; ++x, in += 4, out += 4) {
        out[0] = in[strip.order.r];
        out[1] = in[strip.order.g];
        out[2] = in[strip.order.b];
        out[3] = 255;
      }
    }
    return {};
  }
  CapturedFrame frame;
  std::uint32_t next = 0;
};

}  // namespace

// One shared-memory segment attached to the kept connection. The mapping
// is read-only for us; the server writes into it.
struct X11ScreenCapture::Segment {
  // The segment id comes from `xcb_generate_id`, and `map` stays MAP_FAILED until `mmap` succeeds,
  // so the destructor unmaps only a real mapping. The server side is detached explicitly, or is
  // freed together with its connection.
  xcb_shm_seg_t id = 0;
  std::size_t bytes = 0;
  void* map = MAP_FAILED;
  ~Segment() {
    if (map != MAP_FAILED) munmap(map, bytes);
  }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(map); }
};

// Nothing is connected here; RandR and MIT-SHM are listed so that opening the connection
// prefetches them, because `Connection::extension` answers only for listed extensions.
X11ScreenCapture::X11ScreenCapture(Options options)
    : options_(std::move(options)),
      conn_(Connection::Options{options_.display, options_.round_trip_limit, options_.cancel,
                                {&xcb_shm_id, &xcb_randr_id}}) {}

X11ScreenCapture::~X11ScreenCapture() = default;

bool X11ScreenCapture::holds_connection() const {
  std::lock_guard lock(mu_);
  return conn_.held();
}

bool X11ScreenCapture::holds_segment() const {
  std::lock_guard lock(mu_);
  return segment_ != nullptr;
}

std::size_t X11ScreenCapture::segment_bytes() const {
  std::lock_guard lock(mu_);
  return segment_ ? segment_->bytes : 0;
}

// When no connection is held, or the held one has just been dropped, the segment and the refusal
// are forgotten as well, so a new connection tries MIT-SHM again.
void X11ScreenCapture::drop_unusable_locked() {
  if (conn_.held() && !conn_.drop_if_unusable()) return;
  // The segment belonged to that connection; the server freed it with it.
  segment_.reset();
  shm_refused_ = false;
}

tl::expected<void, CaptureError> X11ScreenCapture::capture_into(FrameSink& sink) {
  std::lock_guard lock(mu_);
  // Dropping after the capture, still under the lock, releases a connection that failed during
  // this capture before `holds_connection` can see it.
  auto captured = capture_locked(sink);
  drop_unusable_locked();
  return captured;
}

tl::expected<CapturedFrame, CaptureError> X11ScreenCapture::capture() {
  WholeFrame whole;
  if (auto done = capture_into(whole); !done) return tl::unexpected(std::move(done.error()));
  return std::move(whole.frame);
}

tl::expected<void, CaptureError> X11ScreenCapture::capture_locked(FrameSink& sink) {
  // Dropping here keeps the segment tied to its connection, because `conn_.get()` would replace a
  // dead connection without resetting `segment_`.
  drop_unusable_locked();
  auto opened = conn_.get();
  // Any failure to open reports the same no-display message, whatever its cause.
  if (!opened) return Failure(CaptureError{std::string(capture::kNoDisplay)});
  Connection& conn = **opened;
  xcb_connection_t* c = conn.get();
  xcb_screen_t* screen = conn.screen();

  // The root's size now: the set-up's figures are from connection time, and
  // RandR may have changed the screen since.
  auto geometry = conn.reply<xcb_get_geometry_reply_t>(xcb_get_geometry(c, screen->root));
  if (!geometry) return failed(geometry.error(), "X11 GetGeometry");
  const std::uint32_t root_w = (*geometry)->width;
  const std::uint32_t root_h = (*geometry)->height;
  auto monitors = monitors_of(conn, Rect{0, 0, root_w, root_h});
  if (!monitors) return failed(monitors.error(), "RandR GetMonitors");
  const auto chosen = capture::choose_monitor(*monitors);
  if (!chosen) return Failure(CaptureError{std::string(capture::kNoDisplay)});
  // A monitor reaching past the root window is read where the two overlap.
  const auto area = capture::clip(*chosen, root_w, root_h);
  // An empty overlap between the chosen monitor and the root window is an error.
  if (!area) return Failure(CaptureError{"the primary monitor lies outside the screen"});

  const std::size_t row_bytes = std::size_t{area->width} * 4;
  // The segment holds the whole area when that fits within `strip_bytes`, and otherwise
  // `strip_bytes`, but never less than one row. A 200x100 area gives 80000 bytes, while a
  // 3840x2160 area (15360-byte rows) is capped at 2 MiB.
  const std::size_t wanted = std::clamp(row_bytes * area->height, row_bytes, std::max(options_.strip_bytes, row_bytes));
  // A kept segment is reused while large enough, so it grows and never shrinks; none is made after
  // a refusal or without the extension.
  if (!shm_refused_ && (!segment_ || segment_->bytes < wanted) && conn.extension(xcb_shm_id) != nullptr) {
    // A wider screen: the smaller segment goes, on the server's side too.
    if (segment_) xcb_shm_detach(c, segment_->id);
    segment_.reset();
    auto made = std::make_unique<Segment>();
    made->bytes = wanted;
    const int fd = memfd_create("quelvara-x11-capture", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(wanted)) == 0) {
      // The mapping is read-only here because only the server writes into it.
      made->map = mmap(nullptr, wanted, PROT_READ, MAP_SHARED, fd, 0);
    }
    // If the memfd or mapping fails, this capture uses plain reads and the next capture tries
    // again.
    if (made->map != MAP_FAILED) {
      made->id = xcb_generate_id(c);
      // xcb takes the descriptor and closes it once sent. A server that
      // cannot attach it says so at the first read below.
      xcb_shm_attach_fd(c, made->id, fd, 0);
      segment_ = std::move(made);
    } else if (fd >= 0) {
      close(fd);
    }
  }

  // The number of rows that fit in the segment, or in `strip_bytes` without one, at least 1; 2 MiB
  // with 15360-byte rows gives 136.
  const std::uint32_t strip_rows =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, (segment_ ? segment_->bytes : options_.strip_bytes) / row_bytes));
  // The sink learns the size before any pixels are read, so it can refuse early.
  if (auto begun = sink.begin(area->width, area->height); !begun) return Failure(CaptureError{begun.error()});
  std::optional<PixelLayout> layout;
  for (std::uint32_t y = 0; y < area->height;) {
    const std::uint32_t rows = std::min(strip_rows, area->height - y);
    // Request coordinates and sizes are 16-bit in the X protocol.
    const auto sx = static_cast<std::int16_t>(area->x);
    const auto sy = static_cast<std::int16_t>(area->y + static_cast<std::int32_t>(y));
    const auto w = static_cast<std::uint16_t>(area->width);
    const auto h = static_cast<std::uint16_t>(rows);
    FrameStrip strip;
    // `strip.pixels` points into this reply, so it must outlive `sink.rows`.
    Reply<xcb_get_image_reply_t> plain;  // holds a plain read's pixels during the hand-over
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
    if (segment_) {
      auto image = conn.reply<xcb_shm_get_image_reply_t>(
          xcb_shm_get_image(c, screen->root, sx, sy, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_->id, 0));
      if (!image) {
        // Falling back is allowed only on the first strip and only for an X error; `continue`
        // retries the same rows with a plain read.
        if (image.error().kind != RoundTripFailure::Kind::XError || y != 0) {
          return failed(image.error(), "MIT-SHM GetImage");
        }
        // The server could not attach the segment (another host, another
        // user): plain reads from now on, on this connection.
        segment_.reset();
        shm_refused_ = true;
        continue;
      }
      if ((*image)->size < row_bytes * rows) return Failure(CaptureError{"the X server sent a short image"});
      depth = (*image)->depth;
      visual = (*image)->visual;
      // Every strip lands at offset 0 of the same segment, so the sink must take its rows before
      // the next request.
      strip.pixels = segment_->data();
    } else {
      auto image = conn.reply<xcb_get_image_reply_t>(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, sx,
                                                                   sy, w, h, ~0u));
      if (!image) return failed(image.error(), "X11 GetImage");
      const auto length = static_cast<std::size_t>(xcb_get_image_data_length(image->get()));
      if (length < row_bytes * rows) return Failure(CaptureError{"the X server sent a short image"});
      depth = (*image)->depth;
      visual = (*image)->visual;
      strip.pixels = xcb_get_image_data(image->get());
      plain = std::move(*image);
    }
    if (!layout) {
      // Depth and visual come from the first reply and are assumed to hold for the rest of the
      // capture.
      auto found = layout_of(c, screen, depth, visual);
      if (!found) return Failure(std::move(found.error()));
      layout = *found;
    }
    strip.stride = row_bytes;
    strip.rows = rows;
    strip.order = *layout;
    if (auto taken = sink.rows(strip); !taken) return Failure(CaptureError{taken.error()});
    y += rows;
  }
  return {};
}

// A temporary object, so the connection is closed once the capture returns.
tl::expected<CapturedFrame, CaptureError> capture_primary_monitor() { return X11ScreenCapture{}.capture(); }

}  // namespace qv_platform::x11
