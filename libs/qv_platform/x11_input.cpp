#include "qv_platform/x11_input.hpp"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "qv_core/log.hpp"

namespace qv_platform::x11 {

namespace {

struct ReplyFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, ReplyFree>;

std::string connect_error_text(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "no X display is set or its name cannot be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the X display has no such screen";
    default:
      return "could not connect to the X server (xcb error " + std::to_string(code) + ")";
  }
}

}  // namespace

struct X11InputProbe::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_NONE;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

X11InputProbe::X11InputProbe(std::optional<std::string> display) : display_(std::move(display)) {}
X11InputProbe::~X11InputProbe() = default;

bool X11InputProbe::connected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

X11InputProbe::Connection* X11InputProbe::connection_locked(std::string_view target, std::string_view message) {
  if (conn_) return conn_.get();
  auto conn = std::make_unique<Connection>();
  conn->c = xcb_connect(display_ ? display_->c_str() : nullptr, nullptr);
  const int error = xcb_connection_has_error(conn->c);
  if (error != 0) {
    qv_core::log::debug(target, message, {{"error", connect_error_text(error)}});
    return nullptr;  // the next call tries again
  }
  const xcb_setup_t* setup = xcb_get_setup(conn->c);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (screens.rem == 0) {
    qv_core::log::debug(target, message, {{"error", "the X server reports no screen"}});
    return nullptr;
  }
  conn->root = screens.data->root;
  conn_ = std::move(conn);
  return conn_.get();
}

void X11InputProbe::check_locked() {
  if (conn_ && xcb_connection_has_error(conn_->c) != 0) conn_.reset();
}

std::chrono::milliseconds X11InputProbe::idle_locked(Connection& c) {
  // Asking without the extension would make xcb close the whole connection.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c.c, &xcb_screensaver_id);
  if (ext == nullptr || ext->present == 0) return std::chrono::milliseconds{0};
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_screensaver_query_info_reply_t> info(
      xcb_screensaver_query_info_reply(c.c, xcb_screensaver_query_info(c.c, c.root), &error));
  std::free(error);
  if (!info) return std::chrono::milliseconds{0};
  return std::chrono::milliseconds{info->ms_since_user_input};
}

std::optional<std::chrono::milliseconds> X11InputProbe::idle_time() {
  std::lock_guard lock(mu_);
  Connection* c = connection_locked(kIdleLogTarget, "no X11 display for idle detection");
  if (c == nullptr) return std::chrono::milliseconds{0};
  const auto idle = idle_locked(*c);
  check_locked();
  return idle;
}

std::optional<ActivitySample> X11InputProbe::cursor_position() {
  std::lock_guard lock(mu_);
  ActivitySample sample;
  Connection* c = connection_locked(kActivityLogTarget, "no X11 display for cursor sampling");
  if (c == nullptr) {
    // Same trace as the idle probe's when there is no display.
    qv_core::log::debug(kIdleLogTarget, "no X11 display for idle detection",
                        {{"error", "no X11 connection could be made"}});
    return sample;
  }
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c->c, xcb_query_pointer(c->c, c->root), &error));
  std::free(error);
  if (pointer) {
    sample.x = pointer->root_x;
    sample.y = pointer->root_y;
  }
  sample.idle = idle_locked(*c);
  check_locked();
  return sample;
}

}  // namespace qv_platform::x11
