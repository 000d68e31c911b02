#pragma once

// The agent's one way of reporting a failed step that it absorbs: one ERROR
// event under the target "qv_agentd", carrying the error's display text.

#include <string_view>

#include "qv_core/error.hpp"

namespace qv_agentd {

inline constexpr std::string_view kLogTarget = "qv_agentd";

// ERROR, target "qv_agentd", the message as the event's message and the
// field `error` holding the error's display text; an error that gathered
// context on its way up (try.hpp) also carries the field `context`, for the
// developer who reads the log. Never fails.
void log_error(std::string_view message, const qv_core::CoreError& error) noexcept;

}  // namespace qv_agentd
