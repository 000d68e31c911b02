#include "qv_core/async/one_slot_notification.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv_core {

OneSlotNotification::OneSlotNotification(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

void OneSlotNotification::wake() noexcept {
  // A full buffer is a stored wake-up already: this one folds into it.
  channel_.try_send(boost::system::error_code{});
}

Task<bool> OneSlotNotification::wait() {
  auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

void OneSlotNotification::close() noexcept {
  closed_.store(true);
  channel_.close();
}

bool OneSlotNotification::try_take() noexcept {
  return channel_.try_receive([](boost::system::error_code) {});
}

}  // namespace qv_core
