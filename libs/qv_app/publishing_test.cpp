#include "qv_app/publishing.hpp"

#include "qv_app/test_support.hpp"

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
  timer::TimerService timer(entries, publisher, clock, device);
  tracking::TrackingService tracking(publisher, clock, device);
  EXPECT_TRUE(run(timer.start(qv_core::UserId::new_v7(), std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_TRUE(run(timer.pause()));
  EXPECT_TRUE(run(timer.resume()));
  EXPECT_TRUE(run(timer.stop()));
  EXPECT_TRUE(run(tracking.start()));
  EXPECT_TRUE(run(tracking.stop()));
  EXPECT_EQ(publisher->calls, 6);
}

}  // namespace
}  // namespace qv_app::test
