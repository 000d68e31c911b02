#include "qv_platform/cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qv_platform {

Cancellation::Cancellation() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Cancellation::~Cancellation() {
  if (fd_ >= 0) ::close(fd_);
}

void Cancellation::cancel() noexcept {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    // Never read back: the descriptor stays readable for every later poll.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // Under the lock: once a Registration is gone, its callback can no longer
  // be running on another thread.
  for (auto& f : callbacks_) {
    try {
      f();
    } catch (...) {
      // A callback that fails has nothing to tell a stop.
    }
  }
  callbacks_.clear();
}

bool Cancellation::cancelled() const noexcept {
  std::lock_guard lock(mu_);
  return cancelled_;
}

Cancellation::Registration Cancellation::on_cancel(std::function<void()> f) const {
  std::unique_lock lock(mu_);
  if (cancelled_) {
    lock.unlock();
    f();
    return {};
  }
  callbacks_.push_front(std::move(f));
  return Registration(this, callbacks_.begin());
}

Cancellation::Registration::Registration(Registration&& other) noexcept : owner_(other.owner_), it_(other.it_) {
  other.owner_ = nullptr;
}

Cancellation::Registration& Cancellation::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    it_ = other.it_;
    other.owner_ = nullptr;
  }
  return *this;
}

Cancellation::Registration::~Registration() { release(); }

void Cancellation::Registration::release() noexcept {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  // After a cancel the list was cleared and the callback already ran.
  if (!owner_->cancelled_) owner_->callbacks_.erase(it_);
  owner_ = nullptr;
}

}  // namespace qv_platform
