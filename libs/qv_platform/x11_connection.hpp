#pragma once

// One connection to an X server on which no request waits for ever. A
// server that is stopped, or held by a client that grabbed it, answers
// nothing; libxcb would wait for it without end. Here every round trip --
// the connection set-up included -- waits at most a limit (5 s in the agent)
// by polling the connection's descriptor with a deadline, and a stop
// (Cancellation) ends any wait at once. A connection whose round trip timed
// out or was cancelled is no longer used: a late reply would belong to a
// question nobody asks any more.
//
// Every X11 user of the agent (input probe, focused window, screen capture)
// and the X11 test helpers go through this one type.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

#include "qv_platform/cancel.hpp"

struct xcb_connection_t;
struct xcb_extension_t;
struct xcb_screen_t;
struct xcb_query_extension_reply_t;

namespace qv_platform::x11 {

inline constexpr std::chrono::milliseconds kRoundTripLimit{5'000};

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
// A reply as libxcb hands it out: malloc'ed, freed with free().
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Why a round trip gave no reply.
struct RoundTripFailure {
  enum class Kind : std::uint8_t {
    XError,     // the server refused the request (error_code says why)
    Broken,     // the connection was closed or broke
    TimedOut,   // no answer within the limit
    Cancelled,  // the wait was ended by a stop
  };
  Kind kind = Kind::Broken;
  std::uint8_t error_code = 0;
  // e.g. "X11 GetImage failed (X error 8)"; `what` names the request.
  std::string text(std::string_view what) const;
};

class Connection {
 public:
  struct Options {
    // The X display; none: the one DISPLAY names.
    std::optional<std::string> display;
    std::chrono::milliseconds limit = kRoundTripLimit;
    // Ends every wait of the connection when cancelled; may be null.
    std::shared_ptr<const Cancellation> cancel;
    // Extensions asked about while connecting, so that no later request
    // waits on the server to say where they are.
    std::vector<xcb_extension_t*> extensions;
  };

  // A connection to a server that answered within the limit, or why not
  // (a text for logs: no display set, nothing listening, no answer in time).
  static tl::expected<std::unique_ptr<Connection>, std::string> open(const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  // The screen the display names (screen 0 for ":N").
  xcb_screen_t* screen() const { return screen_; }
  // The extension's data when the server has it (answered while
  // connecting); null when it lacks it or it was not asked for.
  const xcb_query_extension_reply_t* extension(xcb_extension_t& ext) const;

  // False once the server closed the connection, it broke, or a wait on it
  // timed out or was cancelled: such a connection is dropped, not reused.
  bool usable() const;

  // The reply to the request with this sequence number (cookie.sequence),
  // waiting at most the limit. Errors of requests nobody asks about are
  // discarded on the way, so a lasting connection does not pile them up.
  tl::expected<void*, RoundTripFailure> wait_for_reply(unsigned int sequence);

  template <typename T, typename Cookie>
  tl::expected<Reply<T>, RoundTripFailure> reply(Cookie cookie) {
    auto raw = wait_for_reply(cookie.sequence);
    if (!raw) return tl::unexpected(raw.error());
    return Reply<T>(static_cast<T*>(*raw));
  }

  // Sends what is queued and waits until the server has handled everything
  // sent so far (one GetInputFocus round trip).
  tl::expected<void, RoundTripFailure> sync();

  // Reads what the server has sent without waiting, dropping events; a
  // server that has gone away is noticed here (usable() turns false)
  // rather than by the next request.
  void read_pending();

 private:
  explicit Connection(const Options& options) : options_(options) {}
  Options options_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  bool failed_ = false;
};

// A connection kept from one call to the next: opened on first use, dropped
// when it is no longer usable (a server that went away since the last call
// included), and opened afresh by the next call. Not thread-safe: its owner
// serialises calls.
class KeptConnection {
 public:
  explicit KeptConnection(Connection::Options options) : options_(std::move(options)) {}

  // The kept connection, opened now when there is none; why none could be
  // made otherwise (the next call tries again).
  tl::expected<Connection*, std::string> get();
  // What `read` finds on the kept connection (opened now when there is
  // none), which is dropped afterwards when it can no longer be used (a
  // server that broke or stopped answering is connected to afresh next
  // time); why none could be opened otherwise.
  template <typename Read>
  auto use(Read read) -> tl::expected<std::invoke_result_t<Read&, Connection&>, std::string> {
    auto opened = get();
    if (!opened) return tl::unexpected(std::move(opened.error()));
    auto value = read(**opened);
    drop_if_unusable();
    return value;
  }
  // Drops the connection when it can no longer be used; true when it did.
  bool drop_if_unusable();
  void drop() { conn_.reset(); }
  bool held() const { return conn_ != nullptr; }
  const Connection::Options& options() const { return options_; }

 private:
  Connection::Options options_;
  std::unique_ptr<Connection> conn_;
};

// Text for libxcb's connection error codes.
std::string connect_error_text(int code);

}  // namespace qv_platform::x11
