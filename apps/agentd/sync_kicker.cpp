#include "sync_kicker.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_error.hpp"

namespace qv_agentd::sync_kicker {

KickerNotification::KickerNotification(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

void KickerNotification::wake() noexcept {
  // A full buffer is a stored wake-up already: this one folds into it.
  channel_.try_send(boost::system::error_code{});
}

qv_core::Task<bool> KickerNotification::wait() {
  auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

void KickerNotification::close() noexcept {
  closed_.store(true);
  channel_.close();
}

bool KickerNotification::try_take() noexcept {
  return channel_.try_receive([](boost::system::error_code) {});
}

qv_core::Task<void> run(std::shared_ptr<KickerNotification> notification,
                        std::shared_ptr<qv_sync::engine::SyncEngine> engine) {
  for (;;) {
    const bool woken = co_await notification->wait();
    if (!woken || notification->closed()) co_return;
    std::string trigger(kTrigger);
    auto outcome = co_await engine->sync_now(std::move(trigger));
    if (!outcome) log_error("immediate sync failed; the next scheduled sync will retry", outcome.error());
  }
}

}  // namespace qv_agentd::sync_kicker
