#include "qv_platform/x11_connection.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace qv_platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;

enum class Wait : std::uint8_t { Ready, TimedOut, Cancelled, Failed };

// Until fd has one of `events`, the deadline passes or the stop comes.
Wait wait_for(int fd, short events, Clock::time_point deadline, const Cancellation* cancel) {
  // Without an event descriptor the flag is looked at every 100 ms.
  const int cancel_fd = cancel != nullptr ? cancel->fd() : -1;
  const bool step = cancel != nullptr && cancel_fd < 0;
  for (;;) {
    if (is_cancelled(cancel)) return Wait::Cancelled;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{cancel_fd, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min<long long>(left, step ? 100 : 60'000));
    const int n = ::poll(fds.data(), cancel_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[1].revents != 0) return Wait::Cancelled;
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct HostFree {
  void operator()(char* p) const { std::free(p); }
};

int connect_unix(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  // A local connect completes at once, or fails at once (EAGAIN: a backlog
  // that a server which is not accepting has filled).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp(const char* host, int port, Clock::time_point deadline, const Cancellation* cancel) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int out = -1;
  for (addrinfo* a = found; a != nullptr && out < 0; a = a->ai_next) {
    Fd fd{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol)};
    if (fd.fd < 0) continue;
    if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS || wait_for(fd.fd, POLLOUT, deadline, cancel) != Wait::Ready) continue;
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) continue;
    }
    std::swap(out, fd.fd);
  }
  ::freeaddrinfo(found);
  return out;
}

// Whether the server behind `display` answers a connection set-up before
// the deadline. libxcb reads the set-up's answer without a time limit, so a
// stopped or grabbed server is found out here first, on a socket of our
// own. What the answer says (success, or "authorization required") does
// not matter: a server that answers will answer libxcb too. Display names
// this does not know how to reach are left to libxcb.
tl::expected<void, std::string> server_answers(const std::optional<std::string>& display, Clock::time_point deadline,
                                               const Cancellation* cancel) {
  const char* name = display ? display->c_str() : std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return tl::unexpected(connect_error_text(XCB_CONN_CLOSED_PARSE_ERR));
  if (std::strchr(name, '/') != nullptr) return {};  // "protocol/host:N" or a socket path
  char* raw_host = nullptr;
  int number = 0;
  if (xcb_parse_display(name, &raw_host, &number, nullptr) == 0) {
    return tl::unexpected(connect_error_text(XCB_CONN_CLOSED_PARSE_ERR));
  }
  const std::unique_ptr<char, HostFree> host(raw_host);
  Fd sock;
  if (host == nullptr || host.get()[0] == '\0' || std::strcmp(host.get(), "unix") == 0) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    sock.fd = connect_unix(path, true);
    if (sock.fd < 0) sock.fd = connect_unix(path, false);
  } else {
    sock.fd = connect_tcp(host.get(), 6000 + number, deadline, cancel);
  }
  if (sock.fd < 0) return tl::unexpected(connect_error_text(XCB_CONN_ERROR));

  // Byte order 'l', protocol 11.0, no authorisation.
  const std::array<std::uint8_t, 12> setup{0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (::send(sock.fd, setup.data(), setup.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(setup.size())) {
    return tl::unexpected(connect_error_text(XCB_CONN_ERROR));
  }
  switch (wait_for(sock.fd, POLLIN, deadline, cancel)) {
    case Wait::Ready: return {};
    case Wait::Cancelled: return tl::unexpected(std::string("connecting to the X server was cancelled"));
    case Wait::TimedOut: return tl::unexpected(std::string("the X server did not answer in time"));
    case Wait::Failed: break;
  }
  return tl::unexpected(connect_error_text(XCB_CONN_ERROR));
}

}  // namespace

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

std::string RoundTripFailure::text(std::string_view what) const {
  std::string out(what);
  switch (kind) {
    case Kind::XError: return out + " failed (X error " + std::to_string(error_code) + ")";
    case Kind::Broken: return out + " failed: the X connection broke";
    case Kind::TimedOut: return out + " failed: the X server did not answer in time";
    case Kind::Cancelled: return out + " was cancelled";
  }
  return out + " failed";
}

tl::expected<std::unique_ptr<Connection>, std::string> Connection::open(const Options& options) {
  const auto deadline = Clock::now() + options.limit;
  if (auto answered = server_answers(options.display, deadline, options.cancel.get()); !answered) {
    return tl::unexpected(std::move(answered.error()));
  }
  std::unique_ptr<Connection> conn(new Connection(options));
  int screen_number = 0;
  conn->c_ = xcb_connect(options.display ? options.display->c_str() : nullptr, &screen_number);
  if (const int error = xcb_connection_has_error(conn->c_); error != 0) {
    return tl::unexpected(connect_error_text(error));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn->c_));
  for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return tl::unexpected(std::string("the X server reports no such screen"));
  conn->screen_ = it.data;

  // Asked now and answered with the sync below; later lookups are local.
  for (xcb_extension_t* ext : options.extensions) xcb_prefetch_extension_data(conn->c_, ext);
  if (auto synced = conn->sync(); !synced) return tl::unexpected(synced.error().text("the X connection set-up"));
  return conn;
}

Connection::~Connection() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

const xcb_query_extension_reply_t* Connection::extension(xcb_extension_t& ext) const {
  if (std::find(options_.extensions.begin(), options_.extensions.end(), &ext) == options_.extensions.end()) {
    return nullptr;  // never asked: finding out now would be a wait without a limit
  }
  const auto* data = xcb_get_extension_data(c_, &ext);
  return data != nullptr && data->present != 0 ? data : nullptr;
}

bool Connection::usable() const { return !failed_ && c_ != nullptr && xcb_connection_has_error(c_) == 0; }

tl::expected<void*, RoundTripFailure> Connection::wait_for_reply(unsigned int sequence) {
  using Kind = RoundTripFailure::Kind;
  auto fail = [this](Kind kind) {
    failed_ = true;
    return tl::unexpected(RoundTripFailure{kind, 0});
  };
  if (!usable()) return fail(Kind::Broken);
  // Requests are small: they fit in the socket's buffer even when the server
  // reads nothing, so this does not wait on it.
  if (xcb_flush(c_) <= 0) return fail(Kind::Broken);
  const auto deadline = Clock::now() + options_.limit;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    const int done = xcb_poll_for_reply(c_, sequence, &reply, &error);
    // Errors of unchecked requests come as events, and events nobody asked
    // for are all this connection gets: they are dropped, except to learn
    // the error code of the request waited for.
    std::uint8_t event_error = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c_)) {
      if (event->response_type == 0 && event->sequence == static_cast<std::uint16_t>(sequence)) {
        event_error = reinterpret_cast<xcb_generic_error_t*>(event)->error_code;
      }
      std::free(event);
    }
    if (done != 0) {
      if (reply != nullptr) return reply;
      if (error != nullptr) {
        const std::uint8_t code = error->error_code;
        std::free(error);
        return tl::unexpected(RoundTripFailure{Kind::XError, code});
      }
      if (xcb_connection_has_error(c_) != 0) return fail(Kind::Broken);
      // An unchecked request that failed: its error went the event way.
      return tl::unexpected(RoundTripFailure{Kind::XError, event_error});
    }
    if (xcb_connection_has_error(c_) != 0) return fail(Kind::Broken);
    switch (wait_for(xcb_get_file_descriptor(c_), POLLIN, deadline, options_.cancel.get())) {
      case Wait::Ready: break;
      case Wait::TimedOut: return fail(Kind::TimedOut);
      case Wait::Cancelled: return fail(Kind::Cancelled);
      case Wait::Failed: return fail(Kind::Broken);
    }
  }
}

tl::expected<void, RoundTripFailure> Connection::sync() {
  auto focus = reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_));
  if (!focus) return tl::unexpected(focus.error());
  return {};
}

void Connection::read_pending() {
  if (c_ == nullptr) return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
}

tl::expected<Connection*, std::string> KeptConnection::get() {
  if (conn_) conn_->read_pending();
  drop_if_unusable();
  if (!conn_) {
    auto opened = Connection::open(options_);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    conn_ = std::move(*opened);
  }
  return conn_.get();
}

bool KeptConnection::drop_if_unusable() {
  if (!conn_ || conn_->usable()) return false;
  conn_.reset();
  return true;
}

}  // namespace qv_platform::x11
