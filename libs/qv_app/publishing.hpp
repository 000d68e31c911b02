#pragma once

// How the services announce a change: one envelope per event, handed to the
// bus without looking at the answer.

#include "qv_core/event.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"

namespace qv_app::publishing {

// Builds the envelope (correlation id minted first, then one clock read for
// the occurrence time, then the event id) and hands it to the publisher. The
// publisher's result is ignored: no operation fails because of publishing.
qv_core::Task<void> publish(qv_core::ports::EventPublisher& publisher, const qv_core::ports::Clock& clock,
                            qv_core::DeviceId device_id, qv_core::event::DomainEvent event);

}  // namespace qv_app::publishing
