#pragma once

// Input recency and the pointer position from the X server: the
// MIT-SCREEN-SAVER extension's idle time and QueryPointer on the root window
// of the display's screen. One lasting connection per probe, opened on first
// use; a connection that broke (the X server went away or restarted) or
// whose round trip timed out is dropped and opened afresh on a later call,
// so readings come back once the server answers again. What cannot be read
// is none, never zero: zero idle time would say someone is typing.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv_platform/cancel.hpp"
#include "qv_platform/probes.hpp"
#include "qv_platform/x11_connection.hpp"

namespace qv_platform::x11 {

inline constexpr std::string_view kIdleLogTarget = "qv_platform::idle::linux_impl";
inline constexpr std::string_view kActivityLogTarget = "qv_platform::activity::linux_impl";

// Whether input can be read from the display, as the probes that read it
// find out, shared by them: one WARN when readings stop and one INFO when
// they come back, however many probes notice.
class ReadingWatch {
 public:
  void readable();
  void unreadable(std::string_view why);

 private:
  enum class State : std::uint8_t { Unknown, Readable, Unreadable };
  std::mutex mu_;
  State state_ = State::Unknown;
};

class X11InputProbe final : public IdleTimeProbe, public ActivitySampleProbe {
 public:
  struct Options {
    // The X display to use; nothing means the one DISPLAY names.
    std::optional<std::string> display;
    // Ends a reading in progress at a stop; may be null.
    std::shared_ptr<const Cancellation> cancel;
    // Shared with the other input probes; null: one of its own.
    std::shared_ptr<ReadingWatch> watch;
    std::chrono::milliseconds round_trip_limit = kRoundTripLimit;
  };

  explicit X11InputProbe(std::optional<std::string> display = std::nullopt);
  explicit X11InputProbe(Options options);
  X11InputProbe(const X11InputProbe&) = delete;
  X11InputProbe& operator=(const X11InputProbe&) = delete;

  // None without a display, without the extension, or on any error.
  std::optional<std::chrono::milliseconds> idle_time() override;
  // The pointer's root coordinates and the idle time, read on the same
  // connection; none when either cannot be read.
  std::optional<ActivitySample> cursor_position() override;

  // Whether a connection is held now (for tests of the reconnect).
  bool connected() const;
  // The watch its readings report to, for probes that read the same input
  // another way (on a Wayland session).
  const std::shared_ptr<ReadingWatch>& watch() const { return watch_; }

 private:
  std::shared_ptr<const Cancellation> cancel_;
  std::shared_ptr<ReadingWatch> watch_;
  mutable std::mutex mu_;
  KeptConnection conn_;
};

}  // namespace qv_platform::x11
