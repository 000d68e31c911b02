#pragma once

// A small HTTP client over libcurl for the backend transports.
//
// HttpClient holds what a server's requests share: the settings, and easy
// handles kept in a small pool and reused, so consecutive requests share one
// kept-alive connection. The requests themselves run on a TransferEngine,
// which waits on the network without holding any thread. The client speaks
// only http and https, follows no redirects, always verifies TLS peers and
// bounds how much of a reply it keeps.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "qv_core/error_route.hpp"
#include "qv_core/secret.hpp"
#include "qv_core/task.hpp"

namespace qv_sync::http_client {

inline constexpr std::size_t kMaxSuccessBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBody = 64 * 1024;

struct ClientOptions {
  // A PEM bundle of the certificate authorities to trust instead of the
  // system's; verification itself is never switched off.
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole request, connecting included.
  std::chrono::milliseconds total_timeout{60'000};
  std::size_t max_success_body = kMaxSuccessBody;
  std::size_t max_error_body = kMaxErrorBody;
};

enum class Method : std::uint8_t { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as "Authorization: Bearer <token>" when set.
  const qv_core::SecretString* bearer = nullptr;
  // A POST body sent with "Content-Type: application/json". A POST without
  // it has an empty body and no content type.
  std::optional<std::string_view> json_body;
  // A successful reply's body is received and dropped instead of kept.
  bool discard_success_body = false;
};

struct Response {
  unsigned status = 0;
  // The reply body: whole for a 2xx status; for any other status at most
  // max_error_body bytes, and empty when the transfer broke while reading it.
  std::string body;
};

// A failure at the HTTP seam. The client itself reports every kind but Status
// and Contract, which the transports above it add for a refusing status and a
// reply that is not what the API promises. text is the display text; kind is
// for code that acts on what went wrong.
struct TransportError {
  enum class Kind : std::uint8_t {
    Send,      // the request could not be made or sent (bad address, no handle, no memory)
    Connect,   // no connection: the name did not resolve or the server refused it
    Timeout,   // a time limit ran out
    Tls,       // the TLS handshake or the peer's certificate was refused
    Body,      // the reply broke off or exceeds its limit
    Aborted,   // ended by TransferEngine::abort_all
    Status,    // the server answered with a failure status
    Contract,  // the reply body is not what the API promises
  };
  static constexpr qv_core::error_route::Seam kSeam = qv_core::error_route::Seam::Transport;

  std::string text;
  Kind kind = Kind::Send;

  const std::string& seam_text() const { return text; }
};

using Outcome = tl::expected<Response, TransportError>;

class TransferEngine;

// ---- keeping requests to http and https ----

// libcurl's options that limit the protocols a handle may speak: by names
// (libcurl 7.85 and later) and by the older bit masks, each for requests and
// for redirects.
enum class ProtocolOption : std::uint8_t { Names, RedirectNames, Mask, RedirectMask };

// Sets one of them, on a libcurl handle, to http and https; returns libcurl's
// result code, 0 when the option was accepted.
using ProtocolOptionSetter = int (*)(void* handle, ProtocolOption option);

// The real setter: curl_easy_setopt.
int set_protocol_option(void* handle, ProtocolOption option);

// Limits a handle to http and https, for requests and for redirects: by
// names, and by masks where a libcurl older than 7.85 refuses the names. When
// neither is accepted the handle would speak every protocol its libcurl
// knows (file, ftp, smtp and more), so that is an error naming both refusals.
tl::expected<void, std::string> restrict_protocols(void* handle, ProtocolOptionSetter set);

// What every failure of a transfer ended by TransferEngine::abort_all says.
inline constexpr std::string_view kAbortedText = "error sending request: the agent is stopping";

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // TCP connections opened so far (kept-alive ones reused are not counted again).
  std::uint64_t connections_opened() const { return connections_opened_.load(); }

 private:
  friend class TransferEngine;
  // A handle already configured with the options every request shares,
  // kept from an earlier request where one is idle. An error (kind Send)
  // when none can be made, or when a new one cannot be limited to http and
  // https through `set`.
  tl::expected<void*, TransportError> acquire(ProtocolOptionSetter set);
  void release(void* handle);

  ClientOptions options_;
  std::mutex mu_;
  std::vector<void*> idle_;
  std::atomic<std::uint64_t> connections_opened_{0};
};

// Runs any number of transfers at once on one thread of its own, through
// libcurl's multi interface driven by that thread's event loop: a server that
// never answers holds a transfer open, never a thread, so it cannot starve
// other requests. Connections are kept alive across transfers to the same
// server. Work placed on executor() runs on that thread: a transfer it starts
// is sent at once and completes there, with no thread hop either way.
class TransferEngine {
 public:
  // Called once per transfer, on the engine's thread; must not block.
  using Completion = std::function<void(Outcome)>;

  // Initialises libcurl (once per process) and checks that its handles can
  // be limited to http and https through `set`, the real setter but in tests.
  // Throws std::runtime_error when the engine cannot be made; its text begins
  // "could not create the HTTP client: " and says why.
  explicit TransferEngine(ProtocolOptionSetter set = set_protocol_option);
  // Ends every transfer still running (as abort_all does) and joins the thread.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Starts one request with the options of `client` (which must outlive it
  // and counts its connections) and at most `limit` in all (the client's
  // total_timeout still bounds it). The request's body and token are read
  // while the transfer runs: they must stay valid until `done` has been
  // called. From any thread.
  void start(HttpClient& client, const Request& request, std::chrono::milliseconds limit, Completion done);

  // The same, awaited: the caller resumes on its own executor with the
  // outcome (at once, with no hop, when that is the engine's own). The
  // request's body and token must outlive the await.
  qv_core::Task<Outcome> send(HttpClient& client, Request request, std::chrono::milliseconds limit);

  // Ends every transfer in flight, and every one started later, at once with
  // kAbortedText. For stopping: whatever the servers do, nothing waits on them.
  void abort_all();

  // Transfers running or waiting to be added (tests).
  std::size_t in_flight() const;

  // The engine thread's executor. Short work only: a handler that blocks
  // holds every transfer back.
  boost::asio::any_io_executor executor() const;
  // True on the engine's thread, while it runs a handler.
  bool on_engine_thread() const;

 private:
  struct Transfer;
  struct Loop;
  void add(std::unique_ptr<Transfer> t);
  void complete(std::unique_ptr<Transfer> t, Outcome outcome);
  // Lets libcurl act on one socket (or its timers) and hands out finished transfers.
  void drive(int socket, int events);
  void reap();
  void on_ready();
  void wait_ready();
  void abort_running();

  ProtocolOptionSetter set_protocol_option_;
  mutable std::mutex mu_;
  std::size_t in_flight_ = 0;                       // guarded by mu_
  bool aborted_ = false;                            // guarded by mu_
  void* multi_ = nullptr;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace qv_sync::http_client
