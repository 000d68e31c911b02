/*
 * Reads how long the user has been idle (MIT-SCREEN-SAVER QueryInfo) and where the pointer is
 * (QueryPointer on the root window), each call under the probe's mutex on a KeptConnection that is
 * opened on demand and dropped once unusable. read_on merges the two ways a reading can fail, no
 * connection or a failed round trip, and reports the outcome to a ReadingWatch. The watch logs
 * only on changes of state, so probes sharing one watch give one WARN and one INFO between them.
 */
#include "qv_platform/x11_input.hpp"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "qv_core/log.hpp"

namespace qv_platform::x11 {

namespace {

using Kind = RoundTripFailure::Kind;

// A reading that could not be taken: why, and whether a stop ended it.
struct Unread {
  // Text the watch logs; cancelled marks a wait ended by a stop, which read_on keeps out of the
  // watch.
  std::string why;
  bool cancelled = false;
};

template <typename T>
using Read = tl::expected<T, Unread>;

Unread unread(const RoundTripFailure& f, std::string_view what) {
  return Unread{f.text(what), f.kind == Kind::Cancelled};
}

// Answers from the set-up data, with no round trip, when the extension is missing.
Read<std::chrono::milliseconds> read_idle(Connection& c) {
  // Asking without the extension would make xcb close the whole connection.
  if (c.extension(xcb_screensaver_id) == nullptr) {
    return tl::unexpected(Unread{"the X server has no MIT-SCREEN-SAVER extension"});
  }
  auto info = c.reply<xcb_screensaver_query_info_reply_t>(xcb_screensaver_query_info(c.get(), c.screen()->root));
  if (!info) return tl::unexpected(unread(info.error(), "MIT-SCREEN-SAVER QueryInfo"));
  return std::chrono::milliseconds{(*info)->ms_since_user_input};
}

// Pointer first, then idle time; if either fails there is no sample at all.
Read<ActivitySample> read_sample(Connection& c) {
  auto pointer = c.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c.get(), c.screen()->root));
  if (!pointer) return tl::unexpected(unread(pointer.error(), "X11 QueryPointer"));
  auto idle = read_idle(c);
  if (!idle) return tl::unexpected(std::move(idle.error()));
  return ActivitySample{*idle, (*pointer)->root_x, (*pointer)->root_y};
}

// One reading on the kept connection (a server that restarted since the
// last reading is noticed there and connected to afresh).
template <typename ReadFn>
auto read_on(KeptConnection& conn, ReadingWatch& watch, const Cancellation* cancel, std::string_view target,
             std::string_view no_display, ReadFn read)
    -> std::optional<typename decltype(read(std::declval<Connection&>()))::value_type> {
  // The outer expected says whether a connection could be had; the inner Read says whether the
  // reading worked.
  auto used = conn.use(read);
  if (!used) {
    qv_core::log::debug(target, no_display, {{"error", used.error()}});
    // After a stop the failure is not reported, so shutting down does not warn.
    if (!is_cancelled(cancel)) watch.unreadable(used.error());
    return std::nullopt;
  }
  auto& value = *used;
  if (value) {
    watch.readable();
    return std::move(*value);
  }
  if (!value.error().cancelled) watch.unreadable(value.error().why);
  return std::nullopt;
}

}  // namespace

void ReadingWatch::readable() {
  std::lock_guard lock(mu_);
  // Only the change from Unreadable logs, e.g. the first good reading after three failed ones on
  // two probes gives one INFO.
  if (state_ == State::Unreadable) {
    qv_core::log::info(kIdleLogTarget, "input activity can be read from the display again");
  }
  state_ = State::Readable;
}

void ReadingWatch::unreadable(std::string_view why) {
  std::lock_guard lock(mu_);
  if (state_ != State::Unreadable) {
    qv_core::log::warn(kIdleLogTarget,
                       "input activity cannot be read from the display; no idle or activity observations until it can",
                       {{"error", std::string(why)}});
  }
  state_ = State::Unreadable;
}

X11InputProbe::X11InputProbe(std::optional<std::string> display) : X11InputProbe([&] {
  Options options;
  options.display = std::move(display);
  return options;
}()) {}

// Asking for the screensaver extension at set-up lets read_idle's check avoid a round trip; a
// probe with no watch gets its own.
X11InputProbe::X11InputProbe(Options options)
    : cancel_(options.cancel),
      watch_(options.watch ? std::move(options.watch) : std::make_shared<ReadingWatch>()),
      conn_(Connection::Options{std::move(options.display), options.round_trip_limit, options.cancel,
                                {&xcb_screensaver_id}}) {}

bool X11InputProbe::connected() const {
  std::lock_guard lock(mu_);
  return conn_.held();
}

std::optional<std::chrono::milliseconds> X11InputProbe::idle_time() {
  std::lock_guard lock(mu_);
  return read_on(conn_, *watch_, cancel_.get(), kIdleLogTarget, "no X11 display for idle detection", read_idle);
}

std::optional<ActivitySample> X11InputProbe::cursor_position() {
  std::lock_guard lock(mu_);
  return read_on(conn_, *watch_, cancel_.get(), kActivityLogTarget, "no X11 display for cursor sampling",
                 read_sample);
}

}  // namespace qv_platform::x11
