/*
 * Holds IPC requests until start-up has an outcome. While undecided, handle answers Ping itself
 * and parks each other request on its own one-slot channel in waiting_. open or fail records the
 * first outcome under mu_, and release_waiters then wakes every parked request. Each woken request
 * rereads the outcome and is either forwarded or answered with the Error.
 */
#include "startup_gate.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/error.hpp"

namespace qv_agentd::startup_gate {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;

qv_core::Task<protocol::IpcResponse> StartupGate::handle(protocol::IpcRequest request) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (!handler_ && !failure_) {
      if (std::holds_alternative<protocol::request::Ping>(request)) co_return protocol::response::Pong{};
      waiter = std::make_shared<Waiter>(executor, 1);
      waiting_.push_back(waiter);
    }
  }
  if (waiter) {
    auto [ec] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
    qv_core::ignore_status(ec, "sent or closed, start-up has ended either way");
  }
  std::shared_ptr<ipc_server::RequestHandler> handler;
  {
    std::lock_guard lock(mu_);
    // open and fail each return once either field is set, so at most one of handler_ and failure_
    // is ever set, and a handler here is never null.
    if (failure_) co_return protocol::response::Error{*failure_};
    handler = handler_;
  }
  co_return co_await handler->handle(std::move(request));
}

void StartupGate::open(std::shared_ptr<ipc_server::RequestHandler> handler) {
  {
    std::lock_guard lock(mu_);
    if (handler_ || failure_) return;
    handler_ = std::move(handler);
  }
  release_waiters();
}

void StartupGate::fail(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (handler_ || failure_) return;
    failure_ = std::move(message);
  }
  release_waiters();
}

void StartupGate::release_waiters() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    // The list is swapped out under the lock and signalled after it. A request that comes after
    // the outcome is set never joins waiting_, so no request is left parked.
    waiting.swap(waiting_);
  }
  for (const auto& waiter : waiting) waiter->try_send(boost::system::error_code{});
}

}  // namespace qv_agentd::startup_gate
