// The stop token of the probes: its flag, its descriptor for poll, and its
// callbacks, registered before or after the cancel, from any thread.

#include "qv_platform/cancel.hpp"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace qv_platform {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Cancellation, FlagDescriptorAndCallbacksOnce) {
  Cancellation c;
  ASSERT_GE(c.fd(), 0);
  EXPECT_FALSE(c.cancelled());
  EXPECT_FALSE(readable(c.fd()));
  int calls = 0;
  auto kept = c.on_cancel([&] { ++calls; });
  int dropped_calls = 0;
  { auto dropped = c.on_cancel([&] { ++dropped_calls; }); }

  std::thread other([&] { c.cancel(); });
  other.join();
  c.cancel();  // a second cancel changes nothing
  EXPECT_TRUE(c.cancelled());
  EXPECT_TRUE(readable(c.fd()));
  EXPECT_TRUE(readable(c.fd())) << "stays readable for every later wait";
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0) << "a registration that is gone is not called";

  // Registered after the cancel: called at once.
  int late = 0;
  auto after = c.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(is_cancelled(nullptr));
  EXPECT_TRUE(is_cancelled(&c));
}

TEST(Cancellation, ARegistrationMovedAwayIsReleasedOnce) {
  Cancellation c;
  std::atomic<int> calls{0};
  Cancellation::Registration outer;
  {
    auto inner = c.on_cancel([&] { ++calls; });
    outer = std::move(inner);
  }
  c.cancel();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace qv_platform
