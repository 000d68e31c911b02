// The page's views. Each is built once and then brought up to date in place
// from a plain model: an element is written only where its value changed, so
// keyboard focus, typed text, an open select list and the caret survive every
// poll, and a page whose data stand still repaints nothing. Outside text
// (names, error messages) only ever goes in through textContent, attributes
// or option values, never as markup.

import { TEXT } from "./texts.js";
import { formatClock, heldByBusy, idleMinutesText, initials, pendingEventsText } from "./logic.js";

const SVG_NS = "http://www.w3.org/2000/svg";

// ---- building -----------------------------------------------------------------

/** h("div", {class, id, text, title, attrs, on, disabled}, ...children) */
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  applyProps(el, props);
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return el;
}

function applyProps(el, props) {
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    switch (key) {
      case "class":
        el.className = value;
        break;
      case "text":
        el.textContent = value;
        break;
      case "on":
        for (const [type, handler] of Object.entries(value)) el.addEventListener(type, handler);
        break;
      case "attrs":
        for (const [name, attr] of Object.entries(value)) {
          if (attr !== undefined && attr !== null && attr !== false) el.setAttribute(name, attr === true ? "" : attr);
        }
        break;
      default:
        el[key] = value;
    }
  }
}

function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, String(value));
  el.append(...children);
  return el;
}

/** The product mark: a gradient tile with an open "Q". */
export function logo(size) {
  const id = "qv-logo-" + Math.random().toString(36).slice(2, 9);
  const gradient = svg(
    "linearGradient",
    { id, x1: 0, y1: 0, x2: 34, y2: 34, gradientUnits: "userSpaceOnUse" },
    svg("stop", { offset: 0, "stop-color": "#0E7C7B" }),
    svg("stop", { offset: 1, "stop-color": "#16A34A" }),
  );
  return svg(
    "svg",
    { width: size, height: size, viewBox: "0 0 34 34", fill: "none", "aria-hidden": "true", focusable: "false", class: "logo" },
    svg("defs", {}, gradient),
    svg("rect", { width: 34, height: 34, rx: 9, fill: `url(#${id})` }),
    svg("path", {
      d: "M17 9.6a7.2 7.2 0 1 0 0 14.4a7.2 7.2 0 1 0 0-14.4ZM19.6 20.2L24.4 25",
      stroke: "#ffffff",
      "stroke-width": 2.4,
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
    }),
  );
}

/**
 * The My Dashboard icon, a small bar chart drawn in the button's own colour.
 * Vector paths need no font, unlike the emoji that stood here before, which
 * showed as an empty box wherever no colour-emoji font is installed.
 */
export function dashboardIcon() {
  return svg(
    "svg",
    { width: 16, height: 16, viewBox: "0 0 16 16", fill: "none", "aria-hidden": "true", focusable: "false", class: "icon" },
    svg("path", { d: "M2.5 13.5h11", stroke: "currentColor", "stroke-width": 1.4, "stroke-linecap": "round" }),
    svg("rect", { x: 3.25, y: 7.5, width: 2.5, height: 4.5, rx: 0.6, fill: "currentColor" }),
    svg("rect", { x: 6.75, y: 3, width: 2.5, height: 9, rx: 0.6, fill: "currentColor" }),
    svg("rect", { x: 10.25, y: 5.5, width: 2.5, height: 6.5, rx: 0.6, fill: "currentColor" }),
  );
}

/**
 * A press on a button that an action in flight holds does nothing. Held
 * buttons are marked aria-disabled rather than disabled: WebKit takes the
 * focus away from a control the moment it is disabled, so a keyboard user
 * who pressed Start or Keep would be thrown back to the top of the page.
 */
function pressHandler(onClick) {
  if (!onClick) return undefined;
  return {
    click: (event) => {
      if (isHeld(event.currentTarget)) return;
      onClick(event);
    },
  };
}

function isHeld(el) {
  return el.getAttribute("aria-disabled") === "true";
}

function setHeld(el, held) {
  setAttr(el, "aria-disabled", held ? "true" : null);
}

function button(label, { variant, block, title, onClick, extraClass } = {}) {
  const classes = ["btn"];
  if (variant) classes.push(`btn--${variant}`);
  if (block) classes.push("btn--block");
  if (extraClass) classes.push(extraClass);
  return h("button", { class: classes.join(" "), type: "button", title, on: pressHandler(onClick) }, label);
}

function iconButton(icon, tooltip, { onClick, extraClass } = {}) {
  return h("button", {
    class: "icon-btn" + (extraClass ? ` ${extraClass}` : ""),
    type: "button",
    title: tooltip,
    attrs: { "aria-label": tooltip },
    on: pressHandler(onClick),
  }, icon);
}

function spinner() {
  return h("span", { class: "spinner", attrs: { role: "status", "aria-label": "Working" } });
}

// ---- updating in place ----------------------------------------------------------

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setProp(el, key, value) {
  if (el[key] !== value) el[key] = value;
}

function setClass(el, name, on) {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

function setAttr(el, name, value) {
  if (value === null || value === undefined) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) {
    el.setAttribute(name, value);
  }
}

const FOCUSABLE = "button:not(:disabled), select:not(:disabled), input:not(:disabled), summary, [tabindex]";

/** The first control inside `root` that takes the keyboard focus, if any. */
function firstFocusable(root) {
  return [...root.querySelectorAll(FOCUSABLE)].find((el) => !el.closest(".hidden")) ?? null;
}

/**
 * Makes `wanted` the element children of `parent`, in order, touching only
 * what differs: an element that stays is never taken out and put back (that
 * would drop its focus). When the element that had the focus leaves, the
 * focus goes to the first control of what is now in `parent`, so a keyboard
 * user keeps their place when, say, Start turns into Pause and Stop.
 */
function setChildren(parent, wanted) {
  const current = [...parent.children];
  if (current.length === wanted.length && current.every((el, i) => el === wanted[i])) return;
  const active = document.activeElement;
  const hadFocus = active !== null && active !== document.body && parent.contains(active);
  for (const el of current) {
    if (!wanted.includes(el)) el.remove();
  }
  wanted.forEach((el, i) => {
    const at = parent.children[i] ?? null;
    if (at !== el) parent.insertBefore(el, at);
  });
  if (hadFocus && !parent.contains(document.activeElement)) firstFocusable(parent)?.focus();
}

// ---- title bar --------------------------------------------------------------------

function createTitlebar(actions) {
  const dashboard = iconButton(dashboardIcon(), TEXT.myDashboard, { onClick: actions.openDashboard });
  const settings = iconButton(TEXT.iconSettings, TEXT.settings, { onClick: actions.toggleSettings });
  const theme = iconButton("", TEXT.toggleTheme, { onClick: actions.toggleTheme });
  const always = [
    theme,
    h("span", { class: "titlebar__sep", attrs: { "aria-hidden": "true" } }),
    iconButton(TEXT.iconMinimise, TEXT.minimise, { onClick: actions.minimize, extraClass: "icon-btn--window" }),
    iconButton(TEXT.iconMaximise, TEXT.maximise, { onClick: actions.toggleMaximize, extraClass: "icon-btn--window" }),
    iconButton(TEXT.iconClose, TEXT.closeToTray, { onClick: actions.close, extraClass: "icon-btn--window icon-btn--close" }),
  ];
  const group = h("div", { class: "titlebar__actions" });
  const el = h(
    "header",
    {
      class: "titlebar",
      attrs: { "data-qv-drag-region": true },
      on: {
        mousedown: (event) => {
          if (event.button !== 0 || group.contains(event.target)) return;
          actions.startDragging();
        },
      },
    },
    h("div", { class: "titlebar__brand" }, logo(18), h("span", { text: TEXT.product })),
    group,
  );
  return {
    el,
    update(model) {
      setChildren(group, model.displayName ? [dashboard, settings, ...always] : always);
      setHeld(dashboard, heldByBusy("myDashboard", model.busy));
      setText(theme, model.theme === "dark" ? TEXT.iconSun : TEXT.iconMoon);
    },
  };
}

// ---- login ------------------------------------------------------------------------

function createLogin(actions) {
  const field = h("input", {
    id: "odoo-base-url",
    type: "text",
    placeholder: TEXT.serverPlaceholder,
    spellcheck: false,
    autocomplete: "off",
    attrs: { inputmode: "url", autocapitalize: "off" },
    on: {
      input: (event) => actions.addressInput(event.target.value),
      keydown: (event) => {
        if (event.key === "Enter" && !event.isComposing) {
          event.preventDefault();
          if (!isHeld(logIn)) actions.submitSignIn(field.value);
        }
      },
    },
  });
  const errorLine = h("p", { class: "error-text hidden" });
  const hint = h("p", { class: "login__hint hidden" });
  // The sign-in address when no browser could be opened: one click selects
  // all of it for copying.
  const byHand = h("p", { class: "login__address hidden" });
  const logIn = button(TEXT.logIn, { variant: "primary", block: true, onClick: () => actions.submitSignIn(field.value) });
  const logInSpinner = spinner();
  const cancel = button(TEXT.cancel, { variant: "secondary", block: true, onClick: actions.cancelSignIn });
  const fixed = [
    h("div", { class: "login__logo" }, logo(44)),
    h("h1", { class: "login__title", text: TEXT.welcome }),
    h("p", { class: "login__subtitle", text: TEXT.loginSubtitle }),
    h(
      "div",
      { class: "stack login__field" },
      h("label", { class: "field-label", htmlFor: "odoo-base-url", text: TEXT.serverLabel }),
      field,
    ),
    errorLine,
    hint,
    byHand,
  ];
  const el = h("section", { class: "login" });
  return {
    el,
    update(model) {
      const pending = model.linkPhase === "pending";
      setProp(field, "disabled", pending);
      if (field.value !== model.addressValue) field.value = model.addressValue;

      const address = pending ? model.signInAddress : null;
      const errorMessage = model.errorMessage ?? (address ? TEXT.noBrowser : null);
      setText(errorLine, errorMessage ?? "");
      setClass(errorLine, "hidden", !errorMessage);
      setAttr(errorLine, "role", errorMessage ? "alert" : null);

      let hintText = "";
      if (address) hintText = TEXT.openAddressToSignIn;
      else if (pending) hintText = TEXT.waitingForBrowser;
      else if (model.linkPhase === "denied") hintText = TEXT.cancelledInBrowser;
      setText(hint, hintText);
      setClass(hint, "hidden", hintText === "");
      setText(byHand, address ?? "");
      setClass(byHand, "hidden", !address);

      const working = heldByBusy("logIn", model.busy);
      setHeld(logIn, working);
      setAttr(logIn, "aria-busy", working ? "true" : null);
      if (!working) setText(logIn, TEXT.logIn);
      else if (logIn.firstElementChild !== logInSpinner) logIn.replaceChildren(logInSpinner);
      setChildren(el, [...fixed, pending ? cancel : logIn]);
    },
  };
}

// ---- dashboard --------------------------------------------------------------------

function timerStatusOf(model) {
  return model.health?.timer?.state?.status ?? "stopped";
}

function trackingStatusOf(model) {
  return model.health?.tracking?.state?.status ?? "stopped";
}

function hasNumericId(item) {
  return item !== null && typeof item === "object" && typeof item.id === "number";
}

/**
 * A select whose options follow a list: rebuilt only when the list itself
 * changes, so an open list or a keyboard user stepping through it is left
 * alone by every poll and tick.
 */
function createChoice(id, label, emptyLabel, onChange, onOpening) {
  const on = { change: (event) => onChange(event.target.value) };
  if (onOpening) {
    on.mousedown = (event) => {
      if (event.button === 0) onOpening();
    };
    // The keys that open a select's list.
    on.keydown = (event) => {
      const arrow = event.key === "ArrowDown" || event.key === "ArrowUp";
      if (event.key === " " || event.key === "Enter" || event.key === "F4" || (arrow && event.altKey)) onOpening();
    };
  }
  const el = h("select", { id, attrs: { "aria-label": label }, on });
  let shownKey = null;
  return {
    el,
    update(items, chosenId, disabled) {
      const key = JSON.stringify(items.map((item) => [item.id, String(item.name ?? "")]));
      if (key !== shownKey) {
        shownKey = key;
        el.replaceChildren(
          h("option", { value: "" }, emptyLabel),
          ...items.map((item) => h("option", { value: String(item.id) }, String(item.name ?? ""))),
        );
      }
      // An id the list lacks shows the empty option.
      const wanted = chosenId === null ? "" : String(chosenId);
      const value = items.some((item) => String(item.id) === wanted) ? wanted : "";
      if (el.value !== value) el.value = value;
      setProp(el, "disabled", disabled);
      // A long name is cut with an ellipsis on screen; its tooltip shows it whole.
      setAttr(el, "title", value === "" ? null : (el.selectedOptions[0]?.textContent ?? null));
    },
  };
}

function createDashboard(actions) {
  const avatar = h("div", { class: "avatar", attrs: { "aria-hidden": "true" } });
  const name = h("div", { class: "user-row__name" });
  const reach = h("div", { class: "user-row__meta" });
  const userCard = h("div", { class: "card user-row" }, avatar, h("div", { class: "user-row__text" }, name, reach));

  const project = createChoice("project-select", TEXT.project, TEXT.noProject, actions.chooseProject, actions.projectListOpening);
  const task = createChoice("task-select", TEXT.task, TEXT.noTask, actions.chooseTask);
  const projectsNote = h("p", { class: "project-card__note hidden", attrs: { role: "status" } });
  const projectCard = h(
    "div",
    { class: "card" },
    h("h2", { class: "card__title", text: TEXT.project }),
    h("div", { class: "stack" }, project.el, task.el, projectsNote),
  );

  const label = h("p", { class: "timer-hero__label" });
  const clock = h("p", { class: "timer-display", attrs: { "aria-live": "off" } });
  const sub = h("p", { class: "timer-hero__sub" });
  const timerBadge = h("span", { class: "badge" });
  const trackingBadge = h("span", { class: "badge" });
  const start = button(TEXT.start, { variant: "primary", onClick: actions.startTimer });
  const pause = button(TEXT.pause, { variant: "secondary", onClick: actions.pauseTimer });
  const resume = button(TEXT.resume, { variant: "primary", onClick: actions.resumeTimer });
  const stop = button(TEXT.stop, { variant: "danger", onClick: actions.stopTimer });
  const controls = h("div", { class: "btn-row" });
  const restored = h("p", { class: "timer-hero__notice hidden", attrs: { role: "status" } });
  const timerCard = h(
    "section",
    { class: "timer-hero" },
    label,
    clock,
    sub,
    h("div", { class: "btn-row" }, timerBadge, trackingBadge),
    restored,
    controls,
  );

  const pending = h("div", { class: "user-row__meta sync__pending" });
  const sync = button(TEXT.syncNow, { variant: "secondary", onClick: actions.syncNow });
  const syncCard = h(
    "div",
    { class: "card row" },
    h("div", { class: "sync__text" }, h("h2", { class: "card__title", text: TEXT.synchronization }), pending),
    sync,
  );
  const signOut = button(TEXT.signOut, { variant: "danger", block: true, onClick: actions.signOut });

  const el = h("div", { class: "stack dashboard" }, userCard, projectCard, timerCard, syncCard, h("hr", { class: "divider" }), signOut);

  function badge(el, text, variant) {
    setText(el, text);
    setClass(el, "badge--active", variant === "active");
    setClass(el, "badge--paused", variant === "paused");
  }

  return {
    el,
    update(model) {
      const displayName = model.displayName ?? "";
      setText(avatar, initials(displayName));
      setText(name, displayName);
      setAttr(name, "title", displayName || null);
      setText(reach, model.agentReachable ? TEXT.trackingReady : TEXT.reconnecting);

      const projects = model.projects.filter(hasNumericId);
      const activeProject = model.activeProjectId === null ? undefined : projects.find((p) => p.id === model.activeProjectId);
      const tasks = Array.isArray(activeProject?.tasks) ? activeProject.tasks.filter(hasNumericId) : [];
      const choiceHeld = heldByBusy("choice", model.busy);
      project.update(projects, model.activeProjectId, choiceHeld);
      task.update(tasks, model.activeTaskId, choiceHeld || activeProject === undefined);
      setText(projectsNote, model.projectsUnavailable ? TEXT.projectsNotLoaded : "");
      setClass(projectsNote, "hidden", !model.projectsUnavailable);

      const timerStatus = timerStatusOf(model);
      const running = timerStatus === "running";
      const paused = timerStatus === "paused";
      setClass(timerCard, "timer-hero--running", running);
      setAttr(timerCard, "data-breath", running && model.breath > 0 ? String(model.breath) : null);
      setText(label, running ? TEXT.labelTracking : paused ? TEXT.labelPaused : TEXT.labelNotTracking);
      setText(clock, clockText(model));
      setText(sub, subLineText(model));
      const restoredShown = paused && model.timerRestored;
      setText(restored, restoredShown ? TEXT.timerRestored : "");
      setClass(restored, "hidden", !restoredShown);
      if (running) badge(timerBadge, TEXT.badgeRunning, "active");
      else if (paused) badge(timerBadge, TEXT.badgePaused, "paused");
      else badge(timerBadge, TEXT.badgeStopped, null);
      const trackingStatus = trackingStatusOf(model);
      if (trackingStatus === "active") badge(trackingBadge, TEXT.badgeActive, "active");
      else if (trackingStatus === "paused") badge(trackingBadge, TEXT.badgePaused, "paused");
      else badge(trackingBadge, TEXT.badgeStopped, null);

      const timerHeld = heldByBusy("timer", model.busy);
      const noProject = model.activeProjectId === null;
      for (const b of [start, pause, resume, stop]) setHeld(b, timerHeld);
      setProp(start, "disabled", noProject);
      setProp(start, "title", noProject ? TEXT.chooseProjectFirst : "");
      setChildren(controls, running ? [pause, stop] : paused ? [resume, stop] : [start]);

      const count = Number(model.health?.pending_sync_entries ?? 0);
      setText(pending, model.health && Number.isFinite(count) ? pendingEventsText(count) : TEXT.noFigure);
      setHeld(sync, heldByBusy("sync", model.busy));
      setHeld(signOut, heldByBusy("signOut", model.busy));
    },
  };
}

/** Big clock text: today's seconds, or zero before the first report. */
export function clockText(model) {
  return model.health ? formatClock(model.todaySeconds) : "00:00:00";
}

export function subLineText(model) {
  const recorded = Number(model.health?.recorded_today_seconds ?? 0) || 0;
  if (model.health && recorded !== 0) return TEXT.todayThisSession + formatClock(model.sessionSeconds);
  return TEXT.today;
}

// ---- settings -----------------------------------------------------------------------

function createSettings(actions) {
  const theme = button("", { variant: "secondary", onClick: actions.toggleTheme });
  const agent = h("span", { class: "settings__agent" });
  const el = h(
    "div",
    { class: "stack settings" },
    h("div", { class: "card" }, h("h2", { class: "card__title", text: TEXT.appearance }), h("div", { class: "row" }, h("span", { text: TEXT.theme }), theme)),
    h(
      "div",
      { class: "card" },
      h("h2", { class: "card__title", text: TEXT.about }),
      h(
        "div",
        { class: "stack" },
        h("div", { class: "row" }, h("span", { class: "user-row__meta", text: TEXT.version }), h("span", { text: TEXT.versionValue })),
        h("div", { class: "row" }, h("span", { class: "user-row__meta", text: TEXT.agent }), agent),
      ),
    ),
    button(TEXT.backToDashboard, { variant: "secondary", block: true, onClick: actions.backToDashboard }),
  );
  return {
    el,
    update(model) {
      setText(theme, model.theme === "dark" ? TEXT.themeDark : TEXT.themeLight);
      setText(agent, model.agentReachable ? TEXT.agentRunning : TEXT.reconnecting);
    },
  };
}

// ---- content, status bar ------------------------------------------------------------

function createContent(actions) {
  const banner = h("div", { class: "card error-banner", attrs: { role: "alert" } });
  const views = { login: createLogin(actions), dashboard: createDashboard(actions), settings: createSettings(actions) };
  const el = h("main", { class: "content" });
  return {
    el,
    update(model) {
      const current = model.loginShown ? views.login : model.view === "settings" ? views.settings : views.dashboard;
      current.update(model);
      const showBanner = !model.loginShown && Boolean(model.errorMessage);
      if (showBanner) setText(banner, model.errorMessage);
      setChildren(el, showBanner ? [banner, current.el] : [current.el]);
    },
  };
}

function createStatusbar() {
  const dot = h("span", { class: "statusbar__dot", attrs: { "aria-hidden": "true" } });
  const state = h("span", {});
  const info = h("span", { class: "statusbar__info" });
  const el = h("footer", { class: "statusbar" }, h("span", { class: "statusbar__state" }, dot, state), info);
  return {
    el,
    update(model) {
      const ok = model.agentReachable;
      setClass(dot, "statusbar__dot--ok", ok);
      setClass(dot, "statusbar__dot--err", !ok);
      setText(state, ok ? TEXT.ready : TEXT.reconnecting);
      setText(info, model.shortcutLabel ? model.shortcutLabel + TEXT.shortcutSuffix : TEXT.productVersion);
    },
  };
}

// ---- idle overlay ---------------------------------------------------------------------

/**
 * The idle decision. While it is open the rest of the page is inert and Tab
 * goes round its two buttons; it takes the focus when it opens and hands it
 * back to where it was when it closes. The control that had it may have been
 * replaced meanwhile (a poll turns Resume into Pause once Keep resumed the
 * timer): the focus then goes to the control that stands in its place.
 */
function createIdleOverlay(slot, otherSlots, actions) {
  const discard = button(TEXT.discard, { variant: "secondary", onClick: () => actions.resolveIdle(false) });
  const keep = button(TEXT.keep, { variant: "primary", onClick: () => actions.resolveIdle(true) });
  const body = h("p", { class: "idle-modal__body" });
  const card = h(
    "div",
    { class: "idle-modal__card card", tabIndex: -1 },
    h("h2", { class: "card__title", id: "idle-modal-title", text: TEXT.awayTitle }),
    body,
    h("div", { class: "btn-row" }, discard, keep),
  );
  const el = h(
    "div",
    { class: "idle-modal", attrs: { role: "dialog", "aria-modal": "true", "aria-labelledby": "idle-modal-title" } },
    card,
  );
  el.addEventListener("keydown", (event) => {
    // GTK sends Shift+Tab as ISO_Left_Tab, which reaches the page with the
    // key "Unidentified"; the physical key still says Tab.
    const tab = event.key === "Tab" || event.code === "Tab";
    if (!tab || event.altKey || event.ctrlKey || event.metaKey) return;
    event.preventDefault();
    const stops = [discard, keep];
    if (stops.length === 0) return;
    const at = stops.indexOf(document.activeElement);
    const next = event.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at === -1 || at === stops.length - 1 ? 0 : at + 1);
    stops[next].focus();
  });
  let returnFocus = null;
  function focusWhereItWas() {
    const { el: was, parent, index } = returnFocus;
    if (was.isConnected) {
      was.focus();
      return;
    }
    if (!parent.isConnected) return;
    const inPlace = parent.children[Math.min(index, parent.children.length - 1)];
    if (inPlace?.matches(FOCUSABLE) && !inPlace.closest(".hidden")) inPlace.focus();
    else firstFocusable(parent)?.focus();
  }
  return {
    update(model) {
      const decision = model.health?.pending_idle_decision ?? null;
      const open = slot.firstElementChild === el;
      if (decision === null) {
        if (!open) return;
        for (const other of otherSlots) other.inert = false;
        const hadFocus = el.contains(document.activeElement);
        el.remove();
        if (hadFocus && returnFocus !== null) focusWhereItWas();
        returnFocus = null;
        return;
      }
      setText(body, TEXT.awayBodyBefore + idleMinutesText(decision) + TEXT.awayBodyAfter);
      const held = heldByBusy("idle", model.busy);
      setHeld(discard, held);
      setHeld(keep, held);
      if (!open) {
        const active = document.activeElement;
        returnFocus =
          active === null || active === document.body || active.parentElement === null
            ? null
            : { el: active, parent: active.parentElement, index: [...active.parentElement.children].indexOf(active) };
        for (const other of otherSlots) other.inert = true;
        slot.replaceChildren(el);
        card.focus();
      }
    },
  };
}

// ---- the page ---------------------------------------------------------------------------

/** Builds the page into its four slots once; the returned update brings it up to date. */
export function createPage(slots, actions) {
  const titlebar = createTitlebar(actions);
  const content = createContent(actions);
  const statusbar = createStatusbar();
  const overlay = createIdleOverlay(slots.idleModal, [slots.titlebar, slots.content, slots.statusbar], actions);
  slots.titlebar.replaceChildren(titlebar.el);
  slots.content.replaceChildren(content.el);
  slots.statusbar.replaceChildren(statusbar.el);
  return {
    update(model) {
      titlebar.update(model);
      content.update(model);
      statusbar.update(model);
      overlay.update(model);
    },
  };
}

// ---- fatal screens ------------------------------------------------------------------------

/** The styled fatal screen; replaces the whole body. */
export function showFatal({ message, detail }) {
  const block = h(
    "div",
    { class: "fatal", attrs: { role: "alert" } },
    h("h1", { class: "fatal__title", text: TEXT.fatalTitle }),
    h("p", { class: "fatal__body", text: message }),
    button(TEXT.reload, { variant: "primary", onClick: () => location.reload() }),
    h("p", { class: "fatal__note", text: TEXT.fatalNote }),
  );
  if (detail && detail !== message) {
    block.append(
      h("details", { class: "fatal__details" }, h("summary", { text: TEXT.technicalDetails }), h("pre", { text: detail })),
    );
  }
  document.body.replaceChildren(block);
}

/**
 * The last-resort screen, for when the styled one cannot be built. It needs
 * no stylesheet class; its look is set through the element style objects,
 * which a strict style-src policy still allows (style attributes it does not).
 */
export function showFallbackFatal(message) {
  if (!document.body) return;
  const styled = (tag, text, style) => {
    const el = document.createElement(tag);
    if (text !== null) el.textContent = text;
    for (const [prop, value] of Object.entries(style)) el.style.setProperty(prop, value);
    return el;
  };
  const block = styled("div", null, {
    "font-family": "system-ui, sans-serif",
    padding: "32px",
    "max-width": "420px",
    margin: "40px auto",
    color: "#0f172a",
    // Its own light card, so the dark text stays readable on a dark page.
    background: "#ffffff",
    "border-radius": "12px",
    "overflow-wrap": "anywhere",
  });
  const reload = styled("button", TEXT.reload, {
    "font-size": "14px",
    padding: "9px 18px",
    "border-radius": "8px",
    border: "none",
    background: "#0E7C7B",
    color: "#ffffff",
    cursor: "pointer",
  });
  reload.type = "button";
  reload.addEventListener("click", () => location.reload());
  block.append(
    styled("h1", TEXT.fatalTitle, { "font-size": "18px", margin: "0 0 10px" }),
    styled("p", String(message ?? ""), { "font-size": "14px", "line-height": "1.6", margin: "0 0 18px", color: "#475569" }),
    reload,
    styled("p", TEXT.fatalNote, { "font-size": "12px", "line-height": "1.6", margin: "18px 0 0", color: "#64748b" }),
  );
  document.body.replaceChildren(block);
}
