#pragma once

// The one coroutine type of the code base: every awaited operation returns a
// Task, and failures travel in its value, never as exceptions. Its own header
// so code that only awaits (the desktop program among it) need not see the
// agent's ports.

#include <boost/asio/awaitable.hpp>

namespace qv_core {

template <typename T>
using Task = boost::asio::awaitable<T>;

}  // namespace qv_core
