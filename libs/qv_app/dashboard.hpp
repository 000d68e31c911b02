#pragma once

// The health report the desktop polls: timer and tracking snapshots, events
// waiting for delivery, screenshots since the agent started, a pending idle
// decision, and the seconds the signed-in user has recorded today after the
// server's deductions. Building a report changes nothing; it only tells the
// deductions refresh that the figure is being read.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "qv_app/day_deductions.hpp"
#include "qv_app/day_zone.hpp"
#include "qv_app/idle_watchdog.hpp"
#include "qv_app/timer.hpp"
#include "qv_app/tracking.hpp"
#include "qv_core/error.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/records.hpp"

namespace qv_app::dashboard {

using qv_core::records::HealthReport;

// Screenshots recorded since the agent started; the screenshot activity
// bridge adds to it, the report reads it. Never reset.
using ScreenshotCounter = std::atomic<std::uint64_t>;

class Dashboard {
 public:
  // Creates the screenshot counter at 0.
  Dashboard(std::shared_ptr<qv_app::timer::TimerService> timer,
            std::shared_ptr<qv_app::tracking::TrackingService> tracking,
            std::shared_ptr<qv_core::ports::OutboxRepository> outbox,
            std::shared_ptr<const qv_core::ports::Clock> clock,
            std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> idle_watchdog,
            std::shared_ptr<qv_core::ports::TimeEntryRepository> time_entries,
            std::shared_ptr<const day_zone::DayZone> day_zone,
            std::shared_ptr<const day_deductions::DeductionsReader> deductions,
            std::shared_ptr<qv_core::OneSlotNotification> deductions_wanted = nullptr);
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // One report for the signed-in user (or nobody). Fails only when the
  // outbox cannot be counted.
  qv_core::Task<qv_core::Result<HealthReport>> health_report(std::optional<qv_core::UserId> user);

  // The user's closed entries that started within the current local day, in
  // whole seconds, minus the deductions fetched for that day; never below 0.
  // 0 for nobody, without a local day, or when the total cannot be read.
  // Wakes deductions_wanted: the figure is being read.
  qv_core::Task<std::uint64_t> recorded_today_seconds(std::optional<qv_core::UserId> user);

  // The counter, shared with the screenshot activity bridge.
  const std::shared_ptr<ScreenshotCounter>& screenshot_count() const { return screenshot_count_; }

 private:
  std::shared_ptr<qv_app::timer::TimerService> timer_;
  std::shared_ptr<qv_app::tracking::TrackingService> tracking_;
  std::shared_ptr<qv_core::ports::OutboxRepository> outbox_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> idle_watchdog_;
  std::shared_ptr<qv_core::ports::TimeEntryRepository> time_entries_;
  std::shared_ptr<const day_zone::DayZone> day_zone_;
  std::shared_ptr<const day_deductions::DeductionsReader> deductions_;
  std::shared_ptr<qv_core::OneSlotNotification> deductions_wanted_;
  std::shared_ptr<ScreenshotCounter> screenshot_count_;
};

}  // namespace qv_app::dashboard
