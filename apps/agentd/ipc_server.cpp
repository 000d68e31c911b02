#include "ipc_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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
#include "qv_core/secret.hpp"
#include "qv_core/error.hpp"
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

// ---- serving ----
//
// Everything a server does -- its accept loop, its connections and the
// sweeper -- runs on one strand, so closing a connection from the accept loop
// or the sweeper never races its reads and writes, and nothing needs a lock.
// On the agent's single io thread that strand costs next to nothing.
//
// A round trip is what most connections are for (connect, one request, one
// reply, close), so the hot path is kept to the system calls it needs: the
// socket is read and written directly while it has bytes or room, and a wait
// through the reactor only happens when it has neither -- only then is the
// connection registered with the reactor at all.

namespace {

using Clock = std::chrono::steady_clock;

// Requests are small: one read into a buffer of this size usually brings the
// whole frame. Larger bodies go to a buffer of their own.
constexpr std::size_t kInlineBytes = 4096;
// The first piece of a large body's buffer; it doubles as bytes arrive, so a
// peer that declares a large body and then stalls costs little memory.
constexpr std::size_t kFirstBodyChunk = 16 * 1024;
constexpr std::size_t kPrefixBytes = 4;
constexpr std::size_t kUnlisted = static_cast<std::size_t>(-1);

// The bytes a connection has received and not yet consumed: whole frames are
// taken from the front; bytes of the next one may follow (pipelined requests).
// Bodies may hold a secret, so every byte is wiped once it is done with.
//
// A body too large for the inline buffer gets a buffer of its own, grown by
// doubling as its bytes arrive. Its server decides each growth (so the bodies
// of all its connections stay within one budget); the buffer keeps the
// server's count of held body bytes current itself.
class FrameBuffer {
 public:
  enum class State : std::uint8_t { Partial, Complete, TooLarge };

  explicit FrameBuffer(std::size_t& held_body_bytes) : held_body_bytes_(held_body_bytes) {}
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer() {
    qv_core::wipe(inline_.data(), end_);
    release_body();
  }

  State state() {
    if (large_mode_) return large_filled_ == declared_ ? State::Complete : State::Partial;
    const std::size_t have = end_ - begin_;
    if (have < kPrefixBytes) return State::Partial;
    const auto* p = reinterpret_cast<const unsigned char*>(inline_.data() + begin_);
    declared_ = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
                std::uint32_t{p[3]};
    if (declared_ > codec::kMaxBodyBytes) return State::TooLarge;
    if (kPrefixBytes + declared_ <= have) return State::Complete;
    // The body will not fit: it continues in a buffer of its own, made by
    // the first growth, which also takes the part that has arrived.
    if (kPrefixBytes + declared_ > kInlineBytes) large_mode_ = true;
    return State::Partial;
  }

  // The body at the front; valid while state() is Complete, until consume().
  std::string_view body() const {
    if (large_mode_) return {large_.get(), declared_};
    return {inline_.data() + begin_ + kPrefixBytes, declared_};
  }

  // Drops the front frame; returns its body's length.
  std::size_t consume() {
    const std::size_t length = declared_;
    if (large_mode_) {
      release_body();  // its memory goes now, not with the connection
    } else {
      qv_core::wipe(inline_.data() + begin_, kPrefixBytes + length);
      begin_ += kPrefixBytes + length;
      if (begin_ == end_) begin_ = end_ = 0;
    }
    declared_ = 0;
    return length;
  }

  // The size the body's buffer must grow to before more bytes can be read,
  // or 0 when it has room (or there is no large body).
  std::size_t wanted_body_bytes() const {
    if (!large_mode_ || large_filled_ < large_size_) return 0;
    return std::min<std::size_t>(declared_, std::max(kFirstBodyChunk, 2 * large_size_));
  }

  // Grows the body's buffer to `size` (wanted_body_bytes()).
  void grow_body(std::size_t size) {
    auto grown = std::unique_ptr<char[]>(new char[size]);
    if (large_size_ == 0) {
      // The first growth: the body's start is still in the inline buffer.
      const std::size_t arrived = end_ - begin_ - kPrefixBytes;
      std::memcpy(grown.get(), inline_.data() + begin_ + kPrefixBytes, arrived);
      qv_core::wipe(inline_.data(), end_);
      begin_ = end_ = 0;
      large_filled_ = arrived;
    } else {
      std::memcpy(grown.get(), large_.get(), large_filled_);
      qv_core::wipe(large_.get(), large_size_);
    }
    held_body_bytes_ += size - large_size_;
    large_ = std::move(grown);
    large_size_ = size;
  }

  // The bytes the unfinished body's buffer holds.
  std::size_t body_bytes() const { return large_size_; }

  // Wipes and frees the large body's buffer, if any: at its consumption, or
  // when the connection is closed while the body is arriving.
  void release_body() {
    if (large_size_ > 0) {
      qv_core::wipe(large_.get(), large_size_);
      large_.reset();
      held_body_bytes_ -= large_size_;
      qv_core::memory::give_back_after(large_size_);
    }
    large_size_ = 0;
    large_filled_ = 0;
    large_mode_ = false;
  }

  // Room for the next bytes. Within a large body it ends with that body, so
  // the next frame's bytes are never read into it; the body's buffer must
  // have room (wanted_body_bytes() is 0).
  std::span<char> space() {
    if (large_mode_) return {large_.get() + large_filled_, large_size_ - large_filled_};
    if (end_ == kInlineBytes && begin_ > 0) {
      // A frame that fits the buffer always fits once moved to its start.
      std::memmove(inline_.data(), inline_.data() + begin_, end_ - begin_);
      qv_core::wipe(inline_.data() + (end_ - begin_), begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return {inline_.data() + end_, kInlineBytes - end_};
  }

  void filled(std::size_t n) {
    if (large_mode_) {
      large_filled_ += n;
    } else {
      end_ += n;
    }
  }

 private:
  std::array<char, kInlineBytes> inline_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t declared_ = 0;  // body length of the front frame, once its prefix is in
  bool large_mode_ = false;
  std::unique_ptr<char[]> large_;
  std::size_t large_size_ = 0;
  std::size_t large_filled_ = 0;
  std::size_t& held_body_bytes_;  // of all connections of the server
};

class ConnectionRoster;

// Where a connection's task is. Idle: waiting for a request. Handling: the
// handler has the request. Writing: the reply is waiting for room in a peer
// that does not read.
enum class Phase : std::uint8_t { Idle, Handling, Writing };

// One accepted connection. It is on its server's roster from the moment it
// is accepted, so the limit counts connections whose task has not run yet.
struct Connection {
  // An accepted descriptor, not yet registered for waits.
  Connection(std::shared_ptr<ConnectionRoster> roster, int fd, const asio::any_io_executor& executor);
  // A socket already registered.
  Connection(std::shared_ptr<ConnectionRoster> roster, stream_protocol::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool closable() const { return phase != Phase::Handling; }
  // Closes the descriptor; a wait on it ends. Reads and writes fail from
  // here on (on -1), so a descriptor number the system hands out again is
  // never touched.
  void close_descriptor();

  std::shared_ptr<ConnectionRoster> roster;
  // Read and written directly; -1 once closed.
  int fd = -1;
  // Registered with the reactor only when the connection first has to wait
  // (no request yet, a full peer buffer): a client that asks, reads its reply
  // and closes never costs a registration.
  stream_protocol::socket socket;
  // An idle connection is only ever suspended in a read wait, a writing one
  // in a write wait, so closing either then is safe: the wait ends and so
  // does the task. A request being handled is never cut short.
  Phase phase = Phase::Idle;
  Clock::time_point phase_since = Clock::now();
  std::size_t slot = kUnlisted;
  FrameBuffer frames;  // last: it keeps the roster's count current until it goes
};

// Every open connection of one server, with the one timer that closes those
// idle or stuck writing past their limit. Used on the server's strand only.
class ConnectionRoster : public std::enable_shared_from_this<ConnectionRoster> {
 public:
  ConnectionRoster(const asio::any_io_executor& strand, std::chrono::milliseconds idle_limit,
                   std::chrono::milliseconds write_limit, std::size_t body_budget)
      : sweeper_(strand),
        idle_limit_(idle_limit),
        write_limit_(write_limit),
        body_budget_(body_budget),
        // Closing a little late batches the sweeps of connections that went
        // idle at about the same time.
        slack_(std::min<Clock::duration>(std::min(idle_limit, write_limit) / 20, std::chrono::milliseconds(200))) {}

  void add(Connection& c) {
    c.slot = listed_.size();
    listed_.push_back(&c);
    arm(deadline_of(c));
  }

  void remove(Connection& c) {
    if (c.slot == kUnlisted) return;
    Connection* last = listed_.back();
    listed_[c.slot] = last;
    last->slot = c.slot;
    listed_.pop_back();
    c.slot = kUnlisted;
    // Closed with its body half received: the memory goes now, not when
    // its task next runs.
    c.frames.release_body();
    if (listed_.empty() && stopped_) sweeper_.cancel();
  }

  // No more connections will come. Once the last one has ended, nothing of
  // the server is left waiting, so a runtime with no other work can return.
  // (While serving, the sweeper is left set when the last connection ends:
  // setting it again for each new connection would cost a system call.)
  void stop() {
    stopped_ = true;
    if (listed_.empty()) sweeper_.cancel();
  }

  void set_idle(Connection& c) { enter(c, Phase::Idle); }
  void set_handling(Connection& c) { c.phase = Phase::Handling; }
  // The reply met a full peer buffer; its time runs from here to the end of
  // the reply, however the peer trickles.
  void set_writing(Connection& c) { enter(c, Phase::Writing); }

  std::size_t connections() const { return listed_.size(); }

  // The count of body bytes its connections' buffers keep current.
  std::size_t& held_body_bytes() { return held_body_bytes_; }

  // Grows c's unfinished body to the size it wants next, within the budget
  // for the bodies of all connections: past it, the connection holding the
  // largest unfinished body is closed, c itself (at the size it asks for)
  // when that is c. False when c was closed or is no longer listed. Between
  // two of the same size the one not sending right now goes: a peer that
  // stalls halfway through a large body is the one to suspect. The old
  // buffer and the new one both exist while the bytes are copied, so the
  // growth needs room for both.
  bool grow_body(Connection& c) {
    if (c.slot == kUnlisted) return false;
    const std::size_t wanted = c.frames.wanted_body_bytes();
    for (;;) {
      if (held_body_bytes_ + wanted <= body_budget_) break;
      Connection* largest = &c;
      std::size_t largest_bytes = wanted;
      for (Connection* other : listed_) {
        if (other != &c && other->frames.body_bytes() >= largest_bytes) {
          largest = other;
          largest_bytes = other->frames.body_bytes();
        }
      }
      if (largest == &c) {
        close(c);
        return false;
      }
      close(*largest);
    }
    c.frames.grow_body(wanted);
    return true;
  }

  // With `limit` connections or more, closes the one that has been idle or
  // stuck writing the longest; false when there is no room and every
  // connection has a request in the handler.
  bool make_room(std::size_t limit) {
    if (listed_.size() < limit) return true;
    Connection* oldest = nullptr;
    for (Connection* c : listed_) {
      if (c->closable() && (oldest == nullptr || c->phase_since < oldest->phase_since)) oldest = c;
    }
    if (oldest == nullptr) return false;
    close(*oldest);
    return true;
  }

 private:
  void close(Connection& c) {
    remove(c);
    c.close_descriptor();  // its task wakes from its wait (or finds it closed) and ends
  }

  void enter(Connection& c, Phase phase) {
    c.phase = phase;
    c.phase_since = Clock::now();
    arm(deadline_of(c));
  }

  Clock::time_point deadline_of(const Connection& c) const {
    return c.phase_since + (c.phase == Phase::Writing ? write_limit_ : idle_limit_);
  }

  // One timer for all connections. It waits for the earliest deadline known
  // when it was set; a later deadline never moves it (that would cost a
  // system call per connection), an earlier one does, since the two limits
  // may differ.
  void arm(Clock::time_point deadline) {
    const auto at = deadline + slack_;
    if (armed_ && at >= armed_at_) return;
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t generation = ++generation_;
    sweeper_.expires_at(at);  // a wait set for later ends as aborted
    sweeper_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (generation != self->generation_) return;  // replaced by an earlier deadline
      self->armed_ = false;
      if (!ec) self->sweep();
    });
  }

  void sweep() {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (std::size_t i = listed_.size(); i-- > 0;) {
      Connection& c = *listed_[i];
      if (!c.closable()) continue;
      const auto deadline = deadline_of(c);
      if (deadline <= now) {
        close(c);  // moves the last entry into slot i, which was already seen
      } else if (!next || deadline < *next) {
        next = deadline;
      }
    }
    if (next) arm(*next);
  }

  std::vector<Connection*> listed_;
  asio::steady_timer sweeper_;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  std::chrono::milliseconds idle_limit_;
  std::chrono::milliseconds write_limit_;
  std::size_t body_budget_;
  std::size_t held_body_bytes_ = 0;
  Clock::duration slack_;
};

Connection::Connection(std::shared_ptr<ConnectionRoster> s, int accepted, const asio::any_io_executor& executor)
    : roster(std::move(s)), fd(accepted), socket(executor), frames(roster->held_body_bytes()) {}

Connection::Connection(std::shared_ptr<ConnectionRoster> s, stream_protocol::socket sock)
    : roster(std::move(s)), fd(sock.native_handle()), socket(std::move(sock)), frames(roster->held_body_bytes()) {}

Connection::~Connection() {
  roster->remove(*this);
  close_descriptor();
}

void Connection::close_descriptor() {
  if (socket.is_open()) {
    boost::system::error_code ignored;
    socket.close(ignored);
  } else if (fd >= 0) {
    ::close(fd);
  }
  fd = -1;
}

// Shared by the accept loop and the shutdown watcher; both run on one strand.
struct LoopState {
  explicit LoopState(const asio::any_io_executor& strand) : backoff(strand) {}
  asio::steady_timer backoff;
  stream_protocol::acceptor* acceptor = nullptr;
  bool stopping = false;
};

qv_core::Task<void> watch_shutdown(qv_core::ShutdownReceiver shutdown, std::shared_ptr<LoopState> state) {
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
  auto [ec] = co_await state.backoff.async_wait(asio::as_tuple(asio::use_awaitable));
  qv_core::ignore_status(ec, "cancelled or not, the loop looks at its state next");
  delay = std::min(delay * 2, std::chrono::milliseconds(kLongestAcceptDelay));
}

// Whether the peer of an accepted descriptor may be served: the socket file
// lives in a shared folder, so a peer of another user is refused (and its
// descriptor closed).
bool admit(int fd, uid_t own_uid) {
  auto uid = peer_uid(fd);
  if (uid && *uid == own_uid) return true;
  if (uid) {
    qv_core::log::warn(kLogTarget, "IPC connection from another user refused",
                       {{"peer_uid", static_cast<std::uint64_t>(*uid)}});
  } else {
    qv_core::log::warn(kLogTarget, "IPC connection from another user refused", {{"error", uid.error()}});
  }
  ::close(fd);
  return false;
}

enum class Wait : std::uint8_t { Read, Write };

// Waits until the connection is readable or writable, registering it with
// the reactor the first time; false once it was closed (by the sweeper or
// for a newcomer) or failed.
qv_core::Task<bool> wait_for(Connection& c, Wait what) {
  if (c.fd < 0) co_return false;
  if (!c.socket.is_open()) {
    boost::system::error_code ec;
    c.socket.assign(stream_protocol(), c.fd, ec);
    if (ec) {
      qv_core::log::warn(kLogTarget, "IPC connection could not be registered", {{"error", codec::io_error_text(ec)}});
      co_return false;
    }
  }
  const auto kind = what == Wait::Read ? stream_protocol::socket::wait_read : stream_protocol::socket::wait_write;
  auto [ec] = co_await c.socket.async_wait(kind, asio::as_tuple(asio::use_awaitable));
  co_return !ec && c.socket.is_open();
}

enum class ReadOutcome : std::uint8_t { Frame, Closed };

// Reads until a whole frame is at the front of c.frames. `wait_first` when
// the peer is unlikely to have sent anything yet, so the read that would only
// say "nothing yet" is skipped.
qv_core::Task<ReadOutcome> read_frame(Connection& c, bool wait_first) {
  for (;;) {
    switch (c.frames.state()) {
      case FrameBuffer::State::Complete: co_return ReadOutcome::Frame;
      case FrameBuffer::State::TooLarge: co_return ReadOutcome::Closed;
      case FrameBuffer::State::Partial: break;
    }
    if (wait_first && !co_await wait_for(c, Wait::Read)) co_return ReadOutcome::Closed;
    if (c.frames.wanted_body_bytes() > 0 && !c.roster->grow_body(c)) co_return ReadOutcome::Closed;
    const auto space = c.frames.space();
    const ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
    if (n > 0) {
      c.frames.filled(static_cast<std::size_t>(n));
      // A short read took all there was: the next one would find nothing.
      wait_first = static_cast<std::size_t>(n) < space.size();
      continue;
    }
    if (n == 0) co_return ReadOutcome::Closed;
    if (errno == EINTR) {
      wait_first = false;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ReadOutcome::Closed;
    wait_first = true;
  }
}

// Writes the whole frame; false when the connection failed or was closed
// (also when the peer left it unread past the write limit).
qv_core::Task<bool> write_frame(Connection& c, std::string_view frame) {
  bool waited = false;
  while (!frame.empty()) {
    const ssize_t n = ::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n > 0) {
      frame.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
    if (!waited) {
      waited = true;
      c.roster->set_writing(c);
    }
    if (!co_await wait_for(c, Wait::Write)) co_return false;
  }
  co_return true;
}

// A reply larger than a frame may be would be refused by every client, who
// would see only a dropped connection: it is answered with the reason
// instead. (Escaping can make a reply six times the size of what was stored.)
std::string oversized_reply(std::uint64_t id, std::string& frame) {
  const std::size_t body = frame.size() - kPrefixBytes;
  qv_core::wipe(frame.data(), frame.size());
  const auto declared =
      static_cast<std::uint32_t>(std::min<std::size_t>(body, std::numeric_limits<std::uint32_t>::max()));
  const protocol::ResponseEnvelope refused{id, protocol::PROTOCOL_VERSION,
                                           protocol::response::Error{codec::CodecError::too_large(declared).display()}};
  return codec::encode_response_frame(refused);
}

// Serves requests on one connection until it fails, closes, sends a bad
// frame or is closed by its server.
qv_core::Task<void> serve_requests(std::unique_ptr<Connection> connection, std::shared_ptr<RequestHandler> handler) {
  Connection& c = *connection;
  bool wait_first = false;  // a fresh client has usually sent its request by now
  for (;;) {
    if (co_await read_frame(c, wait_first) != ReadOutcome::Frame) co_return;
    c.roster->set_handling(c);
    auto envelope = codec::decode_request(c.frames.body());
    const std::size_t request_bytes = c.frames.consume();
    if (!envelope) {
      qv_core::memory::give_back_after(request_bytes);
      co_return;  // undecodable: dropped without a reply
    }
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
    std::string frame = codec::encode_response_frame(answer);
    if (frame.size() - kPrefixBytes > codec::kMaxBodyBytes) frame = oversized_reply(answer.id, frame);
    const bool written = co_await write_frame(c, frame);
    const std::size_t reply_bytes = frame.size();
    qv_core::wipe(frame.data(), frame.size());
    std::string().swap(frame);
    // This round's request and reply are gone now: after a large one, its
    // memory goes back to the system rather than staying resident.
    qv_core::memory::give_back_after(std::max(request_bytes, reply_bytes));
    if (!written) co_return;
    c.roster->set_idle(c);
    // A client mostly closes, or asks again, right after reading its reply.
    // With other connections to serve meanwhile, looking again once the io
    // thread has served them usually finds that out without registering this
    // one for a wait; alone, the look would come too soon to find anything.
    wait_first = c.roster->connections() <= 1;
    if (!wait_first) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Closed meanwhile (idle too long, or room made for a newcomer): a
      // request already buffered is not handled for a client nobody answers.
      if (c.fd < 0) co_return;
    }
  }
}

qv_core::Task<void> accept_loop(Listener listener, std::shared_ptr<RequestHandler> handler,
                                qv_core::ShutdownReceiver shutdown, asio::any_io_executor connection_executor,
                                ServeOptions options) {
  auto strand = co_await asio::this_coro::executor;
  auto roster =
      std::make_shared<ConnectionRoster>(strand, options.idle_limit, options.write_limit, options.body_budget);
  auto state = std::make_shared<LoopState>(strand);
  state->acceptor = &listener.acceptor();
  asio::co_spawn(strand, watch_shutdown(std::move(shutdown), state), asio::detached);

  const uid_t own_uid = ::geteuid();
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
      if (!roster->make_room(options.max_connections)) {
        ::close(fd);  // every connection is busy with a request: this one waits its turn elsewhere
        continue;
      }
      if (admit(fd, own_uid)) {
        auto connection = std::make_unique<Connection>(roster, fd, connection_executor);
        roster->add(*connection);
        asio::co_spawn(strand, serve_requests(std::move(connection), handler), asio::detached);
      }
    }
  }
  qv_core::log::info(kLogTarget, "IPC server shutting down");
  roster->stop();
  // Leaving drops the listener: the socket closes and its file goes.
  // Connections already accepted are served on until they end.
}

}  // namespace

qv_core::Task<void> serve(Listener listener, std::shared_ptr<RequestHandler> handler, qv_core::ShutdownReceiver shutdown,
                          ServeOptions options) {
  auto executor = listener.acceptor().get_executor();
  auto strand = asio::make_strand(executor);
  auto loop = accept_loop(std::move(listener), std::move(handler), std::move(shutdown), executor, options);
  co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
}

qv_core::Task<void> handle_connection(stream_protocol::socket connection, std::shared_ptr<RequestHandler> handler,
                                      std::chrono::milliseconds idle_limit, std::chrono::milliseconds write_limit) {
  // Reads and writes go straight to the socket and must never block the thread.
  boost::system::error_code ec;
  connection.non_blocking(true, ec);
  if (ec) co_return;
  const asio::any_io_executor strand = asio::make_strand(connection.get_executor());
  auto roster = std::make_shared<ConnectionRoster>(strand, idle_limit, write_limit, kBodyBudget);
  auto listed = std::make_unique<Connection>(roster, std::move(connection));
  roster->add(*listed);
  roster->stop();  // this one connection is all it serves
  co_await asio::co_spawn(strand, serve_requests(std::move(listed), std::move(handler)), asio::use_awaitable);
}

}  // namespace qv_agentd::ipc_server
