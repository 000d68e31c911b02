#!/usr/bin/python3
"""The page in WebKitGTK, the engine the desktop window uses, served the way
the window serves it: a custom scheme, under a Content-Security-Policy at
least as strict as the window's. A stub bridge (a user script, like the
window's own) answers the commands; a test can hold a command's answer and
release it later, to keep an action in flight.

The window lives on an X server of this test's own, so keyboard input
(xdotool) reaches it and nothing else, whatever runs beside it. Checked here:
every view in both themes (texts, policy violations, a screenshot each, with
100-character names; the timer brought back paused by a new agent and a
project list that could not be loaded among them); keyboard focus that survives polls; Tab order and
focus rings; the idle overlay's focus, also when the control it came from
was replaced meanwhile; overlapping actions holding their own
controls; no sideways overflow at 380 and 440 px; title-bar icons drawn (by
their pixels); text contrast in both themes; no animation that repaints the
window frame by frame while the timer runs.

usage: webkit_smoke.py SCREENSHOT_DIR [TEST_NAME ...]
QV_FRONTEND_DIR serves another copy of the page (to try the checks on it).
"""

import json
import os
import select
import shutil
import subprocess
import sys
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "scripts", "lib"))
import xdisplay  # noqa: E402  (found through the path above)

FRONTEND = os.path.realpath(os.environ.get("QV_FRONTEND_DIR") or os.path.join(os.path.dirname(__file__), ".."))
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
TYPES = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}

USER = ("Maximiliana Theodora Wolkenstein-Hohenberg von Aschaffenburg "
        "und Oberkirchen-Lindau zu Rheinfelden")[:100]
PROJECT = ("Customer-Portal-Migration-and-Website-Relaunch-" * 3)[:100]
TASK = ("Implementation of the reporting dashboard for the " * 3)[:100]
# One task name tries to be markup; the page must show it as text.
PROJECTS = [
    {"id": 7, "name": PROJECT, "tasks": [{"id": 71, "name": TASK}, {"id": 72, "name": "<img src=x onerror=alert(1)>"}]},
    {"id": 9, "name": "Support", "tasks": []},
]
LONG_ERROR = "unexpected-" + "x" * 150

# The stub reads its set-up from the URL fragment (JSON) before the page's
# module runs.
STUB = r"""
(() => {
  let config = {};
  try { config = JSON.parse(decodeURIComponent(location.hash.slice(1)) || "{}"); } catch (e) {}
  if (config.theme) localStorage.setItem("qv-theme", config.theme);
  const asOf = new Date().toISOString().replace(/\.(\d{3})Z$/, ".$1456789Z");
  const health = (timer = "stopped", tracking = "stopped", extra = {}) => ({
    as_of: asOf,
    timer: { state: { status: timer }, elapsed: { secs: timer === "stopped" ? 0 : 754, nanos: 0 }, as_of: asOf },
    tracking: { state: { status: tracking }, as_of: asOf },
    pending_sync_entries: 2,
    screenshot_count: 0,
    pending_idle_decision: null,
    recorded_today_seconds: 5400,
    ...extra,
  });
  const replies = Object.assign({
    who_am_i: null,
    toggle_timer_shortcut_label: "Ctrl+Alt+T",
    get_health: health(),
    get_odoo_config: { base_url: "https://odoo.example.test", api_key: null },
    list_projects: [],
    get_active_project: null,
    bring_to_front: null,
    set_active_project: null,
    start_timer: null, pause_timer: null, resume_timer: null, stop_timer: null,
    trigger_sync: null, logout: null, resolve_idle_time: null, open_dashboard: null,
  }, config.replies || {});
  if (config.health) replies.get_health = health(...config.health);
  const holding = new Set(config.hold || []);
  const waiting = new Map();
  const answer = (cmd) => {
    const value = replies[cmd];
    if (value && typeof value === "object" && "$error" in value) return Promise.reject(value.$error);
    return Promise.resolve(value === undefined ? null : JSON.parse(JSON.stringify(value)));
  };
  const stub = {
    calls: [],
    replies,
    health,
    count: (cmd) => stub.calls.filter((c) => c.cmd === cmd).length,
    hold: (cmd) => holding.add(cmd),
    waiting: (cmd) => (waiting.get(cmd) || []).length,
    // Answers every held call of `cmd` (with `reply` when given) and stops holding it.
    release: (cmd, reply) => {
      if (reply !== undefined) replies[cmd] = reply;
      holding.delete(cmd);
      const list = waiting.get(cmd) || [];
      waiting.delete(cmd);
      for (const go of list) go();
    },
  };
  const quiet = async () => {};
  window.quelvara = {
    invoke: (cmd, args) => {
      stub.calls.push({ cmd, args });
      if (!(cmd in replies)) return Promise.reject("Command " + cmd + " not found");
      if (!holding.has(cmd)) return answer(cmd);
      return new Promise((go) => {
        if (!waiting.has(cmd)) waiting.set(cmd, []);
        waiting.get(cmd).push(go);
      }).then(() => answer(cmd));
    },
    window: { minimize: quiet, toggleMaximize: quiet, close: quiet, startDragging: quiet },
    notification: { isPermissionGranted: async () => false, requestPermission: async () => "denied", send: quiet },
  };
  window.invoke = window.quelvara.invoke;
  window.__stub = stub;
  window.__csp = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
})();
"""

# Helpers the checks run in the page (each check's script can use them).
PAGE_HELPERS = r"""
const byText = (t) => [...document.querySelectorAll("button")].find((b) => b.textContent === t) || null;
const byTitle = (t) => document.querySelector(`button[title='${t}']`);
// Off: not available (disabled) or held by an action in flight (aria-disabled).
const off = (el) => (el ? el.disabled || el.getAttribute("aria-disabled") === "true" : null);
const describe = (el) => !el || el === document.body ? "(body)"
  : el.id ? "#" + el.id : el.getAttribute("title") || el.textContent.trim() || el.className;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (condition, what, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = condition();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(20);
  }
};
// A repeating animation redraws the window frame by frame for as long as it runs.
const repeating = (a) => {
  const timing = a.effect ? a.effect.getComputedTiming() : null;
  return Boolean(timing) && (timing.iterations === Infinity || timing.iterations > 1);
};
// Resolves once the finite transitions and entrance animations have ended;
// on a busy machine they can still run long after the page is ready.
const settled = () => until(() => document.getAnimations().every((a) => repeating(a) || a.playState !== "running"),
                            "the page's transitions to end", 30000);
// Resolves once two frames have been drawn since the call.
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
// Resolves once `n` more get_health answers have reached the page.
const polls = async (n) => {
  const target = __stub.count("get_health") + n;
  await until(() => __stub.count("get_health") >= target, n + " polls", 3000 * n + 10000);
  await sleep(100);
};
"""


def start_own_display():
    """An Xvfb for this test alone, checked to be the server answering on its number (a
    server of another session can hold the number's abstract socket, which X clients try
    first); DISPLAY must be set before GTK is loaded."""
    number = None  # the first try lets Xvfb pick; -displayfd would pick the same number again
    for _ in range(5):
        started = start_xvfb(number)
        if started is None:
            return None
        process, display = started
        if xdisplay.serving_pid(display) == process.pid:
            os.environ["DISPLAY"] = f":{display}"
            os.environ.pop("XAUTHORITY", None)
            os.environ.pop("WAYLAND_DISPLAY", None)
            return process
        print(f"display :{display} is answered by pid {xdisplay.serving_pid(display)}, not by our Xvfb; "
              "trying another number", file=sys.stderr)
        process.kill()
        process.wait()
        number = xdisplay.unused_number()
    return None


def start_xvfb(number):
    """(process, display number) of a started Xvfb on `number`, or on one it picks; None when it
    cannot be started."""
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        return None
    read_end, write_end = os.pipe()
    where = [f":{number}"] if number is not None else []
    process = subprocess.Popen([xvfb, *where, "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                                "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    os.close(write_end)
    reported = b""
    deadline = time.monotonic() + 60
    while not reported.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            reported += chunk
    os.close(read_end)
    if not reported.endswith(b"\n"):
        process.kill()
        process.wait()
        return None
    return process, int(reported.decode().strip())


class CheckFailed(Exception):
    pass


class Harness:
    """One web view in a window; each check loads the page afresh in it."""

    def __init__(self, out_dir):
        import gi
        gi.require_version("Gtk", "3.0")
        gi.require_version("WebKit2", "4.1")
        gi.require_version("Soup", "3.0")
        from gi.repository import Gio, GLib, Gtk, Soup, WebKit2
        self.Gio, self.GLib, self.Gtk, self.Soup, self.WebKit2 = Gio, GLib, Gtk, Soup, WebKit2
        self.out_dir = out_dir
        self.loads = 0
        context = WebKit2.WebContext.new_ephemeral()
        context.register_uri_scheme("app", self.serve)
        content = WebKit2.UserContentManager()
        content.add_script(WebKit2.UserScript.new(
            STUB, WebKit2.UserContentInjectedFrames.TOP_FRAME, WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView(web_context=context, user_content_manager=content)
        # As in the window: painted in software.
        self.view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
        # Every redraw of the view in the window, as GTK is asked to make it.
        self.draws = 0

        def drawn(widget, cr):
            self.draws += 1
            return False

        self.view.connect("draw", drawn)
        self.window = Gtk.Window()
        self.window.set_default_size(440, 760)
        self.window.add(self.view)
        self.window.show_all()

    # ---- serving ----

    def serve(self, request):
        Gio, GLib, Soup, WebKit2 = self.Gio, self.GLib, self.Soup, self.WebKit2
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

    # ---- the main loop, stepped from plain code ----

    def pump_until(self, done, seconds, what):
        context = self.GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while not done():
            if time.monotonic() > deadline:
                raise CheckFailed(f"timed out after {seconds} s waiting for {what}")
            context.iteration(False) or time.sleep(0.005)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        self.pump_until(lambda: time.monotonic() >= end, seconds + 1, "time to pass")

    def js(self, body, timeout=60):
        """Runs `body` as an async function in the page; returns its JSON-able result."""
        script = PAGE_HELPERS + "return JSON.stringify(await (async () => {" + body + "})() ?? null);"
        box = {}

        def finished(view, result):
            try:
                box["value"] = json.loads(view.call_async_javascript_function_finish(result).to_string())
            except Exception as error:  # a script error or a bad result
                box["error"] = str(error)

        self.view.call_async_javascript_function(script, -1, None, None, None, None, finished)
        self.pump_until(lambda: box, timeout, "a script in the page")
        if "error" in box:
            raise CheckFailed(f"script failed: {box['error']}")
        return box["value"]

    def open(self, config, ready, width=440, height=760):
        """Loads the page with the stub's `config` and waits until the JS expression `ready` holds."""
        self.loads += 1
        self.resize(width, height)
        query = f"?load={self.loads}"
        self.view.load_uri(f"app://localhost/index.html{query}#"
                           + urllib.parse.quote(json.dumps(config, separators=(",", ":")), safe=""))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            self.pump(0.1)
            try:
                state = self.js("return { query: location.search, ready: Boolean(window.__stub) && Boolean(" + ready
                                + ") };", timeout=10)
            except CheckFailed:
                continue
            if state["query"] == query and state["ready"]:
                return
        raise CheckFailed(f"the page never became ready ({ready})")

    def resize(self, width, height):
        self.window.resize(width, height)
        self.pump_until(lambda: self.view.get_allocated_width() == width, 10, f"a {width} px wide view")

    def focus_window(self):
        self.window.get_window().focus(0)
        self.view.grab_focus()
        try:
            self.js("await until(() => document.hasFocus(), 'the window to take the focus', 5000);")
        except CheckFailed:
            raise CheckFailed("the test window cannot take the keyboard focus on this display")

    def keys(self, *keys, gap=0.0):
        for key in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)
            self.pump(gap)

    def keys_moving_focus(self, *keys, gap=0.0):
        """Presses each key and waits until the focus has left the element it was on: the
        key's X event can reach the page after any fixed pause on a busy machine."""
        for key in keys:
            self.js("window.__focusBefore = document.activeElement;")
            self.keys(key, gap=gap)
            self.js("await until(() => document.activeElement !== window.__focusBefore, 'the focus to move on "
                    + key + "');")

    def settle(self):
        """Waits until the page's finite transitions have ended."""
        self.js("await settled();")

    def snapshot(self):
        box = {}

        def saved(view, result):
            try:
                box["surface"] = view.get_snapshot_finish(result)
            except Exception as error:
                box["error"] = str(error)

        self.view.get_snapshot(self.WebKit2.SnapshotRegion.VISIBLE, self.WebKit2.SnapshotOptions.NONE, None, saved)
        self.pump_until(lambda: box, 30, "a snapshot")
        if "error" in box:
            raise CheckFailed("snapshot failed: " + box["error"])
        return box["surface"]

    def screenshot(self, name):
        self.snapshot().write_to_png(os.path.join(self.out_dir, f"webkit-{name}.png"))


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


def signed_in(theme="dark", timer="running", tracking="active", **extra):
    config = {
        "theme": theme,
        "health": [timer, tracking],
        "replies": {
            "who_am_i": USER,
            "list_projects": PROJECTS,
            "get_active_project": {"project_id": 7, "task_id": 71},
        },
    }
    config.update(extra)
    return config


DASHBOARD_READY = ("document.querySelector('.user-row__name') && document.querySelector('.statusbar__state')"
                   ".textContent === 'Ready'")
LOGIN_READY = "document.querySelector('.login__title') && document.querySelector('.statusbar__state').textContent === 'Ready'"


def common_checks(h, theme):
    state = h.js("return { csp: window.__csp, bg: getComputedStyle(document.documentElement).getPropertyValue('--bg')"
                 ".trim(), nan: document.body.innerText.includes('NaN') };")
    expect(state["csp"] == [], f"policy violations {state['csp']}")
    want = "#0b0f12" if theme == "dark" else "#f6f8f7"
    expect(state["bg"] == want, f"--bg is {state['bg']!r}, expected {want}")
    expect(not state["nan"], "NaN on screen")


def open_view(h, view, theme, width=440):
    """Loads one of the page's views with long names; returns once it shows."""
    if view == "login":
        h.open({"theme": theme, "replies": {"get_odoo_config": {"base_url": "https://odoo.example.test",
                                                                 "api_key": None}}}, LOGIN_READY, width)
    elif view == "login-error":
        h.open({"theme": theme, "replies": {"set_odoo_config": None, "start_device_link": {"$error": LONG_ERROR}}},
               LOGIN_READY, width)
        h.js("document.querySelector('.login .btn--primary').click();"
             "await until(() => !document.querySelector('.error-text').classList.contains('hidden'), 'the error');")
    elif view in ("dashboard", "dashboard-stopped", "dashboard-paused", "settings", "idle", "error-banner"):
        timer, tracking = {"dashboard-stopped": ("stopped", "stopped"),
                           "dashboard-paused": ("paused", "active")}.get(view, ("running", "active"))
        config = signed_in(theme, timer, tracking)
        if view == "idle":
            h.open(config, DASHBOARD_READY, width)
            h.js("__stub.replies.get_health = __stub.health('running', 'active', "
                 "{ pending_idle_decision: { secs: 90, nanos: 0 } });"
                 "await until(() => document.querySelector('.idle-modal'), 'the overlay');")
        else:
            if view == "error-banner":
                config["replies"]["trigger_sync"] = {"$error": LONG_ERROR}
            h.open(config, DASHBOARD_READY, width)
        if view == "settings":
            h.js("byTitle('Settings').click(); await until(() => document.querySelector('.settings'), 'settings');")
        if view == "error-banner":
            h.js("byText('Sync now').click(); await until(() => document.querySelector('.error-banner'), 'the banner');")
    elif view == "dashboard-restarted":
        # The agent goes away under a running timer and another one answers
        # with the timer brought back paused.
        h.open(signed_in(theme), DASHBOARD_READY, width)
        h.js("__stub.replies.get_health = { $error: 'failed to connect to agent: Connection refused (os error 111)' };"
             "await until(() => document.querySelector('.statusbar__state').textContent !== 'Ready', 'the agent gone');"
             "__stub.replies.get_health = __stub.health('paused', 'stopped');"
             "await until(() => document.querySelector('.timer-hero__notice:not(.hidden)'), 'the notice');")
    elif view == "projects-not-loaded":
        config = signed_in(theme, "stopped", "stopped")
        config["replies"]["list_projects"] = []
        config["replies"]["get_active_project"] = None
        h.open(config, DASHBOARD_READY, width)
        h.js("await until(() => document.querySelector('.project-card__note:not(.hidden)'), 'the note');")
    elif view == "fatal":
        h.open({"theme": theme}, LOGIN_READY, width)
        h.js("const app = await import(new URL('assets/app.js', location.href).href);"
             "app.reportFatal(new Error('lost the agent at qv_ipc::client ' + 'x'.repeat(150)), 'smoke');"
             "document.querySelector('.fatal__details').open = true;")
    else:
        raise ValueError(view)


# ---- the checks ----

def check_views(h):
    """Every view in both themes with 100-character names: texts, policy, a screenshot each."""
    texts = {
        "login": ["Welcome back", "Log in with Odoo"],
        "login-error": ["Unexpected-xxxx"],
        "dashboard": ["Pause", "Stop", "2 events pending", "Tracking"],
        "dashboard-stopped": ["Start", "Not tracking"],
        "dashboard-paused": ["Resume", "Stop"],
        "settings": ["Theme", "0.1.0 (Phase 1)"],
        "idle": ["No activity detected for 2 minutes. Keep this as tracked time, or discard it?"],
        "dashboard-restarted": ["The agent restarted; your timer is paused. Resume to go on.", "Resume"],
        "projects-not-loaded": ["Your projects couldn't be loaded. Quelvara will keep trying.", "No project"],
        "error-banner": ["Unexpected-xxxx"],
        "fatal": ["Quelvara needs to restart", "Technical details"],
    }
    for view, wanted in texts.items():
        for theme in ("dark", "light"):
            open_view(h, view, theme)
            h.settle()  # past the entrance animations
            body = h.js("return document.body.textContent;")
            for text in wanted:
                expect(text in body, f"{view}/{theme}: {text!r} not on screen")
            common_checks(h, theme)
            if view.startswith("dashboard"):
                shown = h.js("return { name: document.querySelector('.user-row__name').textContent,"
                             " project: document.querySelector('#project-select').selectedOptions[0].textContent,"
                             " img: document.querySelectorAll('img').length };")
                expect(shown == {"name": USER, "project": PROJECT, "img": 0}, f"{view}: names shown as {shown}")
            h.screenshot(f"{view}-{theme}")


def check_no_sideways_overflow(h):
    """Long names are cut, long error texts wrap: nothing is wider than the window."""
    measure = r"""
      const width = document.documentElement.clientWidth;
      const wide = [...document.querySelectorAll("body *")].filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && (r.right > width + 0.5 || r.left < -0.5);
      }).map((el) => describe(el) + " " + Math.round(el.getBoundingClientRect().right));
      const content = document.querySelector(".content");
      const name = document.querySelector(".user-row__name");
      const select = document.querySelector("#project-select");
      return {
        width,
        page: document.scrollingElement.scrollWidth,
        content: content ? [content.scrollWidth, content.clientWidth] : null,
        wide: wide.slice(0, 5),
        nameCut: name ? name.scrollWidth > name.clientWidth && getComputedStyle(name).textOverflow === "ellipsis" : null,
        selectCut: select ? getComputedStyle(select).textOverflow === "ellipsis" : null,
        bannerWraps: document.querySelector(".error-banner, .error-text:not(.hidden), .fatal__body")
          ? [...document.querySelectorAll(".error-banner, .error-text:not(.hidden), .fatal__body")]
              .every((e) => e.scrollWidth <= e.clientWidth && e.getBoundingClientRect().height > 20)
          : null,
      };
    """
    for width in (380, 440):
        for view in ("login-error", "dashboard", "settings", "idle", "error-banner", "fatal", "dashboard-restarted",
                     "projects-not-loaded"):
            open_view(h, view, "dark", width)
            m = h.js(measure)
            where = f"{view} at {width} px"
            expect(m["width"] == width, f"{where}: the view is {m['width']} px wide")
            expect(m["page"] <= width, f"{where}: the page scrolls sideways (scrollWidth {m['page']})")
            if m["content"]:
                expect(m["content"][0] <= m["content"][1], f"{where}: the content scrolls sideways {m['content']}")
            expect(m["wide"] == [], f"{where}: elements past the edge: {m['wide']}")
            if view in ("dashboard", "error-banner"):
                expect(m["nameCut"] and m["selectCut"], f"{where}: long names are not cut with an ellipsis {m}")
            if view in ("login-error", "error-banner", "fatal"):
                expect(m["bannerWraps"], f"{where}: the long error text does not wrap")
            if width == 380 and view in ("dashboard", "error-banner"):
                h.screenshot(f"{view}-380")


def check_focus_survives_polls(h):
    """Focus on a select, a button of the content and one of the title bar outlasts three polls."""
    h.open(signed_in(), DASHBOARD_READY)
    for target in ("document.getElementById('project-select')", "byText('Sync now')", "byTitle('Settings')"):
        lost = h.js(f"""
          const el = {target};
          el.focus();
          if (document.activeElement !== el) return "could not focus " + describe(el);
          await polls(3);
          return document.activeElement === el && el.isConnected ? null : describe(el) + " lost the focus to " + describe(document.activeElement);
        """)
        expect(lost is None, lost)


FOCUS_RING = r"""
  const el = document.activeElement, style = getComputedStyle(el);
  const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1;
  const ring = style.boxShadow !== "none";
  return { at: describe(el), ring: (outline || ring) && el.matches(":focus-visible") };
"""


def check_keyboard(h):
    """Tab walks every control in order, a poll or two on the way, each showing its ring."""
    h.open(signed_in(), DASHBOARD_READY)
    h.focus_window()
    expected = ["My Dashboard", "Settings", "Toggle theme", "Minimise", "Maximise", "Close to tray",
                "#project-select", "#task-select", "Pause", "Stop", "Sync now", "Sign out"]
    in_dom = h.js("return [...document.querySelectorAll('button, select, input')]"
                  ".filter((e) => !e.disabled && e.getClientRects().length).map(describe);")
    expect(in_dom == expected, f"the page's controls are {in_dom}")
    h.js("document.activeElement.blur();")
    seen = []
    # A keyboard user's pace: the walk takes longer than a poll period.
    for _ in expected:
        h.keys_moving_focus("Tab", gap=0.4)
        at = h.js(FOCUS_RING)
        seen.append(at["at"])
        expect(at["ring"], f"{at['at']} has the focus but shows no focus ring")
    expect(seen == expected, f"Tab went {seen}")
    h.keys_moving_focus("shift+Tab", gap=0.2)
    expect(h.js(FOCUS_RING)["at"] == "Sync now", "shift+Tab does not go back")
    h.screenshot("focus-ring-dark")

    # Pressing an action keeps the keyboard's place: the held button keeps
    # the focus, and when Pause turns into Resume the focus goes with it.
    h.js("__stub.hold('pause_timer'); byText('Pause').focus();")
    h.keys("Return")
    at = h.js("await until(() => __stub.waiting('pause_timer'), 'the pause'); await sleep(200);"
              "return [describe(document.activeElement), off(byText('Pause'))];")
    expect(at == ["Pause", True], f"while the pause runs the focus is on {at}")
    h.js("__stub.replies.get_health = __stub.health('paused', 'active'); __stub.release('pause_timer');"
         "await until(() => byText('Resume'), 'Resume');")
    expect(h.js("return describe(document.activeElement);") == "Resume", "the focus did not move on to Resume")
    h.js("__stub.replies.get_health = __stub.health('running', 'active'); await polls(1);")

    # The idle decision takes the focus, keeps Tab inside and hands it back.
    h.js("byText('Sync now').focus();"
         "__stub.replies.get_health = __stub.health('running', 'active', { pending_idle_decision: { secs: 90, nanos: 0 } });"
         "await until(() => document.querySelector('.idle-modal'), 'the overlay');")
    expect(h.js("return document.querySelector('.idle-modal').contains(document.activeElement);"),
           "the overlay did not take the focus")
    seen = []
    for key in ("Tab", "Tab", "Tab", "shift+Tab", "shift+Tab"):
        h.keys_moving_focus(key, gap=0.15)
        at = h.js(FOCUS_RING)
        seen.append(at["at"])
        expect(at["ring"], f"{at['at']} in the overlay shows no focus ring")
    expect(seen == ["Discard", "Keep", "Discard", "Keep", "Discard"], f"Tab in the overlay went {seen}")
    expect(h.js("return Boolean(document.querySelector('.content').closest('[inert]'));"), "the page behind the overlay is not inert")
    h.keys_moving_focus("Tab", gap=0.1)
    h.js("__stub.hold('resolve_idle_time');")
    h.keys("Return")
    h.js("await until(() => __stub.waiting('resolve_idle_time'), 'the answer');"
         "__stub.replies.get_health = __stub.health('running', 'active'); __stub.release('resolve_idle_time');"
         "await until(() => !document.querySelector('.idle-modal'), 'the overlay to close');")
    expect(h.js("return __stub.calls.filter((c) => c.cmd === 'resolve_idle_time').map((c) => c.args.keep);") == [True],
           "Enter on Keep did not keep the idle time")
    expect(h.js("return describe(document.activeElement);") == "Sync now", "the focus did not come back after the overlay")

    # Away from the keyboard while on Pause: the agent pauses the timer, so
    # Pause becomes Resume behind the overlay, and Keep resumes it, so
    # Resume becomes Pause again: the focus lands on Pause, in the timer card.
    h.js("byText('Pause').focus();"
         "__stub.replies.get_health = __stub.health('paused', 'paused', { pending_idle_decision: { secs: 600, nanos: 0 } });"
         "await until(() => document.querySelector('.idle-modal'), 'the overlay');")
    h.keys_moving_focus("Tab", "Tab", gap=0.15)
    expect(h.js(FOCUS_RING)["at"] == "Keep", "Tab did not reach Keep")
    h.js("__stub.hold('resolve_idle_time');")
    h.keys("Return")
    h.js("await until(() => __stub.waiting('resolve_idle_time'), 'the answer');"
         "__stub.replies.get_health = __stub.health('running', 'active'); __stub.release('resolve_idle_time');"
         "await until(() => !document.querySelector('.idle-modal'), 'the overlay to close');")
    at = h.js("return [describe(document.activeElement), Boolean(document.activeElement.closest('.timer-hero'))];")
    expect(at == ["Pause", True], f"after Keep the focus is on {at}, not on Pause in the timer card")


def check_overlapping_actions(h):
    """Each action holds its own controls until it ends, whatever ends meanwhile."""
    h.open(signed_in(timer="stopped", tracking="stopped", hold=["trigger_sync", "start_timer"]), DASHBOARD_READY)
    controls = ("return { start: off(byText('Start')), pause: off(byText('Pause')), sync: off(byText('Sync now')),"
                " project: off(document.getElementById('project-select')),"
                " task: off(document.getElementById('task-select')), signOut: off(byText('Sign out')),"
                " dashboard: off(byTitle('My Dashboard')), theme: off(byTitle('Toggle theme')) };")
    h.js("byText('Sync now').click(); await until(() => __stub.waiting('trigger_sync') === 1, 'the sync');"
         "byText('Start').click(); await until(() => __stub.waiting('start_timer') === 1, 'the start');")
    both = h.js(controls)
    expect(both == {"start": True, "pause": None, "sync": True, "project": True, "task": True, "signOut": True,
                    "dashboard": False, "theme": False}, f"with sync and start in flight: {both}")
    h.js("__stub.release('trigger_sync'); await until(() => !off(byText('Sync now')), 'the sync to end');"
         "await sleep(200);")
    start_only = h.js(controls)
    expect(start_only["start"] and start_only["project"] and start_only["task"] and start_only["signOut"],
           f"the sync's end let go of the start's controls: {start_only}")
    h.js("__stub.release('start_timer'); __stub.replies.get_health = __stub.health('running', 'active');"
         "await until(() => byText('Pause') && !off(byText('Pause')), 'the running controls');")
    done = h.js(controls)
    expect(done == {"start": None, "pause": False, "sync": False, "project": False, "task": False, "signOut": False,
                    "dashboard": False, "theme": False}, f"after both: {done}")

    # A choice still on its way holds Start; a sync beside it does not.
    h.open(signed_in(timer="stopped", tracking="stopped", hold=["set_active_project"]), DASHBOARD_READY)
    held = h.js("const s = document.getElementById('project-select'); s.value = '9';"
                "s.dispatchEvent(new Event('change')); await until(() => __stub.waiting('set_active_project'), 'the choice');"
                "byText('Sync now').click(); await until(() => !off(byText('Sync now')), 'the sync');"
                "const held = off(byText('Start')); __stub.release('set_active_project');"
                "await until(() => !off(byText('Start')), 'Start to be free');"
                "return [held, __stub.calls.filter((c) => c.cmd === 'set_active_project').map((c) => c.args)];")
    expect(held == [True, [{"projectId": 9, "taskId": None}]], f"a choice in flight: {held}")


def ink(surface, rect, background):
    """Pixels of `rect` (CSS px) that differ clearly from `background`, as a set of offsets."""
    surface.flush()
    data, stride = surface.get_data(), surface.get_stride()
    x0, y0, w, h = (int(round(v)) for v in rect)
    out = set()
    for y in range(max(0, y0), min(surface.get_height(), y0 + h)):
        for x in range(max(0, x0), min(surface.get_width(), x0 + w)):
            i = y * stride + x * 4
            if sum(abs(data[i + k] - background[k]) for k in range(3)) > 60:
                out.add((x - x0, y - y0))
    return out


def check_title_bar_icons(h):
    """Every title-bar icon puts ink on the screen, and none is a font's empty box."""
    for theme in ("dark", "light"):
        h.open(signed_in(theme), DASHBOARD_READY)
        # The glyph a font draws for a character it lacks, as a reference.
        h.js("const b = document.createElement('button'); b.className = 'icon-btn'; b.title = 'missing';"
             "b.textContent = '\\u{10FFFD}'; document.querySelector('.titlebar__actions').append(b);")
        h.js("await frames(); await settled();")
        rects = h.js("return [...document.querySelectorAll('.titlebar__actions button')].map((b) => {"
                     " const r = b.getBoundingClientRect(); return [b.title, [r.x, r.y, r.width, r.height]]; });")
        surface = h.snapshot()
        surface.flush()
        data, stride = surface.get_data(), surface.get_stride()
        x, y = int(rects[0][1][0]) + 1, int(rects[0][1][1]) + 1
        background = [data[y * stride + x * 4 + k] for k in range(3)]
        missing = ink(surface, dict(rects)["missing"], background)
        expect(len(missing) > 4, f"{theme}: the reference empty box did not draw ({len(missing)} px)")
        for title, rect in rects:
            if title == "missing":
                continue
            drawn = ink(surface, rect, background)
            expect(len(drawn) > 4, f"{theme}: the {title} icon put nothing on the screen")
            expect(drawn != missing, f"{theme}: the {title} icon is drawn as an empty box")
        # The picture for review shows the title bar as the user sees it.
        h.js("document.querySelector('.titlebar__actions button[title=\"missing\"]').remove();")
        h.js("await frames(); await settled();")
        h.screenshot(f"titlebar-icons-{theme}")


CONTRAST = r"""
const parse = (text) => {
  let m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
  if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
  m = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/.exec(text);
  if (m) return [m[1] * 255, m[2] * 255, m[3] * 255, m[4] === undefined ? 1 : +m[4]];
  m = /^#([0-9a-f]{6})$/i.exec(text.trim());
  if (m) return [0, 2, 4].map((i) => parseInt(m[1].slice(i, i + 2), 16)).concat([1]);
  throw new Error("colour " + text);
};
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat([1]);
const lum = (c) => {
  const [r, g, b] = c.slice(0, 3).map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const root = getComputedStyle(document.documentElement);
const token = (name) => parse(root.getPropertyValue(name).trim());
const problems = [];
let checked = 0;

// The text tokens on the grounds they are used on.
const grounds = { "--bg": token("--bg"), "--bg-raised": token("--bg-raised") };
for (const name of ["--text", "--text-muted", "--text-faint", "--accent", "--success", "--warning", "--danger"]) {
  for (const [ground, colour] of Object.entries(grounds)) {
    const r = ratio(token(name), colour);
    checked += 1;
    if (r < 4.5) problems.push(`${name} on ${ground}: ${r.toFixed(2)}`);
  }
}
for (const name of ["--success", "--warning"]) {   // the badges: text on its own colour at 16 %
  const c = token(name);
  const r = ratio(c, over([...c.slice(0, 3), 0.16], grounds["--bg-raised"]));
  checked += 1;
  if (r < 4.5) problems.push(`${name} badge: ${r.toFixed(2)}`);
}

// Every piece of text on screen against what lies behind it.
const background = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.backgroundImage !== "none") return null;   // on a gradient: the brand's own look
    const c = parse(s.backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  return layers.reverse().reduce((under, top) => over(top, under), token("--bg"));
};
for (const el of document.querySelectorAll("body *")) {
  const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
  if (!text || !el.getClientRects().length || el.closest(':disabled, [aria-disabled="true"], .hidden, .spinner')) continue;
  const s = getComputedStyle(el);
  if (s.visibility === "hidden") continue;
  const bg = background(el);
  if (bg === null) continue;
  const size = parseFloat(s.fontSize), bold = parseInt(s.fontWeight, 10) >= 700;
  const need = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
  const r = ratio(parse(s.color), bg);
  checked += 1;
  if (r < need) problems.push(`"${text.slice(0, 24)}" (${describe(el)}): ${r.toFixed(2)} < ${need}`);
}
return { checked, problems };
"""


def check_contrast(h):
    """Text reads at 4.5:1 (3:1 when large) in both themes, on every view."""
    for theme in ("dark", "light"):
        for view in ("login-error", "dashboard", "dashboard-paused", "dashboard-stopped", "settings", "idle",
                     "error-banner", "fatal", "dashboard-restarted", "projects-not-loaded"):
            open_view(h, view, theme)
            h.settle()  # a colour still in its transition gives a wrong ratio
            result = h.js(CONTRAST)
            expect(result["checked"] > 14, f"{view}/{theme}: only {result['checked']} texts checked")
            expect(result["problems"] == [], f"{view}/{theme}: contrast below AA: {result['problems']}")


def check_motion(h):
    """While the timer runs nothing animates frame by frame; the bar steps with the clock,
    and not at all when the desktop asks for reduced motion. The window is redrawn once a
    second while the clock runs and not at all at rest, also when the content overflows."""
    h.open(signed_in(), DASHBOARD_READY)
    h.settle()
    before = h.draws
    h.pump(5)
    expect(h.draws - before <= 7, f"{h.draws - before} redraws in 5 s with the timer running")
    # Closed to the tray, the page leaves its clock alone; shown again, it is current at once.
    seconds = ("const [hh, mm, ss] = document.querySelector('.timer-display').textContent.split(':').map(Number);"
               "const shown = hh * 3600 + mm * 60 + ss;")
    h.window.hide()
    # Read once the page knows it is hidden: a hide that arrives late must not count as ticks.
    at_hide = h.js("await until(() => document.visibilityState === 'hidden', 'the page to be hidden');"
                   + seconds + "return shown;")
    hidden = h.js("await sleep(2500);" + seconds + "return [document.visibilityState, shown];")
    expect(hidden[0] == "hidden" and hidden[1] <= at_hide + 1,
           f"the clock of a hidden window went on: {hidden}, from {at_hide}")
    h.window.show_all()
    shown = h.js("await until(() => document.visibilityState === 'visible', 'the page to be shown');"
                 + seconds + "return [document.visibilityState, shown];")
    expect(shown[0] == "visible" and shown[1] >= at_hide + 2, f"the clock is not current when shown again: {shown}")
    h.open(signed_in(timer="stopped", tracking="stopped",
                     replies={**signed_in()["replies"], "trigger_sync": {"$error": LONG_ERROR}}), DASHBOARD_READY,
           height=560)
    h.js("byText('Sync now').click(); await until(() => document.querySelector('.error-banner'), 'the banner');")
    overflow = h.js("const c = document.querySelector('.content'); return c.scrollHeight > c.clientHeight;")
    expect(overflow, "the content does not overflow the short window")
    h.settle()  # past the banner's entrance
    before = h.draws
    h.pump(3)
    expect(h.draws - before <= 1, f"{h.draws - before} redraws in 3 s of a page at rest whose content overflows")
    h.screenshot("dashboard-short-scrolling-dark")

    gtk_settings = h.Gtk.Settings.get_default()
    try:
        for animations in (True, False):
            gtk_settings.set_property("gtk-enable-animations", animations)
            h.open(signed_in(), DASHBOARD_READY)
            seen = h.js("""
              // Colour fades and the bar's fade-in end by themselves; what still runs
              // after them and repeats redraws the window for as long as the timer runs.
              await settled();
              const running = document.getAnimations().filter((a) => a.playState === "running" && repeating(a))
                .map((a) => a.animationName || a.transitionProperty);
              const reduced = matchMedia("(prefers-reduced-motion: reduce)").matches;
              // With motion, look until the bar has taken three steps; without it, for
              // three ticks of the clock, in which it would have taken them.
              const steps = new Set();
              const clock = () => document.querySelector(".timer-display").textContent;
              const ticks = new Set([clock()]);
              const end = Date.now() + 30000;
              while (Date.now() < end && (reduced ? ticks.size < 4 : steps.size < 3)) {
                steps.add(document.querySelector(".timer-hero").dataset.breath || "0");
                ticks.add(clock());
                await sleep(100);
              }
              return { running, steps: [...steps].sort(), reduced };
            """)
            expect(seen["reduced"] == (not animations), f"prefers-reduced-motion does not follow GTK: {seen}")
            expect(seen["running"] == [], f"animations running while the timer runs: {seen['running']}")
            if animations:
                expect(len(seen["steps"]) >= 3, f"the bar does not breathe: steps {seen['steps']}")
            else:
                expect(seen["steps"] == ["0"], f"the bar breathes under reduced motion: {seen['steps']}")
    finally:
        gtk_settings.set_property("gtk-enable-animations", True)


CHECKS = [
    ("views", check_views),
    ("overflow", check_no_sideways_overflow),
    ("focus-polls", check_focus_survives_polls),
    ("keyboard", check_keyboard),
    ("overlapping-actions", check_overlapping_actions),
    ("title-bar-icons", check_title_bar_icons),
    ("contrast", check_contrast),
    ("motion", check_motion),
]


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(FRONTEND, "..", "..", "build", "desktop-screenshots")
    only = set(sys.argv[2:])
    os.makedirs(out_dir, exist_ok=True)
    if not shutil.which("xdotool"):
        print("xdotool missing (scripts/install-deps installs it); skipped", file=sys.stderr)
        return 77
    xvfb = start_own_display()
    if xvfb is None:
        print("no Xvfb: cannot start a display of its own; skipped", file=sys.stderr)
        return 77
    failures = []
    try:
        harness = Harness(out_dir)
        for name, check in CHECKS:
            if only and name not in only:
                continue
            started = time.monotonic()
            try:
                check(harness)
                print(f"ok {name} ({time.monotonic() - started:.1f} s)", flush=True)
            except CheckFailed as failure:
                failures.append(name)
                print(f"FAIL {name}: {failure}", file=sys.stderr, flush=True)
            except Exception:  # a fault of the test itself: report it as a failure of the check
                failures.append(name)
                print(f"FAIL {name}:\n{traceback.format_exc()}", file=sys.stderr, flush=True)
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
    ran = len([n for n, _ in CHECKS if not only or n in only])
    print(f"{ran - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
