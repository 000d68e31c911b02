/*
 * Turns each JSON text the page posts into a Message, builds the JSON reply texts, and supplies
 * the injected script and style. parse reads "op", looks up its Op in the kOps table, then reads
 * only the fields that Op needs; any other member is ignored. The script sends texts of this shape
 * and unpacks the replies that ok and fail build.
 */
#include "bridge.hpp"

#include <array>
#include <utility>

#include "qv_core/try.hpp"

namespace quelvara_desktop_lib::bridge {
namespace {

namespace json = qv_core::json;

// Each name is the "op" text the bridge script sends. The array size must match the entry count,
// and a name listed twice would only ever match its first entry.
constexpr std::array<std::pair<std::string_view, Op>, 9> kOps{{
    {"invoke", Op::Invoke},
    {"window.minimize", Op::WindowMinimize},
    {"window.toggleMaximize", Op::WindowToggleMaximize},
    {"window.close", Op::WindowClose},
    {"window.startDragging", Op::WindowStartDragging},
    {"notification.isPermissionGranted", Op::NotificationIsPermissionGranted},
    {"notification.requestPermission", Op::NotificationRequestPermission},
    {"notification.send", Op::NotificationSend},
    {"window.theme", Op::WindowTheme},
}};

// Every malformed message is reported with this prefix; only an unknown operation is worded
// differently.
tl::unexpected<std::string> invalid(std::string_view why) {
  return tl::unexpected("invalid bridge message: " + std::string(why));
}

// A text member; absent or null gives "".
tl::expected<std::string, std::string> text_member(json::Value& message, std::string_view key) {
  // find returns nullptr for an absent key, and an explicit null is treated the same way, so
  // {"title":null} gives an empty title.
  json::Value* v = message.find(key);
  if (v == nullptr || v->is_null()) return std::string();
  // Any other type, such as a number, fails the whole message, with the key named in the text.
  auto s = json::take_string(*v);
  if (!s) return invalid(std::string(key) + ": " + s.error().message);
  return std::move(*s);
}

// The bridge script. It runs before the page's own scripts and is not
// subject to the page's content policy. Replies are JSON texts so that key
// order and numbers travel exactly.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quelvara;
  if (!handler || window.quelvara) return;
  const asText = (e) => (typeof e === "string" ? e : (e && e.message) || String(e));
  const send = (message) =>
    handler.postMessage(JSON.stringify(message)).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      },
      (e) => { throw asText(e); });
  const nothing = () => undefined;
  const quelvara = Object.freeze({
    invoke: (cmd, args = {}) => send({ op: "invoke", cmd, args }),
    window: Object.freeze({
      minimize: () => send({ op: "window.minimize" }).then(nothing),
      toggleMaximize: () => send({ op: "window.toggleMaximize" }).then(nothing),
      close: () => send({ op: "window.close" }).then(nothing),
      startDragging: () => send({ op: "window.startDragging" }).then(nothing),
    }),
    notification: Object.freeze({
      isPermissionGranted: () => send({ op: "notification.isPermissionGranted" }),
      requestPermission: () => send({ op: "notification.requestPermission" }),
      send: ({ title = "", body = "" } = {}) =>
        send({ op: "notification.send", title: String(title), body: String(body) }).then(nothing),
    }),
  });
  Object.defineProperty(window, "quelvara", { value: quelvara });
  Object.defineProperty(window, "invoke", { value: quelvara.invoke });

  // The window's own parts follow the page's theme: GTK draws the open list
  // of a select, and the window's background shows before the page paints.
  // The page names its theme in the root element's data-theme.
  let reported = null;
  const reportTheme = () => {
    const root = document.documentElement;
    const theme = root ? root.getAttribute("data-theme") : null;
    if (theme === null) return; // not set yet: the window keeps its start-up theme
    const dark = theme === "dark";
    if (dark === reported) return;
    reported = dark;
    send({ op: "window.theme", dark }).catch(nothing);
  };
  const watch = (root) => {
    new MutationObserver(reportTheme).observe(root, { attributes: true, attributeFilter: ["data-theme"] });
    reportTheme();
  };
  if (document.documentElement) {
    watch(document.documentElement);
  } else {
    new MutationObserver((_, self) => {
      if (!document.documentElement) return;
      self.disconnect();
      watch(document.documentElement);
    }).observe(document, { childList: true });
  }
})();
)JS";

}  // namespace

tl::expected<Message, std::string> parse(std::string_view text) {
  auto doc = json::parse(text, json::ParseOptions{64, 100'000});
  // Text that json::parse rejects (the tests show empty input and trailing text) is reported with
  // the parser's own wording after the invalid prefix.
  if (!doc) return invalid(doc.error().to_string());
  if (!doc->is_object()) return invalid("expected an object");
  json::Value* op = doc->find("op");
  if (op == nullptr || !op->is_string()) return invalid("missing text field `op`");

  Message m;
  const std::string& name = op->as_string();
  // A linear search over the nine entries, run once on the spot. known points into kOps, which
  // lives for the whole program.
  const auto* known = [&]() -> const std::pair<std::string_view, Op>* {
    for (const auto& entry : kOps) {
      if (entry.first == name) return &entry;
    }
    return nullptr;
  }();
  // This text deliberately lacks the invalid prefix, and the tests expect it exactly.
  if (known == nullptr) return tl::unexpected("unknown bridge operation: " + name);
  m.op = known->second;

  if (m.op == Op::Invoke) {
    json::Value* cmd = doc->find("cmd");
    if (cmd == nullptr || !cmd->is_string()) return invalid("missing text field `cmd`");
    // The string is moved out of the parsed document, which is discarded when parse returns.
    m.cmd = std::move(cmd->as_string());
    // args is optional and taken as whatever JSON value it is. When it is absent, m.args keeps its
    // default, which the tests show is null.
    if (json::Value* args = doc->find("args")) m.args = std::move(*args);
  } else if (m.op == Op::WindowTheme) {
    json::Value* dark = doc->find("dark");
    // Only a real boolean passes; a missing key or a string such as "yes" is rejected.
    if (dark == nullptr || dark->type() != json::Value::Type::Bool) return invalid("missing boolean field `dark`");
    m.dark = dark->as_bool();
  } else if (m.op == Op::NotificationSend) {
    // If either member fails, parse returns that error; the tests show a numeric title being
    // rejected.
    QV_TRY(title, text_member(*doc, "title"));
    QV_TRY(body, text_member(*doc, "body"));
    m.title = std::move(title);
    m.body = std::move(body);
  }
  return m;
}

// value_json is pasted in unchecked, so it must already be one JSON value. For example, ok("null")
// gives {"ok":true,"value":null}.
std::string ok(std::string_view value_json) {
  std::string out = "{\"ok\":true,\"value\":";
  out += value_json;
  out += '}';
  return out;
}

std::string fail(std::string_view text) {
  std::string out = "{\"ok\":false,\"error\":";
  // Unlike ok's value, the text goes through write_string as a quoted JSON string, so quotes
  // inside it are escaped.
  json::write_string(out, text);
  out += '}';
  return out;
}

// A view of static text; callers copy it into a std::string before handing it to the C APIs.
std::string_view script() { return kScript; }

// The selector matches only while the root lacks data-theme; once the page sets it, the page's own
// background rules apply.
std::string_view style() {
  // Transparent, the page lets the web view's own background show, which the
  // program sets to the theme's colour.
  return ":root:not([data-theme]), :root:not([data-theme]) body { background: transparent !important; }";
}

}  // namespace quelvara_desktop_lib::bridge
