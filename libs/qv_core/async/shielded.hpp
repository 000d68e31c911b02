#pragma once

// Running a step to its end although the caller is cancelled meanwhile.
//
// A change that has been committed must also be applied and announced: a
// cancellation that cut it between its commit and the rest would leave the
// database (and the server, once the outbox is delivered) telling of a change
// that memory never made. A cancellation that reached the caller before the
// step still stops it there -- the step never begins -- but one that arrives
// while the step runs is not passed into it; the caller meets it at its next
// wait.

#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/task.hpp"

namespace qv_core {

template <typename T>
Task<T> shielded(Task<T> step) {
  // Taken into a local first: g++ 12 mishandles co_await inside co_spawn's
  // arguments.
  const auto executor = co_await boost::asio::this_coro::executor;
  // A slot that no signal is connected to: the step has a cancellation
  // state of its own that nothing ever emits on.
  auto unlinked = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(executor, std::move(step), std::move(unlinked));
  } else {
    co_return co_await boost::asio::co_spawn(executor, std::move(step), std::move(unlinked));
  }
}

}  // namespace qv_core
