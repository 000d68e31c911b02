/*
 * Decides and performs the hotkey's timer toggle. toggle_timer asks for the health through
 * commands::run and reads the timer's status from the JSON with timer_running. It then sends
 * StopTimer or StartTimer through the host and requires an acknowledgement. Every path, failed or
 * not, ends by raising the main window.
 */
#include "shortcut.hpp"

#include "qv_core/json.hpp"

namespace quelvara_desktop_lib::shortcut {

namespace protocol = qv_ipc::protocol;

std::string not_registered(std::string_view why) {
  return "[quelvara] warning: could not register the global shortcut Ctrl+Alt+T: " + std::string(why) +
         ". The app works normally; the hotkey simply will not fire.";
}

// Descends one key per step; unparsable JSON, a level that is not an object, or a missing key all
// give false. Example: {"timer":"running"} fails at the second step, because the value of "timer"
// is a string, not an object.
bool timer_running(std::string_view health_json) {
  auto doc = qv_core::json::parse(health_json);
  if (!doc) return false;
  const qv_core::json::Value* v = &*doc;
  for (std::string_view key : {"timer", "state", "status"}) {
    if (!v->is_object()) return false;
    v = v->find(key);
    if (v == nullptr) return false;
  }
  return v->is_string() && v->as_string() == "running";
}

qv_core::Task<void> toggle_timer(std::shared_ptr<commands::Host> host, std::function<void(std::string)> warn) {
  // Named values rather than temporaries inside co_await: g++ 12 mishandles
  // some of those.
  std::string command = "get_health";
  qv_core::json::Value no_args;
  auto health = co_await commands::run(host, std::move(command), std::move(no_args));
  // Without a health reading nothing is sent, since there is no way to choose between start and
  // stop.
  if (!health) {
    warn("[quelvara] warning: hotkey could not read timer state: " + health.error());
    host->show_main_window();
    co_return;
  }
  protocol::IpcRequest request = timer_running(*health) ? protocol::IpcRequest(protocol::request::StopTimer{})
                                                        : protocol::IpcRequest(protocol::request::StartTimer{});
  auto reply = co_await host->call(std::move(request));
  // A failed call and a reply that is not an acknowledgement both end up as one error text for the
  // warning.
  auto done = reply ? ipc_client::expect_ack(std::move(*reply)) : tl::expected<void, std::string>(tl::unexpected(reply.error()));
  if (!done) warn("[quelvara] warning: hotkey could not toggle the timer: " + done.error());
  host->show_main_window();
}

}  // namespace quelvara_desktop_lib::shortcut
