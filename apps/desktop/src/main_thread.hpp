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

#include "qv_core/task.hpp"

namespace quelvara_desktop_lib::main_thread {

// Queues `work` on the main loop. (g_main_context_invoke would run it at
// once on a thread that manages to acquire the idle main context, which is
// exactly what must not happen.)
inline void run(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Awaits `work` run on the main loop; the awaiting coroutine resumes on its
// own executor with the result. (Not a coroutine itself: the work travels as
// an argument of the initiation, never as a capture inside a coroutine frame.)
template <typename R>
qv_core::Task<R> await(std::function<R()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, std::function<R()> job) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        run([job = std::move(job), shared] {
          R result = job();
          auto executor = boost::asio::get_associated_executor(*shared);
          boost::asio::post(executor, [shared, result = std::move(result)]() mutable {
            std::move(*shared)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace quelvara_desktop_lib::main_thread
