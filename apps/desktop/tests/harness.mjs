// Runs the page in Debian's headless Chromium with a scripted stand-in for the
// desktop shell's bridge. The assets are served from 127.0.0.1 under a
// Content-Security-Policy at least as strict as the shell's (no inline script
// or style at all), and Playwright's clock drives the page's timers.

import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const FRONTEND_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const CHROMIUM = process.env.QV_CHROMIUM ?? "/usr/bin/chromium";
export const SCREENSHOT_DIR = process.env.QV_SCREENSHOT_DIR ?? path.join(FRONTEND_DIR, "..", "..", "build", "desktop-screenshots");

export const CSP =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const CONTENT_TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8" };

/** Serves index.html and assets/*.js|css only, as the shell's resource bundle would. */
export async function startStaticServer() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const allowed = rel === "index.html" || /^assets\/[a-z]+\.(js|css)$/.test(rel);
    if (!allowed) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(FRONTEND_DIR, rel));
      res.writeHead(200, {
        "Content-Type": CONTENT_TYPES[path.extname(rel)],
        "Content-Security-Policy": CSP,
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  // Playwright gives every launch a fresh temporary profile (user-data-dir).
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
}

export const AGENT_DOWN_ERROR =
  "failed to connect to /tmp/quelvara-stintdesk-agentd.sock: Connection refused (os error 111)";

export function healthReport(overrides = {}) {
  return {
    as_of: "2026-12-14T09:00:00.000000000Z",
    timer: { state: { status: "stopped" }, elapsed: { secs: 0, nanos: 0 }, as_of: "2026-12-14T09:00:00.000000000Z" },
    tracking: { state: { status: "stopped" }, as_of: "2026-12-14T09:00:00.000000000Z" },
    pending_sync_entries: 0,
    screenshot_count: 0,
    pending_idle_decision: null,
    recorded_today_seconds: 0,
    ...overrides,
  };
}

export function runningTimer(secs, asOf = "2026-12-14T09:00:00.000000000Z") {
  return { state: { status: "running" }, elapsed: { secs, nanos: 0 }, as_of: asOf };
}

/** A promise the test resolves or rejects by hand: an agent that has not answered yet. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function defaultHandlers() {
  return {
    who_am_i: () => null,
    toggle_timer_shortcut_label: () => "Ctrl+Alt+T",
    get_health: () => healthReport(),
    get_odoo_config: () => ({ base_url: null, api_key: null }),
    list_projects: () => [],
    get_active_project: () => null,
    bring_to_front: () => null,
    "notification.isPermissionGranted": () => true,
    "notification.requestPermission": () => "granted",
    "notification.send": () => null,
    "window.minimize": () => null,
    "window.toggleMaximize": () => null,
    "window.close": () => null,
    "window.startDragging": () => null,
  };
}

// The page-side half of the stub: the bridge contract's API over one binding
// that carries the same JSON messages as the shell's script-message handler.
function installBridgeStub() {
  // __qvPending counts calls whose reply the page has not received yet.
  window.__qvPending = 0;
  const call = (message) => {
    window.__qvPending += 1;
    return window.__qvBridge(JSON.stringify(message))
      .finally(() => {
        window.__qvPending -= 1;
      })
      .then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
  };
  window.quelvara = {
    invoke: (cmd, args = {}) => call({ op: "invoke", cmd, args }),
    window: {
      minimize: () => call({ op: "window.minimize" }),
      toggleMaximize: () => call({ op: "window.toggleMaximize" }),
      close: () => call({ op: "window.close" }),
      startDragging: () => call({ op: "window.startDragging" }),
    },
    notification: {
      isPermissionGranted: () => call({ op: "notification.isPermissionGranted" }),
      requestPermission: () => call({ op: "notification.requestPermission" }),
      send: ({ title, body }) => call({ op: "notification.send", title, body }),
    },
  };
  window.invoke = window.quelvara.invoke;
  // The shell's window closed to the tray: WebKitGTK then reports the
  // document hidden. Headless Chromium never does, so the test says when.
  window.__qvWindowHidden = false;
  for (const [name, hiddenValue] of [
    ["visibilityState", "hidden"],
    ["hidden", true],
  ]) {
    const real = Object.getOwnPropertyDescriptor(Document.prototype, name);
    Object.defineProperty(Document.prototype, name, {
      configurable: true,
      enumerable: real.enumerable,
      get() {
        return window.__qvWindowHidden ? hiddenValue : real.get.call(this);
      },
    });
  }
  // The shell's window shown but not the active one (another program's
  // window covers it): WebKitGTK then reports no focus, and the document
  // stays visible. Headless Chromium's focus follows no window, so the test
  // says this too.
  window.__qvWindowFocused = true;
  Document.prototype.hasFocus = function hasFocus() {
    return window.__qvWindowFocused && !window.__qvWindowHidden;
  };
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Opens the page with the given command handlers. A handler gets the
 * arguments (or, for window and notification operations, the message) and
 * returns a value, a promise, or throws a text, which the page sees as the
 * rejection text.
 */
export async function openPage(
  browser,
  server,
  { handlers = {}, storedTheme, start = "2026-12-14T09:00:00Z", locale } = {},
) {
  const context = await browser.newContext({ viewport: { width: 440, height: 760 }, locale });
  const page = await context.newPage();
  const all = { ...defaultHandlers(), ...handlers };
  const calls = [];
  let outstanding = 0; // handler calls that have not returned (a hung agent)
  const consoleErrors = [];
  const pageErrors = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") consoleErrors.push(msg.text());
  });
  page.on("pageerror", (error) => pageErrors.push(String(error)));

  await page.exposeFunction("__qvBridge", async (text) => {
    const message = JSON.parse(text);
    const name = message.op === "invoke" ? message.cmd : message.op;
    const args = message.op === "invoke" ? message.args : message;
    calls.push({ name, args });
    const handler = all[name];
    if (!handler) return JSON.stringify({ ok: false, error: `Command ${name} not found` });
    outstanding += 1;
    try {
      const value = await handler(args);
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (error) {
      return JSON.stringify({ ok: false, error: typeof error === "string" ? error : String(error?.message ?? error) });
    } finally {
      outstanding -= 1;
    }
  });
  await page.addInitScript(installBridgeStub);
  if (storedTheme !== undefined) {
    await page.addInitScript((theme) => {
      if (!sessionStorage.getItem("qv-test-theme-set")) {
        localStorage.setItem("qv-theme", theme);
        sessionStorage.setItem("qv-test-theme-set", "1");
      }
    }, storedTheme);
  }
  // The installed clock runs in real time until paused; starting it a minute
  // early leaves room for a slow machine before it stops at `start`.
  const startMs = new Date(start).getTime();
  await page.clock.install({ time: new Date(startMs - 60_000) });
  await page.clock.pauseAt(new Date(startMs));
  await page.goto(server.url);

  const ui = {
    page,
    calls,
    handlers: all,
    consoleErrors,
    pageErrors,
    /** Names of the calls made so far, optionally only those of one command. */
    called(name) {
      return calls.filter((c) => c.name === name);
    },
    /** Polls a condition in real time until it holds (the page clock stays paused). */
    async waitFor(condition, description, timeoutMs = 15000) {
      const deadline = Date.now() + timeoutMs;
      let last;
      for (;;) {
        try {
          last = await condition();
          if (last) return last;
        } catch (error) {
          last = error;
        }
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${description} (last: ${String(last)})`);
        await sleep(15);
      }
    },
    async text(selector) {
      const el = await page.$(selector);
      return el ? (await el.textContent()).trim() : null;
    },
    async waitForText(selector, expected) {
      return ui.waitFor(async () => (await ui.text(selector)) === expected, `${selector} to read ${JSON.stringify(expected)}`);
    },
    /** Advances the page clock, then lets the calls it caused be answered. */
    async tick(ms) {
      await page.clock.runFor(ms);
      await ui.settle();
    },
    /**
     * Waits, without moving the page clock, until every call the page made has
     * been answered and handled, except those the test keeps hanging.
     */
    async settle() {
      let stableRounds = 0;
      let pending;
      // Only a hang reaches the limit: a page that never settles fails the test
      // here rather than letting it go on with calls unanswered.
      const deadline = Date.now() + 60000;
      while (stableRounds < 3) {
        if (Date.now() > deadline) {
          throw new Error(`the page never settled: ${pending} calls pending, ${outstanding} kept hanging`);
        }
        pending = await page.evaluate(() => window.__qvPending);
        stableRounds = pending === outstanding ? stableRounds + 1 : 0;
        await sleep(10);
      }
    },
    /** Hides or shows the window the page lives in, as closing it to the tray and showing it again do. */
    async setWindowHidden(hidden) {
      await page.evaluate((value) => {
        window.__qvWindowHidden = value;
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
      await ui.settle();
    },
    /** Makes the window the page lives in the active one, or another program's window the active one. */
    async setWindowFocused(focused) {
      await page.evaluate((value) => {
        window.__qvWindowFocused = value;
        window.dispatchEvent(new Event(value ? "focus" : "blur"));
      }, focused);
      await ui.settle();
    },
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations);
    },
    async screenshot(name) {
      mkdirSync(SCREENSHOT_DIR, { recursive: true });
      await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`) });
    },
    async close() {
      await context.close();
    },
  };
  return ui;
}
