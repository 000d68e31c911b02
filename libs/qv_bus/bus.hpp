#pragma once

// The agent's in-process event bus: a bounded broadcast channel of shared,
// immutable envelopes. Every publication reaches every subscription that
// exists at that moment; a subscription that falls more than the capacity
// behind loses the oldest envelopes (and is told so in the log) instead of
// slowing the publishers down.
//
// One EventBus object is both the publisher and the subscriber port. When the
// last reference to it goes, the bus ends: each subscription still delivers
// what is held for it, then next() gives nullptr. Subscriptions do not keep
// the bus alive.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qv_core/error.hpp"
#include "qv_core/event.hpp"
#include "qv_core/ports.hpp"

namespace qv_bus {

namespace detail {
class Ring;
}  // namespace detail

// One reader of the bus. Read by one task at a time; next() may be awaited on
// any executor. A waiting next() can be cancelled like any Asio operation (it
// then throws the cancellation error) and loses nothing by it.
class Subscription final : public qv_core::ports::EventSubscription {
 public:
  ~Subscription() override;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next envelope that passes the filter, in publication order; nullptr
  // once the bus has ended and everything held for this subscription is read.
  qv_core::Task<qv_core::ports::EnvelopePtr> next() override;

 private:
  friend class EventBus;
  Subscription(std::shared_ptr<detail::Ring> ring, std::uint64_t position,
               const std::vector<qv_core::event::EventKind>& kinds);

  bool accepts(qv_core::event::EventKind kind) const;

  std::shared_ptr<detail::Ring> ring_;
  std::uint64_t position_;  // sequence number of the next publication to read; guarded by the ring's lock
  std::uint32_t kinds_;     // one bit per EventKind; 0 accepts every kind
};

class EventBus final : public qv_core::ports::EventPublisher, public qv_core::ports::EventSubscriber {
 public:
  // capacity is rounded up to the next power of two; 0 and 2^63 or more are refused.
  static qv_core::Result<std::shared_ptr<EventBus>> create(std::uint64_t capacity);

  ~EventBus() override;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Never fails and never waits; with no subscription the envelope is dropped.
  qv_core::Task<qv_core::Status> publish(qv_core::event::EventEnvelope envelope) override;
  // An empty list receives every kind. Never fails.
  qv_core::Task<qv_core::Result<std::unique_ptr<qv_core::ports::EventSubscription>>> subscribe(
      std::vector<qv_core::event::EventKind> kinds) override;

  // The same operations for callers outside a coroutine.
  void publish_now(qv_core::event::EventEnvelope envelope);
  std::unique_ptr<Subscription> subscribe_now(const std::vector<qv_core::event::EventKind>& kinds);

  // Number of slots of the ring (the rounded capacity).
  std::uint64_t capacity() const;
  // Envelopes the ring still keeps because some subscription has not read them.
  std::size_t held() const;

 private:
  explicit EventBus(std::shared_ptr<detail::Ring> ring);

  std::shared_ptr<detail::Ring> ring_;
};

}  // namespace qv_bus
