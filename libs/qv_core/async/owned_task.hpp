#pragma once

// A background task with an owner that stops it, the way the scheduler's
// jobs are stopped: first every task is asked to end (in any order, never
// blocking), then each is waited for in the order it was started. A task
// that is never asked goes on until the runtime stops.
//
// Asking means the task's own stop when it has one (closing what it waits
// on), otherwise Asio's terminal cancellation of whatever it awaits; a
// coroutine that is between operations then ends at its next one. However
// the task ends -- returning, cancelled, or with an exception -- it counts as
// ended; what it leaves behind is its own to log.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/task.hpp"
#include "qv_core/error.hpp"

namespace qv_core {

class OwnedTask {
 public:
  OwnedTask() = default;

  // Starts body on a strand of ex. ask_stop: how the task is told to end
  // (called once, on any thread); empty: terminal cancellation.
  static OwnedTask spawn(const boost::asio::any_io_executor& ex, Task<void> body,
                         std::function<void()> ask_stop = {}) {
    auto state = std::make_shared<State>(ex, std::move(ask_stop));
    auto on_end = [state](std::exception_ptr) { state->ended.try_send(boost::system::error_code{}); };
    boost::asio::co_spawn(state->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
    return OwnedTask(std::move(state));
  }

  // Asks the task to end. Idempotent; never blocks.
  void request_stop() const {
    if (!state_) return;
    std::call_once(state_->asked, [state = state_] {
      if (state->ask_stop) {
        state->ask_stop();
      } else {
        // The signal belongs to the task's strand, like the task itself.
        boost::asio::post(state->strand,
                          [state] { state->signal.emit(boost::asio::cancellation_type::terminal); });
      }
    });
  }

  // Until the task has ended. For one waiter (the owner).
  Task<void> wait_ended() const {
    if (!state_) co_return;
    auto state = state_;
    auto [ec] = co_await state->ended.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    ignore_status(ec, "the channel only ever says the task ended");
  }

  Task<void> shutdown() const {
    request_stop();
    co_await wait_ended();
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, std::function<void()> ask)
        : strand(boost::asio::make_strand(ex)), ended(ex, 1), ask_stop(std::move(ask)) {}
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;  // used on strand only
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
    std::function<void()> ask_stop;
    std::once_flag asked;
  };

  explicit OwnedTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Asks every task, then waits for each in order.
inline Task<void> stop_in_order(std::vector<OwnedTask> tasks) {
  for (const auto& task : tasks) task.request_stop();
  for (const auto& task : tasks) co_await task.wait_ended();
}

}  // namespace qv_core
