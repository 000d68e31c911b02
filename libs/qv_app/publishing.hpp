#pragma once

// How the services announce a change. A change is made durable first -- its
// rows and its envelopes committed to the database together -- and only then
// handed to the event bus, so an acknowledged change is never lost and the
// bus's subscribers never see a change the database does not hold.

#include <functional>
#include <memory>
#include <vector>

#include "qv_core/async/async_mutex.hpp"
#include "qv_core/event.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"

namespace qv_app::publishing {

// The envelope of one event: correlation id minted first, then one clock read
// for the occurrence time, then the event id. Ids minted in this process
// increase in the order they are minted, so envelopes made under a service's
// lock carry ids in the order of that service's changes.
qv_core::event::EventEnvelope envelope(const qv_core::ports::Clock& clock, qv_core::DeviceId device_id,
                                       qv_core::event::DomainEvent event);

// Builds the envelope and hands it to the publisher. The publisher's result
// is ignored: no operation fails because of publishing.
qv_core::Task<void> publish(qv_core::ports::EventPublisher& publisher, const qv_core::ports::Clock& clock,
                            qv_core::DeviceId device_id, qv_core::event::DomainEvent event);

// The services' journal: commits the change through the store (one
// transaction), and once that succeeded hands every envelope to the bus, in
// order. A failed commit publishes nothing. A bus that refuses an envelope
// costs it nothing: it is already in the outbox. The envelopes the store
// read are the ones moved to the bus: none is copied.
class AnnouncingJournal final : public qv_core::ports::ChangeJournal {
 public:
  AnnouncingJournal(std::shared_ptr<qv_core::ports::ChangeJournal> store,
                    std::shared_ptr<qv_core::ports::EventPublisher> bus);
  qv_core::Task<qv_core::Status> commit(qv_core::ports::Change& change) override;

 private:
  std::shared_ptr<qv_core::ports::ChangeJournal> store_;
  std::shared_ptr<qv_core::ports::EventPublisher> bus_;
};

// The event port for producers outside the services, such as the collector
// jobs: each envelope is committed through the journal (an observation
// together with its row) before the bus hears of it, so what a collector
// recorded is never only in memory. A failed commit is the publish's error.
class JournalPublisher final : public qv_core::ports::EventPublisher {
 public:
  explicit JournalPublisher(std::shared_ptr<qv_core::ports::ChangeJournal> journal);
  qv_core::Task<qv_core::Status> publish(qv_core::event::EventEnvelope envelope) override;

 private:
  std::shared_ptr<qv_core::ports::ChangeJournal> journal_;
};

// The state changes of one request, possibly over several services, made
// durable with one commit. Each service that joins checks and prepares its
// change under its own lock, adds its rows and envelopes, hands its lock
// to the unit and says how to apply the new state. commit() writes it all in
// one transaction; only when that succeeded are the new states applied. The
// locks are released after that (in reverse order), also when the unit is
// dropped uncommitted, which changes nothing.
//
// Because every lock is held until the commit, a service's changes reach the
// outbox in the order it made them. Services join in one fixed order (timer,
// then tracking, then authentication) and each at most once per unit.
class Unit {
 public:
  explicit Unit(std::shared_ptr<qv_core::ports::ChangeJournal> journal);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  qv_core::ports::Change& change() { return change_; }
  void hold(qv_core::async_mutex::AsyncMutex::Guard guard);
  void on_commit(std::function<void()> apply);

  // Once. A unit with nothing to write applies without touching the journal.
  // A cancellation that reaches the caller before the commit begins stops
  // it; once it has begun it is written, announced and applied whole.
  qv_core::Task<qv_core::Status> commit();

 private:
  void release() noexcept;

  std::shared_ptr<qv_core::ports::ChangeJournal> journal_;
  qv_core::ports::Change change_;
  std::vector<qv_core::async_mutex::AsyncMutex::Guard> guards_;
  std::vector<std::function<void()>> applies_;
};

// A change of one service alone, in a unit of its own: prepare(unit) joins
// it; on success the unit is committed.
template <typename Prepare>
qv_core::Task<qv_core::Status> commit_alone(std::shared_ptr<qv_core::ports::ChangeJournal> journal, Prepare prepare) {
  Unit unit(std::move(journal));
  auto prepared = co_await prepare(unit);
  if (!prepared) co_return prepared;
  co_return co_await unit.commit();
}

}  // namespace qv_app::publishing
