#pragma once

// The invoke commands of the page: 26 names, each answered with one JSON text
// or rejected with a plain text. Twenty-three send one request to the agent
// and turn its reply into JSON; bring_to_front raises the window,
// restart_agent restarts the agent, toggle_timer_shortcut_label answers at
// once (and rejects when the shortcut could not be registered, so the page
// does not advertise a key that does nothing). open_dashboard and
// start_device_link hand the address the agent gives to the default browser.
//
// The commands hold no state and log nothing; everything they need from the
// program around them comes through a Host.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ipc_client.hpp"
#include "qv_core/json.hpp"
#include "qv_core/task.hpp"
#include "qv_ipc/protocol.hpp"

namespace quelvara_desktop_lib::commands {

// A JSON text on success, the rejection's text on failure.
using Reply = tl::expected<std::string, std::string>;
using Done = tl::expected<void, std::string>;

class Host {
 public:
  virtual ~Host() = default;
  // One request to the agent (the IPC client's call, with its resend rule).
  virtual qv_core::Task<ipc_client::CallResult> call(qv_ipc::protocol::IpcRequest request) = 0;
  // Shows, unminimises and focuses the main window; callable from any thread.
  virtual void show_main_window() = 0;
  // Hands an absolute http or https address to the default browser.
  virtual qv_core::Task<Done> open_url(std::string url) = 0;
  virtual qv_core::Task<Done> restart_agent() = 0;
  // Whether Ctrl+Alt+T was registered. The program registers it before the
  // page can ask, so the answer is final.
  virtual bool shortcut_registered() const = 0;
};

inline constexpr std::string_view kShortcutLabel = "Ctrl+Alt+T";
// toggle_timer_shortcut_label's rejection when the shortcut could not be
// registered; the page then advertises no shortcut.
inline constexpr std::string_view kShortcutNotRegistered = "the global shortcut Ctrl+Alt+T is not registered";

// The 26 names, in the order the handler lists them.
std::span<const std::string_view> names();
bool is_command(std::string_view name);

// "Command <name> not found": the rejection for any other name.
std::string not_found(std::string_view name);

// The reply of a command that is answered without waiting (the shortcut's
// label, or its rejection when the shortcut is not registered); nullopt for
// every other name.
std::optional<Reply> answer_at_once(std::string_view name, const Host& host);

// Runs the command `name` with its argument object (null or absent counts as
// an empty object). A missing or ill-typed required argument, or an object of
// the wrong type, rejects with "invalid args `<arg>` for command `<name>`: …"
// before anything is sent; an unknown name rejects with not_found(name).
qv_core::Task<Reply> run(std::shared_ptr<Host> host, std::string name, qv_core::json::Value args);

// GetDashboardLink, then the address to the browser. Also the tray's
// "My Dashboard (web)".
qv_core::Task<Done> open_dashboard(std::shared_ptr<Host> host);

// Whether `url` may be handed to the browser: an absolute http or https
// address with a host. Otherwise the text to reject with (it contains
// "invalid url").
Done check_browser_url(std::string_view url);

// The rejection of open_dashboard when the address could not be handed to a
// browser (none is set as the default, or it would not start). The system's
// own text is in the user's language and names no way out, so it is not
// passed on.
inline constexpr std::string_view kNoBrowser = "No web browser could be opened.";
// start_device_link's rejection in that case: the sign-in the agent started
// still waits, and the page shows the address for the user to open by hand.
inline constexpr std::string_view kSignInByHand = "Open this address in a browser to sign in: ";
std::string no_browser_for_sign_in(std::string_view url);

}  // namespace quelvara_desktop_lib::commands
