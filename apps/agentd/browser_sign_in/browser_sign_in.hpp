#pragma once

// Browser sign-in: the Odoo server's approval page redirects the browser to a
// one-shot HTTP listener on 127.0.0.1, carrying an API key for this device,
// the user's name and login, and the security token ("state") the agent put
// into the sign-in address. This module holds one attempt (`DeviceLink`),
// its listener, the token and the reading of the callback's request head.
// The request handler turns an approval into a stored key and a sign-in.
//
// The listener accepts until a request carrying the attempt's token arrives
// or its deadline passes; anything else (a favicon request, a preconnect that
// never speaks, a stray local client) gets a 400 page or is dropped, and the
// attempt stays pending. Each connection is bounded in size and time, so no
// client can hold the attempt up.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "qv_core/async/async_mutex.hpp"
#include "qv_core/secret.hpp"

namespace qv_agentd::browser_sign_in {

inline constexpr std::string_view kLogTarget = "qv_agentd::browser_sign_in";

// ---- texts ----

inline constexpr std::string_view kTimedOut = "timed out waiting for approval in the browser";
inline constexpr std::string_view kAcceptFailed = "failed to accept the sign-in callback: ";
inline constexpr std::string_view kNoApiKey = "Odoo did not return an API key";

// ---- limits ----

inline constexpr std::chrono::seconds kDeadline{300};
// One connection must deliver its request head within this time.
inline constexpr std::chrono::seconds kConnectionTimeLimit{10};
// The request line, its line feed included.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
// The header lines after the request line, together.
inline constexpr std::size_t kMaxHeaderBytes = 32 * 1024;
// Connections served at once; a browser opens a few, nothing needs more.
// When all are taken, the oldest one that has not sent its whole request head
// makes room for the newcomer, so idle connections cannot lock the real
// callback out.
inline constexpr std::size_t kMaxConnections = 16;
// A connection that sends nothing at all is closed after this time (browsers
// open spare connections they may never use), and so is one that has sent its
// request line but not yet the rest of its head.
inline constexpr std::chrono::seconds kSilentLimit{2};

struct ListenerOptions {
  std::chrono::milliseconds deadline = kDeadline;
  std::chrono::milliseconds connection_time_limit = kConnectionTimeLimit;
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds silent_limit = kSilentLimit;
};

// ---- the attempt ----

namespace state {
struct Pending {};
struct Approved {
  qv_core::SecretString key;
  std::string user_name;   // empty when the callback had none
  std::string user_login;  // likewise
};
struct Denied {};
struct Failed {
  std::string message;
};
}  // namespace state

using DeviceLinkState = std::variant<state::Pending, state::Approved, state::Denied, state::Failed>;

// One sign-in attempt, shared by the request handler and its listener.
class DeviceLink {
 public:
  // base_url: the server address the sign-in address was built from; the
  // key the callback delivers is stored only together with it.
  explicit DeviceLink(std::string base_url);
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  const std::string& base_url() const { return base_url_; }

  // A copy of the current state.
  DeviceLinkState state() const;
  // Ends a pending attempt with its outcome; an attempt that has ended keeps
  // its outcome. True when this call ended it.
  bool settle(DeviceLinkState outcome);
  // Replaces an approval whose sign-in failed with that failure.
  void fail_approval(std::string message);

  // Held across the whole approval step, so concurrent status reads turn one
  // approval into exactly one sign-in.
  qv_core::async_mutex::AsyncMutex& completion_lock() { return completion_lock_; }
  // Whether the approval became a sign-in; read and written under completion_lock.
  bool completed() const { return completed_; }
  void mark_completed() { completed_ = true; }

  // Stops the listener (its port closes, open connections are dropped); the
  // state is left as it is. Safe from any thread, more than once.
  void close();

  // For the listener: how close() reaches it.
  void set_closer(std::function<void()> closer);

 private:
  const std::string base_url_;
  mutable std::mutex mu_;
  DeviceLinkState state_{state::Pending{}};  // guarded by mu_
  std::function<void()> closer_;             // guarded by mu_
  bool closed_ = false;                      // guarded by mu_

  qv_core::async_mutex::AsyncMutex completion_lock_;
  bool completed_ = false;  // guarded by completion_lock_
};

// ---- the security token ----

inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kTokenChars = 72;

// 32 bytes written as two UUID-shaped groups of lower-case hexadecimal
// digits (8-4-4-4-12, twice): 72 characters.
std::string format_token(std::span<const std::uint8_t, kTokenBytes> bytes);
// A fresh token from the system's random source; nothing when it fails.
std::optional<qv_core::SecretString> new_state_token();
// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guess was right.
bool tokens_equal(std::string_view a, std::string_view b) noexcept;

// ---- parsing ----

// The query of a request head, decoded: the head is read by Boost.Beast's
// HTTP parser, and only a request whose target is in origin form ("/path?q")
// counts; anything else (a broken request line, an absolute or authority
// target, headers beyond the bound, text that is not UTF-8) gives an empty
// map. Bare line feeds, a two-word request line ("GET /cb?...") and a head
// cut short by the end of the stream are taken as the browser-era forms they
// are. The query's values may hold a key: the caller wipes them.
std::map<std::string, std::string> query_of_request(std::string_view head);

// Where a request head ends: the index just past the blank line that ends
// the headers (CR LF or a bare LF), or nothing when it has not arrived yet.
std::optional<std::size_t> head_end(std::string_view data);

// What a callback carrying the right token says (its "error", "key",
// "user_name" and "user_login").
DeviceLinkState outcome_of(const std::map<std::string, std::string>& query);

// ---- answers ----

enum class Page : std::uint8_t {
  Linked,         // 200 "Device linked"
  Cancelled,      // 200 "Sign-in cancelled"
  Failed,         // 200 "Sign-in failed"
  NotRecognised,  // 400, a request that is not this attempt's callback
};

// The whole HTTP answer: status line, Content-Type, Content-Length,
// Connection: close, and the page.
std::string http_answer(Page page);
// The page the browser gets for an outcome.
Page page_for(const DeviceLinkState& outcome);

// ---- the listener ----

// A TCP listener on 127.0.0.1 with a port the system picks, registered with
// ex; or the system's error (qv_core::os_error_text gives its display text).
tl::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> open_listener(
    const boost::asio::any_io_executor& ex);

// Runs the listener of one attempt as a detached task on the acceptor's
// executor (a strand: the task's connections share its state unlocked). It
// settles the link with the callback's outcome, or with kTimedOut when the
// deadline passes first, or with kAcceptFailed and the error when accepting
// fails; link->close() ends it early and leaves the state alone.
void await_callback(boost::asio::ip::tcp::acceptor acceptor, qv_core::SecretString token,
                    std::shared_ptr<DeviceLink> link, ListenerOptions options = {});

}  // namespace qv_agentd::browser_sign_in
