#pragma once

// The one way a collector turns a reading into an observation: a fresh id,
// the collector's id, this device, and the clock read after the probe
// answered.

#include "qv_core/identity.hpp"
#include "qv_core/observation.hpp"
#include "qv_core/ports.hpp"

namespace qv_collectors {

inline qv_core::model::Observation make_observation(const qv_core::ports::collector::CollectorManifest& manifest,
                                                    qv_core::DeviceId device_id,
                                                    const qv_core::ports::Clock& clock,
                                                    qv_core::model::ObservationPayload payload) {
  return qv_core::model::Observation{qv_core::Uuid::new_v7(), manifest.id, device_id, clock.now(),
                                     std::move(payload)};
}

}  // namespace qv_collectors
