#pragma once

// The global shortcut Ctrl+Alt+T, apart from the display: the key's
// press/release latch and the toggle it starts (stop a running timer, start
// any other, then raise the window).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "qv_core/task.hpp"

namespace quelvara_desktop_lib::shortcut {

inline constexpr std::string_view kLabel = commands::kShortcutLabel;

inline constexpr std::string_view kRegistered = "[quelvara] global shortcut Ctrl+Alt+T registered";
inline constexpr std::string_view kUnavailable = "[quelvara] warning: global shortcut plugin unavailable: ";
std::string not_registered(std::string_view why);

// A held key repeats its press; only the first press until the release counts.
class PressLatch {
 public:
  // True when this press should act.
  bool press() {
    const bool first = !down_;
    down_ = true;
    return first;
  }
  void release() { down_ = false; }

 private:
  bool down_ = false;
};

// Whether a health report's JSON says the timer runs: "timer" → "state" →
// "status" is the text "running". Anything else, a missing level included,
// counts as not running.
bool timer_running(std::string_view health_json);

// The toggle task: reads the health as get_health does, sends StopTimer or
// StartTimer (no note), and raises the window whatever happened. Warnings go
// to `warn` as whole lines.
qv_core::Task<void> toggle_timer(std::shared_ptr<commands::Host> host, std::function<void(std::string)> warn);

}  // namespace quelvara_desktop_lib::shortcut
