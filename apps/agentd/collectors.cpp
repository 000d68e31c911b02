#include "collectors.hpp"

#include <algorithm>

#include "qv_collectors/active_window.hpp"
#include "qv_collectors/activity_level.hpp"
#include "qv_collectors/idle.hpp"
#include "qv_collectors/registry.hpp"
#include "qv_collectors/screenshot.hpp"
#include "qv_collectors/system_info.hpp"
#include "qv_core/log.hpp"
#include "qv_core/text.hpp"
#include "qv_platform/config.hpp"
#include "qv_platform/screen_capture.hpp"
#include "qv_platform/system_info.hpp"
#include "qv_platform/input_probe.hpp"
#include "qv_platform/x11_window.hpp"

namespace qv_agentd::collectors {

using namespace std::chrono_literals;
using qv_core::WallDuration;

std::chrono::milliseconds idle_threshold(const std::optional<std::string>& test_setting) {
  const std::chrono::milliseconds agent = qv_collectors::idle::kAgentThreshold;
  if (!test_setting || test_setting->empty() || test_setting->size() > 3) return agent;
  if (!std::all_of(test_setting->begin(), test_setting->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return agent;
  }
  const std::chrono::seconds asked{std::stoi(*test_setting)};
  if (asked < std::chrono::seconds{1} || asked > agent) return agent;
  return asked;
}

std::set<Capability> granted_capabilities() {
  return {Capability::ActiveWindowInspection, Capability::InputActivityDetection, Capability::SystemMetrics,
          Capability::ScreenCapture};
}

std::optional<ScreenshotFidelity> parse_fidelity(std::string_view text) {
  const std::string lowered = qv_core::text::ascii_lower(qv_core::text::trim_white_space(text));
  if (lowered == "full" || lowered == "legible") return ScreenshotFidelity::Full;
  if (lowered == "blurred" || lowered == "blur") return ScreenshotFidelity::Blurred;
  return std::nullopt;
}

ScreenshotFidelity screenshot_fidelity(const qv_platform::app_dirs::AppDirs& dirs) {
  const auto loaded = qv_platform::config::load(dirs);
  ScreenshotFidelity fidelity = ScreenshotFidelity::Full;
  if (const auto value = qv_platform::config::get_string(loaded, kFidelityKey)) {
    if (const auto parsed = parse_fidelity(*value)) {
      fidelity = *parsed;
    } else {
      qv_core::log::warn(kLogTarget, "screenshots.fidelity is not one of 'full' or 'blurred'; keeping the default",
                         {{"value", *value}});
    }
  }
  qv_core::log::info(kLogTarget, "screenshot capture fidelity", {{"mode", fidelity_text(fidelity)}});
  return fidelity;
}

std::vector<Registration> registration_table(const CollectionInputs& in, ScreenshotFidelity fidelity) {
  namespace c = qv_collectors;
  namespace x11 = qv_platform::x11;
  const auto stop = std::make_shared<qv_platform::Cancellation>();
  const qv_collectors::ProbeWork work{in.probes, stop, in.start_probes};
  // The two input probes tell of readings that stop and return once, together.
  const auto readings = std::make_shared<x11::ReadingWatch>();
  auto input_probe = [&] {
    x11::X11InputProbe::Options options;
    options.cancel = stop;
    options.watch = readings;
    return std::make_shared<x11::X11InputProbe>(std::move(options));
  };
  std::vector<Registration> table;
  table.push_back({std::make_shared<c::active_window::ActiveWindowCollector>(
                       std::make_shared<x11::X11FocusedWindowProbe>(std::nullopt, stop), in.clock, in.device_id, work),
                   10s});
  table.push_back({std::make_shared<c::idle::IdleCollector>(
                       std::make_shared<qv_platform::SessionInputProbe>(input_probe()), in.clock, in.device_id,
                       in.idle_threshold, work, in.on_input_lost),
                   15s});
  table.push_back({std::make_shared<c::system_info::SystemInfoCollector>(
                       [] { return qv_platform::system_info::read(); }, in.clock, in.device_id, work),
                   21600s});
  // An input probe of its own: the two input collectors never share a connection.
  table.push_back({std::make_shared<c::activity_level::ActivityLevelCollector>(
                       std::make_shared<qv_platform::SessionInputProbe>(input_probe()), in.clock, in.device_id,
                       c::activity_level::kAgentWindow, c::activity_level::kAgentSampleInterval, work),
                   1s});
  table.push_back({std::make_shared<c::screenshot::ScreenshotCollector>(qv_platform::make_screen_capture_probe(stop),
                                                                        in.clock, in.device_id, fidelity, work),
                   30s});
  return table;
}

std::vector<std::shared_ptr<qv_collectors::runner::CollectorJob>> build_jobs(const CollectionInputs& in,
                                                                            std::vector<Registration> table,
                                                                            const std::set<Capability>& granted) {
  qv_collectors::registry::CollectorRegistry registry(granted);
  std::vector<std::shared_ptr<qv_collectors::runner::CollectorJob>> jobs;
  for (auto& row : table) {
    if (auto accepted = registry.register_collector(row.collector); !accepted) {
      qv_core::log::warn(kLogTarget, "collector not registered: required capability was not granted",
                         {{"error", accepted.error().display()}});
      continue;
    }
    const auto& caps = row.collector->manifest().capabilities;
    const bool captures_screen = std::find(caps.begin(), caps.end(), Capability::ScreenCapture) != caps.end();
    const auto secs = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(row.interval.count(), 0));
    std::shared_ptr<qv_core::ports::CollectionGate> gate = in.tracking;
    WallDuration jitter = WallDuration::from_secs(std::max<std::uint64_t>(secs / 5, 1));
    if (captures_screen) {
      gate = in.screenshot_gate;
      jitter = WallDuration{};
    }
    jobs.push_back(std::make_shared<qv_collectors::runner::CollectorJob>(
        in.device_id, std::move(gate), std::move(row.collector), in.publisher, in.clock,
        qv_core::ports::scheduler::Jittered{WallDuration::from_secs(secs), jitter}));
  }
  return jobs;
}

std::vector<qv_scheduler::JobHandle> register_all(const qv_scheduler::Scheduler& scheduler,
                                                  const CollectionInputs& inputs, ScreenshotFidelity fidelity) {
  std::vector<qv_scheduler::JobHandle> handles;
  for (auto& job : build_jobs(inputs, registration_table(inputs, fidelity), granted_capabilities())) {
    handles.push_back(scheduler.spawn(std::move(job)));
  }
  return handles;
}

std::vector<qv_scheduler::JobHandle> assemble(const qv_scheduler::Scheduler& scheduler,
                                              const qv_platform::app_dirs::AppDirs& dirs,
                                              const CollectionInputs& inputs) {
  return register_all(scheduler, inputs, screenshot_fidelity(dirs));
}

}  // namespace qv_agentd::collectors
