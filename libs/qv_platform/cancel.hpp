#pragma once

// How a stop reaches a probe that is waiting on a display server or a
// desktop service: one flag, a descriptor that becomes readable when the flag
// is set (for waits built on poll), and callbacks (for libraries that take
// their own cancellation object). Cancelled once, it stays cancelled.

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace qv_platform {

class Cancellation {
 public:
  // A callback registration; it is removed when this handle goes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Cancellation;
    Registration(const Cancellation* owner, std::list<std::function<void()>>::iterator it) : owner_(owner), it_(it) {}
    void release() noexcept;
    const Cancellation* owner_ = nullptr;
    std::list<std::function<void()>>::iterator it_;
  };

  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Sets the flag, wakes every poll on fd() and runs the callbacks, once.
  // Any thread; never blocks on a probe.
  void cancel() noexcept;
  bool cancelled() const noexcept;
  // Readable once cancelled; -1 when no descriptor could be had (the flag and
  // the callbacks still work, and waits then poll the flag in short steps).
  int fd() const noexcept { return fd_; }

  // Runs f once cancel() is called, on the cancelling thread (at once, on
  // this thread, when already cancelled). f must not block and must not
  // register or drop registrations of this Cancellation.
  [[nodiscard]] Registration on_cancel(std::function<void()> f) const;

 private:
  int fd_ = -1;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  mutable std::list<std::function<void()>> callbacks_;
};

// "Not cancelled" for probes that were given no Cancellation.
inline bool is_cancelled(const Cancellation* c) { return c != nullptr && c->cancelled(); }

}  // namespace qv_platform
