#pragma once

// The agent's log: one JSON object per line in daily files
// "quelvara-agent.YYYY-MM-DD" (the UTC date) in the logs folder. Events are
// formatted on the thread that emits them and handed to a bounded queue
// without waiting; one writer thread appends them to the file. When the queue
// is full new lines are dropped, so logging never holds the agent up. Nothing
// is written to standard output.
//
// Line: {"timestamp":"2026-03-09T12:00:00.5Z","level":"INFO",
//        "fields":{"message":"...","field":...},"target":"qv_agentd::composition"}
//
// init also takes in what libraries (libsecret, GIO) send through GLib's
// logging, as events whose target is the GLib log domain ("glib" when none),
// and what they print with g_print, which would otherwise reach standard
// output.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qv_core/log.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/time.hpp"

namespace qv_agentd::logging {

inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr std::string_view kFilePrefix = "quelvara-agent";
// Target of GLib messages that name no log domain.
inline constexpr std::string_view kGlibTarget = "glib";

struct LogSettings {
  std::string filter;               // "info": INFO, WARN and ERROR pass, from every target
  std::filesystem::path directory;  // the logs folder
  std::string file_prefix;          // "quelvara-agent"
  bool json = true;                 // lines are JSON objects (the only form written)
  bool console = false;             // never true: nothing goes to standard output

  // Not settings of the agent: tests shrink the queue, set the clock that
  // stamps the lines (and so names the files), and can hold the writer back
  // (called on the writer thread before it takes each line from the queue).
  std::size_t queue_capacity = kQueueCapacity;
  std::shared_ptr<const qv_core::ports::Clock> clock;
  std::function<void()> before_take;

  // The agent's fixed settings for logs_dir.
  static LogSettings create(std::filesystem::path logs_dir);
};

// Why init failed: the message and its causes, outermost first, e.g.
// "initializing rolling file appender failed" / "failed to create log file" /
// "Permission denied (os error 13)".
struct InitError {
  std::string message;
  std::vector<std::string> causes;

  const std::string& display() const { return message; }
  // The message followed by ": " and each cause.
  std::string full_text() const;
};

// Owns the writer thread. While it lives, lines are written; destroying it
// removes the logger, lets the writer finish the lines already queued
// (waiting at most about a second for that) and closes the file.
class LogGuard {
 public:
  struct Writer;

  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const;

 private:
  friend tl::expected<LogGuard, InitError> init(LogSettings settings);
  LogGuard(std::shared_ptr<Writer> writer, std::shared_ptr<qv_core::log::Sink> sink);

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<qv_core::log::Sink> sink_;
};

// Waits until every line logged before the call is in the file, at most
// `limit`. False when that did not happen, or when no log of this module is
// installed. For a process that leaves without releasing its LogGuard.
bool flush(std::chrono::milliseconds limit);

// Opens (creating it and its folder when missing) today's file for appending,
// starts the writer thread and installs the process-wide logger. Fails when a
// logger is already installed, the file cannot be opened or the thread cannot
// be started.
tl::expected<LogGuard, InitError> init(LogSettings settings);

// ---- the line format, exposed for tests ----

// The RFC 3339 UTC form of a line: a fraction only when the nanoseconds are
// not zero, with its trailing zeros removed ("…:00Z", "…:00.5Z").
std::string line_timestamp(qv_core::Timestamp t);
// "<prefix>.YYYY-MM-DD" for the UTC date of t.
std::string file_name(std::string_view prefix, qv_core::Timestamp t);
// One complete line, with its line feed.
std::string format_line(qv_core::Timestamp t, const qv_core::log::Record& record);

}  // namespace qv_agentd::logging
