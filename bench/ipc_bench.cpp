// ipc_bench: figures for the local IPC path (no assertions).
//
// 1. Ping over a fresh connection to the real IPC server (stub handler, one
//    io thread as the agent runs it) through the desktop's client, through
//    the codec alone, and through a minimal blocking C connect-write-read;
//    beside it the same C client against a minimal C echo server. The C
//    client against both servers gives the server-only ratio (target: within
//    2x). The sides alternate in small batches, so a change of the machine's
//    load during the run weighs on all of them alike.
// 2. The same with 64 clients at once (target: within 2.5x).
// 3. The server's resident memory with 200 idle connections that each
//    declared a 16 MiB body and sent nothing (target: under 64 MiB above idle).
// 4. The server's peak memory while 100 connections each declare a 15 MiB
//    body and send half of it (the bodies of partly received frames are held
//    to 64 MiB in all), beside the same server without that budget.
//
// Both servers run in child processes forked before any thread starts, so
// the memory figure is the server's alone.

#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc_client.hpp"
#include "ipc_server.hpp"
#include "qv_ipc/codec.hpp"
#include "rounds.hpp"
#include "stub_handler.hpp"

namespace {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;
using Clock = std::chrono::steady_clock;

constexpr int kSequential = 5000;
constexpr int kClients = 64;
constexpr int kPerClient = 200;
constexpr int kIdle = 200;

constexpr int kBatch = 50;  // round trips of one side before the next side's turn
// With 64 clients a turn is short and the machine's load moves more between
// turns than within one: more, smaller turns, so each side sees the same mix.
constexpr int kParallelBatch = 10;

unsigned server_threads() {
  // As the agent runs: one io thread (QV_BENCH_SERVER_THREADS to compare).
  if (const char* n = std::getenv("QV_BENCH_SERVER_THREADS")) return static_cast<unsigned>(std::max(1, std::atoi(n)));
  return 1;
}

[[noreturn]] void run_ipc_server(qv_agentd::ipc_server::ServeOptions options = {}) {
  asio::io_context io(static_cast<int>(server_threads()));
  auto listener = qv_agentd::ipc_server::bind(io.get_executor());
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().display().c_str());
    std::_Exit(1);
  }
  auto signal = qv_core::make_shutdown_signal(io.get_executor());
  asio::co_spawn(io,
                 qv_agentd::ipc_server::serve(std::move(*listener), std::make_shared<qv_testing::StubHandler>(),
                                              std::move(signal.receiver), options),
                 asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < server_threads(); ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  std::_Exit(0);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool read_n(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The baseline server, single-threaded like the agent's io: blocking accept,
// read the request frame, write a reply of the agent's reply size, close.
[[noreturn]] void run_echo_server(const std::string& path, std::size_t frame_size, std::size_t reply_size) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = address_of(path);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0)
    std::_Exit(1);
  std::vector<char> buf(std::max(frame_size, reply_size));
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (read_n(fd, buf.data(), frame_size)) (void)!::write(fd, buf.data(), reply_size);
    ::close(fd);
  }
}

// The minimal blocking client: connect, write the frame, read reply_size bytes.
double c_round_trip(const sockaddr_un& addr, const std::string& frame, std::size_t reply_size) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
  std::vector<char> back(reply_size);
  if (!read_n(fd, back.data(), back.size())) std::abort();
  ::close(fd);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

asio::awaitable<void> ipc_round_trips(int n, std::vector<double>& out) {
  const quelvara_desktop_lib::ipc_client::IpcClient client;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto reply = co_await client.call_once(protocol::request::Ping{});
    if (!reply || !std::holds_alternative<protocol::response::Pong>(*reply)) {
      std::fprintf(stderr, "ping failed: %s\n", reply ? "unexpected reply" : reply.error().c_str());
      std::abort();
    }
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// The same exchange through the codec alone, without the client's checks and
// time limits: separates the server's share from the client's.
asio::awaitable<void> codec_round_trips(int n, const std::string& path, std::vector<double>& out) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    asio::local::stream_protocol::socket socket(executor);
    socket.connect(asio::local::stream_protocol::endpoint(path));
    const protocol::RequestEnvelope envelope{1, 1, protocol::request::Ping{}};
    auto sent = co_await qv_ipc::codec::write_request(socket, envelope);
    auto reply = co_await qv_ipc::codec::read_response(socket);
    if (!sent || !reply) std::abort();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

struct Figures {
  double median;
  double p99;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The four sides of one measurement.
struct Sides {
  std::vector<double> client;   // desktop IPC client -> agent server
  std::vector<double> codec;    // codec alone -> agent server
  std::vector<double> c_agent;  // blocking C client -> agent server
  std::vector<double> c_echo;   // blocking C client -> C echo server

  void append(const Sides& o) {
    client.insert(client.end(), o.client.begin(), o.client.end());
    codec.insert(codec.end(), o.codec.begin(), o.codec.end());
    c_agent.insert(c_agent.end(), o.c_agent.begin(), o.c_agent.end());
    c_echo.insert(c_echo.end(), o.c_echo.begin(), o.c_echo.end());
  }
};

// n round trips of each side, alternating in batches of kBatch.
void measure(int n, const std::string& sock, const sockaddr_un& agent_addr, const sockaddr_un& echo_addr,
             const std::string& frame, std::size_t reply_size, Sides& out) {
  asio::io_context io;
  for (int done = 0; done < n; done += kBatch) {
    const int k = std::min(kBatch, n - done);
    asio::co_spawn(io, ipc_round_trips(k, out.client), asio::detached);
    io.run();
    io.restart();
    for (int i = 0; i < k; ++i) out.c_echo.push_back(c_round_trip(echo_addr, frame, reply_size));
    asio::co_spawn(io, codec_round_trips(k, sock, out.codec), asio::detached);
    io.run();
    io.restart();
    for (int i = 0; i < k; ++i) out.c_agent.push_back(c_round_trip(agent_addr, frame, reply_size));
  }
}

// CPU time the process has run for, in microseconds (all its threads: both
// servers are single-threaded).
double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1000.0;
}

// CPU time per connection of each server over a part of the run.
struct ServerCpu {
  double agent_us = 0;
  double echo_us = 0;
  std::size_t agent_connections = 0;
  std::size_t echo_connections = 0;
};

void report_cpu(const ServerCpu& cpu) {
  const double agent = cpu.agent_us / static_cast<double>(cpu.agent_connections);
  const double echo = cpu.echo_us / static_cast<double>(cpu.echo_connections);
  std::printf("  server CPU per connection  : agent %6.1f us   C echo %6.1f us   ratio %.2fx\n", agent, echo,
              agent / echo);
}

void report(const char* title, const Sides& s, double target) {
  const auto client = figures(s.client);
  const auto codec = figures(s.codec);
  const auto c_agent = figures(s.c_agent);
  const auto echo = figures(s.c_echo);
  std::printf("%s\n", title);
  std::printf("  IPC client -> agent server : median %8.1f us   p99 %8.1f us   (%zu round trips)\n", client.median,
              client.p99, s.client.size());
  std::printf("  codec only -> agent server : median %8.1f us   p99 %8.1f us\n", codec.median, codec.p99);
  std::printf("  C client   -> agent server : median %8.1f us   p99 %8.1f us\n", c_agent.median, c_agent.p99);
  std::printf("  C client   -> C echo server: median %8.1f us   p99 %8.1f us\n", echo.median, echo.p99);
  std::printf("  server-only ratio          : median %8.2fx    p99 %8.2fx    (target: within %.1fx)\n",
              c_agent.median / echo.median, c_agent.p99 / echo.p99, target);
  std::printf("  client + server ratio      : median %8.2fx    p99 %8.2fx\n", client.median / echo.median,
              client.p99 / echo.p99);
}

bool accepts_connections(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// A figure of /proc/<pid>/status in KiB: "VmRSS" (resident now) or "VmHWM"
// (the resident peak).
long status_kib(pid_t pid, std::string_view field = "VmRSS") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}
long rss_kib(pid_t pid) { return status_kib(pid); }

// Whether the server has closed fd (without reading from it).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

constexpr int kGreedy = 100;
constexpr std::uint32_t kGreedyBody = 15 * 1024 * 1024;

// kGreedy connections each declare a kGreedyBody body and send half of it,
// one after another, to a server of its own (so its peak is this case's
// alone) with the given budget for partly received bodies.
void partial_frames(const std::string& dir, std::size_t budget, const char* title) {
  const std::string own_dir = dir + "/greedy-" + std::to_string(budget);
  std::filesystem::create_directory(own_dir);
  const pid_t server = ::fork();
  if (server == 0) {
    ::setenv("TMPDIR", own_dir.c_str(), 1);
    qv_agentd::ipc_server::ServeOptions options;
    options.body_budget = budget;
    run_ipc_server(options);
  }
  const sockaddr_un addr = address_of(own_dir + "/quelvara-stintdesk-agentd.sock");
  for (int i = 0; i < 500 && !accepts_connections(addr); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = status_kib(server);

  const auto declared = qv_ipc::codec::length_prefix(kGreedyBody);
  const std::string half(kGreedyBody / 2, ' ');
  std::vector<int> fds;
  const auto start = Clock::now();
  for (int i = 0; i < kGreedy; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::string_view rest(half);
    bool open = ::send(fd, declared.data(), declared.size(), MSG_NOSIGNAL) == 4;
    while (open && !rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      open = n > 0;
      if (open) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    fds.push_back(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last bytes in the socket read
  const long held = status_kib(server);
  const long peak = status_kib(server, "VmHWM");
  const auto closed = std::count_if(fds.begin(), fds.end(), closed_by_server);
  std::printf("%s\n", title);
  std::printf("  resident: idle %.1f MiB, peak %.1f MiB (%.1f above idle), holding %.1f MiB at the end\n",
              idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0, held / 1024.0);
  std::printf("  %ld of %d connections closed by the server, %.1f s to send\n", static_cast<long>(closed), kGreedy,
              seconds);
  for (int fd : fds) ::close(fd);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qv-ipc-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  ::setenv("TMPDIR", dir.c_str(), 1);
  const std::string echo_path = dir + "/echo.sock";
  const std::string sock = dir + "/quelvara-stintdesk-agentd.sock";
  const std::string frame = qv_ipc::codec::encode_request_frame({1, 1, protocol::request::Ping{}});

  const std::size_t reply_size = qv_ipc::codec::encode_response_frame({1, 1, protocol::response::Pong{}}).size();

  const pid_t server = ::fork();
  if (server == 0) run_ipc_server();
  const pid_t echo = ::fork();
  if (echo == 0) run_echo_server(echo_path, frame.size(), reply_size);
  const sockaddr_un echo_addr = address_of(echo_path);
  const sockaddr_un agent_addr = address_of(sock);
  // A socket file exists from bind on, but connections are refused until the
  // server listens: wait for both servers to take one.
  for (int i = 0; i < 500 && !(accepts_connections(agent_addr) && accepts_connections(echo_addr)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::printf("load average: %s\n", qv_bench::load_average().c_str());
  {
    Sides warm_up;
    measure(200, sock, agent_addr, echo_addr, frame, reply_size, warm_up);
  }

  {
    Sides sides;
    const double agent_cpu_before = cpu_us(server), echo_cpu_before = cpu_us(echo);
    measure(kSequential, sock, agent_addr, echo_addr, frame, reply_size, sides);
    report("Ping over a fresh connection, one client:", sides, 2.0);
    report_cpu({cpu_us(server) - agent_cpu_before, cpu_us(echo) - echo_cpu_before,
                sides.client.size() + sides.codec.size() + sides.c_agent.size(), sides.c_echo.size()});
  }

  {
    // Every client runs the same side at the same time, a batch each, then
    // all move on to the next side: each server sees all 64 clients at once.
    std::vector<Sides> per_client(kClients);
    const double agent_cpu_before = cpu_us(server), echo_cpu_before = cpu_us(echo);
    enum class Side { Client, Echo, Codec, CAgent };
    // The order of the sides turns round every turn, so none always follows
    // the same other.
    const std::vector<Side> order = {Side::Client, Side::Echo, Side::Codec, Side::CAgent};
    for (int done = 0, turn = 0; done < kPerClient; done += kParallelBatch, ++turn) {
      const int k = std::min(kParallelBatch, kPerClient - done);
      std::vector<Side> sides = order;
      if (turn % 2 == 1) std::reverse(sides.begin(), sides.end());
      for (Side side : sides) {
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c) {
          threads.emplace_back([&, c, side, k] {
            Sides& out = per_client[c];
            asio::io_context io;
            switch (side) {
              case Side::Client: asio::co_spawn(io, ipc_round_trips(k, out.client), asio::detached); break;
              case Side::Codec: asio::co_spawn(io, codec_round_trips(k, sock, out.codec), asio::detached); break;
              case Side::Echo:
                for (int i = 0; i < k; ++i) out.c_echo.push_back(c_round_trip(echo_addr, frame, reply_size));
                break;
              case Side::CAgent:
                for (int i = 0; i < k; ++i) out.c_agent.push_back(c_round_trip(agent_addr, frame, reply_size));
                break;
            }
            io.run();
          });
        }
        for (auto& t : threads) t.join();
      }
    }
    Sides all;
    for (const auto& one : per_client) all.append(one);
    report("Ping over a fresh connection, 64 clients at once:", all, 2.5);
    report_cpu({cpu_us(server) - agent_cpu_before, cpu_us(echo) - echo_cpu_before,
                all.client.size() + all.codec.size() + all.c_agent.size(), all.c_echo.size()});
  }

  {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long idle = rss_kib(server);
    const sockaddr_un addr = address_of(sock);
    const auto declared = qv_ipc::codec::length_prefix(qv_ipc::codec::kMaxBodyBytes);
    std::vector<int> idle_fds;
    for (int i = 0; i < kIdle; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
      if (::write(fd, declared.data(), declared.size()) != 4) std::abort();
      idle_fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long loaded = rss_kib(server);
    std::printf("Server memory with %d idle connections, each declaring a 16 MiB body:\n", kIdle);
    std::printf("  resident: idle %.1f MiB, loaded %.1f MiB, difference %.1f MiB (target: under 64 MiB)\n",
                idle / 1024.0, loaded / 1024.0, (loaded - idle) / 1024.0);
    for (int fd : idle_fds) ::close(fd);
  }

  ::kill(server, SIGKILL);
  ::kill(echo, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::waitpid(echo, nullptr, 0);

  std::printf("load average: %s\n", qv_bench::load_average().c_str());
  partial_frames(dir, qv_agentd::ipc_server::kBodyBudget,
                 "Server memory while 100 connections each send half of a 15 MiB body (target: bodies held "
                 "within 64 MiB, so a peak about 64 MiB above idle):");
  if (std::getenv("QV_BENCH_NO_BUDGET") != nullptr) {
    partial_frames(dir, std::numeric_limits<std::size_t>::max(), "The same without a budget, for comparison:");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
