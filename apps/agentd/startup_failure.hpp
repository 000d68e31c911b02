#pragma once

// Reporting a start (or a run) that failed: one line on standard error and
// the same line, stamped with the local time, appended to
// "startup-failure.log" in the logs folder. The log files cannot be relied on
// here: the failure may be that logging itself could not start.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "qv_platform/app_dirs.hpp"

namespace qv_agentd {

inline constexpr std::string_view kStartupFailureFile = "startup-failure.log";

// RFC 3339 in local time: "YYYY-MM-DDTHH:MM:SS", a fraction only when nanos is
// not zero (3, 6 or 9 digits: as few as show it exactly), then the offset as
// "+HH:MM" or "-HH:MM" ("+00:00" for UTC, never "Z"). utc_offset_secs is the
// local offset east of UTC; seconds beyond whole minutes are dropped.
std::string local_rfc3339(const std::tm& local, std::uint32_t nanos, long utc_offset_secs);
// The current local time in that form.
std::string local_rfc3339_now();

// Appends "[<local time>] <message>\n" to startup-failure.log in dirs'
// logs folder, creating the folder (0700) and the file when missing. Never
// fails; every error is swallowed.
void append_startup_failure(const qv_platform::app_dirs::AppDirs& dirs, std::string_view message);

// Writes message and a line feed to standard error, then, when the
// application folders can be resolved, appends it to startup-failure.log.
// Never fails.
void report_startup_failure(std::string_view message);

}  // namespace qv_agentd
