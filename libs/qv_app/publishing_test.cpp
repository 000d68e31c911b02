#include "qv_app/publishing.hpp"

#include "qv_app/test_support.hpp"
#include "qv_bus/bus.hpp"
#include "qv_collectors/runner.hpp"
#include "qv_testing/collectors.hpp"

namespace qv_app::test {
namespace {

namespace ev = qv_core::event;

// A publisher whose every publication fails.
class RefusingPublisher final : public qv_core::ports::EventPublisher {
 public:
  Task<qv_core::Status> publish(ev::EventEnvelope) override {
    ++calls;
    co_return qv_core::fail(qv_core::CoreError::dependency_unavailable("event bus", "closed"));
  }
  int calls = 0;
};

TEST(Publishing, BuildsOneEnvelopeFromTheClockAndDevice) {
  qv_testing::RecordingPublisher publisher;
  qv_testing::FakeClock clock;
  auto device = qv_core::DeviceId::new_v7();
  run(publishing::publish(publisher, clock, device, ev::DomainEvent(ev::TrackingStarted{})));
  auto envs = publisher.envelopes();
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].device_id, device);
  EXPECT_EQ(envs[0].occurred_at, clock.now());
  EXPECT_EQ(envs[0].schema_version, 1);
  EXPECT_EQ(envs[0].event, ev::DomainEvent(ev::TrackingStarted{}));
  // Correlation id first, event id second, both fresh.
  EXPECT_LT(envs[0].correlation_id, envs[0].event_id);
}

TEST(Publishing, APublisherFailureIsIgnored) {
  RefusingPublisher publisher;
  qv_testing::FakeClock clock;
  run(publishing::publish(publisher, clock, qv_core::DeviceId::new_v7(), ev::DomainEvent(ev::TrackingStopped{})));
  EXPECT_EQ(publisher.calls, 1);
}

TEST(Publishing, NoServiceOperationFailsBecauseOfPublishing) {
  auto publisher = std::make_shared<RefusingPublisher>();
  auto clock = std::make_shared<qv_testing::FakeClock>();
  auto entries = std::make_shared<qv_testing::InMemoryTimeEntryRepository>();
  auto device = qv_core::DeviceId::new_v7();
  auto store = std::make_shared<qv_testing::InMemoryJournal>(entries);
  auto journal = std::make_shared<publishing::AnnouncingJournal>(store, publisher);
  timer::TimerService timer(entries, journal, clock, device);
  tracking::TrackingService tracking(journal, clock, device);
  EXPECT_TRUE(run(timer.start(qv_core::UserId::new_v7(), std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_TRUE(run(timer.pause()));
  EXPECT_TRUE(run(timer.resume()));
  EXPECT_TRUE(run(timer.stop()));
  EXPECT_TRUE(run(tracking.start()));
  EXPECT_TRUE(run(tracking.stop()));
  EXPECT_EQ(publisher->calls, 6);
  // The bus refused them all; the outbox has every one.
  EXPECT_EQ(store->envelopes().size(), 6u);
}

// Through the collectors' publisher, an observation reaches its table and the
// outbox in one commit, and the bus after that; a failed commit leaves neither
// and announces nothing.
TEST(Publishing, AnObservationIsStoredQueuedAndThenAnnounced) {
  SqliteDb db;
  auto publisher = std::make_shared<qv_testing::RecordingPublisher>();
  publishing::JournalPublisher collectors(std::make_shared<publishing::AnnouncingJournal>(db.storage(), publisher));
  qv_testing::FakeClock clock;
  auto device = qv_core::DeviceId::new_v7();
  qv_core::model::Observation observation{qv_core::Uuid::new_v7(), qv_core::Uuid::new_v7(), device, clock.now(),
                                          qv_core::model::IdleStatus{true, qv_core::WallDuration::from_secs(30)}};
  const auto recorded = [&] { return publishing::envelope(clock, device, ev::ObservationRecorded{observation}); };
  ASSERT_TRUE(run(collectors.publish(recorded())));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM observations"), "1");
  EXPECT_EQ(db.one("SELECT json_extract(CAST(envelope AS TEXT), '$.event.type') FROM outbox"), "ObservationRecorded");
  EXPECT_EQ(publisher->kinds(), std::vector<ev::EventKind>{ev::EventKind::ObservationRecorded});

  // The same observation again collides with its row: nothing more anywhere.
  EXPECT_FALSE(run(collectors.publish(recorded())));
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM outbox"), "1");
  EXPECT_EQ(publisher->envelopes().size(), 1u);
}

// A screenshot's Base64 text is made once, by the collector. The runner, the
// journal publisher, the store and the announcing journal pass that one
// buffer along: the bus's subscribers read the very bytes the collector
// wrote (a copy anywhere would give them a buffer of its own), and the rows
// hold its encoding, written before the bus heard of it.
TEST(Publishing, AScreenshotReachesTheBusAsTheBufferTheCollectorMade) {
  SqliteDb db;
  auto bus = qv_bus::EventBus::create(16);
  ASSERT_TRUE(bus);
  auto subscription = (*bus)->subscribe_now({ev::EventKind::ObservationRecorded});
  auto journal = std::make_shared<publishing::AnnouncingJournal>(db.storage(), std::move(*bus));
  auto clock = std::make_shared<qv_testing::FakeClock>();
  const auto device = qv_core::DeviceId::new_v7();

  constexpr std::size_t kSize = 1 << 20;  // far beyond any small-string buffer
  const char* made = nullptr;
  auto collector = std::make_shared<qv_testing::ScriptedCollector>(
      "Screenshots", [&]() -> qv_core::Result<std::vector<qv_core::model::Observation>> {
        std::string base64(kSize, 'Q');
        made = base64.data();
        std::vector<qv_core::model::Observation> out;
        out.push_back({qv_core::Uuid::new_v7(), qv_core::Uuid::new_v7(), device, clock->now(),
                       qv_core::model::Screenshot{std::move(base64), 1600, 900, false}});
        return out;
      });
  {
    qv_collectors::runner::CollectorJob job(device, nullptr, collector,
                                            std::make_shared<publishing::JournalPublisher>(std::move(journal)), clock,
                                            qv_core::ports::scheduler::Every{qv_core::WallDuration::from_secs(30)});
    ASSERT_TRUE(run(job.run()));
  }
  // The job held the last reference to the bus: the subscription now gives
  // what was announced, then nullptr, and never waits.
  auto announced = run(subscription->next());
  ASSERT_TRUE(announced);
  const auto& recorded = std::get<ev::ObservationRecorded>(announced->event);
  const auto& shot = std::get<qv_core::model::Screenshot>(recorded.observation.payload);
  ASSERT_EQ(shot.image_base64.size(), kSize);
  EXPECT_EQ(static_cast<const void*>(shot.image_base64.data()), static_cast<const void*>(made))
      << "the Base64 text was copied on its way to the bus";

  const std::string size = std::to_string(kSize);
  EXPECT_EQ(db.one("SELECT length(json_extract(CAST(payload AS TEXT), '$.image_base64')) FROM observations"), size);
  EXPECT_EQ(db.one("SELECT length(json_extract(CAST(envelope AS TEXT), "
                   "'$.event.observation.payload.image_base64')) FROM outbox"),
            size);
}

// The timer and tracking in one unit: one commit holding both changes, the
// events in the order the services joined, and nothing applied or announced
// before the commit.
TEST(Unit, ChangesOfTwoServicesCommitTogetherOrNotAtAll) {
  Services s(Backend::Memory);
  {
    publishing::Unit unit(s.journal);
    ASSERT_TRUE(run(s.timer->start(unit, s.user, std::nullopt, std::nullopt, std::nullopt)));
    ASSERT_TRUE(run(s.tracking->start(unit)));
    EXPECT_TRUE(run(s.tracking->is_open()) == false) << "applied before the commit";
    EXPECT_TRUE(s.publisher->envelopes().empty());
    ASSERT_TRUE(run(unit.commit()));
  }
  EXPECT_EQ(s.memory_journal->commits(), 1u);
  EXPECT_EQ(s.publisher->kinds(), (std::vector<ev::EventKind>{ev::EventKind::TimerStarted, ev::EventKind::TrackingStarted}));
  EXPECT_TRUE(run(s.tracking->is_open()));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());

  // A failing commit: neither state moves, nothing is announced, and both
  // locks are free again (the next calls would hang otherwise).
  s.publisher->clear();
  s.memory_journal->fail_commit.once();
  {
    publishing::Unit unit(s.journal);
    ASSERT_TRUE(run(s.timer->stop(unit)));
    ASSERT_TRUE(run(s.tracking->stop(unit)));
    auto committed = run(unit.commit());
    EXPECT_EQ(outcome_text(committed), "dependency 'storage' unavailable: simulated failure");
  }
  EXPECT_TRUE(s.publisher->envelopes().empty());
  EXPECT_TRUE(run(s.tracking->is_open()));
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_EQ(s.memory->all().at(0).ended_at, std::nullopt);

  // A unit dropped uncommitted changes nothing and frees the locks too.
  {
    publishing::Unit unit(s.journal);
    ASSERT_TRUE(run(s.timer->pause(unit)));
  }
  EXPECT_TRUE(run(s.timer->snapshot()).state.is_running());
  EXPECT_TRUE(run(s.timer->stop()));
  EXPECT_TRUE(run(s.tracking->stop()));
  EXPECT_EQ(s.publisher->kinds(), (std::vector<ev::EventKind>{ev::EventKind::TimerStopped, ev::EventKind::TrackingStopped}));
}

}  // namespace
}  // namespace qv_app::test
