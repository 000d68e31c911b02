#include "qv_platform/dbus_session.hpp"

#include <algorithm>
#include <cstdint>

namespace qv_platform::dbus {

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, INT32_MAX));
}

PrivateContext::PrivateContext(const Cancellation* stop)
    : ctx_(g_main_context_new()), cancellable_(g_cancellable_new()) {
  g_main_context_push_thread_default(ctx_);
  if (stop != nullptr) {
    GCancellable* c = cancellable_;
    stop_ = stop->on_cancel([c] { g_cancellable_cancel(c); });
  }
  // Wakes a blocking iteration the moment the context is cancelled.
  wake_ = g_cancellable_source_new(cancellable_);
  g_source_set_callback(wake_, G_SOURCE_FUNC(+[](GCancellable*, gpointer) -> gboolean { return G_SOURCE_REMOVE; }),
                        nullptr, nullptr);
  g_source_attach(wake_, ctx_);
}

PrivateContext::~PrivateContext() {
  stop_ = {};  // no cancel from another thread from here on
  g_cancellable_cancel(cancellable_);  // whatever is still in flight ends now
  // Whatever is still queued (a late reply, a cancelled connect) runs now,
  // while its state is alive.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  g_source_destroy(wake_);
  g_source_unref(wake_);
  g_main_context_pop_thread_default(ctx_);
  g_main_context_unref(ctx_);
  g_object_unref(cancellable_);
}

void PrivateContext::iterate_at_most(std::chrono::milliseconds limit) {
  // A timer source wakes the blocking iteration at the deadline.
  GSource* timer = g_timeout_source_new(static_cast<guint>(millis(limit)));
  g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, ctx_);
  g_main_context_iteration(ctx_, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

std::variant<ConnectionPtr, BusFailure> open_session_bus(PrivateContext& ctx, std::chrono::milliseconds limit) {
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  if (address == nullptr) {
    ErrorPtr e(raw);
    return BusFailure::NoBus;
  }
  struct State {
    bool done = false;
    GDBusConnection* connection = nullptr;
    GError* error = nullptr;
  } state;
  GCancellable* cancel = g_cancellable_new();
  // A stop ends the connect too.
  const gulong forward = g_cancellable_connect(
      ctx.cancellable(), G_CALLBACK(+[](GCancellable*, gpointer data) { g_cancellable_cancel(G_CANCELLABLE(data)); }),
      cancel, nullptr);
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        s->connection = g_dbus_connection_new_for_address_finish(result, &s->error);
        s->done = true;
      },
      &state);
  g_free(address);
  if (!ctx.run_until(Clock::now() + limit, [&] { return state.done; })) {
    g_cancellable_cancel(cancel);
    // The cancelled connect completes on this context, at once.
    ctx.finish_until(Clock::now() + std::chrono::seconds(5), [&] { return state.done; });
  }
  g_cancellable_disconnect(ctx.cancellable(), forward);
  g_object_unref(cancel);
  ErrorPtr error(state.error);
  if (ctx.cancelled()) {
    if (state.connection != nullptr) g_object_unref(state.connection);
    return BusFailure::Cancelled;
  }
  if (!state.done) return BusFailure::TooLong;  // never seen: cancel ends it
  if (state.connection == nullptr) return BusFailure::NoBus;
  // The connection belongs to its opener alone: no exit when it closes.
  g_dbus_connection_set_exit_on_close(state.connection, FALSE);
  return ConnectionPtr(state.connection);
}

}  // namespace qv_platform::dbus
