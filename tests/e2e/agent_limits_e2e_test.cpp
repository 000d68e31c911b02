// What a silent server, a crowd of idle clients or one huge request may cost
// the real agent: nothing waits behind the network, the thread count stays
// small, and memory comes back.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_checks.hpp"
#include "agent_harness.hpp"
#include "qv_ipc/codec.hpp"
#include "qv_testing/unix_socket.hpp"

namespace qv_e2e {
namespace {

namespace protocol = qv_ipc::protocol;
using Clock = std::chrono::steady_clock;

constexpr const char* kApiKey = "limits-e2e-api-key";

// A connected client socket to the agent; -1 on failure.
int connect_agent(const Sandbox& sandbox) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (qv_testing::connect_unix(fd, sandbox.socket_path().string()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string frame_of(const protocol::IpcRequest& request) {
  protocol::RequestEnvelope envelope;
  envelope.id = 1;
  envelope.request = request;
  return qv_ipc::codec::encode_request_frame(envelope);
}

// True when the peer has closed fd within `limit` (any bytes before are skipped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// True when the peer has closed fd within `limit`, judged without reading:
// a read would make room for the reply the agent is stuck on.
bool closed_unread_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// True when the agent has taken everything sent on fd out of its socket: for
// a Unix socket the bytes still queued count against the sender until read.
bool read_by_agent(int fd) {
  int queued = -1;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
}

// True when nothing has come back on fd yet (nor has it been closed).
bool unanswered(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Clients that keep their connections from ever reaching the agent's idle
// limit: each sends a Ping (its first at once) and, `every` after the reply,
// the next one. A connection the agent closes is left alone from then on.
class KeepAlive {
 public:
  explicit KeepAlive(std::chrono::milliseconds every) : every_(every), thread_([this] { run(); }) {}
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;
  ~KeepAlive() { stop(); }

  // Sends fd's first Ping; fd stays the caller's to close.
  void add(int fd) {
    std::lock_guard lock(mu_);
    clients_.push_back({fd});
    ping(clients_.back());
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // How many connections the agent has not closed.
  std::size_t open() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(clients_, [](const Client& c) { return !c.closed; }));
  }

 private:
  struct Client {
    int fd;
    bool closed = false;
    bool asked = false;
    Clock::time_point next{};
    std::string received{};
  };

  void ping(Client& c) {
    c.asked = send_bytes(c.fd, ping_frame_);
    c.closed = !c.asked;
  }

  // Takes what has arrived on c; a whole reply lets the next Ping go out.
  void drain(Client& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.received.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
      break;
    }
    while (c.received.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(c.received.data());
      const std::size_t length =
          (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | std::size_t{p[3]};
      if (c.received.size() < 4 + length) break;
      c.received.erase(0, 4 + length);
      c.asked = false;
      c.next = Clock::now() + every_;
    }
  }

  void run() {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    while (!stopping_) {
      polled.clear();
      which.clear();
      {
        std::lock_guard lock(mu_);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < clients_.size(); ++i) {
          Client& c = clients_[i];
          if (!c.closed && !c.asked && now >= c.next) ping(c);
          if (c.closed) continue;
          polled.push_back({c.fd, POLLIN | POLLRDHUP, 0});
          which.push_back(i);
        }
      }
      // Short, so a Ping falls due on time and a newly added client is seen.
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      std::lock_guard lock(mu_);
      for (std::size_t k = 0; k < polled.size(); ++k) {
        if (polled[k].revents != 0) drain(clients_[which[k]]);
      }
    }
  }

  const std::chrono::milliseconds every_;
  const std::string ping_frame_ = frame_of(protocol::request::Ping{});
  mutable std::mutex mu_;
  std::vector<Client> clients_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // last: it starts once everything it uses is built
};

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unknown.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

class AgentLimitsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox = Sandbox::create();
    ASSERT_TRUE(sandbox) << "could not start a private keyring";
  }

  void with_odoo() {
    odoo = FakeOdoo::start(kApiKey, sandbox->root());
    ASSERT_TRUE(odoo) << "could not start fake_odoo";
    sandbox->set_env("QUELVARA_ODOO_BASE_URL", odoo->base_url());
    sandbox->set_env("QUELVARA_ODOO_API_KEY", kApiKey);
  }

  std::unique_ptr<Process> serving_agent() {
    std::string why;
    auto agent = sandbox->start_serving_agent(&why);
    EXPECT_TRUE(agent) << why;
    return agent;
  }

  // The reply's type and how long it took.
  std::pair<std::string, Clock::duration> timed(const std::string& request, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    auto reply = sandbox->request(request, limit);
    const auto took = Clock::now() - start;
    if (!reply) return {"failed: " + reply.error(), took};
    return {reply->value("type", ""), took};
  }

  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<FakeOdoo> odoo;
};

// Against a server that accepts and never answers: requests that do not need
// it answer at once, a sign-in and a manual sync answer in bounded time, and
// a stop ends a hung delivery.
TEST_F(AgentLimitsE2E, ASilentServerDelaysOnlyTheRequestsThatNeedIt) {
  with_odoo();
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  ASSERT_EQ(timed(R"({"type":"Login","identifier":"ida","secret":"s"})", 10s).first, "LoggedIn");
  ASSERT_EQ(timed(R"({"type":"SetActiveProject","project_id":7})", 10s).first, "Ack");

  ASSERT_TRUE(odoo->control_post("/never_answer", R"({"on":true})"));
  ASSERT_TRUE(odoo->control_post("/hang_next", R"({"count":1000000})"));  // connections kept alive
  std::vector<int> listing;
  for (int i = 0; i < 16; ++i) {
    const int fd = connect_agent(*sandbox);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_bytes(fd, frame_of(protocol::request::ListProjects{})));
    listing.push_back(fd);
  }
  // The listings are waiting on the server once the agent has read them.
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(listing, read_by_agent); }));

  // Answered while every listing still waits: nothing here waited for the
  // server, which never answers (the listings end only at their own limit).
  for (const auto& [request, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"GetHealth"})", "Health"},
           {R"({"type":"WhoAmI"})", "CurrentUser"},
           {R"({"type":"StartTimer"})", "Ack"},
           {R"({"type":"StopTimer"})", "Ack"},
       }) {
    EXPECT_EQ(timed(request, 10s).first, expected) << request;
    EXPECT_TRUE(std::ranges::all_of(listing, unanswered)) << request << " was answered after a listing";
  }

  // The device policy read gives up waiting after 5 s; the sign-in stands.
  // The bound tells that from a sign-in held by the silent server.
  const auto [login, login_took] = timed(R"({"type":"Login","identifier":"ida","secret":"s"})", 60s);
  EXPECT_EQ(login, "LoggedIn");
  EXPECT_LT(login_took, 30s);
  EXPECT_EQ(sandbox->request(R"({"type":"WhoAmI"})")->value("display_name", ""), "ida");

  // The run goes on with the delivery of the timer's events hung. A manual
  // sync waits at most 15 s for its run; the hung delivery would hold it for
  // the transport's whole 60 s.
  const auto [sync, sync_took] = timed(R"({"type":"TriggerSync"})", 90s);
  EXPECT_EQ(sync, "Ack");
  EXPECT_LT(sync_took, 45s);

  // Each listing ends at its own limit with the empty list.
  for (int fd : listing) {
    timeval tv{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char prefix[4];
    ASSERT_EQ(::recv(fd, prefix, 4, MSG_WAITALL), 4);
    const std::uint32_t length = (prefix[0] << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3];
    std::string body(length, '\0');
    ASSERT_EQ(::recv(fd, body.data(), length, MSG_WAITALL), static_cast<ssize_t>(length));
    auto reply = qv_ipc::codec::decode_response(body);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<protocol::response::Projects>(reply->response));
    ::close(fd);
  }

  EXPECT_TRUE(stops_in_time(*agent));
}

// A listening socket on loopback that nobody serves: connections are
// accepted by the kernel and never answered.
struct SilentServer {
  int fd = -1;
  unsigned port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd >= 0) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Start-up never waits on the server: against one that never answers, the
// first Pong and a signed-in user's first requests come before the agent has
// given up on registering with it, and a stop still ends the agent in order.
TEST_F(AgentLimitsE2E, AgainstASilentServerTheAgentAnswersBeforeItGivesUpRegistering) {
  SilentServer silent;
  ASSERT_NE(silent.port, 0u);
  sandbox->set_env("QUELVARA_ODOO_BASE_URL", silent.url());
  sandbox->set_env("QUELVARA_ODOO_API_KEY", kApiKey);
  // A first run creates the account's files and a session to restore, whose
  // device policy the next start asks the server for.
  {
    auto agent = serving_agent();
    ASSERT_TRUE(agent);
    ASSERT_EQ(timed(R"({"type":"Login","identifier":"ida","secret":"s"})", 30s).first, "LoggedIn");
    agent->signal(SIGTERM);
    ASSERT_EQ(agent->wait(30s), std::optional<int>(0));
  }

  // The agent says when it gives up on registering (after 10 s); whatever
  // is answered before that line did not wait for the server.
  const std::string gave_up =
      "failed to self-register with Odoo at startup; the sync engine's own health check and backoff will keep "
      "retrying";
  const std::size_t gave_up_before = sandbox->log_events(gave_up).size();
  auto agent = sandbox->start_agent();
  ASSERT_TRUE(agent);
  const bool answered = qv_e2e::eventually([&] { return sandbox->ping() || !agent->running(); }, kHangLimit, 5ms);
  ASSERT_TRUE(answered && agent->running()) << agent->stderr_text();
  EXPECT_EQ(sandbox->log_events(gave_up).size(), gave_up_before) << "the first Pong waited for the server";
  for (const auto& [request, expected] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"WhoAmI"})", "CurrentUser"},
           {R"({"type":"GetHealth"})", "Health"},
       }) {
    EXPECT_EQ(timed(request, kHangLimit).first, expected) << request;
    EXPECT_EQ(sandbox->log_events(gave_up).size(), gave_up_before) << request << " waited for the server";
  }

  EXPECT_TRUE(stops_in_time(*agent));
}

TEST_F(AgentLimitsE2E, AnIdleAgentRunsAtMostTenThreads) {
  with_odoo();
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  for (const cpu_set_t* mask : {&all, &two}) {
    SCOPED_TRACE(CPU_COUNT(mask));
    // The agent inherits the mask of the thread that starts it.
    ASSERT_EQ(::sched_setaffinity(0, sizeof *mask, mask), 0);
    auto agent = serving_agent();
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(agent);
    ASSERT_EQ(timed(R"({"type":"Login","identifier":"ida","secret":"s"})", 10s).first, "LoggedIn");
    // Counted once the sign-in's background work is over: its policy read
    // has been answered.
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : odoo->requests()) {
        if (r.value("method", "") == "GET" && r.value("target", "").starts_with("/api/v1/config") &&
            r.value("status", 0) != 0)
          return true;
      }
      return false;
    }));
    const std::size_t threads = thread_count(agent->pid());
    std::printf("idle agent on %d processors: %zu threads\n", CPU_COUNT(mask), threads);
    EXPECT_LE(threads, 10u);
    agent->signal(SIGTERM);
    ASSERT_TRUE(agent->wait(30s));
  }
}

// 1,100 clients that hold their connections open, under a 1,024-descriptor
// limit, each asking for a Ping a second after its last reply, so none of
// them ever reaches the idle limit: every place stays taken, and a newcomer
// is served only if the longest waiting one makes room for it. (A newcomer
// that waited for a place to expire would never be served.) Once they stop
// asking, their connections are closed at the idle limit.
TEST_F(AgentLimitsE2E, IdleConnectionsCannotMakeTheAgentUnreachable) {
  // This side needs more than 1,100 descriptors of its own.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1200) GTEST_SKIP() << "the hard descriptor limit is too low for the clients";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  auto agent = sandbox->start_agent();
  ASSERT_TRUE(eventually([&] { return sandbox->ping(); }, kHangLimit, 50ms));
  // The usual limit of a desktop session, soft and hard.
  const rlimit low{1024, 1024};
  ASSERT_EQ(::prlimit(agent->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // A Ping a second after each reply: a held place expires only if the
  // keeper falls nine seconds behind. That could only let an agent that
  // waits for expiries pass; one that makes room passes either way.
  KeepAlive keeper(1s);
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_agent(*sandbox);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    keeper.add(fd);
  }

  // A place the newcomer only gets by making room. Refused (closed unread)
  // only while every place has a request in the handler, so it asks again.
  std::string last_failure;
  const auto deadline = Clock::now() + kHangLimit;
  bool served = false;
  while (!served && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto pong = sandbox->request(R"({"type":"Ping"})", std::max(left, 1ms));
    served = pong && pong->value("type", "") == "Pong";
    if (!served) {
      last_failure = pong ? pong->dump() : pong.error();
      std::this_thread::sleep_for(50ms);
    }
  }
  const std::size_t kept_open = keeper.open();
  keeper.stop();
  std::printf("%zu of %zu held connections open when the newcomer was served or gave up\n", kept_open, held.size());
  EXPECT_TRUE(served) << "no room was made for a newcomer while no held connection reached the idle limit ("
                      << kept_open << " of " << held.size() << " connections still open); last try: " << last_failure;

  // Left alone, every connection is closed at its idle limit.
  const auto closed = [](int fd) { return closed_unread_within(fd, 0ms); };
  EXPECT_TRUE(eventually([&] { return std::ranges::all_of(held, closed); }))
      << std::ranges::count_if(held, std::not_fn(closed)) << " connections stayed open past the idle limit";
  for (int fd : held) ::close(fd);
  agent->signal(SIGTERM);
  const auto status = agent->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << agent->stderr_text();
}

// More clients than the agent keeps, each sending requests whose replies are
// larger than a socket buffers and never reading them: a newcomer is still
// answered, a stuck connection is closed once its write limit has passed,
// and a stop still ends the agent at once.
TEST_F(AgentLimitsE2E, ClientsThatNeverReadCannotMakeTheAgentUnreachable) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  // The largest settings the agent stores: an address at the file's bound
  // and a key whose every byte takes six in a reply.
  std::string key;
  for (int i = 0; i < 60 * 1024; ++i) key += "\\u0001";
  const std::string set = R"({"type":"SetOdooConfig","base_url":"https://e.test/)" + std::string(60 * 1024, 'p') +
                          R"(","api_key":")" + key + R"("})";
  auto stored = sandbox->request(set, 30s);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->value("type", ""), "Ack") << stored->dump();

  const std::string three = frame_of(protocol::request::GetOdooConfig{}) +
                            frame_of(protocol::request::GetOdooConfig{}) +
                            frame_of(protocol::request::GetOdooConfig{});
  std::vector<int> stuck;
  for (int i = 0; i < 300; ++i) {
    const int fd = connect_agent(*sandbox);
    ASSERT_GE(fd, 0) << i;
    stuck.push_back(fd);
    ASSERT_TRUE(send_bytes(fd, three)) << i;
  }
  // The newest connection that holds part of a reply: the agent is stuck
  // writing the rest.
  int holding = -1;
  const bool stuck_writing = eventually(
      [&] {
        for (auto it = stuck.rbegin(); it != stuck.rend(); ++it) {
          int queued = 0;
          pollfd p{*it, POLLRDHUP, 0};
          if (::ioctl(*it, FIONREAD, &queued) == 0 && queued > 0 && ::poll(&p, 1, 0) == 0) {
            holding = *it;
            return true;
          }
        }
        return false;
      },
      60s, 50ms);
  ASSERT_TRUE(stuck_writing) << "no connection is waiting on its reply";
  // While every place is taken by a request still in the handler, a
  // newcomer is turned away; once they are stuck writing, one makes room.
  EXPECT_TRUE(eventually(
      [&] {
        auto pong = sandbox->request(R"({"type":"Ping"})", 5s);
        return pong && pong->value("type", "") == "Pong";
      },
      60s, 200ms));
  // And a connection stuck writing is closed at its write limit.
  EXPECT_TRUE(closed_unread_within(holding, 60s));

  agent->signal(SIGTERM);
  const auto status = agent->wait(30s);
  for (int fd : stuck) ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << agent->stderr_text();
}

// One maximal request frame (a flat JSON array of 16 MiB) is refused at its
// value limit; it raises peak memory by less than 64 MiB and the resident
// size comes back within 8 MiB.
TEST_F(AgentLimitsE2E, OneMaximalFrameCostsLittleMemoryAndGivesItBack) {
  auto agent = serving_agent();
  ASSERT_TRUE(agent);
  // The baseline once start-up has settled: two readings 200 ms apart agree.
  long rss_before = status_kb(agent->pid(), "VmRSS");
  ASSERT_GT(rss_before, 0);
  ASSERT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(200ms);
        const long now = status_kb(agent->pid(), "VmRSS");
        const bool steady = std::abs(now - rss_before) < 256;
        rss_before = now;
        return steady;
      },
      30s, 0ms))
      << "the resident size never settled; last " << rss_before << " kB";

  std::string body = R"({"id":1,"version":1,"request":{"type":"StartTimer","note":[)";
  const std::size_t limit = qv_ipc::codec::kMaxBodyBytes;
  body.reserve(limit);
  body += '0';
  while (body.size() + 2 + 3 <= limit) body += ",0";
  body += "]}}";
  const auto prefix = qv_ipc::codec::length_prefix(static_cast<std::uint32_t>(body.size()));
  const int fd = connect_agent(*sandbox);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_bytes(fd, std::string(prefix.begin(), prefix.end()) + body));
  EXPECT_TRUE(closed_within(fd, 30s));  // refused without a reply
  ::close(fd);

  long rss_after = status_kb(agent->pid(), "VmRSS");
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine, so nothing is given back.
  const bool came_back = eventually(
      [&] {
        rss_after = status_kb(agent->pid(), "VmRSS");
        return rss_after - rss_before < 8 * 1024;
      },
      30s, 50ms);
#endif
  const long peak = status_kb(agent->pid(), "VmHWM");
  std::printf("RSS before %ld kB, peak %ld kB, after %ld kB\n", rss_before, peak, rss_after);
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer maps shadow memory for every byte the frame touches,
  // several times its size, so its peak says nothing about the agent's own.
  EXPECT_LT(peak - rss_before, 64 * 1024);
#endif
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(came_back) << "the resident size stayed " << rss_after - rss_before << " kB above the baseline";
#endif
  EXPECT_TRUE(sandbox->ping());
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait(30s));
}

}  // namespace
}  // namespace qv_e2e
