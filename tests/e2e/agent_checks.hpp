#pragma once

// Checks on the agent process for GoogleTest expectations. Apart from
// agent_harness.hpp, which programs that include X11's headers use too (its
// macros clash with GoogleTest's names).

#include <gtest/gtest.h>

#include "agent_harness.hpp"

namespace qv_e2e {

// SIGTERM, then success when the agent ended with 0 within `limit` (waited
// for up to 30 s, so a slow stop is told apart from none). The agent itself
// stops in milliseconds (agent_bench prints it); the default limit only tells
// that from a stop held by a hung delivery or a hung desktop-portal call,
// which cost 20 s and more, on a machine whose every core is busy.
::testing::AssertionResult stops_in_time(Process& agent, std::chrono::milliseconds limit = 15s);

}  // namespace qv_e2e
