#pragma once

// The request handler while the agent is still starting. The socket is
// served as soon as it is bound, so a client learns at once that the agent
// is there: Ping is answered right away, and every other request waits until
// the rest of the agent has been built and then goes to it as usual. When
// start-up fails instead, the waiting requests (and later ones) get an Error
// with the reason.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ipc_server.hpp"

namespace qv_agentd::startup_gate {

class StartupGate final : public ipc_server::RequestHandler {
 public:
  // While starting: Pong for Ping; other requests wait. Once open, every
  // request (Ping included) goes to the handler given to open().
  qv_core::Task<qv_ipc::protocol::IpcResponse> handle(qv_ipc::protocol::IpcRequest request) override;

  // Start-up is done: waiting and later requests go to `handler`. Once.
  void open(std::shared_ptr<ipc_server::RequestHandler> handler);
  // Start-up failed: waiting and later requests get Error `message`. Once.
  void fail(std::string message);

 private:
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void release_waiters();

  std::mutex mu_;
  std::shared_ptr<ipc_server::RequestHandler> handler_;  // guarded by mu_
  std::optional<std::string> failure_;                    // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiting_;          // guarded by mu_
};

}  // namespace qv_agentd::startup_gate
