#pragma once

// "Active Window": the foreground application and its title, one reading per
// run. No focused window gives no observation.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "qv_collectors/probe_work.hpp"
#include "qv_collectors/stoppable.hpp"
#include "qv_core/ports.hpp"
#include "qv_platform/probes.hpp"

namespace qv_collectors::active_window {

class ActiveWindowCollector final : public qv_core::ports::Collector, public qv_collectors::Stoppable {
 public:
  // The probe is called on the probe work's executor, never on the caller's.
  ActiveWindowCollector(std::shared_ptr<qv_platform::FocusedWindowProbe> probe,
                        std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
                        ProbeWork work);

  const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
  // Zero or one active_window observation; never fails.
  qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> collect() override;
  void request_stop() noexcept override { work_.cancel->cancel(); }

 private:
  qv_core::ports::collector::CollectorManifest manifest_;
  std::shared_ptr<qv_platform::FocusedWindowProbe> probe_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;
  ProbeWork work_;
};

}  // namespace qv_collectors::active_window
