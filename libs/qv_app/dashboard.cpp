/*
 * Builds the dashboard's health report by gathering the timer, tracking and idle watchdog
 * snapshots, the outbox count, the screenshot counter and today's recorded seconds into one
 * HealthReport. recorded_today_seconds combines the time entry total, the day zone's local bounds
 * and the deductions reader, and pokes the deductions notification on each read for a user.
 */
#include "qv_app/dashboard.hpp"

#include <utility>

#include "qv_core/try.hpp"

namespace qv_app::dashboard {

using qv_core::Result;
using qv_core::Task;

Dashboard::Dashboard(std::shared_ptr<qv_app::timer::TimerService> timer,
                     std::shared_ptr<qv_app::tracking::TrackingService> tracking,
                     std::shared_ptr<qv_core::ports::OutboxRepository> outbox,
                     std::shared_ptr<const qv_core::ports::Clock> clock,
                     std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> idle_watchdog,
                     std::shared_ptr<qv_core::ports::TimeEntryRepository> time_entries,
                     std::shared_ptr<const day_zone::DayZone> day_zone,
                     std::shared_ptr<const day_deductions::DeductionsReader> deductions,
                     std::shared_ptr<qv_core::OneSlotNotification> deductions_wanted)
    : timer_(std::move(timer)),
      tracking_(std::move(tracking)),
      outbox_(std::move(outbox)),
      clock_(std::move(clock)),
      idle_watchdog_(std::move(idle_watchdog)),
      time_entries_(std::move(time_entries)),
      day_zone_(std::move(day_zone)),
      deductions_(std::move(deductions)),
      deductions_wanted_(std::move(deductions_wanted)),
      screenshot_count_(std::make_shared<ScreenshotCounter>(0)) {}

Task<Result<HealthReport>> Dashboard::health_report(std::optional<qv_core::UserId> user) {
  HealthReport report;
  report.as_of = clock_->now();
  report.timer = co_await timer_->snapshot();
  report.tracking = co_await tracking_->snapshot();
  // The outbox count is the only step here whose failure fails the whole report; the snapshots and
  // today's figure have no error path.
  QV_CO_AWAIT_TRY(pending, outbox_->count());
  report.pending_sync_entries = pending;
  // A relaxed load is enough: the counter is read on its own, with no other data ordered against
  // it.
  report.screenshot_count = screenshot_count_->load(std::memory_order_relaxed);
  report.pending_idle_decision = co_await idle_watchdog_->pending();
  report.recorded_today_seconds = co_await recorded_today_seconds(user);
  co_return report;
}

Task<std::uint64_t> Dashboard::recorded_today_seconds(std::optional<qv_core::UserId> user) {
  if (!user) co_return 0;
  // The wake comes before the day bounds are checked, so even a zone without a local day still
  // asks for a refresh.
  if (deductions_wanted_) deductions_wanted_->wake();
  const auto today = day_zone_->day_bounds(clock_->now());
  if (!today) co_return 0;
  auto total = co_await time_entries_->total_closed_duration(*user, today->start, today->end);
  // An unreadable total counts as nothing recorded; the report still stands.
  const std::uint64_t recorded = total ? total->secs() : 0;
  const std::uint64_t deducted = deductions_->deducted_seconds_for(*today);
  // Saturates at 0: 3600 recorded with 3601 deducted gives 0 instead of wrapping around near
  // UINT64_MAX.
  co_return recorded > deducted ? recorded - deducted : 0;
}

}  // namespace qv_app::dashboard
