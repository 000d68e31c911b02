#pragma once

// The request handler as the IPC server sees it during an orderly stop: it
// counts the requests being handled, and once closed answers new ones with
// an error instead of starting them, so the stop can wait for the requests
// in flight and then close the database under nobody's feet.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ipc_server.hpp"

namespace qv_agentd::request_drain {

inline constexpr std::string_view kShuttingDown = "the agent is shutting down";

class DrainingHandler final : public ipc_server::RequestHandler {
 public:
  DrainingHandler(std::shared_ptr<ipc_server::RequestHandler> inner, const boost::asio::any_io_executor& ex);

  // The inner handler's reply; after close(), Error "the agent is shutting down".
  qv_core::Task<qv_ipc::protocol::IpcResponse> handle(qv_ipc::protocol::IpcRequest request) override;

  // Refuses every later request and completes once none is in flight.
  qv_core::Task<void> close_and_drain();

  std::uint64_t in_flight() const;

 private:
  void finished();

  std::shared_ptr<ipc_server::RequestHandler> inner_;
  mutable std::mutex mu_;
  bool closed_ = false;         // guarded by mu_
  std::uint64_t in_flight_ = 0;  // guarded by mu_
  // Filled once when the last request in flight ends after close().
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> drained_;
};

}  // namespace qv_agentd::request_drain
