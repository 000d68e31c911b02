#pragma once

// Handing work between the Asio threads and the GTK main loop. GTK, WebKit
// and the window may only be touched on the main thread; the agent is only
// talked to on the Asio threads.

#include <functional>
#include <memory>
#include <utility>

#include <glib.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/ports.hpp"

namespace quelvara_desktop_lib::main_thread {

// Runs `work` on the main loop: at once when called there, else queued.
inline void run(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Awaits `work` run on the main loop; the coroutine resumes on its own
// executor with the result.
template <typename R>
qv_core::Task<R> await(std::function<R()> work) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [work = std::move(work)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        run([work = std::move(work), shared]() mutable {
          auto executor = boost::asio::get_associated_executor(*shared);
          boost::asio::post(executor, [shared, result = work()]() mutable { std::move (*shared)(std::move(result)); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace quelvara_desktop_lib::main_thread
