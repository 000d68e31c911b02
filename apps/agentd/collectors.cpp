#include "collectors.hpp"

#include <algorithm>
#include <cctype>

#include "qv_collectors/active_window.hpp"
#include "qv_collectors/activity_level.hpp"
#include "qv_collectors/idle.hpp"
#include "qv_collectors/registry.hpp"
#include "qv_collectors/screenshot.hpp"
#include "qv_collectors/system_info.hpp"
#include "qv_core/log.hpp"
#include "qv_platform/config.hpp"
#include "qv_platform/screen_capture.hpp"
#include "qv_platform/system_info.hpp"
#include "qv_platform/input_probe.hpp"
#include "qv_platform/x11_window.hpp"

namespace qv_agentd::collectors {

using namespace std::chrono_literals;
using qv_core::WallDuration;

namespace {

// Length of the Unicode white space (White_Space property) at the start of
// s, 0 when there is none.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // Multi-byte spaces: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (b0 == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Length of the Unicode white space at the end of s.
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n : {1u, 2u, 3u}) {
    if (s.size() >= n && space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::set<Capability> granted_capabilities() {
  return {Capability::ActiveWindowInspection, Capability::InputActivityDetection, Capability::SystemMetrics,
          Capability::ScreenCapture};
}

std::optional<ScreenshotFidelity> parse_fidelity(std::string_view text) {
  std::string lowered(trim_unicode(text));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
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
  namespace c = qv_collectors::collectors;
  std::vector<Registration> table;
  table.push_back({std::make_shared<c::active_window::ActiveWindowCollector>(
                       std::make_shared<qv_platform::x11::X11FocusedWindowProbe>(), in.clock, in.device_id,
                       in.blocking),
                   10s});
  table.push_back({std::make_shared<c::idle::IdleCollector>(qv_platform::make_input_probe(),
                                                            in.clock, in.device_id, c::idle::kAgentThreshold,
                                                            in.blocking),
                   15s});
  table.push_back({std::make_shared<c::system_info::SystemInfoCollector>(
                       [] { return qv_platform::system_info::read(); }, in.clock, in.device_id, in.blocking),
                   21600s});
  // An input probe of its own: the two input collectors never share a connection.
  table.push_back({std::make_shared<c::activity_level::ActivityLevelCollector>(
                       qv_platform::make_input_probe(), in.clock, in.device_id,
                       c::activity_level::kAgentWindow, c::activity_level::kAgentSampleInterval, in.blocking),
                   1s});
  table.push_back({std::make_shared<c::screenshot::ScreenshotCollector>(qv_platform::make_screen_capture_probe(),
                                                                        in.clock, in.device_id, fidelity, in.blocking),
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
