// stub_agentd: the agent's IPC server with a stub request handler (Ping ->
// Pong, everything else -> Ack), for process-level tests.
//
//   stub_agentd [--slow-ms N]    answer every request but Ping after N ms
//
// Binds like the agent (single instance, private socket); a second instance
// exits 1 with the bind error on standard error. SIGINT or SIGTERM stop the
// server in order; requests already being handled still get their replies
// (for at most 10 s), then the process exits 0. Log lines go to standard
// error as "LEVEL target: message key=value ...".

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "ipc_server.hpp"
#include "qv_core/log.hpp"
#include "stub_handler.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc_server = qv_agentd::ipc_server;

class StderrSink final : public qv_core::log::Sink {
 public:
  void write(const qv_core::log::Record& record) noexcept override {
    try {
      std::string line = std::string(qv_core::log::level_name(record.level)) + " " + std::string(record.target) +
                         ": " + std::string(record.message);
      for (const auto& f : record.fields) {
        line += " " + std::string(f.key) + "=";
        std::visit([&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            line += v;
          } else {
            line += std::to_string(v);
          }
        }, f.value);
      }
      std::lock_guard lock(mu_);
      std::cerr << line << std::endl;
    } catch (...) {
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds slow(0);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--slow-ms" && i + 1 < argc) {
      slow = std::chrono::milliseconds(std::atoll(argv[++i]));
    } else {
      std::cerr << "usage: stub_agentd [--slow-ms N]\n";
      return 2;
    }
  }
  qv_core::log::set_sink(std::make_shared<StderrSink>());

  asio::io_context io(2);
  auto listener = ipc_server::bind(io.get_executor());
  if (!listener) {
    std::cerr << listener.error().display() << std::endl;
    return 1;
  }
  std::cout << "listening on " << listener->path() << std::endl;

  auto signal = qv_core::make_shutdown_signal(io.get_executor());
  std::optional<qv_core::ShutdownSender> sender(std::move(signal.sender));
  auto handler = std::make_shared<qv_testing::StubHandler>(slow);
  asio::co_spawn(io, ipc_server::serve(std::move(*listener), handler, std::move(signal.receiver)), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    qv_core::log::info("stub_agentd", "shutdown signal received; stopping gracefully");
    sender.reset();
    // Connections still open may finish their requests, within bounds.
    std::thread([&io] {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      io.stop();
    }).detach();
  });

  std::thread worker([&io] { io.run(); });
  io.run();
  worker.join();
  qv_core::log::info("stub_agentd", "stub agent stopped");
  return 0;
}
