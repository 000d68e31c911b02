#pragma once

// The GDBus pieces the session-bus probes (screen capture, idle time) share:
// owners for GLib values, a private main context to wait on, and a
// connection of the probe's own to the session bus opened with a time limit.
// Used inside qv_platform only: it brings in GIO.

#include <chrono>
#include <memory>
#include <variant>

#include <gio/gio.h>

#include "qv_platform/cancel.hpp"

namespace qv_platform::dbus {

using Clock = std::chrono::steady_clock;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A GDBus timeout in milliseconds: at least 1 (0 would mean "the default").
int millis(std::chrono::milliseconds d);

// A private main context made the thread's default for its lifetime, so
// signal callbacks and async completions come to this thread only, whatever
// other GLib users the process has. It also carries a GCancellable, which a
// stop (Cancellation) cancels from its own thread: every call made with it
// ends at once, and so does any wait.
class PrivateContext {
 public:
  explicit PrivateContext(const Cancellation* stop = nullptr);
  ~PrivateContext();
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool cancelled() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

  // Runs the context until `done()`, the deadline or a stop; true when done.
  template <typename Done>
  bool run_until(Clock::time_point deadline, Done done) {
    return run(deadline, done, true);
  }
  // The same, going on after a stop: for an operation that was cancelled
  // and must still complete.
  template <typename Done>
  bool finish_until(Clock::time_point deadline, Done done) {
    return run(deadline, done, false);
  }

 private:
  template <typename Done>
  bool run(Clock::time_point deadline, Done done, bool end_at_stop) {
    while (!done() && !(end_at_stop && cancelled())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      iterate_at_most(left);
    }
    return done();
  }
  // One blocking iteration, woken at the latest after `limit`.
  void iterate_at_most(std::chrono::milliseconds limit);

  GMainContext* ctx_;
  GCancellable* cancellable_;
  GSource* wake_ = nullptr;
  Cancellation::Registration stop_;
};

// Why no connection to the session bus was opened.
enum class BusFailure {
  NoBus,      // no session bus address, or nothing answering there
  Cancelled,  // the context's stop ended the attempt
  TooLong,    // the cancelled attempt did not even complete (never seen)
};

// A connection of the caller's own to the session bus, waited for no longer
// than `limit` (a bus that accepts and never answers must not hold a probe)
// on `ctx`. It does not end the process when it closes.
std::variant<ConnectionPtr, BusFailure> open_session_bus(PrivateContext& ctx, std::chrono::milliseconds limit);

}  // namespace qv_platform::dbus
