/*
 * Drives each of the three bridges against a real event bus and checks what it leaves behind:
 * kicker wake-ups, watchdog decisions, a counter, log lines, and an outbox that stays empty. Most
 * tests keep one order: subscribe through the fixture, publish, start run on the Runner, then
 * reset the fixture's bus so that run drains what it holds and ends. The Watched fixture wires an
 * idle watchdog over real timer and tracking services whose events land in a recording publisher.
 * The last tests cover stopping bridges through their owner while the bus lives on, and a
 * subscriber port that refuses.
 */
#include "bridges.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv_app/idle_watchdog.hpp"
#include "qv_app/work.hpp"
#include "qv_app/timer.hpp"
#include "qv_app/tracking.hpp"
#include "qv_bus/bus.hpp"
#include "qv_storage/storage.hpp"
#include "qv_testing/process.hpp"
#include "qv_testing/repositories.hpp"
#include "qv_core/async/owned_task.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/samples.hpp"
#include "qv_testing/testing.hpp"

namespace qv_agentd {
namespace {

namespace asio = boost::asio;
namespace ev = qv_core::event;
namespace model = qv_core::model;
namespace samples = qv_testing::samples;
using namespace std::chrono_literals;
using qv_core::Status;
using qv_core::Task;
using qv_core::WallDuration;
using qv_testing::LogCapture;
using qv_testing::Runner;

// Waits for a detached-style task to end; a task that does not end fails the
// test (a hang is a fault, never a figure).
void expect_ends(std::future<void>& done) {
  // Thirty seconds is far beyond any real drain, so hitting it means the task hung rather than ran
  // slowly.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the bridge did not end";
  // get() rethrows whatever exception the future holds, so a bridge that throws fails the test
  // here as well.
  done.get();
}

// The real database, to show what the bridges write: nothing.
class Db final {
 public:
  // The database file sits in the temporary directory, and the storage opens on pool_; a failed
  // open throws, which fails the fixture's construction.
  Db() {
    auto opened = qv_storage::Storage::open_blocking(pool_, dir_.path() / "quelvara.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    storage_ = std::move(*opened);
  }
  // The storage is released before the pool it was opened on is joined.
  ~Db() {
    storage_.reset();
    pool_.join();
  }
  // A failed count is reported as a test failure and then read as 0.
  std::uint64_t outbox_rows() {
    auto n = qv_testing::run_sync(storage_->count());
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }

 private:
  // Declaration order sets destruction order: storage, then pool, then directory, so the directory
  // is removed only after everything using it has gone.
  qv_testing::TempDir dir_{"qv-bridges"};
  asio::thread_pool pool_{2};
  std::shared_ptr<qv_storage::Storage> storage_;
};

// Envelopes with their own ids, in the order given, a millisecond apart so the
// outbox keeps their order.
ev::EventEnvelope envelope_of(ev::DomainEvent event) {
  // Static and atomic, so every envelope in the test binary gets a later timestamp than the one
  // before: fetch_add returns the old value, giving the base, then base + 1, and so on.
  static std::atomic<std::int64_t> millis{1'741'064'767'000};
  return ev::EventEnvelope::make(std::move(event), samples::kDevice, qv_core::Uuid::new_v7(),
                                 qv_core::Timestamp::from_epoch_millis(millis.fetch_add(1)));
}

// Wraps a payload in an Observation with a fresh id and the sample collector, device and time,
// published as ObservationRecorded.
ev::EventEnvelope observed(model::ObservationPayload payload) {
  model::Observation observation{qv_core::Uuid::new_v7(), samples::kCollectorId, samples::kDevice, samples::kWhen,
                                 std::move(payload)};
  return envelope_of(ev::ObservationRecorded{std::move(observation)});
}

model::Screenshot screenshot() { return model::Screenshot{"/9j/4AAQ", 640, 360, false}; }

// The six kinds the persistence bridge must wake the kicker for; every other kind must leave it
// untouched.
const std::vector<ev::EventKind> kWakingKinds = {ev::EventKind::UserLoggedIn, ev::EventKind::UserLoggedOut,
                                                 ev::EventKind::TimerStarted, ev::EventKind::TimerPaused,
                                                 ev::EventKind::TimerResumed, ev::EventKind::TimerStopped};

struct BridgeTest : ::testing::Test {
  // Declared first so it is destroyed last: the kicker's channel belongs to
  // its io_context.
  Runner runner;
  // The fixture holds the bus reference that tests reset to shut the bus down.
  std::shared_ptr<qv_bus::EventBus> bus = *qv_bus::EventBus::create(1024);
  std::shared_ptr<Db> db = std::make_shared<Db>();
  // A one-slot notification: any number of wake-ups before a take fold into one.
  std::shared_ptr<qv_core::OneSlotNotification> kicker =
      std::make_shared<qv_core::OneSlotNotification>(runner.executor());

  // Runs the subscribe task to completion; a real bus is expected to accept, so a null
  // subscription fails the test.
  SubscriptionPtr subscribe(Task<SubscriptionPtr> task) {
    auto subscription = runner.run(std::move(task));
    EXPECT_NE(subscription, nullptr);
    return subscription;
  }
};

// Shows that envelopes published between subscribing and starting run are not lost, and that
// several waking events yield a single stored wake-up.
TEST_F(BridgeTest, PersistenceBridgeWakesOnceForEverythingPublishedRightAfterSubscribing) {
  LogCapture logs;
  auto subscription = subscribe(persistence_bridge::subscribe(*bus));
  // Published before the bridge's task even starts: one of every kind.
  for (auto& event : samples::events()) bus->publish_now(envelope_of(std::move(event)));
  // start hands back a future for a task that keeps running until the bus ends.
  auto done = runner.start(persistence_bridge::run(std::move(subscription), kicker));
  // The bus ends once its last reference is gone; the bridge drains what is
  // held for it first.
  bus.reset();
  expect_ends(done);

  // Woken (the stored wake-ups fold into one).
  EXPECT_TRUE(kicker->try_take());
  // The second take finds the slot empty: the wake-ups from sign-in, sign-out and the timer events
  // folded into the first.
  EXPECT_FALSE(kicker->try_take());
  const auto stopped = logs.find("persistence bridge stopped: event bus has shut down", qv_core::log::Level::Info);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].target, "qv_agentd::persistence_bridge");
  // A clean drain to shutdown logs nothing at ERROR.
  for (const auto& line : logs.lines()) EXPECT_NE(line.level, qv_core::log::Level::Error) << line.message;
}

// Calls wake_kicker_for directly, with no bus; taking after each event empties the slot, so every
// kind is judged on its own.
TEST_F(BridgeTest, EachKindWakesTheKickerAsItShouldAndNothingIsQueuedAgain) {
  for (const auto& event : samples::events()) {
    const ev::EventKind kind = ev::kind_of(event);
    SCOPED_TRACE(std::string(ev::as_str(kind)));
    persistence_bridge::wake_kicker_for(envelope_of(event), *kicker);
    const bool wakes = std::find(kWakingKinds.begin(), kWakingKinds.end(), kind) != kWakingKinds.end();
    EXPECT_EQ(persistence_bridge::wakes_kicker(kind), wakes);
    EXPECT_EQ(kicker->try_take(), wakes);
  }
  // What reaches the bus was committed by its producer; the bridge adds nothing.
  EXPECT_EQ(db->outbox_rows(), 0u);
}

// An idle watchdog over real timer and tracking services, their events recorded.
struct Watched {
  // Records every event the services announce, so a test can list exactly what the watchdog
  // caused.
  std::shared_ptr<qv_testing::RecordingPublisher> publisher = std::make_shared<qv_testing::RecordingPublisher>();
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  std::shared_ptr<qv_testing::InMemoryTimeEntryRepository> entries =
      std::make_shared<qv_testing::InMemoryTimeEntryRepository>();
  // The announcing journal writes to an in-memory journal over the same entries repository and
  // announces each change through the recording publisher.
  std::shared_ptr<qv_app::publishing::AnnouncingJournal> journal = std::make_shared<qv_app::publishing::AnnouncingJournal>(
      std::make_shared<qv_testing::InMemoryJournal>(entries), publisher);
  std::shared_ptr<qv_app::timer::TimerService> timer =
      std::make_shared<qv_app::timer::TimerService>(entries, journal, clock, samples::kDevice);
  std::shared_ptr<qv_app::tracking::TrackingService> tracking =
      std::make_shared<qv_app::tracking::TrackingService>(journal, clock, samples::kDevice);
  // The watchdog comes from a WorkService built over the timer and tracking services, with two
  // dependencies given as nullptr.
  std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> watchdog =
      std::make_shared<qv_app::work::WorkService>(timer, tracking, nullptr, journal, nullptr)->idle_watchdog();
};

TEST_F(BridgeTest, IdleObservationsReachTheWatchdog) {
  const Watched w;
  const auto& publisher = w.publisher;
  const auto& tracking = w.tracking;
  const auto& watchdog = w.watchdog;
  // Tracking must be running for an idle observation to have anything to pause.
  ASSERT_TRUE(runner.run(tracking->start()));
  // Clears the TrackingStarted event, so only what the bridge causes is recorded.
  publisher->clear();

  LogCapture logs;
  auto subscription = subscribe(idle_watchdog_bridge::subscribe(*bus));
  // Not idle, and other payloads and kinds: nothing happens.
  bus->publish_now(observed(model::IdleStatus{false, WallDuration::from_secs(100)}));
  // Not an idle status, so the bridge ignores it.
  bus->publish_now(observed(model::ActiveWindow{"xterm", std::nullopt}));
  // Not an observation at all; the bridge subscribes to ObservationRecorded only.
  bus->publish_now(envelope_of(ev::TrackingStarted{}));
  // Idle: tracking is paused and the decision recorded; the stopped timer stays stopped.
  bus->publish_now(observed(model::IdleStatus{true, WallDuration::from_secs(720)}));
  // A second one while the decision is pending changes nothing.
  bus->publish_now(observed(model::IdleStatus{true, WallDuration::from_secs(900)}));
  auto done = runner.start(idle_watchdog_bridge::run(std::move(subscription), watchdog));
  bus.reset();
  expect_ends(done);

  // The pending decision keeps the first idle span, 720 seconds; the later 900-second one left it
  // as it was.
  EXPECT_EQ(runner.run(watchdog->pending()), WallDuration::from_secs(720));
  // Exactly one event: tracking paused. The timer was never started, so no timer event follows.
  EXPECT_EQ(publisher->kinds(), std::vector<ev::EventKind>{ev::EventKind::TrackingPaused});
  const auto stopped = logs.find("idle watchdog bridge stopped: event bus has shut down", qv_core::log::Level::Info);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].target, "qv_agentd::idle_watchdog_bridge");
}

// An idle observation while tracking is already paused must neither record a decision nor publish
// anything.
TEST_F(BridgeTest, IdleWhileTrackingIsPausedChangesNothing) {
  const Watched w;
  const auto& publisher = w.publisher;
  const auto& tracking = w.tracking;
  const auto& watchdog = w.watchdog;
  ASSERT_TRUE(runner.run(tracking->start()));
  ASSERT_TRUE(runner.run(tracking->pause()));
  publisher->clear();

  auto subscription = subscribe(idle_watchdog_bridge::subscribe(*bus));
  bus->publish_now(observed(model::IdleStatus{true, WallDuration::from_secs(720)}));
  auto done = runner.start(idle_watchdog_bridge::run(std::move(subscription), watchdog));
  bus.reset();
  expect_ends(done);

  EXPECT_EQ(runner.run(watchdog->pending()), std::nullopt);
  EXPECT_TRUE(publisher->kinds().empty());
}

// Of four envelopes, only the two screenshot observations count: an idle observation is ignored,
// and ScreenshotCaptured is a separate event kind, not an observation.
TEST_F(BridgeTest, ScreenshotObservationsRaiseTheCounter) {
  auto counter = std::make_shared<screenshot_activity_bridge::ScreenshotCounter>(0);
  LogCapture logs;
  auto subscription = subscribe(screenshot_activity_bridge::subscribe(*bus));
  bus->publish_now(observed(screenshot()));
  bus->publish_now(observed(model::IdleStatus{true, WallDuration::from_secs(700)}));
  bus->publish_now(envelope_of(ev::ScreenshotCaptured{samples::kCollectorId, "screens/0001.jpg"}));
  bus->publish_now(observed(screenshot()));
  auto done = runner.start(screenshot_activity_bridge::run(std::move(subscription), counter));
  bus.reset();
  expect_ends(done);

  // Two screenshot observations give a count of 2.
  EXPECT_EQ(counter->load(), 2u);
  const auto stopped =
      logs.find("screenshot activity bridge stopped: event bus has shut down", qv_core::log::Level::Info);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].target, "qv_agentd::screenshot_activity_bridge");
}

// Each subscription gets its own copy of every envelope, so one bridge taking an envelope never
// hides it from the others.
TEST_F(BridgeTest, ThreeBridgesOnOneBusEachSeeEveryEnvelope) {
  auto counter = std::make_shared<screenshot_activity_bridge::ScreenshotCounter>(0);
  const Watched w;
  const auto& tracking = w.tracking;
  const auto& watchdog = w.watchdog;
  ASSERT_TRUE(runner.run(tracking->start()));

  // Subscribed as the composition does, before any task starts.
  auto kicker_subscription = subscribe(persistence_bridge::subscribe(*bus));
  auto screenshots = subscribe(screenshot_activity_bridge::subscribe(*bus));
  auto idle = subscribe(idle_watchdog_bridge::subscribe(*bus));
  bus->publish_now(observed(screenshot()));
  bus->publish_now(observed(model::IdleStatus{true, WallDuration::from_secs(650)}));
  bus->publish_now(observed(screenshot()));
  std::vector<std::future<void>> done;
  done.push_back(runner.start(persistence_bridge::run(std::move(kicker_subscription), kicker)));
  done.push_back(runner.start(screenshot_activity_bridge::run(std::move(screenshots), counter)));
  done.push_back(runner.start(idle_watchdog_bridge::run(std::move(idle), watchdog)));
  bus.reset();
  for (auto& d : done) expect_ends(d);

  // Even with the persistence bridge running, nothing is written to the outbox.
  EXPECT_EQ(db->outbox_rows(), 0u);
  EXPECT_EQ(counter->load(), 2u);
  // The idle bridge saw the 650-second observation despite the other two bridges draining the same
  // envelopes.
  EXPECT_EQ(runner.run(watchdog->pending()), WallDuration::from_secs(650));
}

// The agent's stop: the bridges end when their owner asks, while the bus
// still lives, and an idle step under way is finished first.
TEST_F(BridgeTest, OwnedBridgesEndWhenAskedWhileTheBusLivesOn) {
  auto counter = std::make_shared<screenshot_activity_bridge::ScreenshotCounter>(0);
  const Watched w;
  ASSERT_TRUE(runner.run(w.tracking->start()));
  auto kicker_subscription = subscribe(persistence_bridge::subscribe(*bus));
  auto screenshots = subscribe(screenshot_activity_bridge::subscribe(*bus));
  auto idle = subscribe(idle_watchdog_bridge::subscribe(*bus));
  // Each bridge is wrapped in an OwnedTask so the test can stop it without the bus shutting down.
  std::vector<qv_core::OwnedTask> owned;
  auto idle_run = idle_watchdog_bridge::run(std::move(idle), w.watchdog);
  owned.push_back(qv_core::OwnedTask::spawn(runner.executor(), std::move(idle_run)));
  auto screenshot_run = screenshot_activity_bridge::run(std::move(screenshots), counter);
  owned.push_back(qv_core::OwnedTask::spawn(runner.executor(), std::move(screenshot_run)));
  auto kicker_wake_ups = persistence_bridge::run(std::move(kicker_subscription), kicker);
  owned.push_back(qv_core::OwnedTask::spawn(runner.executor(), std::move(kicker_wake_ups)));
  bus->publish_now(observed(screenshot()));
  bus->publish_now(observed(model::IdleStatus{true, WallDuration::from_secs(300)}));

  // Asked right away: whatever the idle bridge had begun, it finished.
  runner.run(qv_core::stop_in_order(std::move(owned)));
  // The idle step either ran fully or never began: a pending decision and paused tracking must go
  // together.
  const auto pending = runner.run(w.watchdog->pending());
  const bool paused = runner.run(w.tracking->state()).is_paused();
  EXPECT_EQ(pending.has_value(), paused);
  // The bus reference was never reset, so the bridges ended only because their owner asked.
  EXPECT_TRUE(bus);  // nothing needed the bus to end
}

// A subscriber port that refuses, to show what each bridge says then.
class RefusingSubscriber final : public qv_core::ports::EventSubscriber {
 public:
  // Always fails, with the same error the tests expect to see logged.
  Task<qv_core::Result<std::unique_ptr<qv_core::ports::EventSubscription>>> subscribe(
      std::vector<ev::EventKind>) override {
    co_return qv_core::fail(qv_core::CoreError::dependency_unavailable("event bus", "closed"));
  }
};

// For each bridge, a refused subscription gives nullptr and run ends at once; together they log
// exactly one ERROR line.
TEST_F(BridgeTest, RefusedSubscriptionIsOneErrorAndTheTaskEnds) {
  RefusingSubscriber refusing;
  struct Case {
    std::function<Task<SubscriptionPtr>()> subscribe;
    std::function<Task<void>(SubscriptionPtr)> run;
    const char* target;
    const char* message;
  };
  auto counter = std::make_shared<screenshot_activity_bridge::ScreenshotCounter>(0);
  const std::vector<Case> cases = {
      {[&] { return persistence_bridge::subscribe(refusing); },
       [&](SubscriptionPtr s) { return persistence_bridge::run(std::move(s), kicker); },
       "qv_agentd::persistence_bridge",
       "persistence bridge failed to subscribe to the event bus; no events will be persisted"},
      {[&] { return idle_watchdog_bridge::subscribe(refusing); },
       [&](SubscriptionPtr s) { return idle_watchdog_bridge::run(std::move(s), nullptr); },
       "qv_agentd::idle_watchdog_bridge",
       "idle watchdog bridge failed to subscribe to the event bus; idle auto-pause will never fire"},
      {[&] { return screenshot_activity_bridge::subscribe(refusing); },
       [&](SubscriptionPtr s) { return screenshot_activity_bridge::run(std::move(s), counter); },
       "qv_agentd::screenshot_activity_bridge",
       "screenshot activity bridge failed to subscribe to the event bus; the \"screenshot taken\" notification "
       "will never fire"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The subscribe step logs the single ERROR line.
    auto subscription = runner.run(c.subscribe());
    EXPECT_EQ(subscription, nullptr);
    // Given the null subscription, run must return without logging anything further; the line
    // count below checks this.
    runner.run(c.run(std::move(subscription)));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.target;
    EXPECT_EQ(lines[0].level, qv_core::log::Level::Error);
    EXPECT_EQ(lines[0].target, c.target);
    EXPECT_EQ(lines[0].message, c.message);
    // The error's display text is carried as the log line's only field, under "error".
    EXPECT_EQ(lines[0].fields,
              (std::map<std::string, std::string>{{"error", "dependency 'event bus' unavailable: closed"}}));
  }
}

}  // namespace
}  // namespace qv_agentd
