#pragma once

// A request handler for tests and benchmarks of the IPC server: Ping answers
// Pong, everything else Ack, optionally after a delay (a "slow" request that
// is still in flight when the server shuts down).

#include <atomic>
#include <chrono>
#include <cstdint>

#include "ipc_server.hpp"

namespace qv_testing {

class StubHandler final : public qv_agentd::ipc_server::RequestHandler {
 public:
  explicit StubHandler(std::chrono::milliseconds slow = std::chrono::milliseconds(0)) : slow_(slow) {}

  qv_core::Task<qv_ipc::protocol::IpcResponse> handle(qv_ipc::protocol::IpcRequest request) override;

  // Requests handed over so far, and how many of them have been answered.
  std::uint64_t received() const { return received_.load(); }
  std::uint64_t answered() const { return answered_.load(); }

 private:
  std::chrono::milliseconds slow_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> answered_{0};
};

}  // namespace qv_testing
