#pragma once

// A one-shot stop signal: fire() once, or drop the sender; either way every
// receiver that waits, or waits later, wakes. Firing again is harmless. Used
// to stop the agent's accept loop and the long-running tasks that watch it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "qv_core/task.hpp"

namespace qv_core {

// An unbuffered channel that is never sent on: closing it is the signal, and a
// closed channel completes every receive at once, now and later.
using ShutdownChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownChannel> channel) : channel_(std::move(channel)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&&) noexcept = default;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender();
  void fire();

 private:
  std::shared_ptr<ShutdownChannel> channel_;
};

class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<ShutdownChannel> channel) : channel_(std::move(channel)) {}
  // Completes when the signal was given or its sender dropped.
  Task<void> wait();

 private:
  std::shared_ptr<ShutdownChannel> channel_;
};

struct ShutdownSignal {
  ShutdownSender sender;
  ShutdownReceiver receiver;
};
ShutdownSignal make_shutdown_signal(const boost::asio::any_io_executor& ex);

}  // namespace qv_core
