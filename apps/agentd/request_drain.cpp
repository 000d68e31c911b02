/*
 * Wraps an inner handler so an orderly stop can refuse new requests and wait for those already
 * running. Each request is counted in under mu_ and counted out by a guard, however the inner
 * handler ends; close_and_drain sets the closed flag and, while requests remain, waits on a
 * one-slot channel that finished fills.
 */
#include "request_drain.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/error.hpp"

namespace qv_agentd::request_drain {

namespace asio = boost::asio;
using qv_ipc::protocol::IpcResponse;

DrainingHandler::DrainingHandler(std::shared_ptr<ipc_server::RequestHandler> inner, const asio::any_io_executor& ex)
    : inner_(std::move(inner)), drained_(ex, 1) {}

qv_core::Task<IpcResponse> DrainingHandler::handle(qv_ipc::protocol::IpcRequest request) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return qv_ipc::protocol::response::Error{std::string(kShuttingDown)};
    ++in_flight_;
  }
  // The count must come down however the request ends.
  struct Leave {
    DrainingHandler* self;
    ~Leave() { self->finished(); }
  } leave{this};
  co_return co_await inner_->handle(std::move(request));
}

void DrainingHandler::finished() {
  std::lock_guard lock(mu_);
  // Only a count reaching zero after close signals; at most one send happens, since a closed
  // handler admits no new request, and the single slot keeps it until the drain waits.
  if (--in_flight_ == 0 && closed_) drained_.try_send(boost::system::error_code{});
}

qv_core::Task<void> DrainingHandler::close_and_drain() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (in_flight_ == 0) co_return;
  }
  auto [ec] = co_await drained_.async_receive(asio::as_tuple(asio::use_awaitable));
  qv_core::ignore_status(ec, "a send and a close both mean drained");
}

std::uint64_t DrainingHandler::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace qv_agentd::request_drain
