#pragma once

// The agent's side of the local socket: binding (which is also the agent's
// single-instance lock), the accept loop and one task per connection.
//
// Single instance: the agent holds an exclusive flock on "<socket>.lock" for
// as long as the listener lives. Whoever holds the lock owns the socket path,
// so a socket file found while holding the lock was left by an agent that did
// not stop in order and is replaced. The listener removes its socket file when
// it is dropped, but only while the file is still the one it created.
//
// Who may connect: the socket is made 0600 before it listens, and every
// accepted connection whose peer is another user is closed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include "qv_core/async/shutdown_signal.hpp"
#include "qv_core/ports.hpp"
#include "qv_ipc/protocol.hpp"

namespace qv_agentd::ipc_server {

inline constexpr std::string_view kLogTarget = "qv_agentd::ipc_server";

// What the server hands every decoded request of a supported version to. An
// implementation must always produce a reply: failures are Error replies.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual qv_core::Task<qv_ipc::protocol::IpcResponse> handle(qv_ipc::protocol::IpcRequest request) = 0;
};

class InstanceLockError {
 public:
  enum class Kind : std::uint8_t { AlreadyRunning, Io };

  static InstanceLockError already_running() { return InstanceLockError(Kind::AlreadyRunning, {}); }
  static InstanceLockError io(std::string error_text) { return InstanceLockError(Kind::Io, std::move(error_text)); }

  Kind kind() const { return kind_; }
  // The I/O error's text (Io only).
  const std::string& io_error() const { return io_error_; }
  // "another quelvara-agentd instance is already running" or
  // "failed to start the IPC server: <error>".
  std::string display() const;
  // "AlreadyRunning" or "Io(<error>)".
  std::string debug() const;

 private:
  InstanceLockError(Kind kind, std::string io_error) : kind_(kind), io_error_(std::move(io_error)) {}
  Kind kind_;
  std::string io_error_;
};

// The bound, listening socket together with the instance lock. Move-only;
// dropping it closes the socket, removes the socket file if it is still the
// one this listener created (same device and inode) and then releases the
// lock.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  const std::string& path() const;
  boost::asio::local::stream_protocol::acceptor& acceptor();

  struct State;

 private:
  friend tl::expected<Listener, InstanceLockError> bind(const boost::asio::any_io_executor&);
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Takes the instance lock and binds the socket at qv_ipc::socket::socket_name(),
// registered with ex. Completes at once. Call it qualified
// (ipc_server::bind): with an io_context executor argument, unqualified
// lookup also finds std::bind.
tl::expected<Listener, InstanceLockError> bind(const boost::asio::any_io_executor& ex);

// ---- serving ----

// What one connection may cost: a connection that has not sent a complete
// request within idle_limit (after connecting or after its last reply) is
// closed, and so is one whose reply could not be written whole within
// write_limit of the first time the peer's buffer was full (a client that
// sends requests and never reads their replies). Past max_connections the
// connection that has been idle or stuck writing the longest is closed for
// the newcomer, so a fresh request is always answered.
inline constexpr std::chrono::milliseconds kIdleLimit{10'000};
inline constexpr std::chrono::milliseconds kWriteLimit{10'000};
inline constexpr std::size_t kMaxConnections = 256;
// The memory the bodies of partly received requests may hold, all
// connections together. A body larger than a few KiB is held in a buffer that
// grows as its bytes arrive; a growth past this budget closes the connection
// holding the largest unfinished body (the growing one included), so peers
// that each declare a large body and stop halfway cost no more than this.
inline constexpr std::size_t kBodyBudget = 64 * 1024 * 1024;

struct ServeOptions {
  std::chrono::milliseconds idle_limit = kIdleLimit;
  std::chrono::milliseconds write_limit = kWriteLimit;
  std::size_t max_connections = kMaxConnections;
  std::size_t body_budget = kBodyBudget;
};

// Accepts connections until the shutdown signal, serving each on a detached
// task of its own; then logs "IPC server shutting down" and drops the
// listener. Connection tasks still running are not awaited; once they have
// ended, nothing of the server is left waiting on the executor. The accept
// loop, the connections and their one sweeper (of idle and stuck ones) share
// a strand, so the listener's executor may run on any number of threads.
// Accept failures are logged as WARN "IPC accept failed" and retried after
// 100 ms, doubling up to 1 s while they continue.
qv_core::Task<void> serve(Listener listener, std::shared_ptr<RequestHandler> handler, qv_core::ShutdownReceiver shutdown,
                          ServeOptions options = {});

// Serves one connection: reads a request, answers a version other than 1 with
// the mismatch Error, hands the rest to the handler, writes the reply, and
// reads the next request. Any read or write failure, idle_limit without a
// complete request, or a reply not written within write_limit, ends it
// silently.
qv_core::Task<void> handle_connection(boost::asio::local::stream_protocol::socket connection,
                                      std::shared_ptr<RequestHandler> handler,
                                      std::chrono::milliseconds idle_limit = kIdleLimit,
                                      std::chrono::milliseconds write_limit = kWriteLimit);

}  // namespace qv_agentd::ipc_server
