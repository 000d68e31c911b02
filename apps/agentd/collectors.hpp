#pragma once

// Which collectors the agent runs and how often. The registration table keeps
// each collector with its interval; every collector is checked against the
// granted capabilities, wrapped in a CollectorJob with its gate and schedule
// and handed to the scheduler. Composition calls assemble once, right after
// spawning "sync-engine", and keeps the handles behind it so that shutdown
// stops the jobs in this order.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qv_collectors/idle.hpp"
#include "qv_collectors/runner.hpp"
#include "qv_collectors/screenshot_fidelity.hpp"
#include "qv_collectors/tracked_interval.hpp"
#include "qv_core/ports.hpp"
#include "qv_platform/app_dirs.hpp"
#include "qv_scheduler/scheduler.hpp"

namespace qv_agentd::collectors {

inline constexpr std::string_view kLogTarget = "qv_agentd::composition";
inline constexpr std::string_view kFidelityKey = "screenshots.fidelity";
// For end-to-end tests only: a shorter idle threshold, in whole seconds.
inline constexpr const char* kIdleThresholdVariable = "QUELVARA_TEST_IDLE_THRESHOLD_SECONDS";

using qv_collectors::ScreenshotFidelity;
using qv_core::ports::collector::Capability;

// What the collectors and their jobs are built from.
struct CollectionInputs {
  qv_core::DeviceId device_id;
  std::shared_ptr<qv_core::ports::EventPublisher> publisher;
  std::shared_ptr<const qv_core::ports::Clock> clock;
  // Open while tracking is active.
  std::shared_ptr<qv_core::ports::CollectionGate> tracking;
  // The screenshot gate (its inner gate is the tracking gate).
  std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_gate;
  // Where probes and image work run: an executor of their own, never an io
  // thread, nor the pool of the secret store, config reads and sync.
  boost::asio::any_io_executor probes;
  // Starts the probe executor's thread on first use; may be empty.
  std::function<void()> start_probes;
  // The idle collector's threshold.
  std::chrono::milliseconds idle_threshold = qv_collectors::idle::kAgentThreshold;
  // Told when input that could be read has been unreadable for that long;
  // may be empty.
  qv_collectors::idle::InputLostReport on_input_lost{};
};

// One row of the registration table: a collector and its interval.
struct Registration {
  std::shared_ptr<qv_core::ports::Collector> collector;
  std::chrono::seconds interval;
};

// The idle threshold: the agent's 600 s, or the test setting's whole seconds
// when it is a number from 1 to 600 (it can only shorten the wait).
std::chrono::milliseconds idle_threshold(const std::optional<std::string>& test_setting);

// ActiveWindowInspection, InputActivityDetection, SystemMetrics, ScreenCapture.
std::set<Capability> granted_capabilities();

// "full" / "legible" -> Full, "blurred" / "blur" -> Blurred, after trimming
// white space and ASCII case; nothing for any other text.
std::optional<ScreenshotFidelity> parse_fidelity(std::string_view text);

// "screenshots.fidelity" of config.toml, read afresh; full when it is not
// set, with a warning when it is set to anything unknown. Logs the mode.
ScreenshotFidelity screenshot_fidelity(const qv_platform::app_dirs::AppDirs& dirs);

// The table, in registration order, with each collector's own probe. The
// probes and collectors share one Cancellation: stopping any of the jobs
// (the agent's stop asks all of them) ends every probe wait in progress.
std::vector<Registration> registration_table(const CollectionInputs& inputs, ScreenshotFidelity fidelity);

// The jobs of the collectors that the registry accepts (refusals are logged
// and left out), in table order: a collector that needs ScreenCapture gets
// the screenshot gate and no jitter, every other one the tracking gate and a
// jitter of a fifth of its interval's seconds, at least one second.
std::vector<std::shared_ptr<qv_collectors::runner::CollectorJob>> build_jobs(const CollectionInputs& inputs,
                                                                            std::vector<Registration> table,
                                                                            const std::set<Capability>& granted);

// Builds the table's jobs and spawns them; the handles in schedule order.
std::vector<qv_scheduler::JobHandle> register_all(const qv_scheduler::Scheduler& scheduler,
                                                  const CollectionInputs& inputs, ScreenshotFidelity fidelity);

// The one entry point of composition: the fidelity, then register_all.
std::vector<qv_scheduler::JobHandle> assemble(const qv_scheduler::Scheduler& scheduler,
                                              const qv_platform::app_dirs::AppDirs& dirs,
                                              const CollectionInputs& inputs);

}  // namespace qv_agentd::collectors
