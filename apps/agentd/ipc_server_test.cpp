#include "ipc_server.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_ipc/codec.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"
#include "qv_testing/unix_socket.hpp"
#include "stub_handler.hpp"

namespace qv_agentd::ipc_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv_ipc::protocol;
using qv_ipc::codec::encode_request;
using qv_ipc::codec::length_prefix;
using ::testing::HasSubstr;
using qv_core::make_shutdown_signal;
using qv_core::ShutdownSender;

std::string frame_of(std::string_view body) {
  auto p = length_prefix(static_cast<std::uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(p.data()), 4) + std::string(body);
}

std::string request_frame(std::uint64_t id, std::uint16_t version, IpcRequest request) {
  return frame_of(encode_request({id, version, std::move(request)}));
}

// A Ping whose body is padded with white space to `body_size` bytes.
std::string padded_ping(std::uint64_t id, std::size_t body_size) {
  std::string body = encode_request({id, 1, request::Ping{}});
  body.append(body_size - body.size(), ' ');
  return frame_of(body);
}

std::string pong(std::uint64_t id) { return fmt::format(R"({{"id":{},"version":1,"response":{{"type":"Pong"}}}})", id); }

// ---- a blocking client that speaks raw bytes ----

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (qv_testing::connect_unix(fd, path) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// All bytes until the peer closes (or the receive time-out, which fails). A
// peer that closes with our bytes still unread resets the connection; that is
// a close too.
std::string read_until_close(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
    if (n < 0) {
      ADD_FAILURE() << "no end of stream: " << std::strerror(errno);
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// One reply body; nullopt when the peer closes first.
std::optional<std::string> recv_frame(int fd) {
  auto read_exact = [&](char* p, std::size_t n) -> bool {
    while (n > 0) {
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got == 0) return false;
      if (got < 0) {
        ADD_FAILURE() << "no reply: " << std::strerror(errno);
        return false;
      }
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  unsigned char prefix[4];
  if (!read_exact(reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
  const std::uint32_t len = (prefix[0] << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3];
  std::string body(len, '\0');
  if (!read_exact(body.data(), len)) return std::nullopt;
  return body;
}

// Waits (up to 10 s) for the server to close fd, without reading a byte:
// reading would make room for the reply and unblock it.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sends what the peer takes; false once it has closed the connection.
bool send_while_open(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until the server has read every byte sent on fd.
bool read_by_server(int fd) {
  return qv_testing::eventually(
      [fd] {
        int unread = 0;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
      },
      qv_testing::kHangLimit, 2ms);
}

// Waits until some of a reply has reached fd: the server has begun writing
// it.
bool reply_arriving(int fd) {
  return qv_testing::eventually(
      [fd] {
        int queued = 0;
        return ::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0;
      },
      qv_testing::kHangLimit, 2ms);
}

// Ping answers Pong; any other request is held until the test releases it,
// never on its own: what a test says about a request in flight holds however
// long the machine takes to get there.
class GatedHandler final : public RequestHandler {
 public:
  qv_core::Task<IpcResponse> handle(IpcRequest request) override {
    ++received_;
    if (std::holds_alternative<request::Ping>(request)) co_return response::Pong{};
    auto executor = co_await asio::this_coro::executor;
    while (!released_.load()) {
      asio::steady_timer pause(executor, 5ms);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ++answered_;
    co_return response::Ack{};
  }
  void release() { released_ = true; }
  // Requests handed over so far, and held ones answered.
  std::uint64_t received() const { return received_.load(); }
  std::uint64_t answered() const { return answered_.load(); }

 private:
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> answered_{0};
};

// Ping answers Pong; anything else an Error whose message is far larger than
// what a socket buffers, so a client that does not read leaves the server
// stuck in the middle of the reply.
class BigReplyHandler final : public RequestHandler {
 public:
  explicit BigReplyHandler(std::size_t message_bytes = 4 << 20, char fill = 'x')
      : message_bytes_(message_bytes), fill_(fill) {}
  qv_core::Task<IpcResponse> handle(IpcRequest request) override {
    ++received_;
    if (std::holds_alternative<request::Ping>(request)) co_return response::Pong{};
    co_return response::Error{std::string(message_bytes_, fill_)};
  }
  std::uint64_t received() const { return received_.load(); }

 private:
  std::size_t message_bytes_;
  char fill_;
  std::atomic<std::uint64_t> received_{0};
};

// ---- fixture: a private TMPDIR and a server on background threads ----

class IpcServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  void start(std::shared_ptr<RequestHandler> handler, ServeOptions options = {}) {
    auto listener = ipc_server::bind(io_.get_executor());
    ASSERT_TRUE(listener) << listener.error().display();
    auto signal = make_shutdown_signal(io_.get_executor());
    sender_.emplace(std::move(signal.sender));
    served_ = asio::co_spawn(
        io_, serve(std::move(*listener), std::move(handler), std::move(signal.receiver), options), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  bool serve_ended_within(std::chrono::milliseconds limit) {
    return served_.valid() && served_.wait_for(limit) == std::future_status::ready;
  }

  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  int connect() {
    const int fd = connect_unix(path_);
    EXPECT_GE(fd, 0) << std::strerror(-fd);
    return fd;
  }

  const qv_testing::SocketFolder folder_{"qv-ipc-server"};
  const std::string dir_ = folder_.path().string();
  const std::string path_ = folder_.socket_path();
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<ShutdownSender> sender_;
  std::future<void> served_;
};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(IpcServerTest, BindMakesAnOwnerOnlySocketAndHoldsTheInstanceLock) {
  auto first = ipc_server::bind(io_.get_executor());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->path(), path_);
  const struct stat sock = stat_of(path_);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0600u);
  EXPECT_EQ(sock.st_uid, ::geteuid());
  const struct stat lock = stat_of(path_ + ".lock");
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);

  // A second agent is refused and the first one's file stays as it was.
  auto second = ipc_server::bind(io_.get_executor());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), InstanceLockError::Kind::AlreadyRunning);
  EXPECT_EQ(second.error().display(), "another quelvara-agentd instance is already running");
  EXPECT_EQ(second.error().debug(), "AlreadyRunning");
  EXPECT_EQ(stat_of(path_).st_ino, sock.st_ino);

  // Dropping the listener removes its file and frees the lock.
  { Listener gone = std::move(*first); }
  EXPECT_FALSE(fs::exists(path_));
  auto third = ipc_server::bind(io_.get_executor());
  EXPECT_TRUE(third);
}

TEST_F(IpcServerTest, ASocketLeftByADeadAgentIsReplaced) {
  // What a killed agent leaves: a socket file nobody listens on.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(qv_testing::bind_unix(fd, path_), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path_));
  start(std::make_shared<qv_testing::StubHandler>());
  const int fd = connect();
  send_all(fd, request_frame(1, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fd), R"({"id":1,"version":1,"response":{"type":"Pong"}})");
  ::close(fd);
}

TEST_F(IpcServerTest, FilesThatAreNotOursAreLeftAlone) {
  // Something other than a socket at the path: never removed.
  { std::ofstream(path_) << "keep"; }
  auto refused = ipc_server::bind(io_.get_executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), InstanceLockError::Kind::AlreadyRunning);
  std::ifstream in(path_);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  fs::remove(path_);

  // A link planted at the lock's name is not followed.
  fs::remove(path_ + ".lock");
  fs::create_symlink(dir_ + "/elsewhere", path_ + ".lock");
  auto linked = ipc_server::bind(io_.get_executor());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), InstanceLockError::Kind::AlreadyRunning);
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
}

TEST_F(IpcServerTest, ListenerRemovesOnlyTheFileItCreated) {
  auto listener = ipc_server::bind(io_.get_executor());
  ASSERT_TRUE(listener);
  fs::remove(path_);
  { std::ofstream(path_) << "someone else's"; }
  { Listener gone = std::move(*listener); }
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(IpcServerTest, PathsThatCannotBeBoundAreIoErrors) {
  // sun_path holds 107 bytes and the terminating NUL.
  const std::string name = "/quelvara-stintdesk-agentd.sock";
  const std::string fits = dir_ + "/" + std::string(107 - name.size() - dir_.size() - 1, 'd');
  const std::string too_long = fits + "e";
  fs::create_directory(fits);
  fs::create_directory(too_long);

  ::setenv("TMPDIR", fits.c_str(), 1);
  auto ok = ipc_server::bind(io_.get_executor());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->path().size(), 107u);

  ::setenv("TMPDIR", too_long.c_str(), 1);
  auto long_path = ipc_server::bind(io_.get_executor());
  ASSERT_FALSE(long_path);
  EXPECT_EQ(long_path.error().display(),
            "failed to start the IPC server: local socket name length exceeds capacity of sun_path of sockaddr_un");

  ::setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
  auto missing = ipc_server::bind(io_.get_executor());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "failed to start the IPC server: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().debug(), "Io(\"No such file or directory (os error 2)\")");
}

TEST_F(IpcServerTest, AnswersRequestsInOrderAndCopiesTheirIds) {
  start(std::make_shared<qv_testing::StubHandler>());
  const int fd = connect();
  send_all(fd, request_frame(0, 1, request::Ping{}) + request_frame(18'446'744'073'709'551'615ULL, 1,
                                                                     request::StopTimer{}));
  EXPECT_EQ(recv_frame(fd), R"({"id":0,"version":1,"response":{"type":"Pong"}})");
  EXPECT_EQ(recv_frame(fd), R"({"id":18446744073709551615,"version":1,"response":{"type":"Ack"}})");
  ::close(fd);
}

// Requests arrive in any pieces: split inside the length prefix, several in
// one write, straddling the end of the server's small read buffer, or larger
// than it. Each is answered once, in order.
TEST_F(IpcServerTest, FramesOfAnySizeAndAnySplitAreAnsweredInOrder) {
  start(std::make_shared<qv_testing::StubHandler>());
  std::string many;  // 120 small frames: one of them crosses the 4 KiB mark
  for (std::uint64_t id = 0; id < 120; ++id) many += request_frame(id, 1, request::Ping{});
  const std::string small = request_frame(7, 1, request::Ping{});

  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // each read by the server before the next is sent
    std::vector<std::uint64_t> ids;   // replies expected, in order
  };
  const std::vector<Case> cases = {
      {"prefix split", {small.substr(0, 2), small.substr(2, 5), small.substr(7)}, {7}},
      {"large, then small in the same write", {padded_ping(1, 20'000) + small}, {1, 7}},
      {"large in pieces", {padded_ping(2, 70'000).substr(0, 3000), padded_ping(2, 70'000).substr(3000)}, {2}},
      {"fits the buffer exactly, then one byte more", {padded_ping(3, 4092) + padded_ping(4, 4093)}, {3, 4}},
      {"many in one write", {many}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect();
    for (const auto& piece : c.pieces) {
      send_all(fd, piece);
      ASSERT_TRUE(read_by_server(fd));
    }
    std::vector<std::uint64_t> ids = c.ids;
    if (ids.empty()) {
      for (std::uint64_t id = 0; id < 120; ++id) ids.push_back(id);
    }
    for (std::uint64_t id : ids) {
      EXPECT_EQ(recv_frame(fd), pong(id));
    }
    ::close(fd);
  }
}

// The bodies of partly received frames share one budget: a growth past it
// closes the connection holding the largest unfinished body, whether that is
// a peer that stalled halfway or the one sending.
TEST_F(IpcServerTest, PartlyReceivedBodiesShareOneBudget) {
  ServeOptions options;
  options.body_budget = 2 << 20;
  options.idle_limit = 60s;  // only the budget closes connections here
  start(std::make_shared<qv_testing::StubHandler>(), options);

  {
    SCOPED_TRACE("a stalled large body goes for a smaller one arriving");
    const std::string stalled_frame = padded_ping(1, 1'000'000);
    const int stalled = connect();
    send_all(stalled, stalled_frame.substr(0, stalled_frame.size() - 10));
    ASSERT_TRUE(read_by_server(stalled));  // it holds 1,000,000 of the 2 MiB now
    const int sender = connect();
    send_all(sender, padded_ping(2, 900'000));
    EXPECT_EQ(recv_frame(sender), pong(2));
    EXPECT_EQ(read_until_close(stalled), "");
    ::close(sender);
    ::close(stalled);
  }
  {
    SCOPED_TRACE("a body that alone would pass the budget goes itself");
    const std::string waiting_frame = padded_ping(3, 300'000);
    const int waiting = connect();
    send_all(waiting, waiting_frame.substr(0, waiting_frame.size() - 10));
    ASSERT_TRUE(read_by_server(waiting));
    const int greedy = connect();
    EXPECT_FALSE(send_while_open(greedy, padded_ping(4, 2'000'000)));
    EXPECT_EQ(read_until_close(greedy), "");
    ::close(greedy);
    send_all(waiting, waiting_frame.substr(waiting_frame.size() - 10));
    EXPECT_EQ(recv_frame(waiting), pong(3));
    ::close(waiting);
  }
  {
    // A buffer grows by doubling and the old one is copied: half the budget
    // is the largest body that always fits.
    SCOPED_TRACE("bodies up to half the budget each are served one after another");
    const int fd = connect();
    send_all(fd, padded_ping(5, 1'000'000) + padded_ping(6, 1 << 20));
    EXPECT_EQ(recv_frame(fd), pong(5));
    EXPECT_EQ(recv_frame(fd), pong(6));
    ::close(fd);
  }
}

// Many clients at once, as when the server has others to serve after each
// reply: a client that closes, one that asks again at once and one that asks
// again only later are all answered.
TEST_F(IpcServerTest, UnderManyClientsEachIsAnsweredWhetherItClosesOrAsksAgain) {
  start(std::make_shared<qv_testing::StubHandler>());
  constexpr int kClients = 24;
  constexpr int kRounds = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int fd = connect_unix(path_);
        if (fd < 0) return;
        const auto id = static_cast<std::uint64_t>(t * 1000 + round);
        send_all(fd, request_frame(id, 1, request::Ping{}));
        if (recv_frame(fd) == pong(id)) ++answered;
        if (round % 3 != 0) {
          // Asks again on the same connection: at once, or after a pause.
          if (round % 3 == 2) std::this_thread::sleep_for(5ms);
          send_all(fd, request_frame(id + 500, 1, request::Ping{}));
          if (recv_frame(fd) == pong(id + 500)) ++answered;
        }
        ::close(fd);
      }
    });
  }
  for (auto& c : clients) c.join();
  int expected = 0;
  for (int round = 0; round < kRounds; ++round) expected += round % 3 != 0 ? 2 : 1;
  EXPECT_EQ(answered.load(), kClients * expected);
}

TEST_F(IpcServerTest, AnotherVersionGetsTheMismatchErrorAndTheConnectionStaysOpen) {
  auto handler = std::make_shared<qv_testing::StubHandler>();
  start(handler);
  const int fd = connect();
  send_all(fd, request_frame(5, 2, request::Ping{}));
  EXPECT_EQ(recv_frame(fd),
            R"({"id":5,"version":1,"response":{"type":"Error","message":)"
            R"("protocol version mismatch: client speaks v2, daemon speaks v1"}})");
  send_all(fd, request_frame(6, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fd), R"({"id":6,"version":1,"response":{"type":"Pong"}})");
  ::close(fd);
  EXPECT_EQ(handler->received(), 1u);  // the mismatch never reached the handler
}

TEST_F(IpcServerTest, BadFramesCloseTheConnectionWithoutAReply) {
  auto handler = std::make_shared<qv_testing::StubHandler>();
  start(handler);
  const std::vector<std::string> bad = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      frame_of(R"({"id":1,"version":1,"request":{"type":"Shutdown"}})"),
      frame_of(R"({"id":1,"version":1,"request":{"type":"Ping"}} trailing)"),
      frame_of(""),
      frame_of("\xEF\xBB\xBF{}"),
      std::string("\x01\x00\x00\x01", 4),  // 16,777,217 bytes declared, none sent
  };
  for (const auto& bytes : bad) {
    SCOPED_TRACE(bytes);
    const int fd = connect();
    send_all(fd, bytes);
    EXPECT_EQ(read_until_close(fd), "");
    ::close(fd);
  }
  EXPECT_EQ(handler->received(), 0u);
  // The server goes on serving.
  const int fd = connect();
  send_all(fd, request_frame(9, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fd), R"({"id":9,"version":1,"response":{"type":"Pong"}})");
  ::close(fd);
}

TEST_F(IpcServerTest, AStalledClientDoesNotHoldUpOthers) {
  start(std::make_shared<qv_testing::StubHandler>());
  const int stalled = connect();
  send_all(stalled, request_frame(1, 1, request::Ping{}).substr(0, 10));
  const int quiet = connect();  // connected, sends nothing
  const int fd = connect();
  send_all(fd, request_frame(2, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fd), R"({"id":2,"version":1,"response":{"type":"Pong"}})");
  ::close(fd);
  ::close(quiet);
  ::close(stalled);
}

TEST_F(IpcServerTest, ConnectionsWithoutACompleteRequestAreClosedAtTheIdleLimit) {
  ServeOptions options;
  options.idle_limit = 300ms;
  start(std::make_shared<qv_testing::StubHandler>(), options);
  const int quiet = connect();  // sends nothing
  const int partial = connect();
  send_all(partial, request_frame(1, 1, request::Ping{}).substr(0, 10));
  const int answered = connect();  // one request, then silence
  send_all(answered, request_frame(2, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(answered), R"({"id":2,"version":1,"response":{"type":"Pong"}})");
  for (int fd : {quiet, partial, answered}) {
    EXPECT_EQ(read_until_close(fd), "");  // returns once the server has closed it
    ::close(fd);
  }
}

TEST_F(IpcServerTest, PastTheConnectionLimitTheLongestIdleIsClosedForANewcomer) {
  ServeOptions options;
  options.max_connections = 4;
  options.idle_limit = 60s;  // only the limit closes connections here
  auto handler = std::make_shared<GatedHandler>();
  start(handler, options);
  const int busy = connect();  // a request in flight is never the one closed
  send_all(busy, request_frame(1, 1, request::StopTimer{}));  // Ping is never held
  ASSERT_TRUE(qv_testing::eventually([&] { return handler->received() == 1; }));
  std::vector<int> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connect());
    std::this_thread::sleep_for(20ms);  // accepted in this order
  }
  // A fresh request is answered although the limit was reached long ago.
  const int fresh = connect();
  send_all(fresh, request_frame(2, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fresh), R"({"id":2,"version":1,"response":{"type":"Pong"}})");
  handler->release();
  EXPECT_EQ(recv_frame(busy), R"({"id":1,"version":1,"response":{"type":"Ack"}})");
  // The oldest idle ones were closed: only the last two remain open.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_until_close(idle[i]), "") << i;
  for (int i = 4; i < 6; ++i) {
    send_all(idle[i], request_frame(3, 1, request::Ping{}));
    EXPECT_EQ(recv_frame(idle[i]), R"({"id":3,"version":1,"response":{"type":"Pong"}})") << i;
  }
  for (int fd : idle) ::close(fd);
  ::close(fresh);
  ::close(busy);
}

// A client that sends requests and never reads their replies: the reply
// that does not fit is given the write limit, then the connection goes, and
// the requests queued behind it are never handled.
TEST_F(IpcServerTest, AReplyNobodyReadsClosesItsConnectionAtTheWriteLimit) {
  ServeOptions options;
  options.idle_limit = 60s;  // only the write limit can close it here
  options.write_limit = 300ms;
  auto handler = std::make_shared<BigReplyHandler>();
  start(handler, options);
  const int stuck = connect();
  send_all(stuck, request_frame(1, 1, request::StopTimer{}) + request_frame(2, 1, request::StopTimer{}) +
                      request_frame(3, 1, request::StopTimer{}));
  ASSERT_TRUE(reply_arriving(stuck));

  // Others are served meanwhile.
  const int fresh = connect();
  send_all(fresh, request_frame(4, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fresh), R"({"id":4,"version":1,"response":{"type":"Pong"}})");
  ::close(fresh);

  EXPECT_TRUE(closed_by_server(stuck));
  EXPECT_EQ(handler->received(), 2u);  // the stuck reply's request and the Ping
  ::close(stuck);
}

// A reply no client would accept is replaced by an Error that says why, and
// the connection goes on.
TEST_F(IpcServerTest, AReplyOverTheFrameLimitBecomesAnErrorSayingSo) {
  start(std::make_shared<BigReplyHandler>(3 << 20, '\x01'));  // six bytes each once escaped: 18 MiB
  const int fd = connect();
  send_all(fd, request_frame(1, 1, request::StopTimer{}));
  const auto reply = recv_frame(fd);
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(*reply, ::testing::MatchesRegex(R"(\{"id":1,"version":1,"response":\{"type":"Error","message":)"
                                              R"("IPC message of 188[0-9]{5} bytes exceeds the 16777216-byte limit"\}\})"));
  send_all(fd, request_frame(2, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fd), R"({"id":2,"version":1,"response":{"type":"Pong"}})");
  ::close(fd);
}

// Without the write limit in the way, a full server of clients that do not
// read still makes room for a newcomer: the one stuck the longest goes.
TEST_F(IpcServerTest, AFullServerOfClientsThatDoNotReadStillAnswersANewcomer) {
  ServeOptions options;
  options.max_connections = 4;
  options.idle_limit = 60s;
  options.write_limit = 60s;
  start(std::make_shared<BigReplyHandler>(), options);
  std::vector<int> stuck;
  for (std::uint64_t id = 0; id < 4; ++id) {
    stuck.push_back(connect());
    send_all(stuck.back(), request_frame(id, 1, request::StopTimer{}));
    ASSERT_TRUE(reply_arriving(stuck.back())) << id;
  }
  const int fresh = connect();
  send_all(fresh, request_frame(9, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(fresh), R"({"id":9,"version":1,"response":{"type":"Pong"}})");
  EXPECT_TRUE(closed_by_server(stuck[0]));
  // The others are still writing: reading takes their whole reply.
  const auto reply = recv_frame(stuck[3]);
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(*reply, HasSubstr(R"("id":3)"));
  ::close(fresh);
  for (int fd : stuck) ::close(fd);
}

TEST_F(IpcServerTest, ShutdownStopsAcceptingButARequestInFlightStillGetsItsReply) {
  qv_testing::LogCapture logs;
  auto handler = std::make_shared<GatedHandler>();
  start(handler);
  const int fd = connect();
  send_all(fd, request_frame(11, 1, request::TriggerSync{}));
  ASSERT_TRUE(qv_testing::eventually([&] { return handler->received() == 1; }));

  sender_->fire();
  ASSERT_TRUE(serve_ended_within(qv_testing::kHangLimit));
  EXPECT_EQ(handler->answered(), 0u);  // the held request is still running
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(connect_unix(path_), -ENOENT);
  auto lines = logs.find("IPC server shutting down", qv_core::log::Level::Info);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qv_agentd::ipc_server");

  handler->release();
  EXPECT_EQ(recv_frame(fd), R"({"id":11,"version":1,"response":{"type":"Ack"}})");
  ::close(fd);
  // With the server gone, the lock is free for the next agent.
  EXPECT_TRUE(ipc_server::bind(io_.get_executor()));
}

TEST_F(IpcServerTest, DroppingTheSenderAlsoStopsTheServer) {
  start(std::make_shared<qv_testing::StubHandler>());
  sender_.reset();
  ASSERT_TRUE(serve_ended_within(qv_testing::kHangLimit));
  EXPECT_FALSE(fs::exists(path_));
}

// The agent's runtime ends when it runs out of work: once the server has
// stopped and its connections have ended, nothing of it may be left waiting
// (an idle deadline, say), or the process would linger after a stop.
TEST_F(IpcServerTest, NothingIsLeftWaitingOnceStoppedAndItsConnectionsHaveEnded) {
  asio::io_context io(1);
  auto listener = ipc_server::bind(io.get_executor());
  ASSERT_TRUE(listener) << listener.error().display();
  auto signal = make_shutdown_signal(io.get_executor());
  // An idle limit far beyond the wait below: a deadline left running would
  // hold the runtime for all of it.
  ServeOptions options;
  options.idle_limit = 10min;
  asio::co_spawn(io,
                 serve(std::move(*listener), std::make_shared<qv_testing::StubHandler>(), std::move(signal.receiver),
                       options),
                 asio::detached);
  std::promise<void> ran_out;
  std::thread runner([&] {
    io.run();
    ran_out.set_value();
  });
  const int answered = connect();
  send_all(answered, request_frame(1, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(answered), R"({"id":1,"version":1,"response":{"type":"Pong"}})");
  const int quiet = connect();  // idle, far from its limit
  std::this_thread::sleep_for(50ms);
  signal.sender.fire();
  std::this_thread::sleep_for(50ms);
  ::close(answered);
  ::close(quiet);
  const bool ended = ran_out.get_future().wait_for(qv_testing::kHangLimit) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the runtime still had work a minute after the last connection ended";
  if (!ended) io.stop();
  runner.join();
}

// Out of descriptors, accept fails while the connection stays pending; the
// loop must wait between attempts instead of spinning, and recover.
TEST_F(IpcServerTest, AcceptFailuresBackOffAndRecover) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own (UBSan's memory
  // probe uses a pipe) and misreport when none are left.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer runtime cannot bear";
#endif
  qv_testing::LogCapture logs;
  start(std::make_shared<qv_testing::StubHandler>());
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // take every free number below the limit
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  ASSERT_EQ(qv_testing::connect_unix(client, path_), 0);
  // Read the moment the third failure is there: with the back-off, a ninth
  // is many seconds away; a spinning loop has thousands by then.
  std::vector<qv_testing::LogCapture::Line> failures;
  const bool third = qv_testing::eventually([&] {
    failures = logs.find("IPC accept failed", qv_core::log::Level::Warn);
    return failures.size() >= 3;
  });

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // Failures at about 0, 0.1, 0.3, 0.7, 1.5, 3.1 s ...
  EXPECT_TRUE(third) << failures.size() << " accept failures logged";
  EXPECT_LE(failures.size(), 8u);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].fields.at("error"), "Too many open files (os error 24)");
  EXPECT_EQ(failures[0].target, "qv_agentd::ipc_server");

  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(client, request_frame(3, 1, request::Ping{}));
  EXPECT_EQ(recv_frame(client), R"({"id":3,"version":1,"response":{"type":"Pong"}})");
  ::close(client);
}

TEST_F(IpcServerTest, ConnectionsFromAnotherUserAreClosedWithOneWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  qv_testing::LogCapture logs;
  auto handler = std::make_shared<qv_testing::StubHandler>();
  start(handler);
  // Open the file to everyone so that only the peer check stands in the way.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const std::string frame = request_frame(1, 1, request::Ping{});

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls between fork and _exit.
    if (!qv_testing::become_nobody()) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (qv_testing::connect_unix(fd, path_) != 0) ::_exit(11);
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // 0: closed without a byte (a reset, since our request was left unread)
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : (n < 0 ? 12 : 13));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handler->received(), 0u);
  const auto refused = logs.find("IPC connection from another user refused", qv_core::log::Level::Warn);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].fields.at("peer_uid"), "65534");
}

}  // namespace
}  // namespace qv_agentd::ipc_server
