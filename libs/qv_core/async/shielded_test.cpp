/*
 * Drives a coroutine that calls shielded on a single-threaded io_context and cancels it during the
 * step, before the call, or not at all. Scene holds the two notifications that pause caller and
 * step, the signal bound to the caller's slot, and flags that the tests read after polling.
 */
#include "qv_core/async/shielded.hpp"

#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "qv_core/async/one_slot_notification.hpp"

namespace qv_core {
namespace {

namespace asio = boost::asio;

// True only when the caller ended with operation_aborted, the error a terminal cancellation
// surfaces as; an empty pointer or any other exception gives false.
bool aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// The caller of a shielded step, cancelled by the test at a chosen moment.
struct Scene {
  asio::io_context io;
  OneSlotNotification before{io.get_executor()};  // the caller waits here first when asked to
  OneSlotNotification inside{io.get_executor()};  // the step waits here
  asio::cancellation_signal signal;
  bool step_began = false;
  bool step_ended = false;
  bool step_saw_a_cancellation = false;
  bool caller_went_past_its_next_wait = false;
  int result = 0;
  bool ended = false;
  std::exception_ptr caller_end;

  Task<int> step() {
    step_began = true;
    const bool woke = co_await inside.wait();
    step_saw_a_cancellation = !woke;
    step_ended = true;
    co_return 7;
  }

  Task<void> caller(bool wait_first) {
    if (wait_first) {
      const bool woke = co_await before.wait();
      static_cast<void>(woke);
    }
    // A cancellation emitted while the step waits on inside does not reach it; the caller meets it
    // at the post after the step, so caller_went_past_its_next_wait stays false.
    result = co_await shielded(step());
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    caller_went_past_its_next_wait = true;
  }

  void start(bool wait_first) {
    // The completion handler records how the caller ended; poll runs the caller up to its first
    // wait, so the test can emit at exactly that point.
    asio::co_spawn(io, caller(wait_first), asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e) {
                     caller_end = e;
                     ended = true;
                   }));
    io.poll();
  }
};

TEST(Shielded, ACancellationWhileTheStepRunsIsNotPassedIntoItButEndsTheCallerAfterIt) {
  Scene s;
  s.start(false);
  ASSERT_TRUE(s.step_began);
  s.signal.emit(asio::cancellation_type::terminal);
  // Needed because poll left the io_context stopped once it ran out of ready work; without restart
  // the next poll would run nothing.
  s.io.restart();
  s.io.poll();
  EXPECT_FALSE(s.step_ended) << "the step was cut short";
  s.inside.wake();
  s.io.restart();
  s.io.run();
  EXPECT_TRUE(s.step_ended);
  EXPECT_FALSE(s.step_saw_a_cancellation);
  EXPECT_EQ(s.result, 7);
  ASSERT_TRUE(s.ended);
  EXPECT_FALSE(s.caller_went_past_its_next_wait);
  EXPECT_TRUE(aborted(s.caller_end));
}

TEST(Shielded, ACancellationBeforeTheCallKeepsTheStepFromBeginning) {
  Scene s;
  s.start(true);
  s.signal.emit(asio::cancellation_type::terminal);
  s.io.restart();
  s.io.run();
  ASSERT_TRUE(s.ended);
  EXPECT_FALSE(s.step_began);
  EXPECT_TRUE(aborted(s.caller_end));
}

TEST(Shielded, WithoutACancellationItIsTheStepItself) {
  Scene s;
  s.start(false);
  s.inside.wake();
  s.io.restart();
  s.io.run();
  EXPECT_EQ(s.result, 7);
  EXPECT_TRUE(s.caller_went_past_its_next_wait);
  EXPECT_FALSE(s.caller_end);
}

}  // namespace
}  // namespace qv_core
