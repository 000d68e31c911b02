#pragma once

// "Idle Detection": whether the user counts as idle (no input for at least
// the threshold) and for how long, one reading per run.
//
// Input that could be read and then cannot (the X server crashed, the user
// logged out of the desktop while the agent runs on) is no reading, so no
// observation; but nobody can be working at a display that is gone. The
// tracked time since the readings stopped counts as time away, and once it
// reaches the threshold it is reported as an idle reading would be: the
// timer then pauses with the same away-time decision. Input that was never
// readable (a Wayland desktop without an idle facility) has not stopped and
// counts as nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "qv_collectors/probe_work.hpp"
#include "qv_collectors/stoppable.hpp"
#include "qv_core/ports.hpp"
#include "qv_platform/probes.hpp"

namespace qv_collectors::idle {

inline constexpr std::chrono::seconds kAgentThreshold{600};

// The time between two runs that found input unreadable counts as away only
// up to this long: a longer gap means the job did not run in between
// (tracking was paused or stopped, or the machine slept), and that time was
// not tracked.
inline constexpr std::chrono::seconds kLongestUnreadStep{60};

// Told the time away once unreadable input has lasted the threshold of
// tracked time; awaited by the collection.
using InputLostReport = std::function<qv_core::Task<void>(qv_core::WallDuration away)>;

// The payload of one reading: idle when at least `threshold` (exactly the
// threshold counts), the time cut to whole milliseconds.
qv_core::model::IdleStatus idle_status(std::chrono::milliseconds idle, std::chrono::milliseconds threshold);

class IdleCollector final : public qv_core::ports::Collector, public qv_collectors::Stoppable {
 public:
  // on_input_lost may be empty: unreadable input then only goes unreported.
  IdleCollector(std::shared_ptr<qv_platform::IdleTimeProbe> probe, std::shared_ptr<const qv_core::ports::Clock> clock,
                qv_core::DeviceId device_id, std::chrono::milliseconds threshold, ProbeWork work,
                InputLostReport on_input_lost = {});

  const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
  // One idle_status observation, or none when the idle time could not be
  // read (no display, no answer, a stop): an unread time is not zero idle.
  // Never fails. An unreadable run after readable ones counts towards the
  // time away (see above), and reports it once it reaches the threshold.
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
  InputLostReport on_input_lost_;

  // The time away since input stopped being readable; its own lock, as runs
  // may resume on any thread (they never overlap).
  std::mutex mu_;
  bool ever_read_ = false;                       // guarded by mu_
  std::optional<qv_core::Timestamp> unread_at_;  // guarded by mu_: the last run that found it unreadable
  qv_core::WallDuration unread_for_;             // guarded by mu_

  // The time away to report now, if the threshold is reached; counts this
  // run's reading (none: unreadable) towards it.
  std::optional<qv_core::WallDuration> note_reading(bool read, qv_core::Timestamp now);
};

}  // namespace qv_collectors::idle
