/*
 * Implements the stub's handler: each request is counted on arrival, Ping is answered with Pong at
 * once, and any other request is acknowledged, after waiting out the configured delay when one is
 * set.
 */
#include "stub_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/log.hpp"

namespace qv_testing {

namespace protocol = qv_ipc::protocol;

qv_core::Task<protocol::IpcResponse> StubHandler::handle(protocol::IpcRequest request) {
  // received_ rises before any wait, so received() minus answered() counts requests still inside
  // the handler.
  ++received_;
  if (std::holds_alternative<protocol::request::Ping>(request)) {
    ++answered_;
    co_return protocol::response::Pong{};
  }
  if (slow_.count() > 0) {
    // Lets process tests see that a slow request is in the handler.
    qv_core::log::info("stub_agentd", "stub handling request", {{"request", protocol::log_form(request)}});
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, slow_);
    (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  ++answered_;
  co_return protocol::response::Ack{};
}

}  // namespace qv_testing
