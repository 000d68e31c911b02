#pragma once

// "Idle Detection": whether the user counts as idle (no input for at least
// the threshold) and for how long, one reading per run.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qv_collectors/probe_work.hpp"
#include "qv_collectors/stoppable.hpp"
#include "qv_core/ports.hpp"
#include "qv_platform/probes.hpp"

namespace qv_collectors::idle {

inline constexpr std::chrono::seconds kAgentThreshold{600};

// The payload of one reading: idle when at least `threshold` (exactly the
// threshold counts), the time cut to whole milliseconds.
qv_core::model::IdleStatus idle_status(std::chrono::milliseconds idle, std::chrono::milliseconds threshold);

class IdleCollector final : public qv_core::ports::Collector, public qv_collectors::Stoppable {
 public:
  IdleCollector(std::shared_ptr<qv_platform::IdleTimeProbe> probe, std::shared_ptr<const qv_core::ports::Clock> clock,
                qv_core::DeviceId device_id, std::chrono::milliseconds threshold, ProbeWork work);

  const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
  // One idle_status observation, or none when the idle time could not be
  // read (no display, no answer, a stop): an unread time is not zero idle.
  // Never fails.
  qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> collect() override;
  // Cancels the probe work: a reading in progress ends at once.
  void request_stop() noexcept override { work_.cancel->cancel(); }

 private:
  qv_core::ports::collector::CollectorManifest manifest_;
  std::shared_ptr<qv_platform::IdleTimeProbe> probe_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;
  std::chrono::milliseconds threshold_;
  ProbeWork work_;
};

}  // namespace qv_collectors::idle
