#include "qv_bus/bus.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "qv_core/log.hpp"

namespace qv_bus {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::event::EventEnvelope;
using qv_core::event::EventKind;
using qv_core::ports::EnvelopePtr;

namespace {

constexpr std::string_view kTarget = "qv_bus";

// Wakes one waiting next(). A buffered capacity of one keeps a wake-up that
// arrives before the reader starts waiting.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

namespace detail {

// The shared state of one bus: the ring of slots, the publication counter and
// the readers waiting for the next publication. One lock guards all of it; it
// is held only for a slot write or a slot read, never while an envelope is
// destroyed on the publish and read paths.
class Ring {
 public:
  struct Slot {
    std::uint64_t seq = 0;
    // Subscriptions that existed at this publication and have neither read
    // nor skipped it; the envelope is released when this reaches zero.
    std::uint64_t remaining = 0;
    EnvelopePtr value;
  };

  struct Polled {
    enum class What { Envelope, Lagged, Empty, Closed } what;
    EnvelopePtr envelope;
    std::uint64_t missed = 0;
  };

  explicit Ring(std::uint64_t capacity) : slots_(capacity), mask_(capacity - 1) {}

  std::uint64_t capacity() const { return mask_ + 1; }

  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

  void publish(EnvelopePtr envelope) {
    EnvelopePtr evicted;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    if (receivers_ == 0) {
      // Nobody could ever read it: release it now (outside the lock).
      evicted = std::move(envelope);
      return;
    }
    Slot& slot = slots_[tail_ & mask_];
    if (slot.value) {
      // Overwriting a publication some lagging subscription has not read.
      evicted = std::move(slot.value);
      --held_;
    }
    slot.seq = tail_;
    slot.remaining = receivers_;
    slot.value = std::move(envelope);
    ++held_;
    ++tail_;
    wake_all();
  }

  // Registers a new reader; returns its starting position.
  std::uint64_t attach() {
    std::lock_guard lock(mu_);
    ++receivers_;
    return tail_;
  }

  // Gives up the reader's claim on everything it has not read yet.
  void detach(std::uint64_t position) {
    std::lock_guard lock(mu_);
    --receivers_;
    const std::uint64_t oldest = tail_ > capacity() ? tail_ - capacity() : 0;
    for (std::uint64_t seq = std::max(position, oldest); seq < tail_; ++seq) {
      Slot& slot = slots_[seq & mask_];
      assert(slot.seq == seq && slot.remaining > 0);
      if (--slot.remaining == 0) {
        slot.value.reset();
        --held_;
      }
    }
  }

  // Reads at `position`. When nothing is there and `waiter` is given, it is
  // registered under the same lock, so no publication can slip in between
  // the check and the wait.
  Polled poll(std::uint64_t& position, Signal* waiter) {
    std::lock_guard lock(mu_);
    if (position == tail_) {
      if (closed_) return {Polled::What::Closed, nullptr, 0};
      if (waiter != nullptr) waiting_.push_back(waiter);
      return {Polled::What::Empty, nullptr, 0};
    }
    if (tail_ - position > capacity()) {
      const std::uint64_t oldest = tail_ - capacity();
      const std::uint64_t missed = oldest - position;
      position = oldest;
      return {Polled::What::Lagged, nullptr, missed};
    }
    Slot& slot = slots_[position & mask_];
    assert(slot.seq == position && slot.remaining > 0 && slot.value);
    ++position;
    if (--slot.remaining == 0) {
      --held_;
      return {Polled::What::Envelope, std::move(slot.value), 0};
    }
    return {Polled::What::Envelope, slot.value, 0};
  }

  void forget(Signal* waiter) {
    std::lock_guard lock(mu_);
    std::erase(waiting_, waiter);
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_all();
  }

 private:
  // Under mu_. try_send only queues the reader's completion on its own
  // executor; it never runs the reader here.
  void wake_all() {
    for (Signal* s : waiting_) s->try_send(boost::system::error_code{});
    waiting_.clear();
  }

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  const std::uint64_t mask_;
  std::uint64_t tail_ = 0;  // sequence number the next publication gets
  std::uint64_t receivers_ = 0;
  std::size_t held_ = 0;
  bool closed_ = false;
  std::vector<Signal*> waiting_;
};

}  // namespace detail

namespace {

// The wake-up channel of one next() call, bound to the executor that call
// runs on. It lives in the call's frame and never outlives it, so it never
// outlives that executor's context either.
class Waiter {
 public:
  Waiter(const boost::asio::any_io_executor& ex, detail::Ring& ring) : ring_(ring), signal_(ex, 1) {}
  ~Waiter() { ring_.forget(&signal_); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Signal& signal() { return signal_; }

 private:
  detail::Ring& ring_;
  Signal signal_;
};

std::uint32_t kind_bit(EventKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < qv_core::event::kEventKindCount ? (std::uint32_t{1} << index) : 0;
}

}  // namespace

// ---- Subscription ----

Subscription::Subscription(std::shared_ptr<detail::Ring> ring, std::uint64_t position,
                           const std::vector<EventKind>& kinds)
    : ring_(std::move(ring)), position_(position), kinds_(0) {
  for (EventKind k : kinds) kinds_ |= kind_bit(k);
  // A list of nothing but unknown kinds must not turn into "every kind".
  if (kinds_ == 0 && !kinds.empty()) kinds_ = std::uint32_t{1} << 31;
}

Subscription::~Subscription() { ring_->detach(position_); }

bool Subscription::accepts(EventKind kind) const { return kinds_ == 0 || (kinds_ & kind_bit(kind)) != 0; }

Task<EnvelopePtr> Subscription::next() {
  std::optional<Waiter> waiter;
  for (;;) {
    auto got = ring_->poll(position_, waiter ? &waiter->signal() : nullptr);
    switch (got.what) {
      case detail::Ring::Polled::What::Envelope:
        if (accepts(got.envelope->kind())) co_return std::move(got.envelope);
        break;  // skipped: our reference goes here, outside the lock
      case detail::Ring::Polled::What::Lagged:
        qv_core::log::warn(kTarget, "event bus subscriber lagged; oldest events were dropped for it",
                           {{"missed", got.missed}});
        break;
      case detail::Ring::Polled::What::Closed:
        co_return nullptr;
      case detail::Ring::Polled::What::Empty:
        if (!waiter) {
          // First time empty: make the wake-up channel, then look again with
          // it registered.
          waiter.emplace(co_await boost::asio::this_coro::executor, *ring_);
        } else {
          co_await waiter->signal().async_receive(boost::asio::use_awaitable);
        }
        break;
    }
  }
}

// ---- EventBus ----

Result<std::shared_ptr<EventBus>> EventBus::create(std::uint64_t capacity) {
  if (capacity == 0) return qv_core::fail(CoreError::validation("capacity", "must be at least 1"));
  if (capacity >= (std::uint64_t{1} << 63))
    return qv_core::fail(CoreError::validation("capacity", fmt::format("{} is not below 2^63", capacity)));
  const std::uint64_t slots = std::bit_ceil(capacity);
  std::shared_ptr<detail::Ring> ring;
  try {
    ring = std::make_shared<detail::Ring>(slots);
  } catch (const std::bad_alloc&) {
    return qv_core::fail(CoreError::validation("capacity", fmt::format("a ring of {} slots cannot be allocated", slots)));
  } catch (const std::length_error&) {
    return qv_core::fail(CoreError::validation("capacity", fmt::format("a ring of {} slots cannot be allocated", slots)));
  }
  return std::shared_ptr<EventBus>(new EventBus(std::move(ring)));
}

EventBus::EventBus(std::shared_ptr<detail::Ring> ring) : ring_(std::move(ring)) {}

EventBus::~EventBus() { ring_->close(); }

void EventBus::publish_now(EventEnvelope envelope) {
  ring_->publish(std::make_shared<const EventEnvelope>(std::move(envelope)));
}

std::unique_ptr<Subscription> EventBus::subscribe_now(const std::vector<EventKind>& kinds) {
  return std::unique_ptr<Subscription>(new Subscription(ring_, ring_->attach(), kinds));
}

Task<Status> EventBus::publish(EventEnvelope envelope) {
  publish_now(std::move(envelope));
  co_return Status{};
}

Task<Result<std::unique_ptr<qv_core::ports::EventSubscription>>> EventBus::subscribe(std::vector<EventKind> kinds) {
  co_return std::unique_ptr<qv_core::ports::EventSubscription>(subscribe_now(kinds));
}

std::uint64_t EventBus::capacity() const { return ring_->capacity(); }

std::size_t EventBus::held() const { return ring_->held(); }

}  // namespace qv_bus
