#include "qv_core/async/async_mutex.hpp"

#include <cstdlib>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace qv_core::async_mutex {

namespace {

// The channel needs an execution context for its service. This one is never
// run: every completion goes to the awaiting coroutine's own executor, so the
// context only hosts the service and counts outstanding work nobody waits for.
// It is created on first use, before any mutex finishes construction, and so
// outlives every mutex, static ones included.
boost::asio::io_context& service_host() {
  static boost::asio::io_context host;
  return host;
}

}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (owner_) {
    auto* owner = owner_;
    owner_ = nullptr;
    owner->release();
  }
}

AsyncMutex::AsyncMutex() : channel_(service_host().get_executor(), 1) {}

qv_core::Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{},
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec, "AsyncMutex::lock");
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!channel_.try_send(boost::system::error_code{})) return std::nullopt;
  return Guard(this);
}

void AsyncMutex::release() noexcept {
  // Only a guard calls this, so the slot is full; an empty one would mean the
  // lock was released twice, which no caller can recover from.
  if (!channel_.try_receive([](boost::system::error_code) {})) std::abort();
}

}  // namespace qv_core::async_mutex
