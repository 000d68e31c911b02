// The page's state and behaviour: start-up, the polls, the user's actions and
// the notifications. Every action is one invoke command of the desktop
// program; the page learns the agent's state only from get_health.

import { errorText, friendlyMessage, sessionSeconds, todaySeconds } from "./logic.js";
import { TEXT } from "./texts.js";
import * as views from "./views.js";

const THEME_KEY = "qv-theme";
const HEALTH_POLL_MS = 3000;
const CLOCK_TICK_MS = 1000;
const LINK_POLL_MS = 1500;

function readStoredTheme() {
  try {
    return globalThis.localStorage?.getItem(THEME_KEY) ?? null;
  } catch {
    return null;
  }
}

export const uiState = {
  view: "login",
  displayName: null,
  health: null,
  agentReachable: false,
  busy: false,
  errorMessage: null,
  shortcutLabel: null,
  theme: readStoredTheme() ?? "dark",
  projects: [],
  activeProjectId: null,
  activeTaskId: null,
};

let lastScreenshotCount = null; // null: no successful poll yet
let idleDecisionSeen = false;
let notificationAllowed = null; // null: not asked yet
let notificationQuestion = null; // the one permission question in flight
let cachedOdooConfig = null;
let odooConfigFetch = null;
let linkPhase = "idle";
let linkPollTimer = null;
// Bumped whenever the link poll starts or stops; a tick that finds another
// generation after its await belongs to a poll that is over.
let linkGeneration = 0;
let fatalHandler = null;
// Typed but not yet saved server address; survives re-renders of the login view.
let addressDraft = null;

// Health calls are numbered so a late answer never overwrites a newer one.
let healthCallsInFlight = 0;
let healthCallSeq = 0;
let healthAppliedSeq = 0;

// A full render waits while a pointer button is held inside the content, so a
// press that the re-render would orphan still becomes a click.
let pointerHeld = false;
let renderDeferred = false;

const slots = {};

// ---- bridge ---------------------------------------------------------------

function bridge() {
  const b = globalThis.quelvara;
  if (!b || typeof b.invoke !== "function") throw TEXT.bridgeMissing;
  return b;
}

async function invoke(cmd, args = {}) {
  return bridge().invoke(cmd, args);
}

function windowCommand(name) {
  return () => {
    Promise.resolve()
      .then(() => bridge().window[name]())
      .catch((error) => console.error(`[quelvara] window ${name} failed`, error));
  };
}

// ---- derived state ---------------------------------------------------------

function loginShown() {
  return uiState.view === "login" || !uiState.displayName;
}

function selectFocused() {
  const id = document.activeElement?.id;
  return id === "project-select" || id === "task-select";
}

function timerRunning() {
  return uiState.health?.timer?.state?.status === "running";
}

function viewModel() {
  const now = Date.now();
  const health = uiState.health;
  return {
    ...uiState,
    loginShown: loginShown(),
    linkPhase,
    addressValue: addressDraft ?? cachedOdooConfig?.base_url ?? "",
    sessionSeconds: health ? sessionSeconds(health.timer, now) : 0,
    todaySeconds: health ? todaySeconds(health, now) : 0,
  };
}

// ---- rendering -------------------------------------------------------------

function guarded(name, fn) {
  try {
    fn();
  } catch (error) {
    console.error("[quelvara] recovered from an error in " + name, error);
  }
}

export function render() {
  if (pointerHeld) {
    renderDeferred = true;
    return;
  }
  renderDeferred = false;
  guarded("render", () => {
    const model = viewModel();
    // Build everything first: a failure leaves the page as it was.
    const titlebar = views.buildTitlebar(model, actions);
    const content = views.buildContent(model, actions);
    const statusbar = views.buildStatusbar(model);
    const focus = captureAddressFocus();
    slots.titlebar.replaceChildren(titlebar);
    slots.content.replaceChildren(content);
    slots.statusbar.replaceChildren(statusbar);
    restoreAddressFocus(focus);
  });
  // The login view shows the stored server address once the agent tells it.
  if (loginShown() && cachedOdooConfig === null) fetchOdooConfig();
}

function captureAddressFocus() {
  const el = document.activeElement;
  if (el?.id !== "odoo-base-url") return null;
  return { start: el.selectionStart, end: el.selectionEnd };
}

function restoreAddressFocus(focus) {
  if (focus === null) return;
  const el = document.getElementById("odoo-base-url");
  if (!el || el.disabled) return;
  el.focus();
  try {
    el.setSelectionRange(focus.start, focus.end);
  } catch {
    // not every input type has a selection
  }
}

export function renderStatusBar() {
  guarded("renderStatusBar", () => {
    slots.statusbar.replaceChildren(views.buildStatusbar(viewModel()));
  });
}

export function renderIdleModal() {
  guarded("renderIdleModal", () => {
    const pending = uiState.health?.pending_idle_decision ?? null;
    const shown = slots.idleModal.querySelector(".idle-modal");
    if (pending === null) slots.idleModal.replaceChildren();
    // An overlay already on screen is updated in place: rebuilding it at
    // every poll would replay its entrance and could swallow a press on Keep.
    else if (shown) views.updateIdleModal(shown, pending, uiState.busy);
    else slots.idleModal.replaceChildren(views.buildIdleModal(pending, uiState.busy, actions));
  });
}

// Between polls only the two clock texts change; rebuilding the view every
// second would swallow clicks that land during the rebuild.
function clockTick() {
  if (loginShown() || !timerRunning()) return;
  guarded("clock", () => {
    const model = viewModel();
    const display = slots.content.querySelector(".timer-display");
    const sub = slots.content.querySelector(".timer-hero__sub");
    if (display) display.textContent = views.clockText(model);
    if (sub) sub.textContent = views.subLineText(model);
  });
}

function applyTheme() {
  document.documentElement.setAttribute("data-theme", uiState.theme);
}

// ---- actions ---------------------------------------------------------------

export async function withBusy(action) {
  uiState.busy = true;
  uiState.errorMessage = null;
  render();
  try {
    return await action();
  } catch (error) {
    uiState.errorMessage = friendlyMessage(error);
    return undefined;
  } finally {
    uiState.busy = false;
    render();
  }
}

export async function refreshHealth({ poll = false } = {}) {
  if (poll && healthCallsInFlight > 0) {
    // The agent has not answered the last call within a poll period: say so,
    // but do not stack another call on it.
    if (uiState.agentReachable) {
      uiState.agentReachable = false;
      renderStatusBar();
    }
    return;
  }
  const seq = ++healthCallSeq;
  healthCallsInFlight += 1;
  let report;
  let ok = false;
  try {
    report = await invoke("get_health");
    ok = report !== null && typeof report === "object";
  } catch {
    ok = false;
  } finally {
    healthCallsInFlight -= 1;
  }
  if (seq < healthAppliedSeq) return;
  healthAppliedSeq = seq;

  if (ok) {
    const count = Number(report.screenshot_count);
    if (Number.isFinite(count)) {
      if (lastScreenshotCount !== null && count > lastScreenshotCount) notify(TEXT.screenshotCaptured);
      lastScreenshotCount = count;
    }
    const pendingDecision = report.pending_idle_decision !== null && report.pending_idle_decision !== undefined;
    const newDecision = pendingDecision && !idleDecisionSeen;
    idleDecisionSeen = pendingDecision;
    if (newDecision) {
      notify(TEXT.awayNotification);
      invoke("bring_to_front").catch((error) => console.error("[quelvara] bring_to_front failed", error));
    }
    uiState.health = report;
    uiState.agentReachable = true;
  } else {
    uiState.agentReachable = false;
  }
  renderIdleModal();
  if (loginShown() || selectFocused() || uiState.view === "settings") renderStatusBar();
  else render();
}

async function notificationPermitted() {
  if (notificationAllowed !== null) return notificationAllowed;
  if (notificationQuestion === null) {
    notificationQuestion = (async () => {
      const api = bridge().notification;
      if (await api.isPermissionGranted()) return true;
      return (await api.requestPermission()) === "granted";
    })();
  }
  try {
    notificationAllowed = await notificationQuestion;
    return notificationAllowed;
  } finally {
    notificationQuestion = null;
  }
}

async function notify(body) {
  try {
    if (!(await notificationPermitted())) return;
    await bridge().notification.send({ title: TEXT.notificationTitle, body });
  } catch (error) {
    console.error("[quelvara] notification failed", error);
  }
}

export async function loadProjects() {
  try {
    const projects = await invoke("list_projects");
    // Entries without a numeric id could not be chosen or sent back.
    uiState.projects = Array.isArray(projects)
      ? projects.filter((p) => p !== null && typeof p === "object" && typeof p.id === "number")
      : [];
  } catch (error) {
    console.error("listProjects failed", error);
    uiState.projects = [];
    return;
  }
  try {
    const active = await invoke("get_active_project");
    uiState.activeProjectId = typeof active?.project_id === "number" ? active.project_id : null;
    uiState.activeTaskId = typeof active?.task_id === "number" ? active.task_id : null;
  } catch (error) {
    console.error("getActiveProject failed", error);
  }
}

function normaliseOdooConfig(value) {
  const text = (v) => (typeof v === "string" ? v : null);
  return { base_url: text(value?.base_url), api_key: text(value?.api_key) };
}

function fetchOdooConfig() {
  if (odooConfigFetch !== null) return;
  odooConfigFetch = invoke("get_odoo_config")
    .then((config) => {
      cachedOdooConfig = normaliseOdooConfig(config);
      render();
    })
    .catch((error) => console.error("[quelvara] get_odoo_config failed", error))
    .finally(() => {
      odooConfigFetch = null;
    });
}

// Always reads the agent's current settings first: an approved browser
// sign-in may have stored a new API key since the page cached its copy.
export async function saveOdooConfig(address, key) {
  const current = normaliseOdooConfig(await invoke("get_odoo_config"));
  cachedOdooConfig = current;
  const baseUrl = address ?? current.base_url ?? "";
  const apiKey = key ?? current.api_key ?? "";
  await invoke("set_odoo_config", { baseUrl, apiKey });
  cachedOdooConfig = { base_url: baseUrl, api_key: apiKey };
}

function stopLinkPoll() {
  linkGeneration += 1;
  if (linkPollTimer !== null) clearInterval(linkPollTimer);
  linkPollTimer = null;
}

function startLinkPoll() {
  stopLinkPoll();
  const generation = linkGeneration;
  linkPollTimer = setInterval(() => pollDeviceLink(generation), LINK_POLL_MS);
}

const FINAL_LINK_STATUSES = new Set(["Approved", "Denied", "Failed"]);

async function pollDeviceLink(generation) {
  if (generation !== linkGeneration) return;
  let status;
  try {
    status = await invoke("get_device_link_status");
  } catch {
    return;
  }
  if (generation !== linkGeneration) return;
  // Pending, Idle and anything unreadable: keep waiting.
  if (!FINAL_LINK_STATUSES.has(status?.status)) return;
  stopLinkPoll();
  switch (status.status) {
    case "Approved":
      await withBusy(() => invoke("restart_agent"));
      uiState.displayName = typeof status.display_name === "string" ? status.display_name : null;
      linkPhase = "idle";
      uiState.view = "dashboard";
      await loadProjects();
      render();
      refreshHealth();
      break;
    case "Denied":
      linkPhase = "denied";
      render();
      break;
    case "Failed":
      linkPhase = "idle";
      uiState.errorMessage = friendlyMessage(status.message);
      render();
      break;
  }
}

async function submitSignIn(rawAddress) {
  const address = String(rawAddress ?? "").trim();
  if (address === "") {
    uiState.errorMessage = TEXT.enterServerUrl;
    render();
    return;
  }
  uiState.busy = true;
  uiState.errorMessage = null;
  render();
  try {
    await saveOdooConfig(address, undefined);
    addressDraft = null;
    linkPhase = "pending";
    render();
    await invoke("start_device_link");
    startLinkPoll();
  } catch (error) {
    uiState.errorMessage = friendlyMessage(error);
    linkPhase = "idle";
  } finally {
    uiState.busy = false;
    render();
  }
}

function cancelSignIn() {
  stopLinkPoll();
  linkPhase = "idle";
  render();
}

function chooseProject(value) {
  const id = value === "" ? null : Number(value);
  uiState.activeProjectId = id;
  uiState.activeTaskId = null;
  withBusy(() => invoke("set_active_project", { projectId: id, taskId: null }));
}

function chooseTask(value) {
  const id = value === "" ? null : Number(value);
  uiState.activeTaskId = id;
  withBusy(() => invoke("set_active_project", { projectId: uiState.activeProjectId, taskId: id }));
}

function timerAction(cmd, args) {
  return async () => {
    await withBusy(() => invoke(cmd, args));
    await refreshHealth();
  };
}

async function signOut() {
  await withBusy(() => invoke("logout"));
  stopLinkPoll();
  uiState.displayName = null;
  uiState.view = "login";
  uiState.projects = [];
  uiState.activeProjectId = null;
  uiState.activeTaskId = null;
  linkPhase = "idle";
  render();
}

async function resolveIdle(keep) {
  await withBusy(() => invoke("resolve_idle_time", { keep }));
  await refreshHealth();
}

function toggleTheme() {
  uiState.theme = uiState.theme === "dark" ? "light" : "dark";
  try {
    globalThis.localStorage?.setItem(THEME_KEY, uiState.theme);
  } catch (error) {
    console.error("[quelvara] could not store the theme", error);
  }
  applyTheme();
  render();
}

function setView(view) {
  uiState.view = view;
  render();
}

const actions = {
  openDashboard: () => withBusy(() => invoke("open_dashboard")),
  toggleSettings: () => setView(uiState.view === "settings" ? "dashboard" : "settings"),
  backToDashboard: () => setView("dashboard"),
  toggleTheme,
  minimize: windowCommand("minimize"),
  toggleMaximize: windowCommand("toggleMaximize"),
  close: windowCommand("close"),
  startDragging: windowCommand("startDragging"),
  addressInput: (value) => {
    addressDraft = value;
  },
  submitSignIn,
  cancelSignIn,
  chooseProject,
  chooseTask,
  startTimer: timerAction("start_timer", { note: null }),
  pauseTimer: timerAction("pause_timer"),
  resumeTimer: timerAction("resume_timer"),
  stopTimer: timerAction("stop_timer"),
  syncNow: timerAction("trigger_sync"),
  signOut,
  resolveIdle,
};

// ---- fatal errors ----------------------------------------------------------

/** Replaces the function that shows the fatal screen. */
export function setFatalHandler(handler) {
  fatalHandler = typeof handler === "function" ? handler : null;
}

export function reportFatal(error, context) {
  const message = friendlyMessage(error);
  const detail = errorText(error).trim() || null;
  console.error("[quelvara] fatal in " + context, error);
  if (fatalHandler === null) {
    views.showFallbackFatal(message);
    return;
  }
  try {
    fatalHandler({ message, detail });
  } catch (handlerError) {
    console.error("[quelvara] the fatal handler itself threw", handlerError);
    views.showFallbackFatal(message);
  }
}

// ---- start-up --------------------------------------------------------------

async function bootstrap() {
  applyTheme();
  const name = await withBusy(() => invoke("who_am_i"));
  if (typeof name === "string" && name !== "") {
    uiState.displayName = name;
    uiState.view = "dashboard";
    await loadProjects();
  }
  try {
    const label = await invoke("toggle_timer_shortcut_label");
    uiState.shortcutLabel = typeof label === "string" && label !== "" ? label : null;
  } catch {
    uiState.shortcutLabel = null;
  }
  await refreshHealth();
  render();
  setInterval(() => refreshHealth({ poll: true }), HEALTH_POLL_MS);
  setInterval(clockTick, CLOCK_TICK_MS);
}

function trackPointer(content) {
  const release = () => {
    if (!pointerHeld) return;
    pointerHeld = false;
    // After the click that this release produces has been dispatched.
    if (renderDeferred) setTimeout(render, 0);
  };
  content.addEventListener("pointerdown", () => {
    pointerHeld = true;
  });
  for (const type of ["pointerup", "pointercancel", "keydown", "change"]) {
    window.addEventListener(type, release, true);
  }
  window.addEventListener("blur", (event) => {
    if (event.target === window) release();
  });
  // A press that ends outside the page (an open select list, a drag out of
  // the window) leaves no pointerup; the next move without buttons ends it.
  window.addEventListener("pointermove", (event) => {
    if (event.buttons === 0) release();
  }, true);
}

function installGlobalListeners() {
  window.addEventListener("error", (event) => {
    console.error("[quelvara] uncaught error", event.error ?? event.message);
  });
  window.addEventListener("unhandledrejection", (event) => {
    console.error("[quelvara] unhandled rejection", event.reason);
    event.preventDefault();
  });
}

function start() {
  const root = document.getElementById("app");
  for (const [key, cls] of [
    ["titlebar", "slot-titlebar"],
    ["content", "slot-content"],
    ["statusbar", "slot-statusbar"],
    ["idleModal", "slot-idle-modal"],
  ]) {
    const slot = document.createElement("div");
    slot.className = cls;
    root.append(slot);
    slots[key] = slot;
  }
  trackPointer(slots.content);
  installGlobalListeners();
  fatalHandler = views.showFatal;
  bootstrap().catch((error) => reportFatal(error, "bootstrap"));
}

start();
