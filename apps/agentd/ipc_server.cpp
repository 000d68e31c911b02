#include "ipc_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv_core/log.hpp"
#include "qv_core/memory.hpp"
#include "qv_core/os_error.hpp"
#include "qv_ipc/codec.hpp"
#include "qv_ipc/socket.hpp"

namespace qv_agentd::ipc_server {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace std::chrono_literals;
namespace protocol = qv_ipc::protocol;
namespace codec = qv_ipc::codec;

constexpr auto kFirstAcceptDelay = 100ms;
constexpr auto kLongestAcceptDelay = 1000ms;
constexpr int kAcceptBurst = 64;

// Closes a descriptor on every early return.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool is_refusal(int err) { return err == EACCES || err == EPERM || err == EADDRINUSE; }

}  // namespace

// ---- InstanceLockError ----

std::string InstanceLockError::display() const {
  if (kind_ == Kind::AlreadyRunning) return "another quelvara-agentd instance is already running";
  return "failed to start the IPC server: " + io_error_;
}

std::string InstanceLockError::debug() const {
  if (kind_ == Kind::AlreadyRunning) return "AlreadyRunning";
  return fmt::format("Io({:?})", io_error_);
}

// ---- Listener ----

struct Listener::State {
  std::string path;
  int lock_fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  stream_protocol::acceptor acceptor;

  State(const asio::any_io_executor& ex) : acceptor(ex) {}
  ~State() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Another agent may have taken the path since (after a forced removal):
    // only our own file goes.
    struct stat st {};
    if (dev != 0 || ino != 0) {
      if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
    }
    // Released last, so no new agent binds before our file is gone.
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener::~Listener() = default;
const std::string& Listener::path() const { return state_->path; }
stream_protocol::acceptor& Listener::acceptor() { return state_->acceptor; }

tl::expected<Listener, InstanceLockError> bind(const asio::any_io_executor& ex) {
  auto named = qv_ipc::socket::socket_name();
  if (!named) return tl::unexpected(InstanceLockError::io(named.error()));
  const std::string path = std::move(*named);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return tl::unexpected(
        InstanceLockError::io("local socket name length exceeds capacity of sun_path of sockaddr_un"));
  std::memcpy(addr.sun_path, path.data(), path.size());

  // The lock decides who owns the path. A link planted at the lock's name, or
  // a lock file of another user, means the path is not ours to take.
  const std::string lock_path = path + ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == ELOOP) return tl::unexpected(InstanceLockError::already_running());
    return tl::unexpected(InstanceLockError::io(qv_core::os_error_text(err)));
  }
  struct stat lock_st {};
  if (::fstat(lock.get(), &lock_st) != 0)
    return tl::unexpected(InstanceLockError::io(qv_core::os_error_text(errno)));
  if (!S_ISREG(lock_st.st_mode) || lock_st.st_uid != ::geteuid())
    return tl::unexpected(InstanceLockError::already_running());
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return tl::unexpected(InstanceLockError::already_running());
    return tl::unexpected(InstanceLockError::io(qv_core::os_error_text(errno)));
  }

  // We hold the lock, so a socket file here belongs to an agent that is gone.
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISSOCK(old.st_mode) && old.st_uid == ::geteuid())
    ::unlink(path.c_str());

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return tl::unexpected(InstanceLockError::io(qv_core::os_error_text(errno)));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    if (is_refusal(err)) return tl::unexpected(InstanceLockError::already_running());
    return tl::unexpected(InstanceLockError::io(qv_core::os_error_text(err)));
  }

  auto state = std::make_unique<Listener::State>(ex);
  state->path = path;
  struct stat created {};
  if (::lstat(path.c_str(), &created) != 0) {
    const int err = errno;
    return tl::unexpected(InstanceLockError::io(qv_core::os_error_text(err)));
  }
  // From here on the state removes the file on failure.
  state->dev = created.st_dev;
  state->ino = created.st_ino;

  // Owner only, before anyone can connect: the file sits in a shared folder.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(sock.get(), SOMAXCONN) != 0) {
    const int err = errno;
    return tl::unexpected(InstanceLockError::io(qv_core::os_error_text(err)));
  }
  boost::system::error_code ec;
  state->acceptor.assign(stream_protocol(), sock.get(), ec);
  if (ec) return tl::unexpected(InstanceLockError::io(codec::io_error_text(ec)));
  sock.release();
  state->lock_fd = lock.release();
  return Listener(std::move(state));
}

// ---- shutdown signal ----

ShutdownSender::~ShutdownSender() { fire(); }

void ShutdownSender::fire() {
  if (channel_) channel_->close();
}

qv_core::Task<void> ShutdownReceiver::wait() {
  (void)co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
}

ShutdownSignal make_shutdown_signal(const asio::any_io_executor& ex) {
  auto channel = std::make_shared<ShutdownChannel>(ex, 0);
  return ShutdownSignal{ShutdownSender(channel), ShutdownReceiver(channel)};
}

// ---- serving ----

namespace {

// The connections being served, so the accept loop can make room: each
// says whether it is waiting for a request and since when, and how to close it.
class ConnectionTable {
 public:
  struct Entry {
    bool idle = true;
    std::chrono::steady_clock::time_point idle_since;
    std::function<void()> close;
  };

  std::uint64_t add(std::function<void()> close) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{true, std::chrono::steady_clock::now(), std::move(close)});
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  void set_idle(std::uint64_t id, bool idle) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.idle = idle;
    if (idle) it->second.idle_since = std::chrono::steady_clock::now();
  }
  // With `limit` connections or more, closes the one idle the longest;
  // false when there is no room and none is idle.
  bool make_room(std::size_t limit) {
    std::function<void()> close;
    {
      std::lock_guard lock(mu_);
      if (entries_.size() < limit) return true;
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.idle) continue;
        if (oldest == entries_.end() || it->second.idle_since < oldest->second.idle_since) oldest = it;
      }
      if (oldest == entries_.end()) return false;
      close = std::move(oldest->second.close);
      entries_.erase(oldest);
    }
    close();
    return true;
  }

 private:
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Entry> entries_;  // guarded by mu_
};

// One connection: the table entry goes when the connection ends.
qv_core::Task<void> serve_listed(std::shared_ptr<stream_protocol::socket> connection,
                                 std::shared_ptr<RequestHandler> handler, std::shared_ptr<ConnectionTable> table,
                                 std::chrono::milliseconds idle_limit);

// Shared by the accept loop and the shutdown watcher; both run on one strand.
struct LoopState {
  explicit LoopState(const asio::any_io_executor& strand) : backoff(strand) {}
  asio::steady_timer backoff;
  stream_protocol::acceptor* acceptor = nullptr;
  bool stopping = false;
};

qv_core::Task<void> watch_shutdown(ShutdownReceiver shutdown, std::shared_ptr<LoopState> state) {
  co_await shutdown.wait();
  state->stopping = true;
  boost::system::error_code ignored;
  state->acceptor->cancel(ignored);
  state->backoff.cancel();
}

// The peer's user id, or the error text when it cannot be read.
tl::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return tl::unexpected(qv_core::os_error_text(errno));
  return cred.uid;
}

// A failed accept (out of descriptors, say) leaves the pending connection
// ready, so retrying at once would spin: wait, longer while failures go on.
qv_core::Task<void> back_off(LoopState& state, const std::string& failure, std::chrono::milliseconds& delay) {
  qv_core::log::warn(kLogTarget, "IPC accept failed", {{"error", failure}});
  state.backoff.expires_after(delay);
  (void)co_await state.backoff.async_wait(asio::as_tuple(asio::use_awaitable));
  delay = std::min(delay * 2, std::chrono::milliseconds(kLongestAcceptDelay));
}

// The accepted descriptor as a socket, or nothing when its peer is another
// user (the socket file lives in a shared folder) or it cannot be registered.
std::optional<stream_protocol::socket> admit(int fd, const asio::any_io_executor& executor) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != ::geteuid()) {
    if (uid) {
      qv_core::log::warn(kLogTarget, "IPC connection from another user refused",
                         {{"peer_uid", static_cast<std::uint64_t>(*uid)}});
    } else {
      qv_core::log::warn(kLogTarget, "IPC connection from another user refused", {{"error", uid.error()}});
    }
    ::close(fd);
    return std::nullopt;
  }
  stream_protocol::socket connection(executor);
  boost::system::error_code ec;
  connection.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    qv_core::log::warn(kLogTarget, "IPC accept failed", {{"error", codec::io_error_text(ec)}});
    return std::nullopt;
  }
  return connection;
}

qv_core::Task<void> accept_loop(Listener listener, std::shared_ptr<RequestHandler> handler,
                                ShutdownReceiver shutdown, asio::any_io_executor connection_executor,
                                ServeOptions options) {
  auto table = std::make_shared<ConnectionTable>();
  auto strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<LoopState>(strand);
  state->acceptor = &listener.acceptor();
  asio::co_spawn(strand, watch_shutdown(std::move(shutdown), state), asio::detached);

  const int listen_fd = listener.acceptor().native_handle();
  std::chrono::milliseconds delay = kFirstAcceptDelay;
  while (!state->stopping) {
    auto [wait_ec] =
        co_await listener.acceptor().async_wait(stream_protocol::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (state->stopping) break;

    if (wait_ec) {
      const std::string failure = codec::io_error_text(wait_ec);
      co_await back_off(*state, failure, delay);
      continue;
    }
    // Take the connections that are waiting before waiting again: one
    // readiness event per connection would make a burst of clients queue.
    // Bounded, so the shutdown watcher gets its turn on the strand.
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
          const std::string failure = qv_core::os_error_text(err);
          co_await back_off(*state, failure, delay);
        }
        break;
      }
      delay = kFirstAcceptDelay;
      if (!table->make_room(options.max_connections)) {
        ::close(fd);  // every connection is busy with a request: this one waits its turn elsewhere
        continue;
      }
      if (auto connection = admit(fd, connection_executor)) {
        // Each connection on a strand of its own, so closing it from the
        // accept loop or its idle timer never races its reads and writes.
        auto strand = asio::make_strand(connection_executor);
        auto socket = std::make_shared<stream_protocol::socket>(std::move(*connection));
        asio::co_spawn(strand, serve_listed(std::move(socket), handler, table, options.idle_limit),
                       asio::detached);
      }
    }
  }
  qv_core::log::info(kLogTarget, "IPC server shutting down");
  // Leaving drops the listener: the socket closes and its file goes.
}

}  // namespace

qv_core::Task<void> serve(Listener listener, std::shared_ptr<RequestHandler> handler, ShutdownReceiver shutdown,
                          ServeOptions options) {
  auto executor = listener.acceptor().get_executor();
  // The loop and its shutdown watcher share the acceptor, so they run on one
  // strand; connections run on the plain executor, concurrently.
  auto strand = asio::make_strand(executor);
  auto loop = accept_loop(std::move(listener), std::move(handler), std::move(shutdown), executor, options);
  co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
}

namespace {

// Serves requests on `connection` until it fails or closes; on_request(true)
// when a complete request has arrived, on_request(false) after its reply.
// Runs on the executor that every use of the connection goes through.
qv_core::Task<void> serve_requests(std::shared_ptr<stream_protocol::socket> connection,
                                   std::shared_ptr<RequestHandler> handler, std::chrono::milliseconds idle_limit,
                                   const std::function<void(bool busy)>& on_request) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer idle(ex);
  std::weak_ptr<stream_protocol::socket> weak = connection;
  std::size_t reply_bytes = 0;
  std::size_t request_bytes = 0;
  for (;;) {
    // The last round's request and reply are gone now: after a large one,
    // its memory goes back to the system rather than staying resident.
    qv_core::memory::give_back_after(std::max(request_bytes, reply_bytes));
    reply_bytes = 0;
    // A peer that sends nothing, or a frame that never completes, costs a
    // descriptor and memory only until the limit.
    idle.expires_after(idle_limit);
    idle.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    });
    auto envelope = co_await codec::read_request(*connection, &request_bytes);
    idle.cancel();
    if (!envelope) {
      qv_core::memory::give_back_after(request_bytes);
      co_return;  // closed, oversize, undecodable or idle: drop silently
    }
    on_request(true);
    protocol::IpcResponse reply;
    if (envelope->version != protocol::PROTOCOL_VERSION) {
      reply = protocol::response::Error{fmt::format("protocol version mismatch: client speaks v{}, daemon speaks v{}",
                                                    envelope->version, protocol::PROTOCOL_VERSION)};
    } else {
      reply = co_await handler->handle(std::move(envelope->request));
    }
    // Named, not a temporary inside the co_await: g++ 12 may destroy such
    // temporaries twice.
    const protocol::ResponseEnvelope answer{envelope->id, protocol::PROTOCOL_VERSION, std::move(reply)};
    auto written = co_await codec::write_response(*connection, answer, &reply_bytes);
    if (!written) co_return;
    on_request(false);
  }
}

qv_core::Task<void> serve_listed(std::shared_ptr<stream_protocol::socket> connection,
                                 std::shared_ptr<RequestHandler> handler, std::shared_ptr<ConnectionTable> table,
                                 std::chrono::milliseconds idle_limit) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<stream_protocol::socket> weak = connection;
  const std::uint64_t id = table->add([ex, weak] {
    asio::post(ex, [weak] {
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    });
  });
  struct Unlist {
    ConnectionTable& table;
    std::uint64_t id;
    ~Unlist() { table.remove(id); }
  } unlist{*table, id};
  const std::function<void(bool)> on_request = [&table = *table, id](bool busy) { table.set_idle(id, !busy); };
  co_await serve_requests(std::move(connection), std::move(handler), idle_limit, on_request);
}

}  // namespace

qv_core::Task<void> handle_connection(stream_protocol::socket connection, std::shared_ptr<RequestHandler> handler,
                                      std::chrono::milliseconds idle_limit) {
  auto socket = std::make_shared<stream_protocol::socket>(std::move(connection));
  co_await serve_requests(std::move(socket), std::move(handler), idle_limit, [](bool) {});
}

}  // namespace qv_agentd::ipc_server
