/*
 * Tests the in-process event bus end to end. It covers capacity rounding and refusal, broadcast
 * delivery with kind filters applied by each reader, and lag reporting when a reader falls more
 * than the ring behind. It also covers the end of the bus when its last reference goes, release of
 * each envelope once every subscription has read, skipped or dropped it, and ordering under
 * concurrent publishers. Helpers build numbered envelopes of two kinds so that tests can identify
 * and filter them. They also race next() against a timer, so a missing delivery fails the test
 * instead of hanging it.
 */
#include "qv_bus/bus.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv_testing/testing.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::use_awaitable;
using qv_bus::EventBus;
using qv_core::CoreError;
using qv_core::Task;
using qv_core::event::DomainEvent;
using qv_core::event::EventEnvelope;
using qv_core::event::EventKind;
using qv_core::ports::EnvelopePtr;
using qv_core::ports::EventSubscription;
using qv_testing::run_sync;

// One device id is shared by all envelopes; only the event payload tells them apart.
const qv_core::DeviceId kDevice = qv_core::DeviceId::new_v7();

EventEnvelope envelope_of(DomainEvent event) {
  // Each envelope gets a fresh id and the same fixed timestamp.
  return EventEnvelope::make(std::move(event), kDevice, qv_core::Uuid::new_v7(),
                             qv_core::Timestamp::from_epoch_millis(1'750'000'000'000));
}

// Numbered envelopes of two kinds, so tests can tell them apart and filter them.
EventEnvelope sync_completed(std::uint32_t n) { return envelope_of(qv_core::event::SyncCompleted{n}); }
EventEnvelope collector_executed(std::uint32_t n) {
  // The test number rides in observation_count here and in records_sent for SyncCompleted.
  return envelope_of(qv_core::event::CollectorExecuted{qv_core::Uuid::new_v7(), qv_core::WallDuration{}, n});
}

std::uint32_t number_of(const EnvelopePtr& e) {
  // Works only for the two kinds these tests publish; std::get throws on any other.
  if (const auto* s = std::get_if<qv_core::event::SyncCompleted>(&e->event)) return s->records_sent;
  return std::get<qv_core::event::CollectorExecuted>(e->event).observation_count;
}

std::shared_ptr<EventBus> make_bus(std::uint64_t capacity) {
  auto bus = EventBus::create(capacity);
  // Throwing turns a refused capacity into a failed test at setup.
  if (!bus) throw std::runtime_error(bus.error().display());
  return *bus;
}

std::unique_ptr<EventSubscription> subscribe(EventBus& bus, std::vector<EventKind> kinds) {
  // run_sync drives the subscribe coroutine to completion on the calling thread.
  auto sub = run_sync(bus.subscribe(std::move(kinds)));
  if (!sub) throw std::runtime_error(sub.error().display());
  return std::move(*sub);
}

// Races next() against a timer: nullopt when next() was still waiting at the
// end, otherwise what it gave (nullptr: the end of the bus).
Task<std::optional<EnvelopePtr>> next_within(EventSubscription& sub, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The || operator waits for the first of the two and cancels the other. Its variant result has
  // index 0 when next() won.
  auto r = co_await (sub.next() || timer.async_wait(use_awaitable));
  // next() finished first; its value may still be nullptr, meaning the bus has ended.
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// What next() gives when something is expected (fails rather than hangs).
EnvelopePtr next_of(EventSubscription& sub) {
  // Ten seconds is only an upper bound for a delivery that should already be there.
  auto got = run_sync(next_within(sub, 10s));
  EXPECT_TRUE(got.has_value()) << "next() was still waiting";
  return got.value_or(nullptr);
}

// True when next() is still waiting after 30 ms. Any envelopes the filter rejects are consumed
// during that wait.
bool keeps_waiting(EventSubscription& sub) { return !run_sync(next_within(sub, 30ms)).has_value(); }

// ---- creation ----

TEST(EventBusCreate, RoundsCapacityUpToAPowerOfTwo) {
  // bit_ceil rounding, for example 3 becomes 4, 1000 becomes 1024 and 1025 becomes 2048, while
  // powers of two stay as they are.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {1, 1}, {2, 2}, {3, 4}, {4, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048},
  };
  for (auto [asked, expected] : cases) {
    SCOPED_TRACE(asked);
    auto bus = EventBus::create(asked);
    ASSERT_TRUE(bus.has_value()) << bus.error().display();
    EXPECT_EQ((*bus)->capacity(), expected);
  }
}

TEST(EventBusCreate, RefusesZeroAndCapacitiesFrom2To63) {
  // Zero and every value from 2^63 upward must fail validation on the field named "capacity".
  for (std::uint64_t asked : {std::uint64_t{0}, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1,
                              std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(asked);
    auto bus = EventBus::create(asked);
    ASSERT_FALSE(bus.has_value());
    EXPECT_EQ(bus.error().kind(), CoreError::Kind::Validation);
    EXPECT_EQ(bus.error().name(), "capacity");
  }
}

// ---- publishing and subscribing ----

TEST(EventBus, PublicationWithoutSubscriptionsIsDroppedAndNotSeenByLaterSubscriptions) {
  auto bus = make_bus(8);
  // With no subscription the publication still reports success, and the ring keeps nothing.
  auto status = run_sync(bus->publish(sync_completed(1)));
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(bus->held(), 0u);

  auto sub = subscribe(*bus, {});
  // A new subscription starts at the current tail, so the dropped envelope 1 is never delivered.
  EXPECT_TRUE(keeps_waiting(*sub));
  bus->publish_now(sync_completed(2));
  auto got = next_of(*sub);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(number_of(got), 2u);
}

TEST(EventBus, FiltersByKindOnTheReaderSide) {
  // Published in this order: 0 and 2 are SyncCompleted, 1 and 3 CollectorExecuted.
  struct Case {
    const char* name;
    std::vector<EventKind> filter;
    std::vector<std::uint32_t> delivered;
  };
  // The last case filters on kinds that are never published here, so it receives nothing.
  const Case cases[] = {
      {"every kind", {}, {0, 1, 2, 3}},
      {"one kind", {EventKind::SyncCompleted}, {0, 2}},
      {"one kind named twice", {EventKind::SyncCompleted, EventKind::SyncCompleted}, {0, 2}},
      {"two kinds", {EventKind::CollectorExecuted, EventKind::SyncCompleted}, {0, 1, 2, 3}},
      {"only other kinds", {EventKind::TimerStarted, EventKind::IncidentCreated}, {}},
  };
  // All subscriptions share one bus: each publication reaches every one of them.
  auto bus = make_bus(16);
  std::vector<std::unique_ptr<EventSubscription>> subs;
  // All subscriptions exist before the four publications, so each one is owed all four.
  for (const auto& c : cases) subs.push_back(subscribe(*bus, c.filter));
  bus->publish_now(sync_completed(0));
  bus->publish_now(collector_executed(1));
  bus->publish_now(sync_completed(2));
  bus->publish_now(collector_executed(3));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::vector<std::uint32_t> got;
    for (std::size_t k = 0; k < cases[i].delivered.size(); ++k) {
      auto e = next_of(*subs[i]);
      ASSERT_NE(e, nullptr);
      got.push_back(number_of(e));
    }
    EXPECT_EQ(got, cases[i].delivered);
    // keeps_waiting cancels the wait it starts; the cancelled wait must not lose a later
    // publication.
    EXPECT_TRUE(keeps_waiting(*subs[i]));
  }

  // A wait that was given up loses nothing: the next publication still arrives.
  bus->publish_now(sync_completed(4));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Envelope 4 is a SyncCompleted, so this filter skips it and keeps waiting.
    if (std::string(cases[i].name) == "only other kinds") {
      EXPECT_TRUE(keeps_waiting(*subs[i]));
    } else {
      auto e = next_of(*subs[i]);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(number_of(e), 4u);
    }
  }
}

TEST(EventBus, SubscriptionsShareOneAllocationPerPublication) {
  auto bus = make_bus(4);
  auto a = subscribe(*bus, {});
  auto b = subscribe(*bus, {EventKind::SyncCompleted});
  bus->publish_now(sync_completed(7));
  auto from_a = next_of(*a);
  auto from_b = next_of(*b);
  ASSERT_NE(from_a, nullptr);
  // Both subscriptions get the same pointer: one shared allocation per publication, not a copy
  // each.
  EXPECT_EQ(from_a.get(), from_b.get());
}

TEST(EventBus, LaggingSubscriptionIsToldHowManyItMissedAndGoesOnWithTheOldestHeld) {
  qv_testing::LogCapture logs;
  auto bus = make_bus(4);
  auto all = subscribe(*bus, {});
  // Misses are counted before filtering, and lost envelopes are never given,
  // even those the filter would have passed.
  auto filtered = subscribe(*bus, {EventKind::SyncCompleted});
  // Ten publications into four slots: odd numbers are CollectorExecuted, even ones SyncCompleted,
  // and only 7 to 10 stay in the ring.
  for (std::uint32_t n = 1; n <= 10; ++n) bus->publish_now(n % 2 == 0 ? sync_completed(n) : collector_executed(n));
  EXPECT_EQ(bus->held(), 4u);

  auto first = next_of(*all);
  ASSERT_NE(first, nullptr);
  // The tail is 10 and the reader is at 0, so the oldest kept position is 10 - 4 = 6, which holds
  // envelope 7. The reader missed 6 and jumps there.
  EXPECT_EQ(number_of(first), 7u);
  auto warns = logs.find("event bus subscriber lagged; oldest events were dropped for it");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, qv_core::log::Level::Warn);
  EXPECT_EQ(warns[0].target, "qv_bus");
  EXPECT_EQ(warns[0].fields, (std::map<std::string, std::string>{{"missed", "6"}}));
  for (std::uint32_t n = 8; n <= 10; ++n) {
    auto e = next_of(*all);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(number_of(e), n);
  }
  EXPECT_TRUE(keeps_waiting(*all));

  // The filtered reader also misses 6 envelopes, then skips 7 and 9 as CollectorExecuted, leaving
  // 8 and 10.
  for (std::uint32_t n : {8u, 10u}) {
    auto e = next_of(*filtered);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(number_of(e), n);
  }
  EXPECT_TRUE(keeps_waiting(*filtered));
  warns = logs.find("event bus subscriber lagged; oldest events were dropped for it");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[1].fields.at("missed"), "6");
  // Both readers have read or skipped every kept envelope, so the ring holds none.
  EXPECT_EQ(bus->held(), 0u);
}

// ---- the end of the bus ----

TEST(EventBus, DroppingTheBusDeliversWhatIsHeldThenEnds) {
  auto bus = make_bus(8);
  auto sub = subscribe(*bus, {});
  bus->publish_now(sync_completed(1));
  bus->publish_now(sync_completed(2));

  // The bus ends with its last reference, whichever port that is.
  std::shared_ptr<qv_core::ports::EventPublisher> publisher = bus;
  bus.reset();
  run_sync(publisher->publish(sync_completed(3)));
  // The last reference goes here and the bus ends.
  publisher.reset();

  for (std::uint32_t n : {1u, 2u, 3u}) {
    auto e = next_of(*sub);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(number_of(e), n);
  }
  auto end = run_sync(next_within(*sub, 10s));
  ASSERT_TRUE(end.has_value());
  // Only after the three held envelopes does next() give nullptr.
  EXPECT_EQ(*end, nullptr);
  // And stays ended.
  end = run_sync(next_within(*sub, 10s));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, nullptr);
}

// Starts next() on its own io_context and runs it until it waits.
struct PendingNext {
  boost::asio::io_context io;
  std::future<EnvelopePtr> result;

  explicit PendingNext(EventSubscription& sub) {
    // use_future hands the result to a std::future. poll() runs ready work without blocking, so
    // next() reaches its wait.
    result = boost::asio::co_spawn(io, sub.next(), boost::asio::use_future);
    io.poll();
  }
  // A zero wait that times out means next() has not finished.
  bool waiting() const { return result.wait_for(0s) == std::future_status::timeout; }
  // Runs the io_context until next() has finished (or a generous limit).
  void run() {
    // run_for returns as soon as the io_context runs out of work, so a quick wake-up does not cost
    // ten seconds.
    io.run_for(10s);
    ASSERT_FALSE(waiting()) << "next() was never woken";
  }
};

TEST(EventBus, WaitingNextIsWokenByAPublicationFromAnotherThread) {
  auto bus = make_bus(8);
  auto sub = subscribe(*bus, {EventKind::SyncCompleted});
  PendingNext pending(*sub);
  ASSERT_TRUE(pending.waiting());

  std::thread publisher([&] {
    bus->publish_now(collector_executed(1));  // filtered out: the reader goes back to waiting
    bus->publish_now(sync_completed(2));
  });
  // The wake-up from the other thread is queued on this io_context's executor and runs here.
  pending.run();
  publisher.join();
  ASSERT_FALSE(pending.waiting());
  auto e = pending.result.get();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(number_of(e), 2u);
}

TEST(EventBus, WaitingNextIsWokenByTheEndOfTheBus) {
  auto bus = make_bus(8);
  auto sub = subscribe(*bus, {});
  PendingNext pending(*sub);
  ASSERT_TRUE(pending.waiting());

  // Dropping the only reference on another thread closes the ring and must wake the waiting
  // reader.
  std::thread dropper([&] { bus.reset(); });
  pending.run();
  dropper.join();
  ASSERT_FALSE(pending.waiting());
  EXPECT_EQ(pending.result.get(), nullptr);
}

// ---- memory ----

class EventBusMemory : public ::testing::Test {
 protected:
  // Publishes one envelope and lets `first` read it; returns a watch on it.
  std::weak_ptr<const EventEnvelope> publish_and_read(EventSubscription& first) {
    // The fixture's capacity of 1024 means nothing here is ever overwritten, so only reads, skips
    // and drops release envelopes.
    bus->publish_now(sync_completed(1));
    auto e = next_of(first);
    EXPECT_NE(e, nullptr);
    // Only a weak watch is returned, so after this the ring's slot holds any remaining reference.
    return e;
  }

  std::shared_ptr<EventBus> bus = make_bus(1024);
};

TEST_F(EventBusMemory, EnvelopeIsReleasedOnceEverySubscriptionHasReadIt) {
  auto a = subscribe(*bus, {});
  auto b = subscribe(*bus, {});
  auto watch = publish_and_read(*a);
  // Subscription a's copy is gone, but b still owes a read, so the ring keeps it.
  EXPECT_FALSE(watch.expired()) << "released while b has not read it";
  EXPECT_EQ(bus->held(), 1u);
  next_of(*b);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(bus->held(), 0u);
}

TEST_F(EventBusMemory, EnvelopeIsReleasedOnceTheOtherSubscriptionHasSkippedIt) {
  auto a = subscribe(*bus, {});
  auto b = subscribe(*bus, {EventKind::TimerStarted});
  auto watch = publish_and_read(*a);
  EXPECT_FALSE(watch.expired());
  // b's waiting next() reads and skips the envelope, giving up the last claim on it.
  EXPECT_TRUE(keeps_waiting(*b));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(bus->held(), 0u);
}

TEST_F(EventBusMemory, EnvelopeIsReleasedWhenTheSubscriptionThatOwesItIsDropped) {
  auto a = subscribe(*bus, {});
  auto b = subscribe(*bus, {});
  auto watch = publish_and_read(*a);
  EXPECT_FALSE(watch.expired());
  // The destructor detaches b and drops its claim on everything unread.
  b.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(bus->held(), 0u);
  // The remaining subscription is unaffected.
  bus->publish_now(sync_completed(2));
  EXPECT_EQ(number_of(next_of(*a)), 2u);
}

TEST_F(EventBusMemory, NothingIsKeptWithoutSubscriptions) {
  bus->publish_now(sync_completed(1));
  EXPECT_EQ(bus->held(), 0u);
  auto a = subscribe(*bus, {});
  bus->publish_now(sync_completed(2));
  EXPECT_EQ(bus->held(), 1u);
  // Dropping the only subscription releases what it had not read.
  a.reset();
  EXPECT_EQ(bus->held(), 0u);
}

TEST(EventBusMemoryBound, OverwrittenEnvelopeIsReleasedAlthoughALaggingSubscriptionNeverReadIt) {
  // With two slots, the third publication lands in the same slot as the first and replaces it.
  auto bus = make_bus(2);
  auto a = subscribe(*bus, {});
  auto lagging = subscribe(*bus, {});
  bus->publish_now(sync_completed(1));
  // The weak pointer is made from a temporary, so a's reference is gone at once and only the
  // ring's slot keeps envelope 1.
  std::weak_ptr<const EventEnvelope> watch = next_of(*a);
  bus->publish_now(sync_completed(2));
  EXPECT_FALSE(watch.expired());
  bus->publish_now(sync_completed(3));
  EXPECT_TRUE(watch.expired());
  // The ring now keeps envelopes 2 and 3 for the readers that have not read them.
  EXPECT_EQ(bus->held(), 2u);
}

// ---- concurrency ----

struct StressResult {
  std::vector<std::vector<std::uint32_t>> seen;  // per subscription, in delivery order
  std::uint64_t missed = 0;                      // sum of every lag warning
};

// `publishers` threads publish `per_publisher` envelopes each (numbered
// publisher * per_publisher + i, kinds alternating) while three
// subscriptions are read by coroutines on a four-thread io_context; the bus
// is dropped after the publishers finish, which ends the readers.
StressResult stress(std::uint64_t capacity, std::uint32_t publishers, std::uint32_t per_publisher,
                    const std::vector<std::vector<EventKind>>& filters) {
  qv_testing::LogCapture logs;
  auto bus = make_bus(capacity);
  std::vector<std::unique_ptr<EventSubscription>> subs;
  for (const auto& f : filters) subs.push_back(subscribe(*bus, f));

  StressResult result;
  result.seen.resize(subs.size());
  // Concurrency hint of four, matching the four threads that run it.
  boost::asio::io_context io(4);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    // The coroutine reads until next() gives nullptr. The subscription and result vector it
    // references outlive it because the readers are joined first.
    boost::asio::co_spawn(
        io,
        [](EventSubscription& sub, std::vector<std::uint32_t>& seen) -> Task<void> {
          while (auto e = co_await sub.next()) seen.push_back(number_of(e));
        }(*subs[i], result.seen[i]),
        boost::asio::detached);
  }
  std::vector<std::thread> readers;
  // Each reader coroutine stays pending in a wait, so run() does not return until the bus ends and
  // every reader finishes.
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { io.run(); });

  std::vector<std::thread> writers;
  for (std::uint32_t p = 0; p < publishers; ++p) {
    writers.emplace_back([&bus, p, per_publisher] {
      for (std::uint32_t i = 0; i < per_publisher; ++i) {
        // Numbers are unique across publishers; for example publisher 2, step 5 with 2000 each
        // gives 4005, a CollectorExecuted because 5 is odd.
        std::uint32_t n = p * per_publisher + i;
        bus->publish_now(i % 2 == 0 ? sync_completed(n) : collector_executed(n));
      }
    });
  }
  for (auto& w : writers) w.join();
  // Dropped only after all writers are done, so the readers drain what is held and then end.
  bus.reset();
  for (auto& r : readers) r.join();

  for (const auto& line : logs.find("event bus subscriber lagged; oldest events were dropped for it"))
    result.missed += std::stoull(line.fields.at("missed"));
  return result;
}

// Each publisher's envelopes appear in its own order, without repeats.
void expect_publisher_order(const std::vector<std::uint32_t>& seen, std::uint32_t per_publisher) {
  std::map<std::uint32_t, std::int64_t> last;
  for (std::uint32_t n : seen) {
    // Integer division recovers the publisher that produced the number.
    auto p = n / per_publisher;
    auto it = last.find(p);
    if (it != last.end()) {
      // Strictly increasing per publisher rules out both repeats and reordering.
      ASSERT_LT(it->second, static_cast<std::int64_t>(n)) << "publisher " << p;
    }
    last[p] = n;
  }
}

// Envelopes that both sequences hold appear in the same relative order.
void expect_same_order(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::map<std::uint32_t, std::size_t> index_in_a;
  // Numbers are unique, so each maps to one position in a.
  for (std::size_t i = 0; i < a.size(); ++i) index_in_a[a[i]] = i;
  std::optional<std::size_t> previous;
  for (std::uint32_t n : b) {
    auto it = index_in_a.find(n);
    // Numbers that a lost or filtered out are not compared.
    if (it == index_in_a.end()) continue;
    if (previous) {
      ASSERT_LT(*previous, it->second) << "envelope " << n << " out of order";
    }
    previous = it->second;
  }
}

TEST(EventBusConcurrency, EverySubscriptionSeesEveryPublicationInOneOrder) {
  constexpr std::uint32_t kPublishers = 4;
  constexpr std::uint32_t kEach = 2000;
  // 16384 slots exceed the 8000 publications, so no subscription can lag.
  auto r = stress(1 << 14, kPublishers, kEach, {{}, {}, {EventKind::SyncCompleted}});
  EXPECT_EQ(r.missed, 0u);
  ASSERT_EQ(r.seen[0].size(), kPublishers * kEach);
  EXPECT_EQ(r.seen[0], r.seen[1]);
  std::vector<std::uint32_t> sync_only;
  for (std::uint32_t n : r.seen[0])
    if (n % kEach % 2 == 0) sync_only.push_back(n);
  EXPECT_EQ(r.seen[2], sync_only);
  expect_publisher_order(r.seen[0], kEach);
}

TEST(EventBusConcurrency, LaggingSubscriptionsStayInOrderAndAccountForEveryLoss) {
  constexpr std::uint32_t kPublishers = 4;
  constexpr std::uint32_t kEach = 2000;
  // Only 16 slots for 8000 publications, so readers are expected to lag and be told so.
  auto r = stress(16, kPublishers, kEach, {{}, {}, {}});
  std::uint64_t delivered = 0;
  for (std::size_t i = 0; i < r.seen.size(); ++i) {
    delivered += r.seen[i].size();
    expect_publisher_order(r.seen[i], kEach);
    for (std::size_t j = i + 1; j < r.seen.size(); ++j) expect_same_order(r.seen[i], r.seen[j]);
  }
  // Every subscription either received or was told it missed each envelope.
  EXPECT_EQ(delivered + r.missed, 3u * kPublishers * kEach);
}

}  // namespace
