/*
 * Wires the page bridge into WebKit for the main window. The constructor builds a content manager
 * carrying the bridge script, the user style sheet and a message handler that can reply.
 * on_message checks the sender, parses each message, then answers at once, queues an invoke until
 * open_gate, or passes it to handle. Commands run on commands_executor_, and their replies are
 * sent back to the main thread before being finished.
 */
#include "bridge_webkit.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "desktop_app.hpp"
#include "main_thread.hpp"
#include "notifications.hpp"

namespace quelvara_desktop_lib::bridge_webkit {

// A reply the page is waiting for; finished on the main thread.
class PendingReply {
 public:
  // Takes its own references on the reply and the JS context, so the reply can be finished after
  // on_message has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Not copyable, so each instance releases its two references exactly once; sharing goes through
  // shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  // `json_text`: bridge::ok or bridge::fail.
  void finish(const std::string& json_text) {
    // The reply reaches the page as a JS string, which the bridge script parses with JSON.parse.
    JSCValue* value = jsc_value_new_string(context_, json_text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

PageBridge::PageBridge(GApplication* app, MainWindow& window, boost::asio::any_io_executor commands_executor,
                       std::shared_ptr<commands::Host> host)
    : app_(app), window_(window), commands_executor_(std::move(commands_executor)), host_(std::move(host)) {
  // PageBridge owns this reference and drops it in the destructor.
  content_ = webkit_user_content_manager_new();
  const std::string script(bridge::script());
  // Injected into the top frame only, at document start, so window.quelvara exists before the
  // page's own scripts run.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  const std::string style(bridge::style());
  WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content_, sheet);
  webkit_user_style_sheet_unref(sheet);
  const std::string handler(bridge::kHandlerName);
  const std::string detailed = "script-message-with-reply-received::" + handler;
  // Detailing the signal with the handler name limits it to that handler's messages. this is the
  // user data that on_message casts back.
  g_signal_connect(content_, detailed.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
}

PageBridge::~PageBridge() {
  // Queued replies are released first. Disconnecting by this then stops on_message from reaching a
  // destroyed bridge.
  waiting_.clear();
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
}

void PageBridge::open_gate() {
  // The gate opens before the queue is replayed, so an invoke arriving during the replay goes
  // straight through instead of joining a queue nothing drains.
  gate_open_ = true;
  // Moving the queue into a local gives the loop a fixed list, and clear() leaves the moved-from
  // member known to be empty. Queued invokes run in arrival order.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& w : waiting) invoke(std::move(w.reply), std::move(w.message));
}

// Destroying the queued PendingReplys releases their references without sending any answer.
void PageBridge::drop_waiting() { waiting_.clear(); }

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  // Built first so that every path below, refusals included, can finish the reply.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the app's own page may talk to the program; navigation elsewhere is
  // refused, and this holds should anything slip through.
  if (!bridge->window_.shows_own_page() || !jsc_value_is_string(value)) {
    pending->finish(bridge::fail("message refused: only the app's own page may use the bridge"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // A null conversion becomes "", which parse rejects as invalid.
  auto message = bridge::parse(text != nullptr ? text : "");
  // jsc_value_to_string returns a newly allocated string. It is freed right after parse, whose
  // Message holds its own strings.
  g_free(text);
  if (!message) {
    pending->finish(bridge::fail(message.error()));
  } else if (message->op == bridge::Op::Invoke && !bridge->gate_open_) {
    // Commands wait until the agent check has ended (the agent may be
    // starting); the window's own operations never do.
    bridge->waiting_.push_back({std::move(pending), std::move(*message)});
  } else {
    bridge->handle(std::move(pending), std::move(*message));
  }
  return TRUE;  // answered now or later, never by WebKit's default
}

// Window operations break out of the switch to the shared ok("null") reply. invoke, the permission
// queries and notification.send answer on their own paths and return.
void PageBridge::handle(std::shared_ptr<PendingReply> reply, bridge::Message message) {
  switch (message.op) {
    case bridge::Op::Invoke:
      invoke(std::move(reply), std::move(message));
      return;
    case bridge::Op::WindowMinimize:
      window_.minimize();
      break;
    case bridge::Op::WindowToggleMaximize:
      window_.toggle_maximize();
      break;
    case bridge::Op::WindowClose:
      // Closing only hides the window; it is not destroyed.
      window_.hide();
      break;
    case bridge::Op::WindowStartDragging:
      window_.start_dragging();
      break;
    case bridge::Op::NotificationIsPermissionGranted:
      // Permission is always reported as granted, and no prompt is shown.
      reply->finish(bridge::ok("true"));
      return;
    case bridge::Op::NotificationRequestPermission:
      reply->finish(bridge::ok("\"granted\""));
      return;
    case bridge::Op::NotificationSend:
      notify(std::move(reply), message);
      return;
    case bridge::Op::WindowTheme:
      window_.follow_theme(message.dark);
      break;
  }
  reply->finish(bridge::ok("null"));
}

void PageBridge::invoke(std::shared_ptr<PendingReply> reply, bridge::Message message) {
  // Some commands are answered from host_ without spawning anything. The result is an expected
  // whose error becomes the failure text.
  if (auto at_once = commands::answer_at_once(message.cmd, *host_)) {
    reply->finish(*at_once ? bridge::ok(**at_once) : bridge::fail(at_once->error()));
    return;
  }
  // An unknown command is refused before anything is spawned, with the text that
  // commands::not_found gives.
  if (!commands::is_command(message.cmd)) {
    reply->finish(bridge::fail(commands::not_found(message.cmd)));
    return;
  }
  // The reply moves on to the main thread, so its last reference is always
  // dropped there.
  boost::asio::co_spawn(commands_executor_, commands::run(host_, std::move(message.cmd), std::move(message.args)),
                        [reply = std::move(reply)](std::exception_ptr failure, commands::Reply result) mutable {
                          // An exception escaping the command becomes a fixed failure text;
                          // otherwise the Reply's value or error is sent.
                          std::string text = failure ? bridge::fail("the command failed unexpectedly")
                                             : result ? bridge::ok(*result)
                                                      : bridge::fail(result.error());
                          main_thread::run(
                              [reply = std::move(reply), text = std::move(text)] { reply->finish(text); });
                        });
}

void PageBridge::notify(std::shared_ptr<PendingReply> reply, const bridge::Message& message) {
  // The bus may be null and is passed to show as it is; the bridge's own reference is dropped
  // right after the call.
  GDBusConnection* bus = notifications::session_bus(app_);
  notifications::show(bus, kProductName, message.title, message.body,
                      [reply = std::move(reply)](notifications::Shown shown) {
                        // The callback finishes the reply with ok("null") when the notification is
                        // shown, or with the error text when it is not.
                        reply->finish(shown ? bridge::ok("null") : bridge::fail(shown.error()));
                      });
  if (bus != nullptr) g_object_unref(bus);
}

}  // namespace quelvara_desktop_lib::bridge_webkit
