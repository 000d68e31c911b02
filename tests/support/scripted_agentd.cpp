// scripted_agentd: an agent for the desktop's end-to-end tests whose replies
// the test chooses. It serves the real IPC server on the agent's socket and
// appends the "type" of every request it receives to RECORD, one per line,
// with the time it arrived ("<type> <monotonic ms>").
//
//   scripted_agentd RECORD [TYPE=REPLY_JSON ...]
//
// Without a scripted reply: Ping answers Pong, GetHealth a report with a
// stopped timer, everything else Ack. A scripted reply is an IpcResponse in
// its JSON form, e.g. 'StartDeviceLink={"type":"DeviceLinkStarted","auth_url":"file:///etc/passwd"}'.
// SIGTERM or SIGINT end it.

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "ipc_server.hpp"

namespace {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;
namespace ipc_server = qv_agentd::ipc_server;

class ScriptedHandler final : public ipc_server::RequestHandler {
 public:
  ScriptedHandler(std::string record, std::map<std::string, protocol::IpcResponse> script)
      : record_(std::move(record)), script_(std::move(script)) {}

  qv_core::Task<protocol::IpcResponse> handle(protocol::IpcRequest request) override {
    const std::string type(protocol::name(request));
    {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      std::lock_guard lock(mu_);
      if (FILE* f = std::fopen(record_.c_str(), "a")) {
        std::fprintf(f, "%s %lld\n", type.c_str(), static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
        std::fclose(f);
      }
    }
    if (auto it = script_.find(type); it != script_.end()) co_return it->second;
    if (type == "Ping") co_return protocol::response::Pong{};
    if (type == "GetHealth") co_return protocol::response::Health{};
    co_return protocol::response::Ack{};
  }

 private:
  std::string record_;
  std::map<std::string, protocol::IpcResponse> script_;
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: scripted_agentd RECORD [TYPE=REPLY_JSON ...]\n";
    return 2;
  }
  std::map<std::string, protocol::IpcResponse> script;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "bad reply " << arg << ": expected TYPE=REPLY_JSON\n";
      return 2;
    }
    auto doc = qv_core::json::parse(arg.substr(eq + 1));
    if (!doc) {
      std::cerr << "bad reply " << arg << ": " << doc.error().to_string() << "\n";
      return 2;
    }
    auto reply = protocol::read_response(*doc);
    if (!reply) {
      std::cerr << "bad reply " << arg << ": " << reply.error().to_string() << "\n";
      return 2;
    }
    script.emplace(arg.substr(0, eq), std::move(*reply));
  }

  asio::io_context io(2);
  auto listener = ipc_server::bind(io.get_executor());
  if (!listener) {
    std::cerr << listener.error().display() << std::endl;
    return 1;
  }
  auto signal = qv_core::make_shutdown_signal(io.get_executor());
  std::optional<qv_core::ShutdownSender> sender(std::move(signal.sender));
  auto handler = std::make_shared<ScriptedHandler>(argv[1], std::move(script));
  asio::co_spawn(io, ipc_server::serve(std::move(*listener), handler, std::move(signal.receiver)), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    sender.reset();
    io.stop();
  });
  std::thread worker([&io] { io.run(); });
  io.run();
  worker.join();
  return 0;
}
