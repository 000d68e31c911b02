#include "qv_core/async/shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/error.hpp"

namespace qv_core {

ShutdownSender::~ShutdownSender() { fire(); }

void ShutdownSender::fire() {
  if (channel_) channel_->close();
}

Task<void> ShutdownReceiver::wait() {
  // Nothing is ever sent: the receive ends only with the channel's close,
  // whose error code is the signal itself.
  auto [closed] = co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  ignore_status(closed, "closing the channel is the signal");
}

ShutdownSignal make_shutdown_signal(const boost::asio::any_io_executor& ex) {
  auto channel = std::make_shared<ShutdownChannel>(ex, 0);
  return ShutdownSignal{ShutdownSender(channel), ShutdownReceiver(channel)};
}

}  // namespace qv_core
