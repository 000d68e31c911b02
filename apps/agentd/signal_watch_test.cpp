#include "signal_watch.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv_agentd::signal_watch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs io until done() holds, for at most 10 s; whether it came to hold.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(10ms);
  }
  return true;
}

// What the watch did with the signals it got: the leave step's signal
// numbers, and whether a stop was requested.
struct Seen {
  std::vector<int> left;
  bool stop_requested = false;
};

class SignalWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<SignalWatch> start() {
    return SignalWatch::start(signals, [this](int n) -> qv_core::Task<void> {
      seen.left.push_back(n);
      co_return;
    });
  }
  void take_stop_request(SignalWatch& watch) {
    seen.stop_requested = watch.stop_requested().try_receive([](boost::system::error_code) {});
  }

  asio::io_context io;
  asio::signal_set signals{io, SIGUSR2};
  Seen seen;
};

TEST_F(SignalWatchTest, ASignalWhileStartingLeavesAndStartUpGoesNoFurther) {
  auto watch = start();
  io.poll();
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(run_until(io, [&] { return !seen.left.empty(); }));
  EXPECT_EQ(seen.left, std::vector<int>{SIGUSR2});
  EXPECT_FALSE(watch->end_startup()) << "start-up went on while the process was leaving";
  take_stop_request(*watch);
  EXPECT_FALSE(seen.stop_requested);
}

// A wait that fails cannot tell whether a signal came: it leaves as SIGTERM would.
TEST_F(SignalWatchTest, AFailedWaitWhileStartingLeavesAsSigterm) {
  auto watch = start();
  io.poll();
  signals.cancel();
  ASSERT_TRUE(run_until(io, [&] { return !seen.left.empty(); }));
  EXPECT_EQ(seen.left, std::vector<int>{SIGTERM});
}

TEST_F(SignalWatchTest, OnceStartedASignalAsksForTheOrderlyStopInstead) {
  auto watch = start();
  io.poll();
  EXPECT_TRUE(watch->end_startup());
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(run_until(io, [&] { return watch->stop_requested().ready(); }));
  take_stop_request(*watch);
  EXPECT_TRUE(seen.stop_requested);
  // Later signals are stop requests too (the run loop takes the first);
  // none of them leaves.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_TRUE(run_until(io, [&] { return watch->stop_requested().ready(); }));
  EXPECT_TRUE(seen.left.empty());
}

// Whatever handler the program installed, the process ends as the signal's
// default action ends it, so its parent sees a signal, not an exit status.
TEST(EndBySignal, TheProcessIsTerminatedByTheSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          asio::io_context io;
          asio::signal_set watched(io, signal_number);
          watched.async_wait([](boost::system::error_code, int) {});
          end_by_signal(signal_number);
        },
        ::testing::KilledBySignal(signal_number), "");
  }
}

}  // namespace
}  // namespace qv_agentd::signal_watch
