#!/usr/bin/python3
"""The page on the real desktop: quelvara-desktop in its test-only automation
mode, driven through WebKitWebDriver, with the real agent it starts and the
fake Odoo server. Browser sign-in goes through a fake default browser (a
desktop entry that records the address) and a scripted callback to the
agent's one-shot listener; then a project is chosen, the timer started and
stopped, and the fake server must receive the timer events. Screenshots of
login, dashboard (running), settings, the idle overlay and the fatal screen in
both themes are left for review.

Run inside scripts/with-session (X display and D-Bus session).

usage: desktop_e2e.py DESKTOP_BINARY FAKE_ODOO_BINARY SCREENSHOT_DIR
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


TAB = "\ue004"  # WebDriver's code for the Tab key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid, port):
    """True when the process `pid` holds a socket listening on TCP `port`: a port picked free
    can be taken by another program before the driver binds it, and its /status would answer."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:  # LISTEN
                        inodes.add(fields[9])
        except OSError:
            continue
    try:
        held = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
    except OSError:
        return False
    return any(f"socket:[{inode}]" in held for inode in inodes)


# Waits for the page's finite transitions and entrance animations to end; on a busy
# machine they can still run long after the page answers.
SETTLED = ("const done = arguments[arguments.length - 1]; const end = Date.now() + 30000;"
           "const repeating = (a) => { const t = a.effect ? a.effect.getComputedTiming() : null;"
           "  return Boolean(t) && (t.iterations === Infinity || t.iterations > 1); };"
           "const look = () => { const busy = document.getAnimations().some((a) => !repeating(a)"
           "  && a.playState === 'running'); if (!busy || Date.now() > end) done(!busy); else setTimeout(look, 20); };"
           "look();")


def http(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read())


def wait(condition, what, limit=30):
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.25)


def reloaded_text(driver, selector):
    # While a reload replaces the document, the driver can answer that there is
    # no page to run a script in (404); that means "not yet", not a failure.
    try:
        return driver.text(selector)
    except urllib.error.HTTPError as error:
        if error.code == 404:
            return None
        raise


class Driver:
    """The few WebDriver calls the run needs."""

    def __init__(self, env, binary):
        for _ in range(5):
            self.port = free_port()
            self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait(lambda: self._up() or self.process.poll() is not None, "WebKitWebDriver", 60)
            # The driver that answers must be ours, not another program that took the port first.
            if self.process.poll() is None and listens_on(self.process.pid, self.port):
                break
            self.process.kill()
            self.process.wait()
        else:
            raise AssertionError("no port could be given to WebKitWebDriver: another program answered on each")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.session = self._call("POST", "/session", caps, timeout=90)["sessionId"]

    def _up(self):
        try:
            http("GET", f"http://127.0.0.1:{self.port}/status", timeout=2)
            return True
        except OSError:
            return False

    def _call(self, method, path, body=None, timeout=30):
        return http(method, f"http://127.0.0.1:{self.port}{path}", body, timeout)["value"]

    def js(self, script, *args):
        return self._call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self._call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def click_button(self, label):
        # A button held by an action in flight is aria-disabled: a press does nothing yet.
        return self.js("const b = [...document.querySelectorAll('button')].find((b) => b.textContent === arguments[0]);"
                       " if (!b || b.disabled || b.getAttribute('aria-disabled') === 'true') return false;"
                       " b.click(); return true;", label)

    def click(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                       selector)

    def press(self, key):
        """A key press as the user makes it, through the driver's input actions."""
        self._call("POST", f"/session/{self.session}/actions", {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def screenshot(self, path):
        # The window paints without GPU compositing, and there the driver's
        # screenshot waits for the page's next paint: a page that has stopped
        # changing (the fatal screen) would never give one. Repaint the root
        # with an invisible change until the picture is taken.
        self.js("window.__qvNudge = setInterval(() => { const s = document.documentElement.style;"
                " s.opacity = s.opacity ? '' : '0.999'; }, 50);")
        try:
            png = base64.b64decode(self._call("GET", f"/session/{self.session}/screenshot"))
        finally:
            self.js("clearInterval(window.__qvNudge); document.documentElement.style.opacity = '';")
        with open(path, "wb") as f:
            f.write(png)

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def sandbox_env(root):
    """Own HOME, XDG folders and TMPDIR (so its own agent socket), and a fake default browser."""
    cfg, data = os.path.join(root, "config"), os.path.join(root, "data")
    os.makedirs(os.path.join(data, "applications"))
    os.makedirs(cfg)
    opened = os.path.join(root, "opened-addresses")
    browser = os.path.join(root, "fake-browser")
    with open(browser, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(browser, 0o755)
    with open(os.path.join(data, "applications", "qv-fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\n"
                f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(cfg, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=qv-fake-browser.desktop\n"
                "x-scheme-handler/https=qv-fake-browser.desktop\n")
    env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=cfg, XDG_DATA_HOME=data,
               XDG_CACHE_HOME=os.path.join(root, "cache"), TMPDIR=root, QUELVARA_DESKTOP_AUTOMATION="1")
    for name in ("QUELVARA_ODOO_BASE_URL", "QUELVARA_ODOO_API_KEY"):
        env.pop(name, None)
    return env, opened


def start_fake_odoo(binary):
    process = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    info = {}
    for line in process.stdout:
        line = line.strip()
        if line == "READY":
            break
        key, _, value = line.partition("=")
        info[key] = value
    return process, info["BASE_URL"], int(info["CONTROL_PORT"])


def event_types(control):
    types = []
    for record in http("GET", f"http://127.0.0.1:{control}/requests"):
        if record["method"] == "POST" and record["target"].startswith("/api/v1/events"):
            try:
                types += [e["event_type"] for e in json.loads(record["body"])["events"]]
            except (ValueError, KeyError, TypeError):
                pass
    return types


def run(desktop, fake_odoo, out_dir):
    root = tempfile.mkdtemp(prefix="qv-desktop-e2e-")
    env, opened = sandbox_env(root)
    odoo, base_url, control = start_fake_odoo(fake_odoo)
    driver = None
    try:
        driver = Driver(env, desktop)
        shot = lambda name: driver.screenshot(os.path.join(out_dir, f"desktop-{name}.png"))
        theme = lambda: driver.js("return document.documentElement.dataset.theme")

        def settle():
            assert driver.js_async(SETTLED), "the page's transitions did not end within 30 s"

        def in_both_themes(name):
            for _ in range(2):
                settle()
                before = theme()
                shot(f"{name}-{before}")
                driver.click("button[title='Toggle theme']")
                wait(lambda: theme() != before, "the theme to change")

        # The desktop started the agent; the page reaches it.
        wait(lambda: driver.text(".statusbar__state") == "Ready", "the status bar to turn Ready", 40)
        bg = driver.js("return getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()")
        assert bg == "#0b0f12", f"the page's stylesheet did not apply in the window (--bg is {bg!r})"
        assert driver.text(".login__title") == "Welcome back"
        in_both_themes("login")

        # Browser sign-in: the page saves the address and asks for the link.
        driver.js("const f = document.getElementById('odoo-base-url'); f.value = arguments[0];"
                  " f.dispatchEvent(new Event('input'));", base_url)
        assert driver.click_button("Log in with Odoo")
        wait(lambda: driver.text(".login__hint") == "Waiting for you to approve in your browser...", "pending")
        address = wait(lambda: os.path.exists(opened) and open(opened).read().strip(), "the browser hand-over")
        query = urllib.parse.parse_qs(urllib.parse.urlparse(address).query)
        assert address.startswith(base_url + "/quelvara/link_device?"), address
        # What the server's approval page would do: redirect to the agent's listener.
        callback = f"http://127.0.0.1:{query['port'][0]}/callback?" + urllib.parse.urlencode({
            "state": query["state"][0], "key": "fake-odoo-api-key",
            "user_name": "Ada Lovelace", "user_login": "ada@example.test"})
        with urllib.request.urlopen(callback, timeout=10) as page:
            assert b"Device linked" in page.read()

        # Approved: the agent restarts with the server and the dashboard shows.
        wait(lambda: driver.text(".user-row__name") == "Ada Lovelace", "the dashboard", 60)
        assert driver.text(".avatar") == "AL"
        wait(lambda: driver.text(".statusbar__state") == "Ready", "the restarted agent", 40)
        options = wait(lambda: driver.js(
            "return [...document.querySelectorAll('#project-select option')].slice(1).map((o) => o.value)"),
            "the server's projects", 30)
        driver.js("const s = document.getElementById('project-select'); s.value = arguments[0];"
                  " s.dispatchEvent(new Event('change'));", options[0])
        wait(lambda: driver.click_button("Start"), "Start to be enabled")
        wait(lambda: driver.text(".timer-hero__label") == "Tracking", "the running timer")
        in_both_themes("dashboard-running")

        # Keyboard focus in the real window outlasts the page's polls, and
        # Tab goes on from where it is.
        def focus_after_polls(polls):
            return driver.js_async(
                "const [polls, done] = arguments;"
                "import(new URL('assets/app.js', location.href).href).then(async (app) => {"
                "  let seen = app.uiState.health;"
                "  for (let n = 0; n < polls;) {"
                "    await new Promise((r) => setTimeout(r, 50));"
                "    if (app.uiState.health !== seen) { seen = app.uiState.health; n += 1; }"
                "  }"
                "  const el = document.activeElement; done(el.id || el.textContent); });", polls)

        driver.js("document.getElementById('project-select').focus()")
        focused = focus_after_polls(3)
        assert focused == "project-select", f"three polls moved the focus to {focused!r}"
        driver.press(TAB)
        assert driver.js("return document.activeElement.id") == "task-select", "Tab did not go on to the task select"
        driver.press(TAB)
        focused = focus_after_polls(1)
        assert focused == "Pause", f"Tab went on to {focused!r}, not to Pause, or a poll took the focus away"
        driver.click("button[title='Settings']")
        wait(lambda: driver.text(".settings__agent") == "Running", "the settings view")
        in_both_themes("settings")
        driver.click("button[title='Settings']")

        # The overlay needs a pending idle decision, which takes minutes of
        # real idleness; the picture is drawn from reports given one, the
        # polls' included (a poll would otherwise close it again).
        def pretend_idle_decision(pending):
            driver.js_async(
                "const [pending, done] = arguments;"
                "import(new URL('assets/app.js', location.href).href).then((app) => {"
                "  const report = app.uiState.health;"
                "  delete app.uiState.health;"
                "  if (!pending) { app.uiState.health = { ...report, pending_idle_decision: null }; }"
                "  else { let kept; Object.defineProperty(app.uiState, 'health', { configurable: true,"
                "    enumerable: true, get: () => kept,"
                "    set: (r) => { kept = { ...r, pending_idle_decision: { secs: 90, nanos: 0 } }; } });"
                "    app.uiState.health = report; }"
                "  app.renderIdleModal(); done(true); });", pending)

        pretend_idle_decision(True)
        wait(lambda: driver.js("return !!document.querySelector('.idle-modal')"), "the idle overlay")
        time.sleep(1.0)  # a second in which the overlay must not close by itself
        in_both_themes("idle-overlay")
        assert driver.js("return !!document.querySelector('.idle-modal')"), "the idle overlay closed by itself"
        pretend_idle_decision(False)
        wait(lambda: driver.js("return !document.querySelector('.idle-modal')"), "the idle overlay to close")

        wait(lambda: driver.click_button("Stop"), "Stop")
        wait(lambda: driver.text(".timer-hero__label") == "Not tracking", "the stopped timer")
        types = wait(lambda: (lambda t: "timer_started" in t and "timer_stopped" in t and t)(event_types(control)),
                     "the timer events at the fake Odoo server", 60)
        print("events received:", ", ".join(types), flush=True)
        violations = http("GET", f"http://127.0.0.1:{control}/violations")
        assert violations == [], violations

        for current in ("dark", "light"):
            if theme() != current:
                driver.click("button[title='Toggle theme']")
            driver.js_async(
                "const done = arguments[arguments.length - 1];"
                "import(new URL('assets/app.js', location.href).href).then((app) => {"
                "  app.reportFatal(new Error('lost the agent at qv_ipc::client'), 'review'); done(true); });")
            wait(lambda: driver.text(".fatal__title"), "the fatal screen")
            settle()
            shot(f"fatal-{current}")
            driver.js("location.reload()")
            wait(lambda: reloaded_text(driver, ".statusbar__state") == "Ready", "the reloaded page", 40)
    finally:
        if driver:
            driver.close()
        try:
            http("POST", f"http://127.0.0.1:{control}/shutdown", {}, timeout=5)
        except Exception:
            pass
        odoo.send_signal(signal.SIGTERM)
        try:
            odoo.wait(10)
        except subprocess.TimeoutExpired:
            odoo.kill()
        stop_agents(root)
        shutil.rmtree(root, ignore_errors=True)


def stop_agents(root):
    """The agent the desktop started outlives it; stop the one of this sandbox."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if f"TMPDIR={root}".encode() in environ and b"quelvara-agentd" in cmdline:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: run inside scripts/with-session; skipped", file=sys.stderr)
        return 77
    out_dir = sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    try:
        run(sys.argv[1], sys.argv[2], out_dir)
    except AssertionError as failure:
        print(f"FAIL {failure}", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
