#pragma once

// Where the collectors' probes and image work run, and how a stop reaches
// them. Probes block on display servers and desktop services; they get an
// executor of their own (never the pool that serves the secret store,
// config reads and sync), so a stuck probe delays only other probes. The
// Cancellation is shared with the probes themselves: a stop cancels it,
// which ends their waits at once, and a collection waiting on a probe stops
// waiting whatever the probe is doing.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/error.hpp"
#include "qv_core/task.hpp"
#include "qv_platform/cancel.hpp"

namespace qv_collectors {

struct ProbeWork {
  // An executor with a Cancellation of its own.
  template <typename Executor>
    requires(!std::is_same_v<std::decay_t<Executor>, ProbeWork>)
  ProbeWork(Executor ex)  // NOLINT(google-explicit-constructor): any executor will do
      : executor(std::move(ex)), cancel(std::make_shared<qv_platform::Cancellation>()) {}
  ProbeWork(boost::asio::any_io_executor ex, std::shared_ptr<qv_platform::Cancellation> c,
            std::function<void()> start = {})
      : executor(std::move(ex)), cancel(std::move(c)), ensure_started(std::move(start)) {}

  // Hands f to the executor, starting its thread first when it has not
  // started yet.
  template <typename F>
  void post(F&& f) const {
    if (ensure_started) ensure_started();
    boost::asio::post(executor, std::forward<F>(f));
  }

  boost::asio::any_io_executor executor;
  std::shared_ptr<qv_platform::Cancellation> cancel;
  // Starts the executor's thread on first use (an agent that never tracks
  // never runs it); empty: the executor runs already.
  std::function<void()> ensure_started;
};

// Runs f() on work.executor and gives its result; none once the work is
// cancelled: before f starts (it then never runs), while it runs (it then
// runs on by itself and its result is dropped) or before its result is
// taken. An exception from f reaches the caller. Since a cancelled f runs on
// after this returns, and after its caller may be gone, f owns (shares)
// everything it uses; it never borrows from the caller.
template <typename F>
qv_core::Task<std::optional<std::invoke_result_t<F&>>> run_probe(const ProbeWork& work, F f) {
  using R = std::invoke_result_t<F&>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr,
                                                                     std::optional<R>)>;
  if (work.cancel->cancelled()) co_return std::nullopt;
  const auto home = co_await boost::asio::this_coro::executor;
  // Room for both answers: whichever comes first is the one taken.
  auto channel = std::make_shared<Channel>(home, 2);
  // Posted, never sent inline: the cancelling thread holds the
  // Cancellation's lock, and the awaiting coroutine must not resume there.
  auto stop = work.cancel->on_cancel([channel, home] {
    boost::asio::post(home, [channel] {
      channel->try_send(boost::system::error_code{}, std::exception_ptr{}, std::optional<R>{});
    });
  });
  work.post([channel, f = std::move(f), cancel = work.cancel]() mutable {
    std::exception_ptr failure;
    std::optional<R> result;
    if (!cancel->cancelled()) {
      try {
        result.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    channel->try_send(boost::system::error_code{}, failure, std::move(result));
  });
  auto [ec, failure, result] =
      co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  qv_core::ignore_status(ec, "the channel is never closed");
  // A result that comes in after a stop is dropped too: what a cancelled
  // probe answers is its cancellation, not a reading.
  if (work.cancel->cancelled()) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}

}  // namespace qv_collectors
