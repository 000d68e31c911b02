#include "qv_collectors/idle.hpp"

#include <algorithm>

#include "qv_collectors/observe.hpp"

namespace qv_collectors::idle {

using qv_core::ports::collector::Capability;

qv_core::model::IdleStatus idle_status(std::chrono::milliseconds idle, std::chrono::milliseconds threshold) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(idle.count(), 0);
  return qv_core::model::IdleStatus{
      idle >= threshold, qv_core::WallDuration::from_millis(static_cast<std::uint64_t>(ms))};
}

IdleCollector::IdleCollector(std::shared_ptr<qv_platform::IdleTimeProbe> probe,
                             std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
                             std::chrono::milliseconds threshold, ProbeWork work)
    : manifest_{qv_core::Uuid::new_v7(),
                "Idle Detection",
                "Records whether the user is currently idle, based on input inactivity.",
                {0, 1, 0, {}, {}},
                {Capability::InputActivityDetection}},
      probe_(std::move(probe)),
      clock_(std::move(clock)),
      device_id_(device_id),
      threshold_(threshold),
      work_(std::move(work)) {}

qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> IdleCollector::collect() {
  auto read = [probe = probe_] { return probe->idle_time(); };
  const auto idle = co_await run_probe(work_, std::move(read));
  std::vector<qv_core::model::Observation> out;
  if (!idle || !*idle) co_return out;
  out.push_back(make_observation(manifest_, device_id_, *clock_, idle_status(**idle, threshold_)));
  co_return out;
}

}  // namespace qv_collectors::idle
