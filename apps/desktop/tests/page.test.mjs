import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import {
  AGENT_DOWN_ERROR,
  deferred,
  healthReport,
  launchBrowser,
  openPage,
  runningTimer,
  startStaticServer,
} from "./harness.mjs";

const AGENT_DOWN_TEXT = "The background agent isn't running. Quelvara will keep trying to reach it.";

let browser;
let server;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** Opens the page, runs the body, then checks that nothing broke the page's rules. */
async function withPage(options, body) {
  const ui = await openPage(browser, server, options);
  try {
    await body(ui);
    assert.deepEqual(await ui.cspViolations(), [], "the page must run under the strict CSP");
    assert.deepEqual(ui.pageErrors, [], "no uncaught errors");
  } finally {
    await ui.close();
  }
}

const PROJECTS = [
  { id: 7, name: "Website relaunch", tasks: [{ id: 71, name: "Design" }, { id: 72, name: "Build" }] },
  { id: 9, name: "Support", tasks: [] },
];

// An agent with a signed-in user that keeps the project choice it is given.
function signedIn(extra = {}) {
  let active = null;
  return {
    who_am_i: () => "Ada Lovelace",
    list_projects: () => PROJECTS,
    get_active_project: () => active,
    set_active_project: ({ projectId, taskId }) => {
      active = projectId === null ? null : { project_id: projectId, task_id: taskId };
      return null;
    },
    ...extra,
  };
}

test("agent down at start: login view explains it, status bar reconnects, then turns ready", async () => {
  let agentUp = false;
  const down = () => {
    throw AGENT_DOWN_ERROR;
  };
  const handlers = {
    who_am_i: () => (agentUp ? null : down()),
    get_odoo_config: () => (agentUp ? { base_url: "https://odoo.test", api_key: null } : down()),
    get_health: () => (agentUp ? healthReport() : down()),
  };
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".error-text", AGENT_DOWN_TEXT);
    await ui.waitForText(".statusbar__state", "Reconnecting\u2026");
    assert.equal(await ui.text(".login__title"), "Welcome back");
    assert.ok(await ui.page.$(".statusbar__dot--err"));
    assert.equal(await ui.text(".statusbar__info"), "Ctrl+Alt+T starts / stops \u00B7 v0.1.0");
    await ui.screenshot("login-agent-down-dark");

    agentUp = true;
    await ui.tick(3000);
    await ui.waitForText(".statusbar__state", "Ready");
    assert.ok(await ui.page.$(".statusbar__dot--ok"));
    // The agent that came up is asked who is signed in: nobody, so the page
    // stays on the login view, and no longer says that the agent is down.
    await ui.waitFor(() => ui.called("who_am_i").length === 2, "who_am_i asked again");
    await ui.waitForText(".error-text", "");
    assert.equal(await ui.text(".login__title"), "Welcome back");
    await ui.tick(6000);
    assert.equal(ui.called("who_am_i").length, 2, "asked once per return of the agent");
  });
});

test("status bar without a shortcut label names the product", async () => {
  await withPage({ handlers: { toggle_timer_shortcut_label: () => { throw "no"; } } }, async (ui) => {
    await ui.waitForText(".statusbar__info", "Quelvara Stintdesk \u00B7 v0.1.0");
  });
});

test("screenshot notifications: never on the first poll, once per higher count", async () => {
  let count = 3;
  const handlers = signedIn({ get_health: () => healthReport({ screenshot_count: count }) });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    await ui.tick(3000);
    assert.equal(ui.called("notification.send").length, 0, "the first report only sets the baseline");

    count = 4;
    await ui.tick(3000);
    await ui.waitFor(() => ui.called("notification.send").length === 1, "one notification");
    assert.deepEqual(ui.called("notification.send")[0].args, {
      op: "notification.send",
      title: "Quelvara Stintdesk",
      body: "Screenshot captured",
    });
    await ui.tick(3000); // same count: nothing
    count = 10; // any increase: one notification
    await ui.tick(3000);
    await ui.waitFor(() => ui.called("notification.send").length === 2, "a second notification");
    count = 0; // agent restarted: taken silently
    await ui.tick(3000);
    count = 1;
    await ui.tick(3000);
    await ui.waitFor(() => ui.called("notification.send").length === 3, "a third notification");
    await ui.settle();
    assert.equal(ui.called("notification.send").length, 3);
    // Permission was settled once, at the first notification.
    assert.equal(ui.called("notification.isPermissionGranted").length, 1);
  });
});

test("a refused notification permission is asked once and then respected", async () => {
  let count = 0;
  const handlers = signedIn({
    get_health: () => healthReport({ screenshot_count: count }),
    "notification.isPermissionGranted": () => false,
    "notification.requestPermission": () => "denied",
  });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    for (let i = 0; i < 3; i += 1) {
      count += 1;
      await ui.tick(3000);
    }
    await ui.settle();
    assert.equal(ui.called("notification.requestPermission").length, 1);
    assert.equal(ui.called("notification.send").length, 0);
  });
});

test("pending idle decision: overlay in minutes, one raise and notification while it stays pending", async () => {
  let decision = { secs: 90, nanos: 0 };
  const handlers = signedIn({
    get_health: () => healthReport({ pending_idle_decision: decision }),
    resolve_idle_time: () => {
      decision = null;
      return null;
    },
  });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(
      ".idle-modal p",
      "No activity detected for 2 minutes. Keep this as tracked time, or discard it?",
    );
    assert.equal(await ui.text(".idle-modal .card__title"), "You've been away");
    await ui.page.evaluate(() => {
      document.querySelector(".idle-modal").dataset.mark = "first";
    });
    await ui.tick(3000);
    decision = { secs: 150, nanos: 0 };
    await ui.tick(3000);
    // Updated in place: the same overlay, the new length.
    await ui.waitForText(".idle-modal p", "No activity detected for 3 minutes. Keep this as tracked time, or discard it?");
    assert.equal(await ui.page.$eval(".idle-modal", (el) => el.dataset.mark), "first");
    assert.equal(ui.called("bring_to_front").length, 1);
    const bodies = ui.called("notification.send").map((c) => c.args.body);
    assert.deepEqual(bodies, ["You've been away \u2014 resolve your idle time"]);
    await ui.screenshot("idle-overlay-dark");

    await ui.page.click(".idle-modal button:has-text('Keep')");
    await ui.waitFor(async () => (await ui.page.$(".idle-modal")) === null, "the overlay to close");
    assert.deepEqual(ui.called("resolve_idle_time").map((c) => c.args), [{ keep: true }]);
    const slotBox = await ui.page.$eval(".slot-idle-modal", (el) => getComputedStyle(el).display);
    assert.equal(slotBox, "none", "an empty overlay slot takes no space and catches no clicks");

    // A new decision after one without: raised and notified again.
    decision = { secs: 29, nanos: 0 };
    await ui.tick(3000);
    await ui.waitForText(".idle-modal p", "No activity detected for 1 minute. Keep this as tracked time, or discard it?");
    await ui.waitFor(() => ui.called("bring_to_front").length === 2, "a second raise");
    await ui.page.click(".idle-modal button:has-text('Discard')");
    await ui.waitFor(() => ui.called("resolve_idle_time").length === 2, "discard");
    assert.deepEqual(ui.called("resolve_idle_time")[1].args, { keep: false });
  });
});

// The agent's stored Odoo settings, read and written through its commands.
function odooSettings(initial) {
  const settings = {
    stored: initial,
    handlers: {
      get_odoo_config: () => settings.stored,
      set_odoo_config: ({ baseUrl, apiKey }) => {
        settings.stored = { base_url: baseUrl, api_key: apiKey };
        return null;
      },
    },
  };
  return settings;
}

test("sign-in: blank address sends nothing; pending, approved, then the dashboard", async () => {
  let linkStatus = { status: "Pending" };
  const settings = odooSettings({ base_url: null, api_key: null });
  const handlers = {
    ...settings.handlers,
    start_device_link: () => null,
    get_device_link_status: () => linkStatus,
    restart_agent: () => null,
    list_projects: () => PROJECTS,
    get_active_project: () => ({ project_id: 7, task_id: 72 }),
  };
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".statusbar__state", "Ready");
    await ui.waitFor(() => ui.called("get_odoo_config").length === 1, "the login view to fetch the settings");
    const before = ui.calls.length;
    await ui.page.fill("#odoo-base-url", "   ");
    await ui.page.press("#odoo-base-url", "Enter");
    await ui.waitForText(".error-text", "Enter your Odoo server URL.");
    await ui.page.click(".login .btn--primary");
    await ui.settle();
    assert.equal(ui.calls.length, before, "a blank address calls no command");

    await ui.page.fill("#odoo-base-url", "  https://odoo.test  ");
    await ui.page.press("#odoo-base-url", "Enter");
    await ui.waitForText(".login__hint", "Waiting for you to approve in your browser...");
    assert.equal(await ui.text(".login .btn--secondary"), "Cancel");
    assert.equal(await ui.page.$eval("#odoo-base-url", (el) => el.disabled), true);
    assert.equal(await ui.page.$eval("#odoo-base-url", (el) => el.value), "https://odoo.test");
    assert.deepEqual(ui.called("set_odoo_config")[0].args, { baseUrl: "https://odoo.test", apiKey: "" });
    assert.equal(ui.called("start_device_link").length, 1);
    assert.equal(await ui.text(".error-text"), "");

    await ui.tick(1500);
    await ui.waitFor(() => ui.called("get_device_link_status").length === 1, "the first link poll");
    await ui.tick(1500);
    await ui.waitFor(() => ui.called("get_device_link_status").length === 2, "polling while pending");
    assert.equal(await ui.text(".login__hint"), "Waiting for you to approve in your browser...");

    linkStatus = { status: "Approved", display_name: "Grace Hopper" };
    await ui.tick(1500);
    await ui.waitForText(".user-row__name", "Grace Hopper");
    assert.equal(await ui.text(".avatar"), "GH");
    assert.equal(ui.called("restart_agent").length, 1);
    assert.equal(ui.called("list_projects").length, 1);
    assert.equal(ui.called("get_active_project").length, 1);
    assert.equal(await ui.page.$eval("#project-select", (el) => el.value), "7");
    assert.equal(await ui.page.$eval("#task-select", (el) => el.value), "72");

    // The link poll is over.
    const polls = ui.called("get_device_link_status").length;
    await ui.tick(4500);
    assert.equal(ui.called("get_device_link_status").length, polls);
  });
});

test("saving the address sends back the key the agent holds now, not a stale cached one", async () => {
  const settings = odooSettings({ base_url: "https://old.test", api_key: "key-before" });
  const handlers = {
    ...settings.handlers,
    start_device_link: () => null,
    get_device_link_status: () => ({ status: "Pending" }),
  };
  await withPage({ handlers }, async (ui) => {
    await ui.waitFor(async () => (await ui.page.$eval("#odoo-base-url", (el) => el.value)) === "https://old.test", "the cached address");
    // A browser sign-in elsewhere stores a new key after the page cached its copy.
    settings.stored = { base_url: "https://old.test", api_key: "key-from-approved-sign-in" };
    await ui.page.fill("#odoo-base-url", "https://new.test");
    await ui.page.click(".login .btn--primary");
    await ui.waitFor(() => ui.called("set_odoo_config").length === 1, "the save");
    assert.deepEqual(ui.called("set_odoo_config")[0].args, {
      baseUrl: "https://new.test",
      apiKey: "key-from-approved-sign-in",
    });
  });
});

test("sign-in outcomes: denied, failed and a failed start", async () => {
  const outcomes = [
    {
      name: "denied",
      status: { status: "Denied" },
      check: async (ui) => {
        await ui.waitForText(".login__hint", "Sign-in was cancelled in the browser.");
        assert.equal(await ui.text(".login .btn--primary"), "Log in with Odoo");
      },
    },
    {
      name: "failed",
      status: { status: "Failed", message: "operation timed out" },
      check: async (ui) => {
        await ui.waitForText(".error-text", "The background agent didn't respond in time. It may still be starting up.");
        assert.equal(await ui.page.$(".login__hint.hidden") !== null, true);
      },
    },
  ];
  for (const outcome of outcomes) {
    const handlers = {
      set_odoo_config: () => null,
      start_device_link: () => null,
      get_device_link_status: () => outcome.status,
    };
    await withPage({ handlers }, async (ui) => {
      await ui.page.fill("#odoo-base-url", "https://odoo.test");
      await ui.page.click(".login .btn--primary");
      await ui.waitForText(".login__hint", "Waiting for you to approve in your browser...");
      await ui.tick(1500);
      await outcome.check(ui);
      const polls = ui.called("get_device_link_status").length;
      await ui.tick(3000);
      assert.equal(ui.called("get_device_link_status").length, polls, `${outcome.name}: polling stopped`);
    });
  }

  const handlers = { set_odoo_config: () => null, start_device_link: () => { throw "invalid url"; } };
  await withPage({ handlers }, async (ui) => {
    await ui.page.fill("#odoo-base-url", "odoo.test");
    await ui.page.click(".login .btn--primary");
    await ui.waitForText(
      ".error-text",
      "That Odoo server address doesn't look right. Check it in Settings -- it should start with http:// or https://.",
    );
    assert.equal(await ui.text(".login .btn--primary"), "Log in with Odoo", "a failed submit leaves the idle phase");
    assert.equal(await ui.page.$eval("#odoo-base-url", (el) => el.value), "odoo.test", "the typed address stays");
    await ui.tick(3000);
    assert.equal(ui.called("get_device_link_status").length, 0);
  });
});

test("an address typed without a scheme: the agent's refusal reads as the server-address message", async () => {
  const refusal = "validation failed for base_url: the address must be an absolute http:// or https:// URL";
  const handlers = {
    set_odoo_config: ({ baseUrl }) => {
      if (!/^https?:\/\//i.test(baseUrl)) throw refusal;
      return null;
    },
    start_device_link: () => null,
  };
  await withPage({ handlers }, async (ui) => {
    await ui.page.fill("#odoo-base-url", "mycompany.odoo.com");
    await ui.page.press("#odoo-base-url", "Enter");
    await ui.waitForText(
      ".error-text",
      "That Odoo server address doesn't look right. Check it in Settings -- it should start with http:// or https://.",
    );
    assert.deepEqual(ui.called("set_odoo_config").map((c) => c.args.baseUrl), ["mycompany.odoo.com"]);
    assert.equal(ui.called("start_device_link").length, 0, "nothing is opened for a refused address");
    assert.equal(await ui.page.$eval("#odoo-base-url", (el) => el.value), "mycompany.odoo.com");
  });
});

test("an Idle status (an agent that restarted) keeps the page polling until Cancel", async () => {
  const handlers = {
    set_odoo_config: () => null,
    start_device_link: () => null,
    get_device_link_status: () => ({ status: "Idle" }),
  };
  await withPage({ handlers }, async (ui) => {
    await ui.page.fill("#odoo-base-url", "https://odoo.test");
    await ui.page.click(".login .btn--primary");
    await ui.waitForText(".login .btn--secondary", "Cancel");
    for (let i = 1; i <= 3; i += 1) {
      await ui.tick(1500);
      await ui.waitFor(() => ui.called("get_device_link_status").length === i, `status call ${i}`);
    }
    assert.equal(await ui.text(".login__hint"), "Waiting for you to approve in your browser...");
    await ui.page.click(".login .btn--secondary");
    await ui.waitForText(".login .btn--primary", "Log in with Odoo");
    assert.equal(await ui.page.$eval("#odoo-base-url", (el) => el.disabled), false);
    await ui.tick(4500);
    assert.equal(ui.called("get_device_link_status").length, 3, "Cancel stops the poll");
  });
});

test("Cancel while the browser is being opened: no link poll starts afterwards", async () => {
  const opening = deferred();
  const handlers = { set_odoo_config: () => null, start_device_link: () => opening.promise, get_device_link_status: () => ({ status: "Pending" }) };
  await withPage({ handlers }, async (ui) => {
    await ui.page.fill("#odoo-base-url", "https://odoo.test");
    await ui.page.click(".login .btn--primary");
    await ui.waitForText(".login .btn--secondary", "Cancel");
    await ui.waitFor(() => ui.called("start_device_link").length === 1, "the browser hand-over");
    await ui.page.click(".login .btn--secondary");
    await ui.waitFor(() => ui.page.$(".login .btn--primary"), "the login button back");
    opening.resolve(null);
    await ui.waitForText(".login .btn--primary", "Log in with Odoo");
    await ui.tick(4500);
    assert.equal(ui.called("get_device_link_status").length, 0);
    assert.equal(await ui.text(".login__hint"), "");
  });
});

test("no browser could be opened (German desktop): the English sentence and the address to open by hand", async () => {
  const authUrl = "https://odoo.test/quelvara/link_device?port=41873&state=Zm9vYmFy";
  // The desktop's rejection, the same under every locale.
  const noBrowser = `No web browser could be opened. Open this address in a browser to sign in: ${authUrl}`;
  let linkStatus = { status: "Pending" };
  const handlers = {
    ...signedIn(),
    who_am_i: () => null,
    set_odoo_config: () => null,
    start_device_link: () => {
      throw noBrowser;
    },
    get_device_link_status: () => linkStatus,
    restart_agent: () => null,
  };
  for (const theme of ["dark", "light"]) {
    await withPage({ handlers, storedTheme: theme, locale: "de-DE" }, async (ui) => {
      assert.equal(await ui.page.evaluate(() => navigator.language), "de-DE");
      await ui.page.fill("#odoo-base-url", "https://odoo.test");
      await ui.page.click(".login .btn--primary");
      await ui.waitForText(".login__address", authUrl);
      assert.equal(await ui.text(".error-text"), "No web browser could be opened.");
      assert.equal(await ui.text(".login__hint"), "Open this address in a browser to sign in:");
      assert.equal(await ui.text(".login .btn--secondary"), "Cancel");
      await ui.screenshot(`login-no-browser-${theme}`);
      // One click selects the whole address, ready to copy.
      await ui.page.click(".login__address");
      assert.equal(await ui.page.evaluate(() => String(window.getSelection())), authUrl);

      if (theme === "dark") {
        // The sign-in waits at the agent: once approved there, the page goes on.
        await ui.tick(1500);
        await ui.waitFor(() => ui.called("get_device_link_status").length === 1, "the link poll");
        linkStatus = { status: "Approved", display_name: "Ada Lovelace" };
        await ui.tick(1500);
        await ui.waitForText(".user-row__name", "Ada Lovelace");
        assert.equal(await ui.page.$(".login__address"), null);
        return;
      }
      // Cancel takes the address away, and a failure other than the browser's
      // is shown as before.
      await ui.page.click(".login .btn--secondary");
      await ui.waitForText(".login .btn--primary", "Log in with Odoo");
      assert.equal(await ui.page.$(".login__address:not(.hidden)"), null);
      assert.equal(await ui.text(".error-text"), "");
      ui.handlers.start_device_link = () => {
        throw "invalid url: only http and https addresses can be opened";
      };
      await ui.page.click(".login .btn--primary");
      await ui.waitForText(
        ".error-text",
        "That Odoo server address doesn't look right. Check it in Settings -- it should start with http:// or https://.",
      );
      assert.equal(await ui.page.$(".login__address:not(.hidden)"), null);
    });
    linkStatus = { status: "Pending" };
  }
});

test("link poll ticks in flight when the poll stops do nothing", async () => {
  // Cancel while a status call is outstanding: its late "Denied" is dropped.
  const late = deferred();
  await withPage(
    {
      handlers: {
        set_odoo_config: () => null,
        start_device_link: () => null,
        get_device_link_status: () => late.promise,
      },
    },
    async (ui) => {
      await ui.page.fill("#odoo-base-url", "https://odoo.test");
      await ui.page.click(".login .btn--primary");
      await ui.waitForText(".login .btn--secondary", "Cancel");
      await ui.tick(1500);
      await ui.waitFor(() => ui.called("get_device_link_status").length === 1, "a status call in flight");
      await ui.page.click(".login .btn--secondary");
      await ui.waitForText(".login .btn--primary", "Log in with Odoo");
      late.resolve({ status: "Denied" });
      await ui.settle();
      assert.equal(await ui.text(".login__hint"), "", "no late denial after Cancel");
      assert.equal(await ui.text(".login .btn--primary"), "Log in with Odoo");
    },
  );

  // Two ticks outstanding, both answering Approved: one restart only.
  const answers = [deferred(), deferred()];
  let n = 0;
  await withPage(
    {
      handlers: {
        set_odoo_config: () => null,
        start_device_link: () => null,
        get_device_link_status: () => answers[n++].promise,
        restart_agent: () => null,
      },
    },
    async (ui) => {
      await ui.page.fill("#odoo-base-url", "https://odoo.test");
      await ui.page.click(".login .btn--primary");
      await ui.waitForText(".login .btn--secondary", "Cancel");
      await ui.tick(1500);
      await ui.tick(1500);
      await ui.waitFor(() => ui.called("get_device_link_status").length === 2, "two status calls in flight");
      answers[0].resolve({ status: "Approved", display_name: "Ada Lovelace" });
      answers[1].resolve({ status: "Approved", display_name: "Ada Lovelace" });
      await ui.waitForText(".user-row__name", "Ada Lovelace");
      await ui.settle();
      assert.equal(ui.called("restart_agent").length, 1);
    },
  );
});

test("dashboard before the first report, project choice, start and the running controls", async () => {
  let health = null;
  const handlers = signedIn({
    get_health: () => {
      if (health === null) throw AGENT_DOWN_ERROR;
      return health;
    },
    start_timer: () => {
      health = healthReport({
        timer: runningTimer(0, "2026-12-14T09:00:00.000000001Z"),
        tracking: { state: { status: "active" }, as_of: "2026-12-14T09:00:00Z" },
        pending_sync_entries: 1,
      });
      return null;
    },
  });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    await ui.waitForText(".statusbar__state", "Reconnecting\u2026");
    assert.equal(await ui.text(".avatar"), "AL");
    assert.equal(await ui.text(".user-row__meta"), "Reconnecting\u2026");
    assert.equal(await ui.text(".timer-display"), "00:00:00");
    assert.equal(await ui.text(".timer-hero__sub"), "today");
    assert.equal(await ui.text(".sync__pending"), "\u2014");
    assert.equal(await ui.text(".timer-hero__label"), "Not tracking");
    assert.deepEqual(await ui.page.$$eval(".timer-hero .badge", (els) => els.map((e) => e.textContent)), ["Stopped", "Stopped"]);
    const start = await ui.page.$(".timer-hero button");
    assert.equal(await start.textContent(), "Start");
    assert.equal(await start.isDisabled(), true);
    assert.equal(await start.getAttribute("title"), "Choose a project first");
    assert.equal(await ui.page.$eval("#task-select", (el) => el.disabled), true);

    await ui.page.selectOption("#project-select", "7");
    await ui.waitFor(() => ui.called("set_active_project").length === 1, "the project choice");
    assert.deepEqual(ui.called("set_active_project")[0].args, { projectId: 7, taskId: null });
    await ui.waitFor(async () => !(await ui.page.$eval(".timer-hero button", (el) => el.disabled)), "Start enabled");
    assert.equal(await ui.page.$eval(".timer-hero button", (el) => el.title), "");
    assert.deepEqual(await ui.page.$$eval("#task-select option", (els) => els.map((e) => e.textContent)), ["No task", "Design", "Build"]);

    await ui.page.selectOption("#task-select", "71");
    await ui.waitFor(() => ui.called("set_active_project").length === 2, "the task choice");
    assert.deepEqual(ui.called("set_active_project")[1].args, { projectId: 7, taskId: 71 });

    await ui.page.click(".timer-hero button:has-text('Start')");
    await ui.waitFor(() => ui.called("start_timer").length === 1, "start_timer");
    assert.deepEqual(ui.called("start_timer")[0].args, { note: null });
    await ui.waitForText(".timer-hero__label", "Tracking");
    assert.deepEqual(await ui.page.$$eval(".timer-hero button", (els) => els.map((e) => e.textContent)), ["Pause", "Stop"]);
    assert.deepEqual(await ui.page.$$eval(".timer-hero .badge", (els) => els.map((e) => e.textContent)), ["Running", "Active"]);
    assert.equal(await ui.text(".sync__pending"), "1 event pending");
    assert.equal(await ui.text(".statusbar__state"), "Ready");

    // "No project" sends nulls and disables Start again.
    await ui.page.selectOption("#project-select", "");
    await ui.waitFor(() => ui.called("set_active_project").length === 3, "clearing the project");
    assert.deepEqual(ui.called("set_active_project")[2].args, { projectId: null, taskId: null });
  });
});

test("outside text is shown as text, never as markup", async () => {
  const evil = "<img src=x onerror=alert(1)>";
  const handlers = signedIn({
    who_am_i: () => `<b>${evil}</b>`,
    list_projects: () => [{ id: 1, name: evil, tasks: [{ id: 2, name: evil }] }],
    get_active_project: () => ({ project_id: 1, task_id: 2 }),
    trigger_sync: () => {
      throw evil;
    },
  });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", `<b>${evil}</b>`);
    assert.equal(await ui.page.$eval("#project-select option:checked", (el) => el.textContent), evil);
    assert.equal(await ui.page.$eval("#task-select option:checked", (el) => el.textContent), evil);
    await ui.page.click("button:has-text('Sync now')");
    await ui.waitForText(".error-banner", "<img src=x onerror=alert(1)>.");
    assert.equal(await ui.page.$$eval("img, b", (els) => els.length), 0);
  });
});

test("theme: dark without a stored value, toggled to light and stored", async () => {
  const bg = (ui) =>
    ui.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
  await withPage({}, async (ui) => {
    await ui.waitForText(".statusbar__state", "Ready");
    assert.equal(await bg(ui), "#0b0f12");
    assert.equal(await ui.page.$eval("button[title='Toggle theme']", (el) => el.textContent), "\u2600");
    await ui.page.click("button[title='Toggle theme']");
    await ui.waitFor(async () => (await bg(ui)) === "#f6f8f7", "the light palette");
    assert.equal(await ui.page.evaluate(() => localStorage.getItem("qv-theme")), "light");
    assert.equal(await ui.page.$eval("button[title='Toggle theme']", (el) => el.textContent), "\u263D");
    await ui.screenshot("login-light");
  });
  // Any stored value other than "dark" gives the light palette until the first toggle.
  for (const [stored, palette, afterToggle] of [
    ["light", "#f6f8f7", "dark"],
    ["sepia", "#f6f8f7", "dark"],
    ["dark", "#0b0f12", "light"],
  ]) {
    await withPage({ storedTheme: stored }, async (ui) => {
      await ui.waitForText(".statusbar__state", "Ready");
      assert.equal(await ui.page.evaluate(() => document.documentElement.dataset.theme), stored);
      assert.equal(await bg(ui), palette, stored);
      await ui.page.click("button[title='Toggle theme']");
      await ui.waitFor(async () => (await ui.page.evaluate(() => localStorage.getItem("qv-theme"))) === afterToggle, "the toggle");
    });
  }
});

test("the 1 s clock changes only the clock texts; a held press is not lost to a re-render", async () => {
  const handlers = signedIn({
    get_active_project: () => ({ project_id: 7, task_id: null }),
    get_health: () =>
      healthReport({
        timer: runningTimer(59, "2026-12-14T09:00:00.000000000Z"),
        tracking: { state: { status: "active" }, as_of: "2026-12-14T09:00:00Z" },
        recorded_today_seconds: 3600,
        pending_sync_entries: 3,
      }),
    pause_timer: () => null,
  });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".timer-hero__label", "Tracking");
    await ui.waitForText(".timer-display", "01:00:59");
    assert.equal(await ui.text(".timer-hero__sub"), "today \u00B7 this session 00:00:59");
    await ui.page.evaluate(() => {
      document.querySelector(".timer-hero button").dataset.mark = "original";
    });
    await ui.tick(1000);
    await ui.waitForText(".timer-display", "01:01:00");
    assert.equal(await ui.text(".timer-hero__sub"), "today \u00B7 this session 00:01:00");
    assert.equal(await ui.page.$eval(".timer-hero button", (el) => el.dataset.mark), "original", "no full render");
    await ui.screenshot("dashboard-running-dark");

    // Press on Pause, let a health poll come due, then release.
    const pause = await ui.page.$(".timer-hero button:has-text('Pause')");
    const box = await pause.boundingBox();
    await ui.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await ui.page.mouse.down();
    await ui.tick(3000);
    await ui.waitFor(() => ui.called("get_health").length >= 2, "a health poll");
    await ui.settle();
    assert.equal(await ui.page.$eval(".timer-hero button", (el) => el.dataset.mark), "original", "render waits");
    await ui.page.mouse.up();
    await ui.waitFor(() => ui.called("pause_timer").length === 1, "the click to reach Pause");
  });
});

test("a health poll is skipped while the previous one is outstanding", async () => {
  let pending = null;
  const handlers = signedIn({
    get_health: () => {
      if (pending) return pending.promise;
      return healthReport();
    },
  });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".statusbar__state", "Ready");
    pending = deferred();
    await ui.tick(3000);
    await ui.waitFor(() => ui.called("get_health").length === 2, "the hanging poll");
    await ui.tick(3000);
    await ui.tick(3000);
    await ui.settle();
    assert.equal(ui.called("get_health").length, 2, "no pile-up");
    assert.equal(await ui.text(".statusbar__state"), "Reconnecting\u2026");
    const hanging = pending;
    pending = null;
    hanging.resolve(healthReport({ pending_sync_entries: 5 }));
    await ui.waitForText(".statusbar__state", "Ready");
    await ui.waitForText(".sync__pending", "5 events pending");
    await ui.tick(3000);
    await ui.waitFor(() => ui.called("get_health").length === 3, "polling resumes");
  });
});

test("an action in flight holds only its own controls, and keeps the focus where it was", async () => {
  const slow = deferred();
  const handlers = signedIn({ trigger_sync: () => slow.promise });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    await ui.page.focus("button:has-text('Sync now')");
    await ui.page.keyboard.press("Enter");
    await ui.waitFor(() => ui.called("trigger_sync").length === 1, "the sync");
    const state = await ui.page.evaluate(() => {
      const off = (el) => el.disabled || el.getAttribute("aria-disabled") === "true";
      const byText = (t) => [...document.querySelectorAll("button")].find((b) => b.textContent === t);
      return {
        focus: document.activeElement.textContent,
        sync: off(byText("Sync now")),
        start: off(byText("Start")),
        signOut: off(byText("Sign out")),
        dashboard: off(document.querySelector("button[title='My Dashboard']")),
        settings: off(document.querySelector("button[title='Settings']")),
        theme: off(document.querySelector("button[title='Toggle theme']")),
        close: off(document.querySelector("button[title='Close to tray']")),
        project: off(document.querySelector("#project-select")),
      };
    });
    // Start is off for want of a project, not because of the sync.
    assert.deepEqual(state, {
      focus: "Sync now",
      sync: true,
      start: true,
      signOut: false,
      dashboard: false,
      settings: false,
      theme: false,
      close: false,
      project: false,
    });
    assert.equal(await ui.page.$eval(".timer-hero .btn--primary", (el) => el.disabled), true);
    // A second press while held does nothing.
    await ui.page.keyboard.press("Enter");
    await ui.settle();
    assert.equal(ui.called("trigger_sync").length, 1);
    slow.resolve(null);
    await ui.waitFor(async () => (await ui.page.$eval("button.btn--secondary:has-text('Sync now')", (el) => el.getAttribute("aria-disabled"))) === null, "idle again");
    assert.equal(await ui.page.evaluate(() => document.activeElement.textContent), "Sync now");
    assert.equal(await ui.page.$(".error-banner"), null);
  });
});

test("settings view, window buttons and signing out while the agent is gone", async () => {
  let up = true;
  const handlers = signedIn({
    get_health: () => {
      if (!up) throw AGENT_DOWN_ERROR;
      return healthReport();
    },
    logout: () => {
      throw AGENT_DOWN_ERROR;
    },
  });
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    await ui.page.click("button[title='Settings']");
    await ui.waitForText(".settings .card__title", "Appearance");
    assert.equal(await ui.text(".settings__agent"), "Running");
    assert.equal(await ui.text(".settings .btn--secondary"), "Dark");
    await ui.screenshot("settings-dark");
    await ui.page.click(".settings .btn--secondary");
    await ui.waitForText(".settings .row .btn--secondary", "Light");
    await ui.screenshot("settings-light");
    await ui.page.click(".settings .btn--secondary");

    for (const [title, op] of [
      ["Minimise", "window.minimize"],
      ["Maximise", "window.toggleMaximize"],
      ["Close to tray", "window.close"],
    ]) {
      await ui.page.click(`button[title='${title}']`);
      await ui.waitFor(() => ui.called(op).length === 1, op);
    }
    await ui.page.mouse.move(100, 18); // on the brand, which lets the press through to the bar
    await ui.page.mouse.down();
    await ui.page.mouse.up();
    await ui.waitFor(() => ui.called("window.startDragging").length === 1, "dragging from the title bar");

    up = false;
    await ui.tick(3000);
    // The poll refreshes only the status bar on the settings view.
    await ui.waitForText(".statusbar__state", "Reconnecting\u2026");
    await ui.page.click("button:has-text('Back to dashboard')");
    await ui.waitForText(".user-row__meta", "Reconnecting\u2026");
    await ui.page.click("button:has-text('Sign out')");
    await ui.waitForText(".error-text", AGENT_DOWN_TEXT);
    assert.equal(await ui.text(".login__title"), "Welcome back");
    assert.deepEqual(
      await ui.page.$$eval(".titlebar__actions button", (els) => els.map((e) => e.title)),
      ["Toggle theme", "Minimise", "Maximise", "Close to tray"],
    );
  });
});

test("a sign-out the agent refuses keeps the page with the user it still has", async () => {
  for (const [what, stillSignedIn] of [
    ["its stop could not be stored", "Ada Lovelace"],
    ["nobody was signed in there", ""],
  ]) {
    let name = "Ada Lovelace";
    const handlers = signedIn({
      who_am_i: () => name,
      get_health: () => healthReport({ timer: runningTimer(42) }),
      logout: () => {
        name = stillSignedIn;
        throw stillSignedIn ? "dependency 'storage' unavailable: disk I/O error" : "no user is currently logged in";
      },
    });
    await withPage({ handlers }, async (ui) => {
      await ui.waitForText(".user-row__name", "Ada Lovelace");
      await ui.page.click("button:has-text('Sign out')");
      if (stillSignedIn) {
        await ui.waitForText(
          ".error-banner",
          "Quelvara couldn't save to its local database. Your tracked time is safe; restarting the app usually clears this.",
        );
        assert.equal(await ui.text(".user-row__name"), "Ada Lovelace");
        assert.equal(await ui.page.$(".login__title"), null, "the sign-in screen while the agent keeps the user");
      } else {
        await ui.waitForText(".login__title", "Welcome back");
      }
    });
  }
});

test("fatal screens: details only when they add something, fallback when the handler fails", async () => {
  await withPage({}, async (ui) => {
    await ui.waitForText(".statusbar__state", "Ready");
    await ui.page.evaluate(async () => {
      const app = await import(new URL("assets/app.js", location.href).href);
      app.reportFatal(new Error("thread 'main' panicked at qv_core::x"), "test");
    });
    await ui.waitForText(".fatal__title", "Quelvara needs to restart");
    assert.equal(
      await ui.text(".fatal__body"),
      "Something went wrong. Quelvara has recorded the details, and your tracked time is safe.",
    );
    assert.equal(await ui.text(".fatal__details summary"), "Technical details");
    assert.equal(await ui.text(".fatal__details pre"), "thread 'main' panicked at qv_core::x");
    assert.equal(await ui.text(".fatal__note"), "Your timer is unaffected \u2014 it runs in the background agent, not in this window.");
    await ui.page.click(".fatal__details summary");
    await ui.screenshot("fatal-dark");
  });
  await withPage({ storedTheme: "light" }, async (ui) => {
    await ui.waitForText(".statusbar__state", "Ready");
    await ui.page.evaluate(async () => {
      const app = await import(new URL("assets/app.js", location.href).href);
      app.reportFatal("Something went wrong.", "test");
    });
    await ui.waitForText(".fatal__body", "Something went wrong.");
    assert.equal(await ui.page.$(".fatal__details"), null, "detail equal to the message is not repeated");
    await ui.screenshot("fatal-light");

    await ui.page.evaluate(async () => {
      const app = await import(new URL("assets/app.js", location.href).href);
      app.setFatalHandler(() => {
        throw new Error("cannot build");
      });
      app.reportFatal("the agent went away in a surprising way", "test");
    });
    await ui.waitFor(async () => (await ui.page.textContent("body")).includes("The agent went away in a surprising way."), "the fallback");
    assert.equal(await ui.page.$(".fatal"), null);
    const reload = await ui.page.$("button:has-text('Reload')");
    assert.equal(await reload.evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(14, 124, 123)");
    assert.ok(ui.consoleErrors.some((t) => t.startsWith("[quelvara] the fatal handler itself threw")));
    await ui.screenshot("fatal-fallback");
  });
});

test("screenshots of every view in the light theme", async () => {
  const handlers = signedIn({
    get_active_project: () => ({ project_id: 7, task_id: 71 }),
    get_health: () =>
      healthReport({
        timer: runningTimer(754),
        tracking: { state: { status: "active" }, as_of: "2026-12-14T09:00:00Z" },
        recorded_today_seconds: 5400,
        pending_sync_entries: 2,
        pending_idle_decision: { secs: 420, nanos: 0 },
      }),
  });
  await withPage({ handlers, storedTheme: "light" }, async (ui) => {
    await ui.waitForText(".idle-modal p", "No activity detected for 7 minutes. Keep this as tracked time, or discard it?");
    await ui.screenshot("idle-overlay-light");
    await ui.page.evaluate(() => document.querySelector(".slot-idle-modal").replaceChildren());
    await ui.screenshot("dashboard-running-light");
  });
  await withPage({ storedTheme: "dark" }, async (ui) => {
    await ui.waitForText(".statusbar__state", "Ready");
    await ui.screenshot("login-dark");
  });
});

test("odd reports never show NaN: the clock falls back to zero, counts to a dash", async () => {
  const reports = [
    healthReport({ timer: { state: { status: "running" }, elapsed: { secs: "x", nanos: 0 }, as_of: "garbage" } }),
    healthReport({ timer: { state: { status: "running" }, elapsed: null, as_of: null }, pending_sync_entries: "many" }),
    healthReport({ timer: null, tracking: null, recorded_today_seconds: "lots", pending_sync_entries: null }),
  ];
  for (const report of reports) {
    await withPage({ handlers: signedIn({ get_health: () => report }) }, async (ui) => {
      await ui.waitForText(".statusbar__state", "Ready");
      await ui.tick(1000);
      const body = await ui.page.textContent("body");
      assert.ok(!body.includes("NaN"), body);
      assert.equal(await ui.text(".timer-display"), "00:00:00");
    });
  }
});

// ---- the agent going away and coming back ----------------------------------

const PROJECT_REQUIRED = "choose a project before starting the timer";
const TIMER_RESTORED = "The agent restarted; your timer is paused. Resume to go on.";

/**
 * A stand-in for the agent that can be killed and started again as the real
 * one is: a new agent keeps the signed-in session and brings a running timer
 * back paused, but starts with no project and counts screenshots from zero.
 * It refuses to start the timer without a project, as the real one does.
 */
function restartableAgent({ user = "Ada Lovelace" } = {}) {
  const down = () => {
    throw AGENT_DOWN_ERROR;
  };
  const agent = {
    up: true,
    user,
    active: null,
    timer: "stopped",
    screenshots: 4,
    restart({ announce = true } = {}) {
      agent.up = announce;
      agent.active = null;
      agent.screenshots = 0;
      if (agent.timer === "running") agent.timer = "paused";
    },
    report() {
      const timer =
        agent.timer === "running"
          ? runningTimer(30)
          : { state: { status: agent.timer }, elapsed: { secs: 30, nanos: 0 }, as_of: "2026-12-14T09:00:00Z" };
      const tracking = agent.timer === "running" ? "active" : agent.timer === "paused" ? "paused" : "stopped";
      return healthReport({
        timer,
        tracking: { state: { status: tracking }, as_of: "2026-12-14T09:00:00Z" },
        screenshot_count: agent.screenshots,
      });
    },
  };
  const upOr = (fn) => (args) => (agent.up ? fn(args) : down());
  agent.handlers = {
    who_am_i: upOr(() => agent.user),
    list_projects: upOr(() => PROJECTS),
    get_active_project: upOr(() => agent.active),
    set_active_project: upOr(({ projectId, taskId }) => {
      agent.active = projectId === null ? null : { project_id: projectId, task_id: taskId };
      return null;
    }),
    get_health: upOr(() => agent.report()),
    start_timer: upOr(() => {
      if (agent.active === null) throw PROJECT_REQUIRED;
      agent.timer = "running";
      return null;
    }),
    pause_timer: upOr(() => {
      agent.timer = "paused";
      return null;
    }),
    resume_timer: upOr(() => {
      agent.timer = "running";
      return null;
    }),
    stop_timer: upOr(() => {
      agent.timer = "stopped";
      return null;
    }),
  };
  return agent;
}

test("after the agent comes back the page agrees with it: project set again, no stale banner, the paused timer said", async () => {
  // Two ways the page learns that another agent serves: polls that failed
  // while it was away, or (between two polls) a screenshot count from zero.
  const returns = [
    {
      name: "after failed polls",
      comeBack: async (ui, agent) => {
        agent.restart({ announce: false });
        await ui.tick(3000);
        await ui.waitForText(".statusbar__state", "Reconnecting\u2026");
        // An action while it is away fails with the agent-down banner.
        await ui.page.click(".timer-hero button:has-text('Pause')");
        await ui.waitForText(".error-banner", AGENT_DOWN_TEXT);
        agent.up = true;
        await ui.tick(3000);
      },
    },
    {
      name: "another agent between two polls",
      comeBack: async (ui, agent) => {
        agent.restart();
        await ui.tick(3000);
      },
    },
  ];
  for (const { name, comeBack } of returns) {
    const agent = restartableAgent();
    await withPage({ handlers: agent.handlers }, async (ui) => {
      await ui.waitForText(".user-row__name", "Ada Lovelace");
      await ui.page.selectOption("#project-select", "7");
      await ui.page.selectOption("#task-select", "72");
      await ui.waitFor(() => agent.active?.task_id === 72, `${name}: the choice reached the agent`);
      await ui.page.click(".timer-hero button:has-text('Start')");
      await ui.waitForText(".timer-hero__label", "Tracking");
      await ui.tick(3000);

      await comeBack(ui, agent);
      await ui.waitForText(".timer-hero__notice", TIMER_RESTORED);
      await ui.waitFor(() => agent.active !== null, `${name}: the project set again`);
      assert.deepEqual(agent.active, { project_id: 7, task_id: 72 }, name);
      assert.equal(await ui.text(".statusbar__state"), "Ready", name);
      assert.equal(await ui.page.$(".error-banner"), null, `${name}: no agent-down banner once a poll succeeded`);
      assert.equal(await ui.page.$eval("#project-select", (el) => el.value), "7", name);
      assert.equal(await ui.page.$eval("#task-select", (el) => el.value), "72", name);
      assert.equal(await ui.text(".timer-hero__label"), "Paused", name);
      if (name === "after failed polls") {
        await ui.screenshot("dashboard-agent-restarted-dark");
        await ui.page.click("button[title='Toggle theme']");
        await ui.waitFor(async () => (await ui.page.evaluate(() => document.documentElement.dataset.theme)) === "light", "light");
        await ui.screenshot("dashboard-agent-restarted-light");
      }

      // Stop, then Start: the agent knows the project the select shows.
      await ui.page.click(".timer-hero button:has-text('Stop')");
      await ui.waitForText(".timer-hero__label", "Not tracking");
      assert.equal(await ui.page.$(".timer-hero__notice:not(.hidden)"), null, `${name}: the notice goes with the pause`);
      await ui.page.click(".timer-hero button:has-text('Start')");
      await ui.waitForText(".timer-hero__label", "Tracking");
      assert.equal(await ui.page.$(".error-banner"), null, `${name}: Start did not fail`);
    });
  }
});

test("after the agent comes back: the project it has wins, a resume clears the notice", async () => {
  const agent = restartableAgent();
  await withPage({ handlers: agent.handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    await ui.page.selectOption("#project-select", "7");
    await ui.waitFor(() => agent.active !== null, "the choice");
    await ui.page.click(".timer-hero button:has-text('Start')");
    await ui.waitForText(".timer-hero__label", "Tracking");
    await ui.tick(3000);

    agent.restart({ announce: false });
    await ui.tick(3000);
    await ui.waitForText(".statusbar__state", "Reconnecting\u2026");
    // The new agent was given another project (say, from the tray's owner).
    agent.active = { project_id: 9, task_id: null };
    agent.up = true;
    await ui.tick(3000);
    await ui.waitFor(async () => (await ui.page.$eval("#project-select", (el) => el.value)) === "9", "the agent's project");
    assert.equal(ui.called("set_active_project").length, 1, "nothing sent over the agent's own choice");
    await ui.waitForText(".timer-hero__notice", TIMER_RESTORED);
    await ui.page.click(".timer-hero button:has-text('Resume')");
    await ui.waitForText(".timer-hero__label", "Tracking");
    assert.equal(await ui.page.$(".timer-hero__notice:not(.hidden)"), null);
  });
});

test("after the agent comes back the page shows whoever it has signed in", async () => {
  // Signed in before, nobody now: the login view, with the last address.
  const forgetful = restartableAgent();
  await withPage({ handlers: forgetful.handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    forgetful.restart({ announce: false });
    await ui.tick(3000);
    await ui.waitForText(".user-row__meta", "Reconnecting\u2026");
    forgetful.user = null;
    forgetful.up = true;
    await ui.tick(3000);
    await ui.waitForText(".login__title", "Welcome back");
    assert.deepEqual(
      await ui.page.$$eval(".titlebar__actions button", (els) => els.map((e) => e.title)),
      ["Toggle theme", "Minimise", "Maximise", "Close to tray"],
    );
  });

  // Down at start, then an agent that restored the session: the dashboard.
  const late = restartableAgent();
  late.up = false;
  await withPage({ handlers: late.handlers }, async (ui) => {
    await ui.waitForText(".error-text", AGENT_DOWN_TEXT);
    late.up = true;
    await ui.tick(3000);
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    assert.equal(await ui.page.$$eval("#project-select option", (els) => els.length), 3);
    assert.equal(await ui.page.$(".error-banner"), null);
  });
});

// The notifications that said a timer came back paused.
function restoredNotifications(ui) {
  return ui.called("notification.send").filter((c) => c.args.body === TIMER_RESTORED);
}

// The agent dies and another one answers after a failed poll, as when the
// desktop brings it back.
async function revive(ui, agent) {
  agent.restart({ announce: false });
  await ui.tick(3000);
  agent.up = true;
  await ui.tick(3000);
}

test("a timer brought back paused is said in a notification once while nobody looks at the window", async () => {
  // Closed to the tray, or shown under another program's window, the page
  // shows nobody its notice: one notification, however many polls follow,
  // and none more when the window is back in front. Shown and active, the
  // page shows the notice as before and sends nothing.
  const windows = [
    { name: "closed to the tray", away: (ui) => ui.setWindowHidden(true), back: (ui) => ui.setWindowHidden(false) },
    { name: "covered by another window", away: (ui) => ui.setWindowFocused(false), back: (ui) => ui.setWindowFocused(true) },
    { name: "shown and active", away: null, back: null },
  ];
  for (const { name, away, back } of windows) {
    const agent = restartableAgent();
    agent.timer = "running";
    await withPage({ handlers: agent.handlers }, async (ui) => {
      await ui.waitForText(".timer-hero__label", "Tracking");
      if (away) await away(ui);
      await revive(ui, agent);
      if (away) await ui.waitFor(() => restoredNotifications(ui).length > 0, `${name}: the notification`);
      for (let poll = 0; poll < 4; poll += 1) await ui.tick(3000);
      assert.deepEqual(
        restoredNotifications(ui).map((c) => c.args),
        away ? [{ op: "notification.send", title: "Quelvara Stintdesk", body: TIMER_RESTORED }] : [],
        name,
      );
      if (back) await back(ui);
      await ui.waitForText(".timer-hero__notice", TIMER_RESTORED);
      await ui.tick(3000);
      assert.equal(restoredNotifications(ui).length, away ? 1 : 0, `${name}: nothing more once in front`);
    });
  }
});

test("each return of the agent that paused a running timer is notified once while the window is hidden", async () => {
  const agent = restartableAgent();
  agent.timer = "running";
  await withPage({ handlers: agent.handlers }, async (ui) => {
    await ui.waitForText(".timer-hero__label", "Tracking");
    await ui.setWindowHidden(true);
    await revive(ui, agent);
    await ui.waitFor(() => restoredNotifications(ui).length === 1, "the first notification");

    // Resumed from the tray; the next poll sees it running.
    agent.timer = "running";
    await ui.tick(3000);
    // This time the page learns of the new agent between two polls, from its
    // screenshot count starting again.
    agent.screenshots = 2;
    await ui.tick(3000);
    agent.restart();
    await ui.tick(3000);
    await ui.waitFor(() => restoredNotifications(ui).length === 2, "the second notification");

    // A return that finds the timer paused already stops nothing: no word.
    await revive(ui, agent);
    for (let poll = 0; poll < 3; poll += 1) await ui.tick(3000);
    assert.equal(restoredNotifications(ui).length, 2);
    await ui.setWindowHidden(false);
    await ui.waitForText(".timer-hero__notice", TIMER_RESTORED);
  });
});

// ---- a project list that could not be read ---------------------------------

test("projects that could not be loaded are read again after the next successful poll, at most every 30 s", async () => {
  // The agent fails the call when it is away, and answers with no projects
  // when it cannot reach the server.
  const failures = [
    () => {
      throw AGENT_DOWN_ERROR;
    },
    () => [],
  ];
  for (const [n, unavailable] of failures.entries()) {
    let serverUp = false;
    const handlers = signedIn({ list_projects: () => (serverUp ? PROJECTS : unavailable()) });
    await withPage({ handlers }, async (ui) => {
      await ui.waitForText(".project-card__note", "Your projects couldn't be loaded. Quelvara will keep trying.");
      assert.equal(await ui.page.$eval(".timer-hero .btn--primary", (el) => el.disabled), true);
      if (n === 0) await ui.screenshot("dashboard-projects-not-loaded-dark");
      // Polls within 30 s of the failed read do not ask again.
      await ui.tick(3000);
      await ui.tick(3000);
      assert.equal(ui.called("list_projects").length, 1);

      serverUp = true;
      await ui.tick(24000); // 30 s after the first read, at the poll then due
      await ui.waitFor(async () => (await ui.page.$$eval("#project-select option", (els) => els.length)) === 3, "the projects");
      assert.equal(ui.called("list_projects").length, 2);
      assert.equal(await ui.page.$(".project-card__note:not(.hidden)"), null, "the note goes");
      await ui.tick(30000);
      assert.equal(ui.called("list_projects").length, 2, "a list that loaded is not read by the polls");
    });
  }

  // While the polls fail nothing is asked; the first one that succeeds asks.
  let agentUp = true;
  let serverUp = false;
  const handlers = signedIn({
    list_projects: () => (serverUp ? PROJECTS : []),
    get_health: () => {
      if (!agentUp) throw AGENT_DOWN_ERROR;
      return healthReport();
    },
  });
  await withPage({ handlers, storedTheme: "light" }, async (ui) => {
    await ui.waitForText(".project-card__note", "Your projects couldn't be loaded. Quelvara will keep trying.");
    await ui.screenshot("dashboard-projects-not-loaded-light");
    agentUp = false;
    serverUp = true;
    await ui.tick(45000);
    assert.equal(ui.called("list_projects").length, 1);
    agentUp = true;
    await ui.tick(3000);
    await ui.waitFor(async () => (await ui.page.$$eval("#project-select option", (els) => els.length)) === 3, "the projects");
  });
});

test("opening the project select reads the list again, not more than once every 30 s", async () => {
  let projects = PROJECTS;
  const handlers = signedIn({ list_projects: () => projects });
  await withPage({ handlers }, async (ui) => {
    await ui.waitFor(async () => (await ui.page.$$eval("#project-select option", (els) => els.length)) === 3, "the projects");
    const open = async () => {
      await ui.page.dispatchEvent("#project-select", "mousedown", { button: 0 });
      await ui.settle();
    };
    await open();
    assert.equal(ui.called("list_projects").length, 1, "read at sign-in less than 30 s ago");

    // A project created on the server during the day.
    projects = [...PROJECTS, { id: 11, name: "Created today", tasks: [] }];
    await ui.tick(30000);
    await ui.page.focus("#project-select");
    await ui.page.keyboard.press("Alt+ArrowDown");
    await ui.waitFor(async () => (await ui.page.$$eval("#project-select option", (els) => els.length)) === 4, "the new project");
    assert.equal(ui.called("list_projects").length, 2);
    await open();
    assert.equal(ui.called("list_projects").length, 2, "not again within 30 s");

    // A read that fails keeps the list the user can choose from.
    ui.handlers.list_projects = () => {
      throw AGENT_DOWN_ERROR;
    };
    await ui.tick(30000);
    await open();
    assert.equal(ui.called("list_projects").length, 3);
    await ui.waitForText(".project-card__note", "Your projects couldn't be loaded. Quelvara will keep trying.");
    assert.equal(await ui.page.$$eval("#project-select option", (els) => els.length), 4);
  });
});

// ---- the idle decision and the keyboard ------------------------------------

test("after Keep the focus is on the control that now stands where it was in the timer card", async () => {
  const agent = restartableAgent();
  let decision = null;
  const report = agent.report;
  agent.report = () => ({ ...report(), pending_idle_decision: decision });
  const handlers = {
    ...agent.handlers,
    resolve_idle_time: ({ keep }) => {
      decision = null;
      if (keep) agent.timer = "running";
      return null;
    },
  };
  await withPage({ handlers }, async (ui) => {
    await ui.waitForText(".user-row__name", "Ada Lovelace");
    await ui.page.selectOption("#project-select", "7");
    await ui.waitFor(() => agent.active !== null, "the choice");
    await ui.page.focus(".timer-hero button:has-text('Start')");
    await ui.page.keyboard.press("Enter");
    await ui.waitForText(".timer-hero__label", "Tracking");
    assert.equal(await ui.page.evaluate(() => document.activeElement.textContent), "Pause");

    // Away from the keyboard: the agent pauses the timer and asks.
    agent.timer = "paused";
    decision = { secs: 600, nanos: 0 };
    await ui.tick(3000);
    await ui.waitFor(() => ui.page.$(".idle-modal"), "the overlay");
    await ui.page.keyboard.press("Tab"); // Discard
    await ui.page.keyboard.press("Tab"); // Keep
    await ui.page.keyboard.press("Enter");
    await ui.waitFor(async () => (await ui.page.$(".idle-modal")) === null, "the overlay to close");
    assert.deepEqual(ui.called("resolve_idle_time").map((c) => c.args), [{ keep: true }]);
    const focus = await ui.page.evaluate(() => ({
      text: document.activeElement.textContent,
      inTimerCard: document.activeElement.closest(".timer-hero") !== null,
    }));
    assert.deepEqual(focus, { text: "Pause", inTimerCard: true });
  });
});
