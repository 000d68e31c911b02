#pragma once

// Running blocking work (SQLite, libsecret, file I/O) on the blocking pool
// from a coroutine, so that no worker of the io_context ever waits on it.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/task.hpp"

namespace qv_core {

// Runs f() on `executor` (the blocking pool, or a strand over it) and resumes
// the awaiting coroutine on its own executor with f's result. An exception
// thrown by f reaches the awaiting coroutine as that exception; it never
// escapes into the pool's thread.
template <typename Executor, typename F>
Task<std::invoke_result_t<F&>> run_blocking(Executor executor, F f) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [executor](auto handler, F fn) mutable {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(executor, [handler = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      // Posted, never dispatched: when the awaiting coroutine lives on the
      // pool itself, resuming it inline would keep `executor` (a strand)
      // busy for as long as the coroutine runs on, and every later job on
      // that strand would wait behind it.
      auto home = work.get_executor();
      boost::asio::post(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
      work.reset();
    });
  };
  std::optional<R> out =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<R>)>(
          std::move(initiate), boost::asio::use_awaitable, std::move(f));
  co_return std::move(*out);
}

}  // namespace qv_core
