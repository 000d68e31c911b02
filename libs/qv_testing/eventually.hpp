#pragma once

// Waiting in tests for something that is going to happen.
//
// A test looks for a condition until it holds, never after a fixed sleep: on
// a machine whose every core is busy one step can take seconds, and a sleep
// long enough for that makes every quiet run slow. The limit only tells
// "happened" from "never happens"; how fast anything happens is measured by
// the programs in bench/, not here.
//
// Header only, with nothing but the standard library, so unit tests,
// end-to-end harnesses and benches can all use it.

#include <chrono>
#include <thread>

namespace qv_testing {

// How long a test waits for something before it calls it a hang. Generous on
// purpose: a cold start of a server or a browser engine beside a full build
// can take many seconds.
inline constexpr std::chrono::milliseconds kHangLimit{60'000};

// Calls done() every `every` until it returns true or `limit` has passed; true
// when it did. done() is asked once more at the deadline, so a condition met
// during the last interval still counts.
template <typename F>
[[nodiscard]] bool eventually(F&& done, std::chrono::milliseconds limit = kHangLimit,
                              std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(every);
  }
}

}  // namespace qv_testing
