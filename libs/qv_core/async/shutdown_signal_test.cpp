/*
 * Checks the one-shot stop signal on a test runner's executor. Every receiver sharing the channel
 * wakes once the sender fires or is destroyed, a wait begun after the signal ends at once, and
 * cancelling one waiter leaves the rest waiting. A wait still pending after 50ms counts as not
 * woken; 30s is only a ceiling for waking.
 */
#include "qv_core/async/shutdown_signal.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "qv_core/async/owned_task.hpp"
#include "qv_testing/runner.hpp"

namespace qv_core {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSignal, WakesEveryWaiterWhetherFiredBeforeOrDuringTheWait) {
  qv_testing::Runner runner;
  auto signal = make_shutdown_signal(runner.executor());
  // Copying a receiver shares its channel, so one close wakes both copies.
  ShutdownReceiver second = signal.receiver;

  auto first_waiting = runner.start(signal.receiver.wait());
  auto second_waiting = runner.start(second.wait());
  EXPECT_EQ(first_waiting.wait_for(50ms), std::future_status::timeout);

  // Firing from a thread other than the runner's checks that closing the concurrent channel needs
  // nothing from the executor's thread.
  std::thread([&] { signal.sender.fire(); }).join();
  ASSERT_EQ(first_waiting.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second_waiting.wait_for(30s), std::future_status::ready);

  // Fired already: a later wait ends at once, and firing again changes nothing.
  signal.sender.fire();
  runner.run(signal.receiver.wait());
  runner.run(second.wait());
}

TEST(ShutdownSignal, DroppingTheSenderIsTheSignal) {
  qv_testing::Runner runner;
  auto signal = make_shutdown_signal(runner.executor());
  // Holding the sender in an optional lets reset() run its destructor, whose fire() is the signal,
  // while the receiver stays alive.
  std::optional<ShutdownSender> sender(std::move(signal.sender));
  auto waiting = runner.start(signal.receiver.wait());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  sender.reset();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);

  // A moved-from sender fires nothing when dropped, and its successor still can.
  auto other = make_shutdown_signal(runner.executor());
  {
    // Only this sender holds the channel now, because the moved-from other.sender has a null
    // pointer and its fire() does nothing. Leaving the block destroys this one and closes the
    // channel, so the wait after the block returns.
    ShutdownSender moved(std::move(other.sender));
    auto pending = runner.start(other.receiver.wait());
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  }
  runner.run(other.receiver.wait());
}

TEST(ShutdownSignal, ACancelledWaiterLeavesTheSignalUsableForTheOthers) {
  qv_testing::Runner runner;
  auto signal = make_shutdown_signal(runner.executor());
  auto receiver = signal.receiver;
  auto abandoned = OwnedTask::spawn(runner.executor(), [](ShutdownReceiver r) -> Task<void> {
    co_await r.wait();
  }(receiver));
  auto staying = runner.start(signal.receiver.wait());
  // Shutting down the spawned task ends its receive without closing the channel, which is why the
  // other waiter still times out below.
  runner.run(abandoned.shutdown());
  EXPECT_EQ(staying.wait_for(50ms), std::future_status::timeout);

  signal.sender.fire();
  ASSERT_EQ(staying.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace qv_core
