#pragma once

// Waiting for a task at most so long: the waiter goes on at the limit, the
// task goes on by itself (it keeps what it uses alive) and its result is
// dropped. Used where a reply must not wait on a server.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/task.hpp"

namespace qv_core::deadline {

// What a bounded task leaves behind: its result, when it finished, and a
// one-slot channel that the task or the deadline fills, whichever is first.
// The timer lives on a strand of its own: the task may end on another thread
// of the runtime than the one that armed it.
template <typename T>
struct Bounded {
  explicit Bounded(const boost::asio::any_io_executor& ex)
      : done(ex, 1), strand(boost::asio::make_strand(ex)), deadline(strand) {}
  std::mutex mu;
  std::optional<T> value;  // guarded by mu
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  boost::asio::any_io_executor strand;
  boost::asio::steady_timer deadline;  // used on strand only
};

template <typename T, typename Make>
Task<void> finish_bounded(std::shared_ptr<Bounded<T>> state, Make make) {
  try {
    T value = co_await make();
    std::lock_guard lock(state->mu);
    state->value.emplace(std::move(value));
  } catch (...) {
    // Counts as not finished: the caller treats it like a time-out.
  }
  state->done.try_send(boost::system::error_code{});
  // Ends the wait, so nothing is left pending on the runtime for the limit.
  boost::asio::post(state->strand, [state] { state->deadline.cancel(); });
}

// Runs make() as a task of its own and waits for it at most `limit`.
// Nothing when the limit came first.
template <typename T, typename Make>
Task<std::optional<T>> within(std::chrono::milliseconds limit, Make make) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<Bounded<T>>(ex);
  asio::post(state->strand, [state, limit] {
    state->deadline.expires_after(limit);
    state->deadline.async_wait([state](const boost::system::error_code& ec) {
      if (!ec) state->done.try_send(boost::system::error_code{});
    });
  });
  asio::co_spawn(ex, finish_bounded<T>(state, std::move(make)), asio::detached);
  co_await state->done.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state->mu);
  co_return std::move(state->value);
}

}  // namespace qv_core::deadline
