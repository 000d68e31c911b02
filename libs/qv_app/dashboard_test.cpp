/*
 * Tests the dashboard over a real storage opened in a temporary directory, with a fake clock, a
 * deductions cell, and real timer, tracking and idle watchdog services that share one journal. The
 * make helper builds a Dashboard for a named zone and can swap in an outbox that cannot count or a
 * time entry store without totals. Entries are inserted straight into storage and deductions
 * stored straight into the cell, then recorded_today_seconds is driven synchronously. The
 * remaining tests cover the full report, the deductions wake and store failures.
 */
#include "qv_app/dashboard.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "qv_app/work.hpp"
#include "qv_storage/storage.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/repositories.hpp"
#include "qv_testing/testing.hpp"

namespace qv_app::dashboard {
namespace {

using qv_core::Timestamp;
using qv_core::UserId;
using qv_core::WallDuration;
using qv_testing::run_sync;

// Parses an RFC 3339 instant; a bad literal fails the current test and returns a default Timestamp
// so the test can go on.
Timestamp at(const char* text) {
  auto t = Timestamp::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Timestamp{});
}

// An outbox that cannot be counted (a broken database).
class BrokenOutbox final : public qv_core::ports::OutboxRepository {
 public:
  qv_core::Task<qv_core::Status> enqueue(qv_core::event::EventEnvelope) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Result<qv_core::ports::DueEntries>> due(Timestamp, std::uint32_t, qv_core::ports::RetryLadder) override {
    co_return qv_core::ports::DueEntries{};
  }
  qv_core::Task<qv_core::Status> remove(std::vector<qv_core::Uuid>) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Status> record_retry(qv_core::Uuid, Timestamp) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Status> record_retries(std::vector<Retry>) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Status> record_retry_of_row(std::int64_t, Timestamp) override { co_return qv_core::Status{}; }
  // Only count fails; every other outbox call succeeds with nothing, so a failed report can come
  // only from counting.
  qv_core::Task<qv_core::Result<std::uint64_t>> count() override {
    co_return qv_core::fail(qv_core::CoreError::dependency_unavailable("storage", "disk I/O error"));
  }
};

// Time entries whose total cannot be read.
class NoTotals final : public qv_core::ports::TimeEntryRepository {
 public:
  qv_core::Task<qv_core::Status> insert(qv_core::model::TimeEntry) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Status> update(qv_core::model::TimeEntry) override { co_return qv_core::Status{}; }
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::TimeEntry>>> get(qv_core::TimeEntryId) override {
    co_return std::nullopt;
  }
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::TimeEntry>>> open_for_user(UserId) override {
    co_return std::nullopt;
  }
  // Only the total fails; the report is expected to survive this and show 0 recorded.
  qv_core::Task<qv_core::Result<WallDuration>> total_closed_duration(UserId, Timestamp, Timestamp) override {
    co_return qv_core::fail(qv_core::CoreError::dependency_unavailable("storage", "disk I/O error"));
  }
};

class DashboardTest : public ::testing::Test {
 protected:
  DashboardTest() {
    // Opened against the fixture's pool; a failed open is reported, and storage then stays null.
    auto opened = qv_storage::Storage::open_blocking(pool, dir / "quelvara.db");
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().display());
    if (opened) storage = *opened;
    auto journal = std::make_shared<qv_app::publishing::AnnouncingJournal>(storage, publisher);
    timer = std::make_shared<qv_app::timer::TimerService>(storage, journal, clock, device);
    tracking = std::make_shared<qv_app::tracking::TrackingService>(journal, clock, device);
    // Built on the same timer and tracking; only the WorkService's idle watchdog is kept by the
    // fixture.
    watchdog = std::make_shared<qv_app::work::WorkService>(timer, tracking, nullptr, journal, nullptr)->idle_watchdog();
  }
  ~DashboardTest() override {
    // The storage is released before join waits for the pool's two threads.
    storage.reset();
    pool.join();
  }

  std::shared_ptr<Dashboard> make(std::string zone,
                                  std::shared_ptr<qv_core::ports::OutboxRepository> outbox = nullptr,
                                  std::shared_ptr<qv_core::ports::TimeEntryRepository> entries = nullptr) {
    // A null outbox or entries falls back to the real storage, which serves as both; the cell is
    // the deductions reader, and no wake notification is passed.
    return std::make_shared<Dashboard>(timer, tracking, outbox ? outbox : storage, clock, watchdog,
                                       entries ? entries : storage,
                                       std::make_shared<day_zone::NamedDayZone>(std::move(zone)), cell);
  }

  // A closed entry of the user that started at `start` and lasted `millis`.
  void add_closed(UserId who, Timestamp start, std::uint64_t millis) {
    qv_core::model::TimeEntry e;
    e.id = qv_core::TimeEntryId::new_v7();
    e.user_id = who;
    e.device_id = device;
    e.started_at = start;
    e.duration = WallDuration::from_millis(millis);
    // Setting ended_at is the step add_open leaves out, and the tests expect only entries like
    // this one to count as closed.
    e.ended_at = start.saturating_add(e.duration);
    ASSERT_TRUE(run_sync(storage->insert(e)));
  }
  void add_open(UserId who, Timestamp start) {
    qv_core::model::TimeEntry e;
    e.id = qv_core::TimeEntryId::new_v7();
    e.user_id = who;
    e.device_id = device;
    e.started_at = start;
    // A still-running entry with a large 5000-second duration, which would show up in the total if
    // open entries were counted.
    e.duration = WallDuration::from_secs(5000);
    ASSERT_TRUE(run_sync(storage->insert(e)));
  }

  void deduct(const char* zone, const char* instant, std::uint64_t seconds) {
    // Stores the figure under the local day the instant falls in for the zone; each call replaces
    // the cell's single figure.
    cell->store(day_zone::day_bounds_in(zone, at(instant))->local_day, seconds);
  }

  std::uint64_t recorded(const std::shared_ptr<Dashboard>& d, std::optional<UserId> who) {
    return run_sync(d->recorded_today_seconds(who));
  }

  qv_testing::TempDir dir{"qv-dashboard"};
  boost::asio::thread_pool pool{2};
  std::shared_ptr<qv_storage::Storage> storage;
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>(at("2025-06-10T10:00:00Z"));
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();
  UserId user = UserId::new_v7();
  std::shared_ptr<qv_app::timer::TimerService> timer;
  std::shared_ptr<qv_app::tracking::TrackingService> tracking;
  std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> watchdog;
  std::shared_ptr<day_deductions::DeductionsCell> cell = std::make_shared<day_deductions::DeductionsCell>();
};

// Europe/Berlin in June is UTC+2: the local day of 2025-06-10 runs from
// 2025-06-09T22:00:00Z to 2025-06-10T22:00:00Z.

TEST_F(DashboardTest, RecordedTodayIsWholeSecondsMinusTodaysDeductions) {
  auto d = make("Europe/Berlin");
  add_closed(user, at("2025-06-10T06:00:00Z"), 1'800'400);
  add_closed(user, at("2025-06-10T08:00:00Z"), 1'800'500);  // 3600.9 s in all
  // 1,800,400 ms plus 1,800,500 ms is 3,600,900 ms, cut to whole seconds: 3600, not rounded up to
  // 3601.
  EXPECT_EQ(recorded(d, user), 3600u);

  deduct("Europe/Berlin", "2025-06-10T10:00:00Z", 600);
  // 3600 recorded minus 600 deducted gives 3000.
  EXPECT_EQ(recorded(d, user), 3000u);

  deduct("Europe/Berlin", "2025-06-10T10:00:00Z", 3600);
  EXPECT_EQ(recorded(d, user), 0u);
  deduct("Europe/Berlin", "2025-06-10T10:00:00Z", 3601);
  EXPECT_EQ(recorded(d, user), 0u);  // never negative, never wrapped
  deduct("Europe/Berlin", "2025-06-10T10:00:00Z", UINT64_MAX);
  EXPECT_EQ(recorded(d, user), 0u);

  // Nobody signed in: nothing, whatever is stored and deducted.
  deduct("Europe/Berlin", "2025-06-10T10:00:00Z", 0);
  EXPECT_EQ(recorded(d, std::nullopt), 0u);
}

TEST_F(DashboardTest, YesterdaysDeductionsDoNotCountToday) {
  auto d = make("Europe/Berlin");
  add_closed(user, at("2025-06-10T06:00:00Z"), 3'600'000);
  deduct("Europe/Berlin", "2025-06-09T10:00:00Z", 600);  // fetched yesterday
  // The deduction belongs to the previous local day, so today's full 3600 seconds stand.
  EXPECT_EQ(recorded(d, user), 3600u);
}

TEST_F(DashboardTest, OnlyClosedEntriesOfTheUserThatStartedToday) {
  auto d = make("Europe/Berlin");
  add_closed(user, at("2025-06-09T21:59:59Z"), 7'200'000);  // one second before local midnight, ends after it
  add_closed(user, at("2025-06-09T22:00:00Z"), 10'000);     // at local midnight: today
  add_closed(user, at("2025-06-10T21:59:59Z"), 20'000);     // the last second of today
  add_closed(user, at("2025-06-10T22:00:00Z"), 40'000);     // tomorrow
  add_closed(UserId::new_v7(), at("2025-06-10T09:00:00Z"), 80'000);  // someone else
  add_open(user, at("2025-06-10T09:30:00Z"));                        // still running
  // Only the 10 s and 20 s entries count, giving 30; the entry that began before local midnight is
  // left out even though it runs into today.
  EXPECT_EQ(recorded(d, user), 30u);
}

TEST_F(DashboardTest, LocalDayAcrossClockChanges) {
  struct Row {
    const char* zone;
    const char* now;
    const char* start;  // the local day's first instant, from zdump -v
    const char* end;    // start + 24 h
  };
  const Row rows[] = {
      // Europe/Berlin  Sun Mar 30 01:00:00 2025 UT = Sun Mar 30 03:00:00 2025 CEST: a 23-hour local day,
      // so the 24 hours run to local 01:00 of the 31st.
      {"Europe/Berlin", "2025-03-30T10:00:00Z", "2025-03-29T23:00:00Z", "2025-03-30T23:00:00Z"},
      // America/Sao_Paulo  Sun Nov  4 03:00:00 2018 UT = Sun Nov  4 01:00:00 2018 -02: midnight skipped,
      // the day starts at local 01:00.
      {"America/Sao_Paulo", "2018-11-04T12:00:00Z", "2018-11-04T03:00:00Z", "2018-11-05T03:00:00Z"},
      // America/Havana  Sun Nov  3 04:59:59 2024 UT = Sun Nov  3 00:59:59 2024 CDT, then
      // 05:00:00 UT = 00:00:00 CST: midnight twice, the earlier one counts.
      {"America/Havana", "2024-11-03T15:00:00Z", "2024-11-03T04:00:00Z", "2024-11-04T04:00:00Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.zone);
    auto d = make(row.zone);
    // The clock is moved into each zone's transition day so the bounds are taken for that day.
    clock->set(at(row.now));
    const UserId who = UserId::new_v7();
    const Timestamp start = at(row.start);
    const Timestamp end = at(row.end);
    // One entry just before the local day, one at its first second, one at its last second and one
    // at the next day's start: only the 2 s and 4 s entries count, giving 6.
    add_closed(who, *Timestamp::from_unix(start.unix_secs() - 1, 0), 1'000);  // before the day
    add_closed(who, start, 2'000);                                            // its first second
    add_closed(who, *Timestamp::from_unix(end.unix_secs() - 1, 0), 4'000);    // its last second
    add_closed(who, end, 8'000);                                              // the next day
    EXPECT_EQ(recorded(d, who), 6u);
  }
}

TEST_F(DashboardTest, NoLocalDayCountsNothing) {
  // An unknown zone name gives no local day, so recorded_today_seconds returns 0 before reading
  // any total.
  auto d = make("Mars/Olympus_Mons");
  add_closed(user, at("2025-06-10T06:00:00Z"), 3'600'000);
  EXPECT_EQ(recorded(d, user), 0u);
}

// A report for a signed-in user reads today's figure, which tells the
// deductions refresh to ask again; a report for nobody does not.
TEST_F(DashboardTest, AReportForAUserAsksForTodaysDeductions) {
  boost::asio::io_context io;
  // Bound to an io_context that is never run; try_take shows whether a wake happened without
  // waiting.
  auto wanted = std::make_shared<qv_core::OneSlotNotification>(io.get_executor());
  auto d = std::make_shared<Dashboard>(timer, tracking, storage, clock, watchdog, storage,
                                       std::make_shared<day_zone::NamedDayZone>("Europe/Berlin"), cell, wanted);
  ASSERT_TRUE(run_sync(d->health_report(std::nullopt)));
  // For nobody, recorded_today_seconds returns before it reaches the wake.
  EXPECT_FALSE(wanted->try_take());
  ASSERT_TRUE(run_sync(d->health_report(user)));
  EXPECT_TRUE(wanted->try_take());
}

TEST_F(DashboardTest, HealthReport) {
  auto d = make("Europe/Berlin");
  // 3600.9 s is cut to 3600, and the 600 s deduction below leaves the 3000 the report is expected
  // to show.
  add_closed(user, at("2025-06-10T06:00:00Z"), 3'600'900);
  deduct("Europe/Berlin", "2025-06-10T10:00:00Z", 600);
  ASSERT_TRUE(run_sync(timer->start(user, std::nullopt, std::nullopt, std::nullopt)));
  ASSERT_TRUE(run_sync(tracking->start()));
  auto envelope = qv_core::event::EventEnvelope::make(qv_core::event::SyncRequested{"manual"}, device,
                                                      qv_core::Uuid::new_v7(), clock->now());
  ASSERT_TRUE(run_sync(storage->enqueue(envelope)));
  d->screenshot_count()->fetch_add(3);
  // 90 seconds on the clock move both the report time and the running timer's elapsed time.
  clock->advance_secs(90);

  auto report = run_sync(d->health_report(user));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->as_of, at("2025-06-10T10:01:30Z"));
  EXPECT_TRUE(report->timer.state.is_running());
  EXPECT_EQ(report->timer.elapsed, WallDuration::from_secs(90));  // the running entry is not "recorded"
  EXPECT_TRUE(report->tracking.state.is_active());
  // TimerStarted and TrackingStarted, queued by the services, and the one above.
  EXPECT_EQ(report->pending_sync_entries, 3u);
  EXPECT_EQ(report->screenshot_count, 3u);
  EXPECT_FALSE(report->pending_idle_decision);
  EXPECT_EQ(report->recorded_today_seconds, 3000u);

  // An idle decision shows; signed out shows 0 recorded.
  run_sync(watchdog->on_idle(true, WallDuration::from_secs(600)));
  auto signed_out = run_sync(d->health_report(std::nullopt));
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->pending_idle_decision, WallDuration::from_secs(600));
  EXPECT_EQ(signed_out->recorded_today_seconds, 0u);
  // The screenshot count is shared across reports and not tied to a user.
  EXPECT_EQ(signed_out->screenshot_count, 3u);
}

TEST_F(DashboardTest, FailuresOfTheStores) {
  // The outbox count fails the report; an unreadable total only zeroes the figure.
  auto broken = make("Europe/Berlin", std::make_shared<BrokenOutbox>());
  // BrokenOutbox makes the count fail, and that error becomes the report's error.
  auto failed = run_sync(broken->health_report(user));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "dependency 'storage' unavailable: disk I/O error");

  auto no_totals = make("Europe/Berlin", nullptr, std::make_shared<NoTotals>());
  auto report = run_sync(no_totals->health_report(user));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->recorded_today_seconds, 0u);
}

}  // namespace
}  // namespace qv_app::dashboard
