// ipc_bench: figures for the local IPC path (no assertions).
//
// 1. Ping over a fresh connection through the desktop's client to the real
//    IPC server (stub handler), beside a minimal C connect-write-read of the
//    same bytes against a trivial echo server: median, 99th percentile and
//    their ratio (target: within 2x).
// 2. The same with 64 clients at once.
// 3. The server's resident memory with 200 idle connections that each
//    declared a 16 MiB body and sent nothing (target: under 64 MiB above idle).
//
// Both servers run in child processes forked before any thread starts, so
// the memory figure is the server's alone.

#include <signal.h>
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
#include "stub_handler.hpp"

namespace {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;
using Clock = std::chrono::steady_clock;

constexpr int kSequential = 5000;
constexpr int kClients = 64;
constexpr int kPerClient = 200;
constexpr int kIdle = 200;

unsigned server_threads() {
  // As the agent runs: one worker per processor (QV_BENCH_SERVER_THREADS to compare).
  if (const char* n = std::getenv("QV_BENCH_SERVER_THREADS")) return static_cast<unsigned>(std::max(1, std::atoi(n)));
  return std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void run_ipc_server() {
  asio::io_context io(static_cast<int>(server_threads()));
  auto listener = qv_agentd::ipc_server::bind(io.get_executor());
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().display().c_str());
    std::_Exit(1);
  }
  auto signal = qv_agentd::ipc_server::make_shutdown_signal(io.get_executor());
  asio::co_spawn(io,
                 qv_agentd::ipc_server::serve(std::move(*listener), std::make_shared<qv_testing::StubHandler>(),
                                              std::move(signal.receiver)),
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

// The baseline server: blocking accept, read the frame, write it back, close.
[[noreturn]] void run_echo_server(const std::string& path, std::size_t frame_size) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = address_of(path);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4096) != 0)
    std::_Exit(1);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([=] {
      std::vector<char> buf(frame_size);
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        if (read_n(fd, buf.data(), buf.size())) (void)!::write(fd, buf.data(), buf.size());
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::_Exit(0);
}

double c_round_trip(const sockaddr_un& addr, const std::string& frame) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
  std::vector<char> back(frame.size());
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

void report(const char* title, const std::vector<double>& ours, const std::vector<double>& base,
            const std::vector<double>& codec_only) {
  const auto a = figures(ours);
  const auto b = figures(base);
  const auto c = figures(codec_only);
  std::printf("%s\n", title);
  std::printf("  codec-only client   : median %8.1f us   p99 %8.1f us   (same server, no client checks)\n", c.median,
              c.p99);
  std::printf("  IPC client + server : median %8.1f us   p99 %8.1f us   (%zu round trips)\n", a.median, a.p99,
              ours.size());
  std::printf("  C connect-write-read: median %8.1f us   p99 %8.1f us   (%zu round trips)\n", b.median, b.p99,
              base.size());
  std::printf("  ratio               : median %8.2fx    p99 %8.2fx    (target: within 2x)\n", a.median / b.median,
              a.p99 / b.p99);
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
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

  const pid_t server = ::fork();
  if (server == 0) run_ipc_server();
  const pid_t echo = ::fork();
  if (echo == 0) run_echo_server(echo_path, frame.size());
  for (int i = 0; i < 500 && !(std::filesystem::exists(sock) && std::filesystem::exists(echo_path)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const sockaddr_un echo_addr = address_of(echo_path);

  // Warm both paths up.
  {
    std::vector<double> ignored;
    asio::io_context io;
    asio::co_spawn(io, ipc_round_trips(200, ignored), asio::detached);
    io.run();
    for (int i = 0; i < 200; ++i) c_round_trip(echo_addr, frame);
  }

  {
    std::vector<double> ours;
    std::vector<double> base;
    asio::io_context io;
    asio::co_spawn(io, ipc_round_trips(kSequential, ours), asio::detached);
    io.run();
    for (int i = 0; i < kSequential; ++i) base.push_back(c_round_trip(echo_addr, frame));
    std::vector<double> codec_only;
    asio::io_context io2;
    asio::co_spawn(io2, codec_round_trips(kSequential, sock, codec_only), asio::detached);
    io2.run();
    report("Ping over a fresh connection, one client:", ours, base, codec_only);
  }

  {
    std::vector<std::vector<double>> ours(kClients);
    std::vector<std::vector<double>> base(kClients);
    std::vector<std::vector<double>> codec_only(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] {
        asio::io_context io;
        asio::co_spawn(io, ipc_round_trips(kPerClient, ours[c]), asio::detached);
        io.run();
      });
    for (auto& t : threads) t.join();
    threads.clear();
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerClient; ++i) base[c].push_back(c_round_trip(echo_addr, frame));
      });
    for (auto& t : threads) t.join();
    threads.clear();
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] {
        asio::io_context io;
        asio::co_spawn(io, codec_round_trips(kPerClient, sock, codec_only[c]), asio::detached);
        io.run();
      });
    for (auto& t : threads) t.join();
    std::vector<double> all_ours;
    std::vector<double> all_base;
    std::vector<double> all_codec;
    for (int c = 0; c < kClients; ++c) {
      all_ours.insert(all_ours.end(), ours[c].begin(), ours[c].end());
      all_base.insert(all_base.end(), base[c].begin(), base[c].end());
      all_codec.insert(all_codec.end(), codec_only[c].begin(), codec_only[c].end());
    }
    report("Ping over a fresh connection, 64 clients at once:", all_ours, all_base, all_codec);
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
  std::filesystem::remove_all(dir);
  return 0;
}
