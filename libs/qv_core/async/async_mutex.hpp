#pragma once

// A mutual-exclusion lock for coroutines that keep it while they wait on
// something else (a database write, another service's lock). A std::mutex
// cannot be held across a co_await: the coroutine may resume on another
// thread, and a worker that blocks on it stalls every task queued behind it.
//
// Waiters are served first come, first served: an unlock hands the lock
// straight to the oldest waiter. Any coroutine on any executor may lock it;
// the waiter resumes on its own executor. A wait can be cancelled like any
// Asio operation; the cancelled waiter leaves the queue without ever holding
// the lock, and the next unlock goes to the waiter behind it.

#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "qv_core/task.hpp"

namespace qv_core::async_mutex {

class AsyncMutex {
 public:
  // Holds the lock until it is destroyed (or moved from).
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return owner_ != nullptr; }
    // Releases the lock early; a second call does nothing.
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex();
  // Nobody may hold or wait for the lock any more.
  ~AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A cancelled wait throws boost::system::system_error.
  qv_core::Task<Guard> lock();
  // The lock when it is free and nobody waits for it; never waits.
  std::optional<Guard> try_lock();

 private:
  void release() noexcept;

  // The lock is the one slot of the channel: a send that finds it empty holds
  // the lock, further sends queue in order, and release() empties the slot,
  // which moves the oldest queued send into it and completes that send.
  using Channel = boost::asio::experimental::basic_concurrent_channel<
      boost::asio::io_context::executor_type, boost::asio::experimental::channel_traits<>,
      void(boost::system::error_code)>;
  Channel channel_;
};

}  // namespace qv_core::async_mutex
