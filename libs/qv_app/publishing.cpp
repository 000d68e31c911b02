#include "qv_app/publishing.hpp"

#include <utility>
#include "qv_core/async/shielded.hpp"
#include "qv_core/error.hpp"

namespace qv_app::publishing {

qv_core::event::EventEnvelope envelope(const qv_core::ports::Clock& clock, qv_core::DeviceId device_id,
                                       qv_core::event::DomainEvent event) {
  auto correlation_id = qv_core::Uuid::new_v7();
  auto occurred_at = clock.now();
  return qv_core::event::EventEnvelope::make(std::move(event), device_id, correlation_id, occurred_at);
}

qv_core::Task<void> publish(qv_core::ports::EventPublisher& publisher, const qv_core::ports::Clock& clock,
                            qv_core::DeviceId device_id, qv_core::event::DomainEvent event) {
  auto published = co_await publisher.publish(envelope(clock, device_id, std::move(event)));
  qv_core::ignore_status(published, "announcing is best effort: the change itself stands");
}

AnnouncingJournal::AnnouncingJournal(std::shared_ptr<qv_core::ports::ChangeJournal> store,
                                     std::shared_ptr<qv_core::ports::EventPublisher> bus)
    : store_(std::move(store)), bus_(std::move(bus)) {}

qv_core::Task<qv_core::Status> AnnouncingJournal::commit(qv_core::ports::Change& change) {
  // The store reads the envelopes in place and leaves them to us.
  auto committed = co_await store_->commit(change);
  if (!committed) co_return committed;
  for (auto& envelope : change.events) {
    auto published = co_await bus_->publish(std::move(envelope));
    qv_core::ignore_status(published, "the change is committed; a lost announcement does not undo it");
  }
  change.events.clear();
  co_return qv_core::Status{};
}

JournalPublisher::JournalPublisher(std::shared_ptr<qv_core::ports::ChangeJournal> journal)
    : journal_(std::move(journal)) {}

qv_core::Task<qv_core::Status> JournalPublisher::publish(qv_core::event::EventEnvelope envelope) {
  qv_core::ports::Change change;
  change.events.push_back(std::move(envelope));
  co_return co_await journal_->commit(change);
}

Unit::Unit(std::shared_ptr<qv_core::ports::ChangeJournal> journal) : journal_(std::move(journal)) {}

Unit::~Unit() { release(); }

void Unit::hold(qv_core::async_mutex::AsyncMutex::Guard guard) { guards_.push_back(std::move(guard)); }

void Unit::on_commit(std::function<void()> apply) { applies_.push_back(std::move(apply)); }

void Unit::release() noexcept {
  while (!guards_.empty()) {
    guards_.back().unlock();
    guards_.pop_back();
  }
}

qv_core::Task<qv_core::Status> Unit::commit() {
  if (!change_.empty()) {
    // Taken out first: the unit holds nothing of a change once committed.
    auto change = std::exchange(change_, {});
    // Shielded: a cancellation of the caller (a collection whose sign-in
    // ended, a stop) may keep the change from being written, never cut it
    // between its commit and its announcement and application below.
    auto committed = co_await qv_core::shielded(journal_->commit(change));
    if (!committed) {
      applies_.clear();
      release();
      co_return committed;
    }
  }
  for (auto& apply : applies_) apply();
  applies_.clear();
  release();
  co_return qv_core::Status{};
}

}  // namespace qv_app::publishing
