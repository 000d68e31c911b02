#include "qv_collectors/runner.hpp"

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qv_collectors/stoppable.hpp"
#include "qv_testing/collectors.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/samples.hpp"
#include "qv_testing/testing.hpp"

namespace qv_collectors::runner {
namespace {

using qv_core::WallDuration;
using qv_core::event::EventKind;
using qv_core::ports::scheduler::Every;
using qv_core::ports::scheduler::Jittered;
using qv_core::ports::scheduler::JobSchedule;
using qv_core::ports::scheduler::Once;
using qv_testing::ScriptedCollector;
using qv_testing::SwitchGate;
namespace samples = qv_testing::samples;

using Observations = std::vector<qv_core::model::Observation>;

qv_core::model::Observation observation(const char* app) {
  auto o = samples::observation(qv_core::model::ActiveWindow{app, std::nullopt});
  o.id = qv_core::Uuid::new_v7();
  return o;
}

// Each publication moves the clock on by 250 ms, so durations show what they cover.
class TickingPublisher final : public qv_core::ports::EventPublisher {
 public:
  explicit TickingPublisher(std::shared_ptr<qv_testing::FakeClock> clock) : clock_(std::move(clock)) {}
  qv_core::Task<qv_core::Status> publish(qv_core::event::EventEnvelope envelope) override {
    clock_->advance_millis(250);
    co_return co_await inner.publish(std::move(envelope));
  }
  qv_testing::RecordingPublisher inner;

 private:
  std::shared_ptr<qv_testing::FakeClock> clock_;
};

class FailingPublisher final : public qv_core::ports::EventPublisher {
 public:
  qv_core::Task<qv_core::Status> publish(qv_core::event::EventEnvelope) override {
    ++calls;
    co_return qv_core::fail(qv_core::CoreError::dependency_unavailable("event bus", "bus is shut down"));
  }
  std::atomic<int> calls{0};
};

class CollectorJobTest : public ::testing::Test {
 protected:
  std::shared_ptr<CollectorJob> job(std::shared_ptr<ScriptedCollector> collector,
                                    std::shared_ptr<qv_core::ports::EventPublisher> pub = nullptr,
                                    JobSchedule schedule = Jittered{WallDuration::from_secs(10),
                                                                    WallDuration::from_secs(2)}) {
    return std::make_shared<CollectorJob>(samples::kDevice, gate, std::move(collector),
                                          pub ? pub : publisher, clock, schedule);
  }
  void run(CollectorJob& j) { ASSERT_TRUE(runner.run(j.run())); }

  qv_testing::Runner runner{2};
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>(samples::kWhen);
  std::shared_ptr<SwitchGate> gate = std::make_shared<SwitchGate>(true);
  std::shared_ptr<TickingPublisher> publisher = std::make_shared<TickingPublisher>(clock);
};

TEST_F(CollectorJobTest, TwoObservationsThenOneExecutedEachWithItsOwnCorrelation) {
  const Observations two = {observation("first"), observation("second")};
  auto collector = std::make_shared<ScriptedCollector>("Scripted", [&] { return two; });
  auto j = job(collector);
  EXPECT_EQ(j->name(), "Scripted");
  run(*j);

  const auto envelopes = publisher->inner.envelopes();
  ASSERT_EQ(publisher->inner.kinds(),
            (std::vector{EventKind::ObservationRecorded, EventKind::ObservationRecorded, EventKind::CollectorExecuted}));
  EXPECT_EQ(std::get<qv_core::event::ObservationRecorded>(envelopes[0].event).observation, two[0]);
  EXPECT_EQ(std::get<qv_core::event::ObservationRecorded>(envelopes[1].event).observation, two[1]);
  const auto& executed = std::get<qv_core::event::CollectorExecuted>(envelopes[2].event);
  EXPECT_EQ(executed.collector_id, collector->manifest().id);
  EXPECT_EQ(executed.observation_count, 2u);
  // The duration covers the publication of both observations, not the third.
  EXPECT_EQ(executed.duration, WallDuration::from_millis(500));

  std::set<qv_core::Uuid> correlations;
  std::set<qv_core::Uuid> event_ids;
  for (const auto& e : envelopes) {
    correlations.insert(e.correlation_id);
    event_ids.insert(e.event_id);
    EXPECT_EQ(e.device_id, samples::kDevice);
    EXPECT_EQ(e.schema_version, 1);
  }
  EXPECT_EQ(correlations.size(), 3u);
  EXPECT_EQ(event_ids.size(), 3u);
  // Occurrence times come from the job's clock at each publication.
  EXPECT_LT(envelopes[0].occurred_at, envelopes[2].occurred_at);
}

TEST_F(CollectorJobTest, AnEmptyListGivesOnlyTheExecutedEvent) {
  auto collector = std::make_shared<ScriptedCollector>("Empty", [] { return Observations{}; });
  run(*job(collector));
  ASSERT_EQ(publisher->inner.kinds(), std::vector{EventKind::CollectorExecuted});
  const auto e = publisher->inner.envelopes()[0];
  EXPECT_EQ(std::get<qv_core::event::CollectorExecuted>(e.event).observation_count, 0u);
  EXPECT_EQ(std::get<qv_core::event::CollectorExecuted>(e.event).duration, WallDuration{});
}

TEST_F(CollectorJobTest, AClosedGateNeitherCallsTheCollectorNorPublishes) {
  gate->open = false;
  auto collector = std::make_shared<ScriptedCollector>("Gated", [] { return Observations{observation("x")}; });
  auto j = job(collector);
  run(*j);
  EXPECT_EQ(collector->calls, 0);
  EXPECT_TRUE(publisher->inner.envelopes().empty());

  gate->open = true;
  run(*j);
  EXPECT_EQ(collector->calls, 1);
  EXPECT_EQ(publisher->inner.envelopes().size(), 2u);
}

TEST_F(CollectorJobTest, FailuresBecomeCollectorFailedAndTheJobGoesOn) {
  struct Case {
    const char* name;
    ScriptedCollector::Answer answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Erring",
       [] { return qv_core::Result<Observations>(qv_core::fail(qv_core::CoreError::dependency_unavailable("screen capture", "no display available to capture"))); },
       qv_core::CoreError::dependency_unavailable("screen capture", "no display available to capture").display()},
      {"Thrower", []() -> qv_core::Result<Observations> { throw std::runtime_error("index out of bounds"); },
       "collector panicked: task Thrower panicked with message \"index out of bounds\""},
      {"Silent", []() -> qv_core::Result<Observations> { throw 7; }, "collector panicked: task Silent panicked"},
      {"Blank", []() -> qv_core::Result<Observations> { throw std::runtime_error(""); },
       "collector panicked: task Blank panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher->inner.clear();
    bool fail = true;
    auto collector = std::make_shared<ScriptedCollector>(c.name, [&]() -> qv_core::Result<Observations> {
      if (fail) return c.answer();
      return Observations{observation("after")};
    });
    auto j = job(collector);
    run(*j);  // the run itself succeeds
    ASSERT_EQ(publisher->inner.kinds(), std::vector{EventKind::CollectorFailed});
    const auto failed = std::get<qv_core::event::CollectorFailed>(publisher->inner.envelopes()[0].event);
    EXPECT_EQ(failed.collector_id, collector->manifest().id);
    EXPECT_EQ(failed.reason, c.reason);

    fail = false;
    run(*j);
    EXPECT_EQ(publisher->inner.kinds(),
              (std::vector{EventKind::CollectorFailed, EventKind::ObservationRecorded, EventKind::CollectorExecuted}));
  }
}

TEST_F(CollectorJobTest, AFailedPublicationIsLoggedAndTheRunGoesOn) {
  qv_testing::LogCapture logs;
  auto failing = std::make_shared<FailingPublisher>();
  auto collector = std::make_shared<ScriptedCollector>(
      "Loud", [] { return Observations{observation("a"), observation("b")}; });
  run(*job(collector, failing));
  EXPECT_EQ(failing->calls, 3);
  const auto warns = logs.find("failed to publish collector event", qv_core::log::Level::Warn);
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].target, "qv_collectors::runner");
  EXPECT_EQ(warns[0].fields.at("collector"), "Loud");
  EXPECT_EQ(warns[0].fields.at("error"),
            qv_core::CoreError::dependency_unavailable("event bus", "bus is shut down").display());
}

TEST(ScheduleAfter, AClosedGateComesBackWithinTheRetryLimit) {
  const auto secs = [](std::uint64_t s) { return WallDuration::from_secs(s); };
  const auto retry = secs(static_cast<std::uint64_t>(kClosedGateRetry.count()));
  struct Case {
    JobSchedule configured;
    bool closed;
    JobSchedule expected;
  };
  const std::vector<Case> cases = {
      // Open gate: as configured.
      {Jittered{secs(21600), secs(4320)}, false, Jittered{secs(21600), secs(4320)}},
      // Closed: a long interval comes back after the retry limit, without jitter.
      {Jittered{secs(21600), secs(4320)}, true, Jittered{retry, {}}},
      {Every{secs(3600)}, true, Every{retry}},
      // Short intervals are unchanged, the screenshot job's 30 s included.
      {Jittered{secs(10), secs(2)}, true, Jittered{secs(10), secs(2)}},
      {Jittered{secs(30), {}}, true, Jittered{secs(30), {}}},
      {Jittered{secs(1), secs(1)}, true, Jittered{secs(1), secs(1)}},
      {Once{}, true, Once{}},
      // A jitter that could carry the wait past the limit counts too.
      {Jittered{secs(25), secs(10)}, true, Jittered{retry, {}}},
      {Jittered{WallDuration::max(), WallDuration::max()}, true, Jittered{retry, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule_after(c.configured, c.closed), c.expected);
}

TEST_F(CollectorJobTest, TheJobReportsTheRetryScheduleOnlyAfterAClosedGate) {
  const JobSchedule six_hours = Jittered{WallDuration::from_secs(21600), WallDuration::from_secs(4320)};
  auto collector = std::make_shared<ScriptedCollector>("Slow", [] { return Observations{}; });
  auto j = job(collector, nullptr, six_hours);
  EXPECT_EQ(j->schedule(), six_hours);
  gate->open = false;
  run(*j);
  EXPECT_EQ(j->schedule(), JobSchedule(Jittered{WallDuration::from_secs(30), {}}));
  gate->open = true;
  run(*j);
  EXPECT_EQ(j->schedule(), six_hours);
}

TEST_F(CollectorJobTest, AJobWithoutAGateAlwaysCollects) {
  auto collector = std::make_shared<ScriptedCollector>("Free", [] { return Observations{}; });
  auto j = std::make_shared<CollectorJob>(samples::kDevice, nullptr, collector, publisher, clock, Once{});
  run(*j);
  EXPECT_EQ(collector->calls, 1);
}

TEST_F(CollectorJobTest, AStopRequestReachesACollectorThatCanStop) {
  class StoppableCollector final : public qv_core::ports::Collector, public Stoppable {
   public:
    StoppableCollector() { manifest_.name = "Stoppable"; }
    const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
    qv_core::Task<qv_core::Result<Observations>> collect() override { co_return Observations{}; }
    void request_stop() noexcept override { stopped = true; }
    bool stopped = false;
    qv_core::ports::collector::CollectorManifest manifest_;
  };
  auto stoppable = std::make_shared<StoppableCollector>();
  CollectorJob j(samples::kDevice, gate, stoppable, publisher, clock, Once{});
  j.request_stop();
  EXPECT_TRUE(stoppable->stopped);
  // A collector that cannot stop early is simply left alone.
  job(std::make_shared<ScriptedCollector>("Plain", [] { return Observations{}; }))->request_stop();
}

// A gate that can wake the jobs waiting for it, as tracking does.
class WakingGate final : public qv_core::ports::CollectionGate {
 public:
  qv_core::Task<bool> is_open() override { co_return open.load(); }
  qv_core::Task<bool> wake_when_open(std::weak_ptr<qv_core::OneSlotNotification> w) override {
    std::lock_guard lock(mu);
    waiter = std::move(w);
    ++asked;
    co_return true;
  }
  void open_now() {
    open = true;
    std::lock_guard lock(mu);
    if (auto alive = waiter.lock()) alive->wake();
  }
  std::atomic<bool> open{false};
  std::atomic<int> asked{0};
  std::mutex mu;
  std::weak_ptr<qv_core::OneSlotNotification> waiter;
};

// A closed gate that can wake the job is slept on: the run ends only once the
// gate opens (then the job comes back on the closed-gate schedule and
// collects), or the job is stopped.
TEST_F(CollectorJobTest, AClosedGateThatCanWakeTheJobIsSleptOnUntilItOpensOrTheJobStops) {
  auto waking = std::make_shared<WakingGate>();
  auto collector = std::make_shared<ScriptedCollector>("Sleepy", [] { return Observations{}; });
  const JobSchedule every_second = Jittered{WallDuration::from_secs(1), WallDuration::from_secs(1)};
  auto j = std::make_shared<CollectorJob>(samples::kDevice, waking, collector, publisher, clock, every_second);

  auto sleeping = runner.start(j->run());
  EXPECT_TRUE(qv_testing::eventually([&] { return waking->asked == 1; })) << "the gate was not asked";
  EXPECT_EQ(sleeping.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "did not sleep";
  EXPECT_EQ(waking->asked, 1);
  waking->open_now();
  ASSERT_EQ(sleeping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(sleeping.get());
  EXPECT_EQ(collector->calls, 0) << "the wake-up is not a collection";
  EXPECT_EQ(j->schedule(), every_second);
  run(*j);
  EXPECT_EQ(collector->calls, 1);

  // Closed again: a stop ends the sleep, also one asked before it began.
  waking->open = false;
  sleeping = runner.start(j->run());
  EXPECT_EQ(sleeping.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  j->request_stop();
  ASSERT_EQ(sleeping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  run(*j);
  EXPECT_EQ(collector->calls, 1);
}


// ---- collecting for the signed-in user ----

// Collects for an hour unless cancelled, then answers anyway: tells when it
// began and whether it was cut short.
class HourLongCollector final : public qv_core::ports::Collector {
 public:
  HourLongCollector() {
    manifest_.id = qv_core::Uuid::new_v7();
    manifest_.name = "Hour";
  }
  const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
  qv_core::Task<qv_core::Result<Observations>> collect() override {
    boost::asio::steady_timer window(co_await boost::asio::this_coro::executor);
    window.expires_after(std::chrono::hours(1));
    began = true;
    auto [ec] = co_await window.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    cut_short = ec == boost::asio::error::operation_aborted;
    co_return Observations{observation("after the window")};
  }
  std::atomic<bool> began{false};
  std::atomic<bool> cut_short{false};

 private:
  qv_core::ports::collector::CollectorManifest manifest_;
};

class SignedInJobTest : public CollectorJobTest {
 protected:
  std::shared_ptr<CollectorJob> job_for_user(std::shared_ptr<qv_core::ports::Collector> collector) {
    return std::make_shared<CollectorJob>(samples::kDevice, gate, std::move(collector), publisher, clock, Once{},
                                          signed_in);
  }
  std::shared_ptr<qv_testing::SignInSwitch> signed_in = std::make_shared<qv_testing::SignInSwitch>(true);
};

TEST_F(SignedInJobTest, WhileSignedInCollectionsArePublishedAsEver) {
  auto collector = std::make_shared<ScriptedCollector>("Kept", [] { return Observations{observation("a")}; });
  run(*job_for_user(collector));
  EXPECT_EQ(publisher->inner.kinds(), (std::vector{EventKind::ObservationRecorded, EventKind::CollectorExecuted}));
  EXPECT_EQ(signed_in->waiting(), 0u) << "the wait for the sign-in's end outlived the collection";
}

TEST_F(SignedInJobTest, NobodySignedInNothingIsCollected) {
  signed_in->sign_out();
  auto collector = std::make_shared<ScriptedCollector>("Nobody's", [] { return Observations{observation("a")}; });
  auto j = job_for_user(collector);
  run(*j);
  EXPECT_EQ(collector->calls, 0);
  EXPECT_TRUE(publisher->inner.envelopes().empty());
  EXPECT_EQ(j->schedule(), JobSchedule(Once{})) << "an open gate keeps the job's own schedule";

  signed_in->sign_in();
  run(*j);
  EXPECT_EQ(collector->calls, 1);
}

// The sign-in a collection began under ends while it runs -- by a sign-out
// or by somebody else signing in -- and the collection is cut short; nothing
// of it is published, not even its end, and the next collection goes ahead.
TEST_F(SignedInJobTest, TheSignInEndingCutsTheCollectionShortAndNothingOfItIsPublished) {
  struct Case {
    const char* what;
    void (qv_testing::SignInSwitch::*end)();
  };
  for (const Case c : {Case{"signed out", &qv_testing::SignInSwitch::sign_out},
                       Case{"another sign-in", &qv_testing::SignInSwitch::sign_in}}) {
    SCOPED_TRACE(c.what);
    signed_in->sign_in();
    publisher->inner.clear();
    qv_testing::LogCapture logs;
    auto collector = std::make_shared<HourLongCollector>();
    auto j = job_for_user(collector);
    auto collecting = runner.start(j->run());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(collector->began && signed_in->waiting() == 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(collector->began);

    (*signed_in.*c.end)();
    ASSERT_EQ(collecting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the hour ran on";
    EXPECT_TRUE(collecting.get());
    EXPECT_TRUE(collector->cut_short);
    EXPECT_TRUE(publisher->inner.envelopes().empty());
    const auto lines = logs.find("collection discarded: the sign-in it was made for has ended", qv_core::log::Level::Info);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at("collector"), "Hour");

    signed_in->sign_in();
    auto next = std::make_shared<ScriptedCollector>("Next", [] { return Observations{}; });
    run(*job_for_user(next));
    EXPECT_EQ(publisher->inner.kinds(), std::vector{EventKind::CollectorExecuted});
  }
}

// A sign-in that ends the moment a job has taken its mark: the collection
// ends before it could have begun, or at its first wait, and nothing of it is
// published.
TEST_F(SignedInJobTest, ASignInEndedAsTheCollectionBeginsEndsItAtOnce) {
  class EndsWhenAsked final : public qv_core::ports::SignInScope {
   public:
    std::optional<Mark> sign_in_mark() const override {
      auto mark = inner.sign_in_mark();
      inner.sign_out();
      return mark;
    }
    void wake_when_ended(Mark mark, std::weak_ptr<qv_core::OneSlotNotification> waiter) override {
      inner.wake_when_ended(mark, std::move(waiter));
    }
    qv_core::Task<bool> while_signed_in(Mark mark, std::function<qv_core::Task<void>()> land) override {
      co_return co_await inner.while_signed_in(mark, std::move(land));
    }
    mutable qv_testing::SignInSwitch inner;
  };
  auto collector = std::make_shared<HourLongCollector>();
  auto j = std::make_shared<CollectorJob>(samples::kDevice, gate, collector, publisher, clock, Once{},
                                          std::make_shared<EndsWhenAsked>());
  auto collecting = runner.start(j->run());
  ASSERT_EQ(collecting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the hour ran on";
  EXPECT_TRUE(collecting.get());
  EXPECT_TRUE(!collector->began || collector->cut_short);
  EXPECT_TRUE(publisher->inner.envelopes().empty());
}

// A collection that finished but whose sign-in ended before it landed: its
// observations, and its failures too, are dropped.
TEST_F(SignedInJobTest, WhatWouldLandAfterTheSignInEndedIsDropped) {
  struct Case {
    const char* what;
    std::function<qv_core::Result<Observations>()> answer;
  };
  const Case cases[] = {
      {"observations", [] { return Observations{observation("a"), observation("b")}; }},
      {"an error", [] { return qv_core::fail(qv_core::CoreError::dependency_unavailable("screen capture", "gone")); }},
      {"an exception", []() -> qv_core::Result<Observations> { throw std::runtime_error("boom"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signed_in->sign_in();
    publisher->inner.clear();
    auto collector = std::make_shared<ScriptedCollector>("Late", [&] {
      signed_in->sign_out();  // while the collection is still in hand
      return c.answer();
    });
    run(*job_for_user(collector));
    EXPECT_EQ(collector->calls, 1);
    EXPECT_TRUE(publisher->inner.envelopes().empty());
  }
}

}  // namespace
}  // namespace qv_collectors::runner
