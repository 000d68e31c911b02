// The page's state and behaviour: start-up, the polls, the user's actions and
// the notifications. Every action is one invoke command of the desktop
// program; the page learns the agent's state only from get_health.
//
// Everything the views show lives in `uiState`. Whatever changes it calls
// `render`, which brings the views up to date in place (views.js); nothing
// is rebuilt, so a poll or a clock tick never takes the keyboard focus, a
// press or an open select list away from the user.

import {
  AGENT_DOWN_MESSAGE,
  breathStep,
  errorText,
  friendlyMessage,
  pageUnattended,
  sessionSeconds,
  signInAddressFrom,
  todaySeconds,
} from "./logic.js";
import { TEXT } from "./texts.js";
import * as views from "./views.js";

const THEME_KEY = "qv-theme";
const HEALTH_POLL_MS = 3000;
const CLOCK_TICK_MS = 1000;
const LINK_POLL_MS = 1500;
// The project list is read again at most this often: after a read that gave
// nothing, and when the user opens the project select.
const PROJECTS_REREAD_MS = 30000;
// Sent by the desktop program when the outcome of its shortcut registration
// may have changed; the page then asks for the label again.
export const SHORTCUT_CHANGED_EVENT = "qv-shortcut-changed";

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
  // The actions under way, by name, each with the number of its runs in
  // flight; which controls each one holds is DISABLED_WHILE in logic.js.
  busy: new Map(),
  errorMessage: null,
  shortcutLabel: null,
  theme: readStoredTheme() ?? "dark",
  projects: [],
  activeProjectId: null,
  activeTaskId: null,
  // The last read of the project list gave no projects (it failed, or the
  // agent could not reach the server and answered with none).
  projectsUnavailable: false,
  // The timer ran before the agent went away and the agent that answers now
  // brought it back paused; said in the timer card until it is not paused.
  timerRestored: false,
  // Sign-in through the browser: "idle", "pending" or "denied".
  linkPhase: "idle",
  // While the link poll runs: the sign-in address to open by hand when no
  // browser could be opened, else null.
  signInAddress: null,
  // The server address as typed and not yet saved; null shows the stored one.
  addressDraft: null,
};

let lastScreenshotCount = null; // null: no successful poll yet
let idleDecisionSeen = false;
let notificationAllowed = null; // null: not asked yet
let notificationQuestion = null; // the one permission question in flight
let cachedOdooConfig = null;
let odooConfigFetch = null;
let linkPollTimer = null;
// Bumped whenever the link poll starts or stops; a tick that finds another
// generation after its await belongs to a poll that is over.
let linkGeneration = 0;
let fatalHandler = null;

// A health read failed since the page last agreed with the agent on who is
// signed in and on the project (or another agent answers now): the next
// successful read brings the page in line with whichever agent serves then.
let agentStateStale = false;
let resyncRunning = false;
// When the project list was last asked for (Date.now()), and whether a read
// is under way.
let projectsAskedAt = -Infinity;
let projectsReading = false;

// Health calls are numbered so a late answer never overwrites a newer one.
let healthCallsInFlight = 0;
let healthCallSeq = 0;
let healthAppliedSeq = 0;

const slots = {};
let page = null;
const reducedMotion = globalThis.matchMedia?.("(prefers-reduced-motion: reduce)") ?? { matches: false };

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

function timerRunning() {
  return uiState.health?.timer?.state?.status === "running";
}

function viewModel() {
  const now = Date.now();
  const health = uiState.health;
  return {
    ...uiState,
    loginShown: loginShown(),
    addressValue: uiState.addressDraft ?? cachedOdooConfig?.base_url ?? "",
    sessionSeconds: health ? sessionSeconds(health.timer, now) : 0,
    todaySeconds: health ? todaySeconds(health, now) : 0,
    breath: reducedMotion.matches ? 0 : breathStep(now),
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

// WebKitGTK reports a window closed to the tray as a hidden
// document, and a visible one again once it is shown.
function windowHidden() {
  return document.visibilityState === "hidden";
}

/**
 * Brings every view up to date with `uiState`; cheap when little changed.
 * A hidden window (closed to the tray) shows nothing: it is brought up to
 * date when it is shown again.
 */
export function render() {
  if (page === null || windowHidden()) return;
  guarded("render", () => page.update(viewModel()));
  // The login view shows the stored server address once the agent tells it.
  if (loginShown() && cachedOdooConfig === null) fetchOdooConfig();
}

// The status bar and the overlay are parts of the same in-place update.
export const renderStatusBar = render;
export const renderIdleModal = render;

// Between polls only the running clock changes.
function clockTick() {
  if (loginShown() || !timerRunning()) return;
  render();
}

function applyTheme() {
  document.documentElement.setAttribute("data-theme", uiState.theme);
}

// ---- actions ---------------------------------------------------------------

function markBusy(name, delta) {
  const count = (uiState.busy.get(name) ?? 0) + delta;
  if (count > 0) uiState.busy.set(name, count);
  else uiState.busy.delete(name);
}

/**
 * Runs one action under its own busy mark (`name`), which holds the
 * controls it affects until this run ends, whatever else starts or ends
 * meanwhile. A failure becomes the error message; it never fails itself, so
 * a step chained behind it runs whatever the outcome.
 */
export async function withBusy(name, action) {
  markBusy(name, +1);
  uiState.errorMessage = null;
  render();
  try {
    return await action();
  } catch (error) {
    uiState.errorMessage = friendlyMessage(error);
    return undefined;
  } finally {
    markBusy(name, -1);
    render();
  }
}

export async function refreshHealth({ poll = false } = {}) {
  if (poll && healthCallsInFlight > 0) {
    // The agent has not answered the last call within a poll period: say so,
    // but do not stack another call on it.
    if (uiState.agentReachable) {
      uiState.agentReachable = false;
      render();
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
    // Only a new agent counts screenshots from zero again.
    const anotherAgent = Number.isFinite(count) && lastScreenshotCount !== null && count < lastScreenshotCount;
    const cameBack = agentStateStale || anotherAgent;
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
    // A restored timer is never running: one that ran before the agent went
    // away comes back paused, which the user would not otherwise notice.
    // This holds once per return of the agent: from the next report on, the
    // page's last state is paused too.
    if (cameBack && timerStatusOf(uiState.health) === "running" && timerStatusOf(report) === "paused") {
      uiState.timerRestored = true;
      // Closed to the tray or behind another window, the window shows
      // nobody the notice, and the time worked meanwhile goes uncounted:
      // the desktop says it too.
      if (pageUnattended(document)) notify(TEXT.timerRestored);
    }
    if (timerStatusOf(report) !== "paused") uiState.timerRestored = false;
    uiState.health = report;
    uiState.agentReachable = true;
    // The agent answers: a message saying that it is not running is wrong now.
    if (uiState.errorMessage === AGENT_DOWN_MESSAGE) uiState.errorMessage = null;
    if (anotherAgent) agentStateStale = true;
    if (agentStateStale) agreeWithAgent();
    else if (projectsRereadDue()) rereadProjects();
  } else {
    uiState.agentReachable = false;
    agentStateStale = true;
  }
  render();
}

function timerStatusOf(report) {
  const status = report?.timer?.state?.status;
  return typeof status === "string" ? status : "stopped";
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
  if (!(await readProjectList())) return;
  await readActiveProject();
}

/**
 * Reads the project list; false when the call failed. A failed read keeps
 * the list the page has: a list that was there stays choosable. An empty
 * list counts as not loaded too, since the agent answers with one when it
 * cannot reach the server; both are read again later (projectsRereadDue).
 */
async function readProjectList() {
  projectsAskedAt = Date.now();
  projectsReading = true;
  try {
    const projects = await invoke("list_projects");
    // Entries without a numeric id could not be chosen or sent back.
    uiState.projects = Array.isArray(projects)
      ? projects.filter((p) => p !== null && typeof p === "object" && typeof p.id === "number")
      : [];
    uiState.projectsUnavailable = uiState.projects.length === 0;
    return true;
  } catch (error) {
    console.error("listProjects failed", error);
    uiState.projectsUnavailable = true;
    return false;
  } finally {
    projectsReading = false;
  }
}

/** The agent's project choice; a choice the user makes meanwhile wins. */
async function readActiveProject() {
  const choiceBefore = choiceSeq;
  try {
    const active = await invoke("get_active_project");
    if (choiceSeq !== choiceBefore) return true;
    uiState.activeProjectId = typeof active?.project_id === "number" ? active.project_id : null;
    uiState.activeTaskId = typeof active?.task_id === "number" ? active.task_id : null;
    return true;
  } catch (error) {
    console.error("getActiveProject failed", error);
    return false;
  }
}

function projectsRereadDue() {
  return (
    uiState.projectsUnavailable &&
    !loginShown() &&
    !projectsReading &&
    Date.now() - projectsAskedAt >= PROJECTS_REREAD_MS
  );
}

// A list that had nothing to choose from may also have kept the page from
// learning the agent's choice; it is taken with the list unless the page has
// one of its own.
async function rereadProjects() {
  const listed = await readProjectList();
  if (listed && !uiState.projectsUnavailable && uiState.activeProjectId === null) await readActiveProject();
  render();
}

// Opening the project select shows what the server has now: a project
// created during the day appears without a restart.
function projectListOpening() {
  if (projectsReading || Date.now() - projectsAskedAt < PROJECTS_REREAD_MS) return;
  readProjectList().then(render);
}

/**
 * After the agent was away (or another one answers), asks again who is
 * signed in and which project is chosen: a new agent may have restored the
 * session or not, and it starts without a project. Where the page had a
 * project and the agent has none, the page's choice is sent again, so Start
 * works on what the select shows. The timer controls and the selects are
 * held meanwhile. A step that fails leaves the page marked stale, and the
 * next successful health read tries again.
 */
async function agreeWithAgent() {
  if (resyncRunning) return;
  resyncRunning = true;
  agentStateStale = false;
  markBusy("resync", +1);
  render();
  try {
    if (!(await agreeOnUser())) agentStateStale = true;
  } finally {
    markBusy("resync", -1);
    resyncRunning = false;
    render();
  }
}

async function agreeOnUser() {
  let name;
  try {
    name = await invoke("who_am_i");
  } catch (error) {
    console.error("[quelvara] who_am_i failed", error);
    return false;
  }
  const signedIn = typeof name === "string" && name !== "";
  if (!signedIn) {
    // Nobody is signed in at this agent: the dashboard could only fail.
    if (!loginShown()) forgetSignedInUser();
    return true;
  }
  if (loginShown()) {
    // A browser sign-in under way ends on its own terms.
    if (uiState.linkPhase === "pending") return true;
    uiState.displayName = name;
    uiState.view = "dashboard";
    await loadProjects();
    return true;
  }
  uiState.displayName = name;
  if (projectsRereadDue()) await readProjectList();
  return agreeOnProject();
}

async function agreeOnProject() {
  // A choice already on its way reaches the agent before it is asked.
  await choiceChain;
  const chosen = { projectId: uiState.activeProjectId, taskId: uiState.activeTaskId };
  let active;
  try {
    active = await invoke("get_active_project");
  } catch (error) {
    console.error("getActiveProject failed", error);
    return false;
  }
  if (typeof active?.project_id === "number") {
    uiState.activeProjectId = active.project_id;
    uiState.activeTaskId = typeof active.task_id === "number" ? active.task_id : null;
    return true;
  }
  if (chosen.projectId === null) {
    uiState.activeTaskId = null;
    return true;
  }
  try {
    await invoke("set_active_project", chosen);
    return true;
  } catch (error) {
    // The select shows a project the agent does not have: say why Start
    // would fail rather than let it.
    uiState.errorMessage = friendlyMessage(error);
    return true;
  }
}

function forgetSignedInUser() {
  stopLinkPoll();
  uiState.displayName = null;
  uiState.view = "login";
  uiState.projects = [];
  uiState.projectsUnavailable = false;
  uiState.activeProjectId = null;
  uiState.activeTaskId = null;
  uiState.linkPhase = "idle";
  uiState.timerRestored = false;
}

async function refreshShortcutLabel() {
  try {
    const label = await invoke("toggle_timer_shortcut_label");
    uiState.shortcutLabel = typeof label === "string" && label !== "" ? label : null;
  } catch {
    uiState.shortcutLabel = null;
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
  uiState.signInAddress = null;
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
      await withBusy("restartAgent", () => invoke("restart_agent"));
      uiState.displayName = typeof status.display_name === "string" ? status.display_name : null;
      uiState.linkPhase = "idle";
      uiState.view = "dashboard";
      await loadProjects();
      render();
      refreshHealth();
      break;
    case "Denied":
      uiState.linkPhase = "denied";
      render();
      break;
    case "Failed":
      uiState.linkPhase = "idle";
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
  await withBusy("signIn", async () => {
    try {
      await saveOdooConfig(address, undefined);
      uiState.addressDraft = null;
      uiState.linkPhase = "pending";
      render();
      let byHand = null;
      try {
        await invoke("start_device_link");
      } catch (error) {
        // No browser could be opened, but the agent's sign-in waits: the
        // user opens its address by hand and the poll sees the outcome.
        byHand = signInAddressFrom(error);
        if (byHand === null) throw error;
      }
      // Cancel may have been pressed while the browser was being opened.
      if (uiState.linkPhase === "pending") {
        startLinkPoll();
        uiState.signInAddress = byHand;
      }
    } catch (error) {
      uiState.linkPhase = "idle";
      throw error;
    }
  });
}

function cancelSignIn() {
  stopLinkPoll();
  uiState.linkPhase = "idle";
  render();
}

// Project and task choices reach the agent one after another, in the order
// the user made them: two requests in flight could otherwise arrive the
// other way round and leave the agent on the older choice. A choice still
// waiting when a newer one comes is not sent at all; the newer one carries
// the current state.
let choiceChain = Promise.resolve();
let choiceSeq = 0;

function sendChoice() {
  const seq = ++choiceSeq;
  const send = choiceChain.then(() => {
    if (seq !== choiceSeq) return null;
    return invoke("set_active_project", { projectId: uiState.activeProjectId, taskId: uiState.activeTaskId });
  });
  choiceChain = send.catch(() => {});
  return withBusy("choice", () => send);
}

function chooseProject(value) {
  uiState.activeProjectId = value === "" ? null : Number(value);
  uiState.activeTaskId = null;
  return sendChoice();
}

function chooseTask(value) {
  uiState.activeTaskId = value === "" ? null : Number(value);
  return sendChoice();
}

function timerAction(cmd, args) {
  return async () => {
    await withBusy("timer", () => invoke(cmd, args));
    await refreshHealth();
  };
}

async function syncNow() {
  await withBusy("sync", () => invoke("trigger_sync"));
  await refreshHealth();
}

async function signOut() {
  let refused = false;
  await withBusy("signOut", () =>
    invoke("logout").catch((error) => {
      refused = friendlyMessage(error) !== AGENT_DOWN_MESSAGE;
      throw error;
    }),
  );
  if (refused) {
    // The agent answered and kept the user (their work could not be
    // stopped): the page stays with whoever it still has signed in.
    await agreeOnUser();
  } else {
    forgetSignedInUser();
  }
  render();
}

async function resolveIdle(keep) {
  await withBusy("idle", () => invoke("resolve_idle_time", { keep }));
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
  openDashboard: () => withBusy("openDashboard", () => invoke("open_dashboard")),
  toggleSettings: () => setView(uiState.view === "settings" ? "dashboard" : "settings"),
  backToDashboard: () => setView("dashboard"),
  toggleTheme,
  minimize: windowCommand("minimize"),
  toggleMaximize: windowCommand("toggleMaximize"),
  close: windowCommand("close"),
  startDragging: windowCommand("startDragging"),
  addressInput: (value) => {
    uiState.addressDraft = value;
  },
  submitSignIn,
  cancelSignIn,
  chooseProject,
  chooseTask,
  projectListOpening,
  startTimer: timerAction("start_timer", { note: null }),
  pauseTimer: timerAction("pause_timer"),
  resumeTimer: timerAction("resume_timer"),
  stopTimer: timerAction("stop_timer"),
  syncNow,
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
  // The fatal screens replace the views; nothing updates them any more.
  page = null;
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
  page = views.createPage(slots, actions);
  let unanswered = false;
  const name = await withBusy("whoAmI", () =>
    invoke("who_am_i").catch((error) => {
      unanswered = true;
      throw error;
    }),
  );
  // An agent that comes up later is asked again once it answers.
  if (unanswered) agentStateStale = true;
  if (typeof name === "string" && name !== "") {
    uiState.displayName = name;
    uiState.view = "dashboard";
    await loadProjects();
  }
  await refreshShortcutLabel();
  await refreshHealth();
  render();
  setInterval(() => refreshHealth({ poll: true }), HEALTH_POLL_MS);
  setInterval(clockTick, CLOCK_TICK_MS);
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
  installGlobalListeners();
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "hidden") render();
  });
  window.addEventListener(SHORTCUT_CHANGED_EVENT, () => {
    refreshShortcutLabel().then(render);
  });
  fatalHandler = views.showFatal;
  bootstrap().catch((error) => reportFatal(error, "bootstrap"));
}

start();
