#pragma once

// A background loop that does one step every period, counted from the end of
// the previous step on the steady clock (which stands still while the
// machine sleeps), until it is cancelled.

#include <chrono>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/task.hpp"

namespace qv_core {

// Every `period`: co_await step(), a callable (not itself a coroutine: g++ 12
// mishandles the captures of coroutine lambdas) giving a Task<void>, or a
// Task<std::chrono::milliseconds> that says how long to wait before the next
// step. A stop is looked at between steps: a step under way is finished, and
// the loop ends after it.
template <typename Step>
Task<void> every(std::chrono::milliseconds period, Step step) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer tick(executor);
  for (;;) {
    tick.expires_after(period);
    auto [ec] = co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // cancelled: the agent is stopping
    if constexpr (std::is_same_v<decltype(step()), Task<void>>) {
      co_await step();
    } else {
      period = co_await step();
    }
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

}  // namespace qv_core
