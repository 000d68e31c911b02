#pragma once

// A wake-up signal that stores at most one wake-up: waking it while someone
// waits releases the waiter; waking it while nobody waits leaves one stored
// wake-up however often it is woken, and the next wait takes it at once. So
// a worker that checks for work, finds none and then waits cannot miss a
// wake-up given in between. Carries no data. Any thread may wake it.

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "qv_core/task.hpp"

namespace qv_core {

class OneSlotNotification {
 public:
  // A wait still pending when the executor's io_context shuts down is dropped
  // with it; the notification must not outlive that io_context.
  explicit OneSlotNotification(const boost::asio::any_io_executor& executor);
  OneSlotNotification(const OneSlotNotification&) = delete;
  OneSlotNotification& operator=(const OneSlotNotification&) = delete;

  // Never waits.
  void wake() noexcept;
  // Completes with true when woken (at once when a wake-up is stored); false
  // when the wait was cancelled or the notification closed.
  Task<bool> wait();
  // Takes a stored wake-up without waiting; false when none was stored.
  bool try_take() noexcept;
  // For an orderly stop: a waiter ends, and later wake-ups are ignored.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(); }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel_;
  std::atomic<bool> closed_{false};
};

}  // namespace qv_core
