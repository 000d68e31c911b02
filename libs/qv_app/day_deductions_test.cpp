#include "qv_app/day_deductions.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_odoo_server.hpp"
#include "qv_sync/odoo_transport.hpp"
#include "qv_testing/eventually.hpp"
#include "qv_testing/runner.hpp"
#include "qv_testing/testing.hpp"

namespace qv_app::day_deductions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv_core::Timestamp;
using qv_fake_odoo::Endpoint;
using qv_fake_odoo::FakeOdooServer;
using qv_sync::odoo_transport::OdooHttpTransport;
using qv_sync::odoo_transport::OdooTransportOptions;
using qv_testing::FakeClock;
using qv_testing::LogCapture;
using qv_testing::run_sync;

constexpr const char* kApiKey = "deductions-test-key-0001";
constexpr const char* kDebugLine = "could not refresh today's deductions; keeping the last figure";

Timestamp at(const char* text) { return *Timestamp::parse_rfc3339(text); }

std::int64_t berlin_day(const char* instant) { return day_zone::day_bounds_in("Europe/Berlin", at(instant))->local_day; }

using qv_testing::eventually;

class DeductionsTest : public ::testing::Test {
 protected:
  DeductionsTest() : fake(fake_options()) {
    OdooTransportOptions o;
    o.base_url = fake.base_url() + "/";  // trailing "/" is dropped by the transport
    o.api_key = qv_core::SecretString(std::string(kApiKey));
    o.device_id = qv_core::DeviceId::new_v7();
    o.device_name = "ws-07";
    o.platform = "unknown";
    o.connect_timeout = 2000ms;
    o.total_timeout = 5000ms;
    transport = std::make_shared<OdooHttpTransport>(std::move(o));
  }
  ~DeductionsTest() override { EXPECT_EQ(fake.violations(), 0u); }

  static qv_fake_odoo::Options fake_options() {
    qv_fake_odoo::Options o;
    o.api_key = kApiKey;
    return o;
  }

  qv_core::Status refresh(const std::optional<std::string>& zone = "Europe/Berlin") {
    auto source = today_source(transport);
    return run_sync(refresh_once(*source, *cell, zone, *clock));
  }

  LogCapture logs;
  FakeOdooServer fake;
  // For a refresh that runs beside the test body. Declared before the
  // transport, so its threads, and the io_context run_sync keeps for each,
  // end only after the transport's engine thread has been joined.
  asio::thread_pool pool{2};
  std::shared_ptr<OdooHttpTransport> transport;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(at("2025-06-10T10:00:00Z"));
  std::shared_ptr<DeductionsCell> cell = std::make_shared<DeductionsCell>();
};

// ---- the cell ----

TEST(DeductionsCell, RemembersTheDayOfItsFigure) {
  DeductionsCell cell;
  EXPECT_FALSE(cell.last());
  EXPECT_EQ(cell.deducted_seconds(20'000), 0u);  // nothing fetched yet

  cell.store(20'000, 600);
  EXPECT_EQ(cell.deducted_seconds(20'000), 600u);
  EXPECT_EQ(cell.deducted_seconds(20'001), 0u);  // the next day: yesterday's figure does not count
  EXPECT_EQ(cell.deducted_seconds(19'999), 0u);

  cell.store(20'001, 5);  // a smaller figure replaces the larger one
  EXPECT_EQ(cell.deducted_seconds(20'001), 5u);
  EXPECT_EQ(cell.deducted_seconds(20'000), 0u);
  EXPECT_EQ(cell.last(), (std::pair<std::int64_t, std::uint64_t>{20'001, 5}));

  day_zone::DayBounds bounds;
  bounds.local_day = 20'001;
  EXPECT_EQ(cell.deducted_seconds_for(bounds), 5u);
}

TEST(DeductionsCell, ExtremeDaysAndFigures) {
  DeductionsCell cell;
  const std::int64_t first_day = qv_core::days_from_civil(1, 1, 1);
  const std::int64_t last_day = qv_core::days_from_civil(9999, 12, 31);
  cell.store(first_day, 0);
  EXPECT_EQ(cell.last(), (std::pair<std::int64_t, std::uint64_t>{first_day, 0}));
  cell.store(last_day, UINT64_MAX);
  EXPECT_EQ(cell.deducted_seconds(last_day), DeductionsCell::kMaxSeconds);
  cell.store(0, 86'400);
  EXPECT_EQ(cell.deducted_seconds(0), 86'400u);
}

TEST(DeductionsCell, ReadersSeeWholeFigures) {
  // Each figure is written together with its day; a reader never pairs one
  // day with another day's number.
  DeductionsCell cell;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      if (auto f = cell.last(); f && static_cast<std::uint64_t>(f->first) * 10 != f->second) ++torn;
    }
  });
  for (std::int64_t day = 1; day < 200'000; ++day) cell.store(day, static_cast<std::uint64_t>(day) * 10);
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(LocalDayOf, ZoneOrUtcDate) {
  EXPECT_EQ(local_day_of("Europe/Berlin", at("2025-06-10T22:30:00Z")), qv_core::days_from_civil(2025, 6, 11));
  EXPECT_EQ(local_day_of(std::nullopt, at("2025-06-10T22:30:00Z")), qv_core::days_from_civil(2025, 6, 10));
  EXPECT_EQ(local_day_of("No/Such_Zone", at("2025-06-10T22:30:00Z")), qv_core::days_from_civil(2025, 6, 10));
  EXPECT_EQ(local_day_of(std::nullopt, at("1969-12-31T23:59:59Z")), -1);
}

// ---- one refresh against the fake server ----

TEST_F(DeductionsTest, OnlyValidAnswersChangeTheCell) {
  const std::int64_t today = berlin_day("2025-06-10T10:00:00Z");
  struct Row {
    const char* what;
    unsigned status;
    std::string body;
    std::optional<std::uint64_t> stored;  // nothing: the previous figure stays
  };
  const Row rows[] = {
      {"a valid answer", 200, R"({"date":"today","seconds":5400,"deducted_seconds":600})", 600},
      {"a smaller figure", 200, R"({"seconds":5400,"deducted_seconds":5})", 5},
      {"no deducted_seconds means 0", 200, R"({"seconds":5400})", 0},
      {"unknown keys are ignored", 200, R"({"seconds":1,"deducted_seconds":42,"extra":{"x":[1]}})", 42},
      {"a figure beyond 40 bits", 200, R"({"seconds":1,"deducted_seconds":18446744073709551615})",
       DeductionsCell::kMaxSeconds},
      {"seconds missing", 200, R"({"deducted_seconds":60})", std::nullopt},
      {"seconds as text", 200, R"({"seconds":"5400","deducted_seconds":60})", std::nullopt},
      {"negative figure", 200, R"({"seconds":1,"deducted_seconds":-5})", std::nullopt},
      {"fractional figure", 200, R"({"seconds":1,"deducted_seconds":1.5})", std::nullopt},
      {"null figure", 200, R"({"seconds":1,"deducted_seconds":null})", std::nullopt},
      {"figure given twice", 200, R"({"seconds":1,"deducted_seconds":1,"deducted_seconds":2})", std::nullopt},
      {"figure beyond 64 bits", 200, R"({"seconds":1,"deducted_seconds":18446744073709551616})", std::nullopt},
      {"not JSON", 200, "<html>oops</html>", std::nullopt},
      {"empty body", 200, "", std::nullopt},
      {"trailing garbage", 200, R"({"seconds":1,"deducted_seconds":9} x)", std::nullopt},
      {"server error", 500, R"({"error":{"message":"boom"}})", std::nullopt},
      {"not found", 404, "no such route", std::nullopt},
      {"bad gateway with a valid-looking body", 502, R"({"seconds":1,"deducted_seconds":9})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    cell->store(today, 77);
    fake.set_reply(Endpoint::Today, row.status, row.body);
    const qv_core::Status done = refresh();
    EXPECT_EQ(done.has_value(), row.stored.has_value()) << (done ? "" : done.error().display());
    EXPECT_EQ(cell->deducted_seconds(today), row.stored.value_or(77));
  }
}

TEST_F(DeductionsTest, FailureTexts) {
  fake.set_reply(Endpoint::Today, 500, R"({"error":{"message":"boom"}})");
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "dependency 'odoo sync transport' unavailable: HTTP 500: boom");
  EXPECT_FALSE(cell->last());
  EXPECT_TRUE(logs.find(kDebugLine).empty());  // refresh_once itself logs nothing
}

TEST_F(DeductionsTest, ZoneGoesIntoTheQuery) {
  ASSERT_TRUE(refresh("America/Sao_Paulo"));
  ASSERT_TRUE(refresh(std::nullopt));
  const auto requests = fake.requests_to(Endpoint::Today);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/time/today?tz=America%2FSao_Paulo");
  EXPECT_EQ(requests[1].target, "/api/v1/time/today");
  EXPECT_EQ(requests[0].header("authorization")->rfind("Bearer ", 0), 0u);
}

TEST_F(DeductionsTest, YesterdaysFigureCountsAsZeroAfterMidnight) {
  const auto dashboard_view = [this] {
    auto today = day_zone::day_bounds_in("Europe/Berlin", clock->now());
    return cell->deducted_seconds_for(*today);
  };
  clock->set(at("2025-06-10T21:59:00Z"));  // 23:59 in Berlin
  ASSERT_TRUE(refresh());
  EXPECT_EQ(dashboard_view(), 600u);

  clock->set(at("2025-06-10T22:00:30Z"));  // 00:00:30 of the 11th
  EXPECT_EQ(dashboard_view(), 0u);          // until the server has answered for the new day

  fake.set_reply(Endpoint::Today, 500, "{}");
  ASSERT_FALSE(refresh());
  EXPECT_EQ(dashboard_view(), 0u);  // a failure does not bring yesterday's figure back

  fake.set_reply(Endpoint::Today, 200, R"({"seconds":60,"deducted_seconds":120})");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(dashboard_view(), 120u);
  EXPECT_EQ(cell->deducted_seconds(berlin_day("2025-06-10T12:00:00Z")), 0u);
}

TEST_F(DeductionsTest, AnAnswerArrivingAfterMidnightBelongsToTheDayItWasAskedFor) {
  clock->set(at("2025-06-10T21:59:59Z"));
  ASSERT_TRUE(refresh());  // the token is cached; the next request is the day's only
  fake.set_reply(Endpoint::Today, 200, R"({"seconds":60,"deducted_seconds":900})");
  fake.set_delay(400ms, Endpoint::Today);
  // On the pool, not a thread of its own: the engine thread is still
  // signalling run_sync's io_context after the answer is handed over, and a
  // thread that ended at once would take that context with it.
  auto pending = asio::post(pool, asio::use_future([this] { return refresh(); }));
  // Not ASSERT: the refresh uses the fixture's cell and clock, so the body
  // waits for it whatever happens (the transport's time limit bounds that).
  EXPECT_TRUE(eventually([&] { return fake.count(Endpoint::Today) == 2; }));
  clock->set(at("2025-06-10T22:00:05Z"));  // midnight passes while the server thinks
  ASSERT_TRUE(pending.get());
  EXPECT_EQ(cell->last()->first, berlin_day("2025-06-10T12:00:00Z"));
  EXPECT_EQ(cell->deducted_seconds(berlin_day("2025-06-11T12:00:00Z")), 0u);
}

// ---- the task ----

class RunningTask {
 public:
  RunningTask(std::shared_ptr<OdooHttpTransport> transport, std::shared_ptr<DeductionsCell> cell,
              std::optional<std::string> zone, RunOptions options) {
    asio::co_spawn(io_, run(today_source(std::move(transport)), std::move(cell), std::move(zone), std::move(options)),
                   asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr e) {
                     failed_ = static_cast<bool>(e);
                     ended_ = true;
                   }));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningTask() { stop(); }

  // Asks the task to end and waits for it.
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    thread_.join();
    EXPECT_TRUE(ended_);
    EXPECT_FALSE(failed_);
  }

 private:
  asio::io_context io_;
  asio::cancellation_signal stop_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

TEST_F(DeductionsTest, FirstRequestGoesOutAtOnceWithTheZone) {
  RunOptions options;
  options.clock = clock;
  options.period = 1h;  // a second request would come an hour later
  RunningTask task(transport, cell, std::string("Europe/Berlin"), options);
  ASSERT_TRUE(eventually([&] { return cell->last().has_value(); }));
  const auto requests = fake.requests_to(Endpoint::Today);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/time/today?tz=Europe%2FBerlin");
  EXPECT_EQ(cell->deducted_seconds(berlin_day("2025-06-10T10:00:00Z")), 600u);
  task.stop();
}

// Only a figure somebody reads is refreshed: after the first request the
// task sleeps until the figure was read, then asks once per reading at most
// once a period.
TEST_F(DeductionsTest, WithAReaderToWaitForTheTaskAsksOnlyAfterTheFigureWasRead) {
  qv_testing::Runner waker(1);
  RunOptions options;
  options.clock = clock;
  options.period = 20ms;
  options.wanted = std::make_shared<qv_core::OneSlotNotification>(waker.executor());
  auto wanted = options.wanted;
  RunningTask task(transport, cell, std::string("Europe/Berlin"), options);
  ASSERT_TRUE(eventually([&] { return cell->last().has_value(); }));
  std::this_thread::sleep_for(200ms);  // ten periods that nobody reads
  EXPECT_EQ(fake.count(Endpoint::Today), 1u);

  wanted->wake();
  ASSERT_TRUE(eventually([&] { return fake.count(Endpoint::Today) == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.count(Endpoint::Today), 2u) << "one reading, one request";
  task.stop();
}

TEST_F(DeductionsTest, AFailedTickKeepsTheFigureAndTheTaskGoesOn) {
  fake.fail_next(1, 500, R"({"error":{"message":"busy"}})", Endpoint::Today);
  RunOptions options;
  options.clock = clock;
  options.period = 50ms;
  RunningTask task(transport, cell, std::nullopt, options);
  ASSERT_TRUE(eventually([&] { return cell->last().has_value(); }));
  task.stop();

  const auto requests = fake.requests_to(Endpoint::Today);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 500u);
  EXPECT_EQ(requests[1].status, 200u);
  EXPECT_EQ(requests[0].target, "/api/v1/time/today");  // no zone, no query
  // Without a zone the figure is filed under the UTC date.
  EXPECT_EQ(cell->deducted_seconds(qv_core::days_from_civil(2025, 6, 10)), 600u);

  const auto lines = logs.find(kDebugLine, qv_core::log::Level::Debug);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "qv_app::day_deductions");
  EXPECT_EQ(lines[0].fields.at("error"), "dependency 'odoo sync transport' unavailable: HTTP 500: busy");
  EXPECT_FALSE(logs.contains_text(kApiKey));
}

TEST_F(DeductionsTest, UnreachableServerIsRetriedOnEveryTick) {
  // A port nobody listens on: every tick fails, the cell stays empty.
  std::uint16_t closed_port = 0;
  {
    FakeOdooServer gone;
    closed_port = gone.port();
  }
  OdooTransportOptions o;
  o.base_url = "http://127.0.0.1:" + std::to_string(closed_port);
  o.api_key = qv_core::SecretString(std::string(kApiKey));
  o.device_id = qv_core::DeviceId::new_v7();
  o.connect_timeout = 1000ms;
  o.total_timeout = 1000ms;
  auto dead = std::make_shared<OdooHttpTransport>(std::move(o));
  RunOptions options;
  options.clock = clock;
  options.period = 20ms;
  RunningTask task(dead, cell, std::string("Europe/Berlin"), options);
  ASSERT_TRUE(eventually([&] { return logs.find(kDebugLine).size() >= 3; }));
  task.stop();
  EXPECT_FALSE(cell->last());
}

}  // namespace
}  // namespace qv_app::day_deductions
