#pragma once

// Checks on the agent process for GoogleTest expectations. Apart from
// agent_harness.hpp, which programs that include X11's headers use too (its
// macros clash with GoogleTest's names).

#include <gtest/gtest.h>

#include "agent_harness.hpp"

namespace qv_e2e {

// SIGTERM, then success when the agent ended with 0 within 5 s (waited for
// up to 30 s, so a slow stop is told apart from none).
::testing::AssertionResult stops_in_time(Process& agent);

}  // namespace qv_e2e
