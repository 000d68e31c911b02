#!/usr/bin/python3
"""Loads the page in WebKitGTK, the engine the desktop window uses, the way the
window serves it: a custom scheme, under a Content-Security-Policy at least as
strict as the window's.
A stub bridge (a user script, like the window's own) answers the commands.
Each scenario is checked for its texts and for policy violations, and leaves a
screenshot for review. Needs an X display (scripts/with-session gives one).

usage: webkit_smoke.py SCREENSHOT_DIR
"""

import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Gtk, Soup, WebKit2  # noqa: E402

FRONTEND = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}

# The stub reads its scenario and theme from the URL fragment before the page's
# module runs.
STUB = r"""
(() => {
  const [scenario, theme] = location.hash.slice(1).split(",");
  localStorage.setItem("qv-theme", theme);
  const now = new Date();
  const asOf = now.toISOString().replace(/\.(\d{3})Z$/, ".$1456789Z");
  const running = scenario === "running" || scenario === "settings";
  const health = {
    as_of: asOf,
    timer: { state: { status: running ? "running" : "stopped" }, elapsed: { secs: running ? 754 : 0, nanos: 0 }, as_of: asOf },
    tracking: { state: { status: running ? "active" : "stopped" }, as_of: asOf },
    pending_sync_entries: 2,
    screenshot_count: 0,
    pending_idle_decision: scenario === "idle" ? { secs: 90, nanos: 0 } : null,
    recorded_today_seconds: 5400,
  };
  const replies = {
    who_am_i: scenario === "login" || scenario === "fatal" ? null : "Ada Lovelace",
    toggle_timer_shortcut_label: "Ctrl+Alt+T",
    get_health: health,
    get_odoo_config: { base_url: "https://odoo.example.test", api_key: null },
    list_projects: [{ id: 7, name: "<img src=x onerror=alert(1)>", tasks: [{ id: 71, name: "Design" }] }],
    get_active_project: { project_id: 7, task_id: 71 },
    bring_to_front: null,
  };
  const quiet = async () => {};
  window.quelvara = {
    invoke: (cmd) => (cmd in replies ? Promise.resolve(replies[cmd]) : Promise.reject("Command " + cmd + " not found")),
    window: { minimize: quiet, toggleMaximize: quiet, close: quiet, startDragging: quiet },
    notification: { isPermissionGranted: async () => false, requestPermission: async () => "denied", send: quiet },
  };
  window.invoke = window.quelvara.invoke;
  window.__csp = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
})();
"""

# scenario, theme, script run once the page is ready, texts that must appear
SCENARIOS = [
    ("login", "dark", None, ["Welcome back", "Log in with Odoo", "Ready"]),
    ("login", "light", None, ["Welcome back", "Log in with Odoo"]),
    ("running", "dark", None, ["Pause", "Stop", "2 events pending"]),
    ("running", "light", None, ["Pause", "Stop"]),
    ("settings", "dark", "document.querySelector(\"button[title='Settings']\").click()", ["Theme", "0.1.0 (Phase 1)", "Dark"]),
    ("settings", "light", "document.querySelector(\"button[title='Settings']\").click()", ["Theme", "Light"]),
    ("idle", "dark", None, ["No activity detected for 2 minutes. Keep this as tracked time, or discard it?"]),
    ("idle", "light", None, ["Keep", "Discard"]),
    ("fatal", "dark",
     "import(new URL('assets/app.js', location.href).href).then(m => m.reportFatal(new Error('boom at qv::x'), 'smoke'))",
     ["Quelvara needs to restart", "Technical details"]),
    ("fatal", "light",
     "import(new URL('assets/app.js', location.href).href).then(m => m.reportFatal(new Error('boom at qv::x'), 'smoke'))",
     ["Quelvara needs to restart"]),
]


def serve(request):
    path = request.get_path() or "/"
    rel = "index.html" if path == "/" else path.lstrip("/")
    full = os.path.realpath(os.path.join(FRONTEND, rel))
    ext = os.path.splitext(full)[1]
    if not full.startswith(FRONTEND + os.sep) or ext not in TYPES or not os.path.isfile(full):
        request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
        return
    with open(full, "rb") as f:
        data = f.read()
    response = WebKit2.URISchemeResponse.new(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data))
    response.set_content_type(TYPES[ext])
    headers = Soup.MessageHeaders.new(Soup.MessageHeadersType.RESPONSE)
    headers.append("Content-Security-Policy", CSP)
    # With nosniff, WebKit checks the Content-Type among these headers, not the
    # one given to set_content_type: without it every stylesheet is dropped.
    headers.append("X-Content-Type-Options", "nosniff")
    headers.append("Content-Type", TYPES[ext])
    response.set_http_headers(headers)
    request.finish_with_response(response)


class Smoke:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.failures = []
        self.failed = set()
        self.index = -1
        context = WebKit2.WebContext.new_ephemeral()
        context.register_uri_scheme("app", serve)
        content = WebKit2.UserContentManager()
        content.add_script(WebKit2.UserScript.new(
            STUB, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView(web_context=context, user_content_manager=content)
        window = Gtk.Window()
        window.set_default_size(440, 760)
        window.add(self.view)
        window.show_all()

    def run(self):
        GLib.idle_add(self.next_scenario)
        GLib.timeout_add_seconds(240, self.give_up)
        Gtk.main()
        return self.failures

    def fail(self, scenario, theme, message):
        self.failed.add((scenario, theme))
        self.failures.append(f"{scenario}/{theme}: {message}")

    def give_up(self):
        self.failures.append("gave up after 240 s")
        Gtk.main_quit()
        return False

    def next_scenario(self):
        self.index += 1
        if self.index >= len(SCENARIOS):
            Gtk.main_quit()
            return False
        scenario, theme, _, _ = SCENARIOS[self.index]
        self.attempts = 0
        self.acted = False
        # A query of its own makes every scenario a new document.
        self.url = f"app://localhost/index.html?run={self.index}#{scenario},{theme}"
        self.view.load_uri(self.url)
        GLib.timeout_add(300, self.poll)
        return False

    def evaluate(self, script, done):
        def finished(view, result):
            try:
                value = view.evaluate_javascript_finish(result)
                done(json.loads(value.to_string()) if value and value.is_string() else None)
            except GLib.Error as error:
                done({"error": error.message})
        self.view.evaluate_javascript(script, -1, None, None, None, finished)

    def poll(self):
        scenario, theme, action, texts = SCENARIOS[self.index]

        def checked(state):
            self.attempts += 1
            if (state or {}).get("href") != self.url:
                # Still the previous document: a busy machine can lose a load; ask again now and then.
                if self.attempts % 20 == 0:
                    self.view.load_uri(self.url)
                state = None
            text = (state or {}).get("text", "")
            ready = all(t in text for t in texts)
            if state and state.get("ready") and action and not self.acted:
                self.acted = True
                self.view.evaluate_javascript(action, -1, None, None, None, None)
            elif ready and (not action or self.acted):
                self.finish(scenario, theme, state)
                return
            if self.attempts > 200:
                self.fail(scenario, theme, f"never showed {texts}; page text: {text!r}")
                GLib.idle_add(self.next_scenario)
                return
            GLib.timeout_add(100, self.poll)

        self.evaluate(
            "JSON.stringify({href: location.href, text: document.body ? document.body.innerText : '',"
            " ready: !!document.querySelector('.statusbar__state') &&"
            " document.querySelector('.statusbar__state').textContent === 'Ready',"
            " csp: window.__csp || [],"
            " bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),"
            " nan: (document.body ? document.body.innerText : '').includes('NaN')})",
            checked)
        return False

    def finish(self, scenario, theme, state):
        want_bg = "#0b0f12" if theme == "dark" else "#f6f8f7"
        if state["csp"]:
            self.fail(scenario, theme, f"policy violations {state['csp']}")
        if state["bg"] != want_bg:
            self.fail(scenario, theme, f"--bg is {state['bg']!r}, expected {want_bg}")
        if state["nan"]:
            self.fail(scenario, theme, "NaN on screen")

        def saved(view, result):
            try:
                surface = view.get_snapshot_finish(result)
                surface.write_to_png(os.path.join(self.out_dir, f"webkit-{scenario}-{theme}.png"))
            except Exception as error:  # a missing screenshot is reported, not fatal to the run
                self.fail(scenario, theme, f"screenshot failed: {error}")
            if (scenario, theme) not in self.failed:
                print(f"ok {scenario}/{theme}", flush=True)
            GLib.idle_add(self.next_scenario)

        # Let the entry animations end before the picture.
        GLib.timeout_add(400, lambda: self.view.get_snapshot(
            WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, saved) and False)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(FRONTEND, "..", "..", "build", "desktop-screenshots")
    os.makedirs(out_dir, exist_ok=True)
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: run inside scripts/with-session; skipped", file=sys.stderr)
        return 77
    smoke = Smoke(out_dir)
    failures = smoke.run()
    for failure in failures:
        print("FAIL " + failure, file=sys.stderr)
    failed = max(len(smoke.failed), 1 if failures else 0)
    print(f"{len(SCENARIOS) - len(smoke.failed)} passed, {failed} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
