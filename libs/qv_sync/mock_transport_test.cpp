/*
 * Tests the mock sync transport through run_sync. The tests cover acceptance at the fake clock's
 * time, the compressed payload it keeps, a single armed failure, the offline health check, and the
 * bounded window against the full count. A last test has one armed failure raced by four threads.
 * Payloads are told apart by their sequence numbers.
 */
#include "qv_sync/mock_transport.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv_sync/test_support.hpp"
#include "qv_testing/samples.hpp"
#include "qv_testing/testing.hpp"

namespace qv_sync::mock_transport {
namespace {

using qv_core::ports::sync::OutgoingEvent;
using qv_testing::FakeClock;
using qv_testing::run_sync;
namespace samples = qv_testing::samples;

// Each call makes a fresh device id; only the sequence is something the tests compare.
OutgoingEvent payload(std::uint64_t sequence) {
  return OutgoingEvent{samples::envelope(qv_core::event::TrackingStarted{}), qv_core::DeviceId::new_v7(), sequence};
}

// Gives empty text for success and the error's display text otherwise, so messages compare with
// EXPECT_EQ and print on failure.
std::string error_text(const qv_core::Status& s) { return s ? "" : s.error().display(); }
template <typename T>
std::string error_text(const qv_core::Result<T>& r) {
  return r ? "" : r.error().display();
}

TEST(MockSyncTransport, AcceptsEveryPayloadAtTheClocksTime) {
  auto clock = std::make_shared<FakeClock>();
  MockSyncTransport mock(clock);
  EXPECT_TRUE(run_sync(mock.health_check()));
  for (std::uint64_t i = 0; i < 3; ++i) {
    // The clock moves one second before each delivery, so accepted_at must match the time of that
    // very call.
    clock->advance_secs(1);
    auto outcome = run_sync(mock.deliver(payload(i)));
    ASSERT_TRUE(outcome) << error_text(outcome);
    EXPECT_EQ(outcome->accepted, 1u);
    EXPECT_EQ(outcome->accepted_at, clock->now());
  }
  const auto kept = mock.recent();
  ASSERT_EQ(kept.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(kept[i].sequence, i);
  EXPECT_EQ(mock.delivered_count(), 3u);

  // What it keeps is the event's compressed envelope, labelled and numbered.
  const OutgoingEvent event = payload(9);
  ASSERT_TRUE(run_sync(mock.deliver(event)));
  const auto last = mock.recent().back();
  EXPECT_EQ(last.content_type, "application/zstd");
  EXPECT_EQ(last.device_id, event.device_id);
  EXPECT_EQ(last.sequence, 9u);
  // Decompressing the kept bytes must give back exactly the envelope's JSON.
  EXPECT_EQ(test::inflate(last.bytes).value_or(""), qv_core::event::to_json(event.envelope));
}

TEST(MockSyncTransport, FailNextFailsExactlyOneDeliveryAndKeepsNothing) {
  MockSyncTransport mock(std::make_shared<FakeClock>());
  mock.fail_next();
  EXPECT_EQ(error_text(run_sync(mock.deliver(payload(0)))),
            "dependency 'sync transport (mock)' unavailable: simulated delivery failure");
  // The failed delivery neither counts nor keeps anything, and the next delivery goes through.
  EXPECT_EQ(mock.delivered_count(), 0u);
  EXPECT_TRUE(mock.recent().empty());
  EXPECT_TRUE(run_sync(mock.deliver(payload(1))));
  EXPECT_EQ(mock.delivered_count(), 1u);
}

TEST(MockSyncTransport, OfflineFailsTheHealthCheckButNotADelivery) {
  MockSyncTransport mock(std::make_shared<FakeClock>());
  mock.set_online(false);
  EXPECT_EQ(error_text(run_sync(mock.health_check())),
            "dependency 'sync transport (mock)' unavailable: simulated outage");
  // Being offline affects only the health check; a delivery still succeeds.
  EXPECT_TRUE(run_sync(mock.deliver(payload(0))));
  mock.set_online(true);
  EXPECT_TRUE(run_sync(mock.health_check()));
}

TEST(MockSyncTransport, KeepsOnlyTheMostRecentPayloadsButCountsThemAll) {
  MockSyncTransport mock(std::make_shared<FakeClock>());
  // With the default of 32, n is 323: all 323 are counted, but only sequences 291 through 322 are
  // kept, oldest first.
  const std::uint64_t n = 10 * MockSyncTransport::kDefaultKept + 3;
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(run_sync(mock.deliver(payload(i))));
  EXPECT_EQ(mock.delivered_count(), n);
  const auto kept = mock.recent();
  ASSERT_EQ(kept.size(), MockSyncTransport::kDefaultKept);
  EXPECT_EQ(kept.front().sequence, n - MockSyncTransport::kDefaultKept);
  EXPECT_EQ(kept.back().sequence, n - 1);

  // A window of zero keeps nothing but still counts.
  MockSyncTransport keeps_none(std::make_shared<FakeClock>(), 0);
  ASSERT_TRUE(run_sync(keeps_none.deliver(payload(0))));
  EXPECT_EQ(keeps_none.delivered_count(), 1u);
  EXPECT_TRUE(keeps_none.recent().empty());
}

// Four threads deliver 50 each, 200 in all. The exchange lets exactly one of them take the
// failure, so 199 are counted and the window of 4 is full.
TEST(MockSyncTransport, ConcurrentDeliveriesConsumeOneArmedFailure) {
  MockSyncTransport mock(std::make_shared<FakeClock>(), 4);
  mock.fail_next();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!run_sync(mock.deliver(payload(static_cast<std::uint64_t>(t * 100 + i))))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 1);
  EXPECT_EQ(mock.delivered_count(), 199u);
  EXPECT_EQ(mock.recent().size(), 4u);
}

}  // namespace
}  // namespace qv_sync::mock_transport
