/*
 * Tests IpcClient against FakeAgent, an in-process server on a Unix socket inside a fresh
 * SocketFolder, whose behaviour callback decides what follows each request it reads. Every fixture
 * call builds its own IpcClient from the limits set at that moment and runs it to completion with
 * run_sync. The tests pin down the exact failure texts, which requests are resent, request ids and
 * versions, size and form checks on replies, time limits, close-on-exec and the peer pid. A final
 * test checks expect_ack and debug_text with no socket at all.
 */
#include "ipc_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv_ipc/codec.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/testing.hpp"
#include "qv_testing/unix_socket.hpp"

namespace quelvara_desktop_lib::ipc_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv_ipc::protocol;
using ::testing::HasSubstr;
using qv_testing::run_sync;

// The text every call gives when the socket file does not exist at all.
const std::string kNoAgent =
    "could not reach the Quelvara agent \xE2\x80\x94 is it running? (No such file or directory (os error 2))";

// Builds one wire frame: the 4-byte length prefix from the codec, then the body unchanged, so a
// test can send well-formed, truncated or malformed replies.
std::string frame_of(std::string_view body) {
  auto p = qv_ipc::codec::length_prefix(static_cast<std::uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(p.data()), 4) + std::string(body);
}

// MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE; on any error or
// zero-byte send it gives up silently, leaving the client to see what arrived.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns false on end of file, on error, or when SO_RCVTIMEO expires, so a short read never
// counts as a request.
bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A bind or listen failure is only recorded with ADD_FAILURE; the descriptor is still returned and
// the test goes on.
int listen_at(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (qv_testing::bind_unix(fd, path) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
  }
  return fd;
}

// A stand-in for the agent: reads one request per connection, records it and
// lets the test decide what happens next.
class FakeAgent {
 public:
  // Close ends the connection after the behaviour returns; Hold keeps it open until the FakeAgent
  // is destroyed, so the client waits for a reply that never comes.
  enum class After { Close, Hold };
  using Behaviour = std::function<After(int fd, const RequestEnvelope& request)>;

  // The socket is listening before the thread starts, so a client call made right after
  // construction always finds a listener.
  FakeAgent(std::string path, Behaviour behaviour) : path_(std::move(path)), behaviour_(std::move(behaviour)) {
    listen_fd_ = listen_at(path_, 64);
    thread_ = std::thread([this] { run(); });
  }
  // Shutting the listener down makes the blocked accept4 fail, which ends run(); only after join
  // is it safe to close descriptors and touch held_ from this thread.
  ~FakeAgent() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    for (int fd : held_) ::close(fd);
    ::unlink(path_.c_str());
  }

  // Returns a copy under the lock, because the agent thread may append while the test reads.
  std::vector<RequestEnvelope> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Answers with the request's own id and version 1, then closes.
  static Behaviour reply(IpcResponse response) {
    return [response](int fd, const RequestEnvelope& r) {
      write_all(fd, frame_of(qv_ipc::codec::encode_response({r.id, 1, response})));
      return After::Close;
    };
  }
  // Sends the given bytes verbatim whatever the request was, for malformed or oversized replies.
  static Behaviour raw(std::string bytes) {
    return [bytes](int fd, const RequestEnvelope&) {
      write_all(fd, bytes);
      return After::Close;
    };
  }
  // Reads the request and closes without a byte, so the client meets end of file.
  static Behaviour lose_reply() {
    return [](int, const RequestEnvelope&) { return After::Close; };
  }
  static Behaviour never_answer() {
    return [](int, const RequestEnvelope&) { return After::Hold; };
  }

 private:
  // Serves one connection at a time on its own thread until accept4 fails.
  void run() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // A 5 s receive limit keeps a client that never sends from blocking the thread for good.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      unsigned char prefix[4];
      std::string body;
      bool ok = read_exact(fd, reinterpret_cast<char*>(prefix), 4);
      if (ok) {
        // Reads the prefix most significant byte first; e.g. bytes 00 00 00 2A give a 42-byte
        // body.
        body.resize((prefix[0] << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3]);
        ok = read_exact(fd, body.data(), body.size());
      }
      auto request = ok ? qv_ipc::codec::decode_request(body)
                        : tl::unexpected(qv_ipc::codec::CodecError::io("no request"));
      // A connection with no complete, decodable request is closed unrecorded and the behaviour is
      // not called.
      if (!request) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
      }
      // held_ is touched only here and in the destructor after join, so it needs no lock.
      if (behaviour_(fd, *request) == After::Hold) {
        held_.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }

  std::string path_;
  Behaviour behaviour_;
  int listen_fd_ = -1;
  std::thread thread_;
  // Guards requests_ alone; mutable so the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<RequestEnvelope> requests_;
  std::vector<int> held_;
};

class IpcClientTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so folder_ must stay above dir_ and path_, which
  // read it.
  const qv_testing::SocketFolder folder_{"qv-ipc-client"};
  const std::string dir_ = folder_.path().string();
  const std::string path_ = folder_.socket_path();

  // Each call goes through a client holding the limits of the moment.
  void set_limits(const Limits& limits) { limits_ = limits; }
  // The client must outlive the call, which runs after these return.
  qv_core::Task<CallResult> call(IpcRequest request) const {
    // A captureless lambda coroutine whose parameters are by value, so the frame owns the limits
    // and request and nothing refers back to the fixture once call returns.
    return [](Limits limits, IpcRequest r) -> qv_core::Task<CallResult> {
      const IpcClient client(limits);
      co_return co_await client.call(std::move(r));
    }(limits_, std::move(request));
  }
  qv_core::Task<CallResult> call_once(const IpcRequest& request) const {
    return [](Limits limits, IpcRequest r) -> qv_core::Task<CallResult> {
      const IpcClient client(limits);
      co_return co_await client.call_once(r);
    }(limits_, request);
  }
  Limits limits_;
};

// Runs f synchronously and returns the wall time it took, in whole milliseconds.
template <typename F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The first agent only records one id; its destructor unlinks the socket, which the assertion
// checks.
TEST_F(IpcClientTest, NoAgentGivesTheExactTextAfterOneResendAndTakesNoId) {
  std::uint64_t before = 0;
  {
    FakeAgent agent(path_, FakeAgent::reply(response::Pong{}));
    ASSERT_TRUE(run_sync(call(request::Ping{})));
    before = agent.requests().at(0).id;
  }
  ASSERT_FALSE(fs::exists(path_));

  // A 300 ms resend delay makes the resend measurable: StartTimer is resent only because no byte
  // reached a socket.
  set_limits({2000ms, 60000ms, 300ms});
  CallResult got;
  const auto took = timed([&] { got = run_sync(call(request::StartTimer{})); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kNoAgent);
  EXPECT_GE(took, 300ms);  // the second attempt came after the pause

  FakeAgent agent(path_, FakeAgent::reply(response::Pong{}));
  ASSERT_TRUE(run_sync(call(request::Ping{})));
  // The two failed StartTimer attempts must have taken no id, so the next Ping follows the first
  // directly.
  EXPECT_EQ(agent.requests().at(0).id, before + 1);
}

TEST_F(IpcClientTest, RequestsCarryConsecutiveIdsAndVersionOne) {
  FakeAgent agent(path_, FakeAgent::reply(response::Ack{}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_sync(call(request::StopTracking{})));
  const auto seen = agent.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Ids drawn from the shared counter start above zero.
  EXPECT_GE(seen[0].id, 1u);
  EXPECT_EQ(seen[1].id, seen[0].id + 1);
  EXPECT_EQ(seen[2].id, seen[0].id + 2);
  for (const auto& r : seen) {
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.request, IpcRequest(request::StopTracking{}));
  }
}

// Every socket of this process while the fake agent holds the request: the
// fake's own (made close-on-exec) and the client's connection.
TEST_F(IpcClientTest, TheClientsConnectionIsCloseOnExec) {
  std::vector<std::string> open_without;
  int sockets = 0;
  // The check runs inside the behaviour, while the client's connection is still open; failed
  // symlink reads give an empty path and are skipped, and fcntl failing on a descriptor closed
  // since listing is ignored.
  FakeAgent agent(path_, [&](int fd, const RequestEnvelope& r) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) != 0) continue;
      ++sockets;
      const int n = std::stoi(entry.path().filename().string());
      const int flags = ::fcntl(n, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) open_without.push_back(entry.path().filename().string());
    }
    return FakeAgent::reply(response::Pong{})(fd, r);
  });
  ASSERT_TRUE(run_sync(call_once(request::Ping{})));
  EXPECT_GE(sockets, 3);  // listener, accepted end, client end
  EXPECT_THAT(open_without, ::testing::IsEmpty());
}

TEST_F(IpcClientTest, ASocketWithoutAListenerIsRefused) {
  { const int fd = listen_at(path_, 1); ::close(fd); }  // the file stays, like a dead agent's
  auto got = run_sync(call_once(request::Ping{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "could not reach the Quelvara agent \xE2\x80\x94 is it running? (Connection refused (os error 111))");
}

// An Error reply is a successful call, carrying the agent's reply as a value.
TEST_F(IpcClientTest, AnErrorReplyIsReturnedAndNeverResent) {
  FakeAgent agent(path_, FakeAgent::reply(response::Error{"choose a project before starting the timer"}));
  auto got = run_sync(call(request::StartTimer{}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, IpcResponse(response::Error{"choose a project before starting the timer"}));
  auto ping = run_sync(call(request::Ping{}));
  ASSERT_TRUE(ping);
  // Two recorded requests, one per call, show StartTimer was not resent after its Error.
  EXPECT_EQ(agent.requests().size(), 2u);
}

TEST_F(IpcClientTest, APeerReplyNamesTheProcessThatAnswered) {
  // Unlike the fixture helpers, this client outlives both calls, so its own methods can be awaited
  // directly.
  const IpcClient client(Limits{});
  {
    FakeAgent agent(path_, FakeAgent::reply(response::Pong{}));
    auto got = run_sync(client.call_once_with_peer(request::Ping{}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->response, IpcResponse(response::Pong{}));
    EXPECT_EQ(got->peer.pid, ::getpid());  // the fake agent runs in this process
  }
  // The agent's destructor has unlinked the socket, so no process answers.
  auto none = run_sync(client.call_once_with_peer(request::Ping{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoAgent);
}

// The agent read the request and the reply was lost: only requests that read
// nothing but state are sent again.
TEST_F(IpcClientTest, ALostReplyIsResentOnlyForReadOnlyRequests) {
  const std::vector<IpcRequest> all = {
      request::Ping{},          request::GetHealth{},       request::Login{"a", qv_core::SecretString(std::string("s"))},
      request::Logout{},        request::StartTimer{},      request::PauseTimer{},
      request::ResumeTimer{},   request::StopTimer{},       request::StartTracking{},
      request::PauseTracking{}, request::ResumeTracking{},  request::StopTracking{},
      request::TriggerSync{},   request::ListProjects{},    request::SetActiveProject{1, 2},
      request::GetActiveProject{}, request::WhoAmI{},       request::ResolveIdleTime{true},
      request::GetDashboardLink{}, request::GetOdooConfig{},
      request::SetOdooConfig{"u", qv_core::SecretString(std::string("k"))},
      request::StartDeviceLink{}, request::GetDeviceLinkStatus{}};
  // Guards the list: a request type added without a case here would fail this count.
  ASSERT_EQ(all.size(), 23u);
  // A 1 ms resend delay keeps the 23 calls fast.
  set_limits({2000ms, 60000ms, 1ms});
  FakeAgent agent(path_, FakeAgent::lose_reply());
  std::size_t seen = 0;
  for (const auto& request : all) {
    SCOPED_TRACE(std::string(name(request)));
    auto got = run_sync(call(request));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "IPC transport error: unexpected end of file");
    const auto requests = agent.requests();
    // Counts the requests recorded by this call alone; e.g. after Ping and GetHealth seen is 4,
    // and Login should add exactly 1.
    const std::size_t sent = requests.size() - seen;
    seen = requests.size();
    EXPECT_EQ(sent, is_read_only(request) ? 2u : 1u);
    if (sent == 2) {
      EXPECT_EQ(requests[seen - 1].id, requests[seen - 2].id + 1);  // a resend takes a new id
    }
  }
  EXPECT_TRUE(is_read_only(request::GetDeviceLinkStatus{}));
  EXPECT_FALSE(is_read_only(request::StartTimer{}));
}

// Ping is read-only, so every failing case is attempted twice; each case starts its own agent at
// the same path, which the previous one unlinked.
TEST_F(IpcClientTest, RepliesAreCheckedForSizeAndForm) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: the reply decodes
  };
  // Id 999 and version 7 match no request, yet this reply must decode.
  const std::string pong = R"({"id":999,"version":7,"response":{"type":"Pong"}})";
  // The second case declares a body one byte over the 16777216-byte limit; taking 2 bytes stops
  // inside the prefix, while taking 20 gives the whole prefix but only 16 bytes of the body, hence
  // different texts.
  const std::vector<Case> cases = {
      // id and version of the reply are not compared with the request
      {frame_of(pong), ""},
      {std::string("\x01\x00\x00\x01", 4), "IPC message of 16777217 bytes exceeds the 16777216-byte limit"},
      {frame_of(pong).substr(0, 2), "IPC transport error: unexpected end of file"},
      {frame_of(pong).substr(0, 20), "IPC transport error: early eof"},
      {frame_of(""), "IPC message deserialization failed: EOF while parsing a value at line 1 column 1"},
      {frame_of(R"({"id":1,"version":1,"response":{"type":"Nope"}})"),
       "IPC message deserialization failed: unknown variant `Nope`"},
      {frame_of(R"({"version":1,"response":{"type":"Pong"}})"),
       "IPC message deserialization failed: missing field `id`"},
  };
  set_limits({2000ms, 60000ms, 1ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeAgent agent(path_, FakeAgent::raw(c.bytes));
    auto got = run_sync(call(request::Ping{}));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, IpcResponse(response::Pong{}));
      EXPECT_EQ(agent.requests().size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), ::testing::StartsWith(c.error));
      EXPECT_EQ(agent.requests().size(), 2u);  // Ping is safe to send again
    }
  }
}

TEST_F(IpcClientTest, AReplyOfExactlyTheLimitIsRead) {
  // The filler length makes head, message and tail exactly kMaxBodyBytes together, the largest
  // body that must still be accepted.
  const std::string head = R"({"id":1,"version":1,"response":{"type":"Error","message":")";
  const std::string tail = R"("}})";
  const std::string message(qv_ipc::codec::kMaxBodyBytes - head.size() - tail.size(), 'm');
  FakeAgent agent(path_, FakeAgent::raw(frame_of(head + message + tail)));
  auto got = run_sync(call_once(request::Ping{}));
  ASSERT_TRUE(got) << got.error().substr(0, 200);
  EXPECT_EQ(std::get<response::Error>(*got).message.size(), message.size());
}

TEST_F(IpcClientTest, AnAgentThatNeverAnswersTimesOut) {
  // Only the 300 ms request limit can end these calls, since the agent holds every connection.
  set_limits({2000ms, 300ms, 1ms});
  FakeAgent agent(path_, FakeAgent::never_answer());
  auto ping = run_sync(call(request::Ping{}));
  ASSERT_FALSE(ping);
  EXPECT_THAT(ping.error(), HasSubstr("timed out"));
  // Ping timed out twice, as a read-only request is resent even after its bytes were sent.
  EXPECT_EQ(agent.requests().size(), 2u);
  auto start = run_sync(call(request::StartTimer{}));
  ASSERT_FALSE(start);
  EXPECT_THAT(start.error(), HasSubstr("timed out"));
  EXPECT_EQ(agent.requests().size(), 3u);  // StartTimer went once
}

TEST_F(IpcClientTest, AConnectThatCannotCompleteTimesOut) {
  // A listener that never accepts, with its backlog already full.
  const int listener = listen_at(path_, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking fillers fail at once when the queue is full rather than hanging the test; the
    // failing one is kept too so it is closed at the end.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool queued = qv_testing::connect_unix(fd, path_) == 0;
    fillers.push_back(fd);
    if (!queued) break;
  }
  // The 300 ms connect limit is what ends the client's connect; call_once avoids a resend.
  set_limits({300ms, 60000ms, 1ms});
  auto got = run_sync(call_once(request::Ping{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "could not reach the Quelvara agent \xE2\x80\x94 is it running? (Connection timed out (os error 110))");
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(IpcClientTest, AnOverlongSocketPathCannotBeReached) {
  // With 120 more characters the socket path exceeds the sun_path capacity of sockaddr_un; the
  // test relies on the client placing its socket path under TMPDIR.
  const std::string deep = dir_ + "/" + std::string(120, 'd');
  fs::create_directory(deep);
  ::setenv("TMPDIR", deep.c_str(), 1);
  auto got = run_sync(call_once(request::Ping{}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "could not reach the Quelvara agent \xE2\x80\x94 is it running? "
            "(local socket name length exceeds capacity of sun_path of sockaddr_un)");
}

TEST_F(IpcClientTest, AnAgentSocketOfAnotherUserGetsNoByte) {
  // Listening as another user needs root, since the child must drop to nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The child, once nobody, must be able to bind its socket in this folder.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each distinct exit code names the step that failed, read by the parent through WEXITSTATUS.
    if (!qv_testing::become_nobody()) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (qv_testing::bind_unix(fd, path_) != 0 || ::listen(fd, 8) != 0) ::_exit(11);
    (void)::write(ready[1], "r", 1);
    std::size_t total = 0;
    // Two connections are expected: Login is not read-only, so the resend happens only because no
    // byte was written.
    for (int i = 0; i < 2; ++i) {  // the attempt and its resend
      const int conn = ::accept(fd, nullptr, nullptr);
      if (conn < 0) ::_exit(12);
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[64];
      ssize_t n;
      while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) total += static_cast<std::size_t>(n);
      if (n < 0) ::_exit(13);
      ::close(conn);
    }
    ::_exit(total == 0 ? 0 : 14);
  }
  char c;
  // Waits until the child is listening, so the client cannot fail merely because the socket is
  // missing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto got = run_sync(call(request::Login{"ana", qv_core::SecretString(std::string("secret"))}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "could not reach the Quelvara agent \xE2\x80\x94 is it running? (the agent socket belongs to another user)");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // neither attempt wrote a byte
  ::close(ready[0]);
  ::close(ready[1]);
}

// Pure text functions: no socket, so no fixture.
TEST(IpcClientText, ExpectAckAndDebugText) {
  EXPECT_TRUE(expect_ack(response::Ack{}));
  EXPECT_EQ(expect_ack(response::Error{"no active timer"}).error(), "no active timer");
  EXPECT_EQ(expect_ack(response::Pong{}).error(), "unexpected response from agent: Pong");

  const std::vector<std::pair<IpcResponse, std::string>> cases = {
      {response::Ack{}, "Ack"},
      {response::LoggedIn{"Ana \"A\""}, R"(LoggedIn { display_name: "Ana \"A\"" })"},
      {response::CurrentUser{}, "CurrentUser { display_name: None }"},
      {response::CurrentUser{"Ana"}, R"(CurrentUser { display_name: Some("Ana") })"},
      {response::Projects{{qv_core::records::ProjectSummary{7, "W", {{70, "D"}}}, {8, "O", {}}}},
       R"(Projects { projects: [ProjectSummary { id: 7, name: "W", tasks: [TaskSummary { id: 70, name: "D" }] }, )"
       R"(ProjectSummary { id: 8, name: "O", tasks: [] }] })"},
      {response::ActiveProjectInfo{qv_core::records::ActiveProject{7, std::nullopt}},
       "ActiveProjectInfo { active: Some(ActiveProject { project_id: 7, task_id: None }) }"},
      {response::ActiveProjectInfo{}, "ActiveProjectInfo { active: None }"},
      {response::Error{"line\nbreak"}, R"(Error { message: "line\nbreak" })"},
      {response::DashboardLink{"https://o/x"}, R"(DashboardLink { url: "https://o/x" })"},
      {response::OdooConfig{"https://o", qv_core::SecretString(std::string("sk-123"))},
       R"(OdooConfig { base_url: Some("https://o"), api_key: Some(<withheld>) })"},
      {response::OdooConfig{}, "OdooConfig { base_url: None, api_key: None }"},
      {response::DeviceLinkStarted{"https://o/l"}, R"(DeviceLinkStarted { auth_url: "https://o/l" })"},
      {response::DeviceLinkStatus{device_link::Approved{"Ana"}},
       R"(DeviceLinkStatus { status: Approved { display_name: "Ana" } })"},
      {response::DeviceLinkStatus{device_link::Idle{}}, "DeviceLinkStatus { status: Idle }"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(debug_text(response), text);

  // Only the start and end of the Health text are compared, since as_of is a time that changes.
  const std::string health = debug_text(response::Health{});
  EXPECT_THAT(health, ::testing::StartsWith("Health(HealthReport { as_of: "));
  EXPECT_THAT(health, HasSubstr("pending_idle_decision: None, recorded_today_seconds: 0 })"));
  // However a key is formatted, its text must never appear.
  EXPECT_THAT(debug_text(response::OdooConfig{"u", qv_core::SecretString(std::string("sk-123"))}),
              ::testing::Not(HasSubstr("sk-123")));
}

}  // namespace
}  // namespace quelvara_desktop_lib::ipc_client
