#include "qv_app/publishing.hpp"

namespace qv_app::publishing {

qv_core::Task<void> publish(qv_core::ports::EventPublisher& publisher, const qv_core::ports::Clock& clock,
                            qv_core::DeviceId device_id, qv_core::event::DomainEvent event) {
  auto correlation_id = qv_core::Uuid::new_v7();
  auto occurred_at = clock.now();
  auto envelope = qv_core::event::EventEnvelope::make(std::move(event), device_id, correlation_id, occurred_at);
  auto ignored = co_await publisher.publish(std::move(envelope));
  (void)ignored;
}

}  // namespace qv_app::publishing
