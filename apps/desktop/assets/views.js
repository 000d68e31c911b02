// Builds the page's elements from a plain model. Outside text (names, error
// messages) only ever goes in through textContent, attributes or option
// values, never as markup.

import { TEXT } from "./texts.js";
import { formatClock, idleMinutesText, initials, pendingEventsText } from "./logic.js";

const SVG_NS = "http://www.w3.org/2000/svg";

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

function svg(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attrs)) el.setAttribute(name, String(value));
  return el;
}

/** The product mark: a gradient tile with an open "Q". */
export function logo(size) {
  const id = "qv-logo-" + Math.random().toString(36).slice(2, 9);
  const root = svg("svg", {
    width: size,
    height: size,
    viewBox: "0 0 34 34",
    fill: "none",
    "aria-hidden": "true",
    focusable: "false",
    class: "logo",
  });
  const defs = svg("defs", {});
  const gradient = svg("linearGradient", { id, x1: 0, y1: 0, x2: 34, y2: 34, gradientUnits: "userSpaceOnUse" });
  gradient.append(svg("stop", { offset: 0, "stop-color": "#0E7C7B" }), svg("stop", { offset: 1, "stop-color": "#16A34A" }));
  defs.append(gradient);
  root.append(
    defs,
    svg("rect", { width: 34, height: 34, rx: 9, fill: `url(#${id})` }),
    svg("path", {
      d: "M17 9.6a7.2 7.2 0 1 0 0 14.4a7.2 7.2 0 1 0 0-14.4ZM19.6 20.2L24.4 25",
      stroke: "#ffffff",
      "stroke-width": 2.4,
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
    }),
  );
  return root;
}

function button(label, { variant, block, disabled, title, onClick, extraClass } = {}) {
  const classes = ["btn"];
  if (variant) classes.push(`btn--${variant}`);
  if (block) classes.push("btn--block");
  if (extraClass) classes.push(extraClass);
  return h("button", {
    class: classes.join(" "),
    type: "button",
    disabled: Boolean(disabled),
    title: title ?? undefined,
    on: onClick ? { click: onClick } : undefined,
  }, label);
}

function iconButton(icon, tooltip, { onClick, disabled, extraClass } = {}) {
  return h("button", {
    class: "icon-btn" + (extraClass ? ` ${extraClass}` : ""),
    type: "button",
    title: tooltip,
    disabled: Boolean(disabled),
    attrs: { "aria-label": tooltip },
    on: onClick ? { click: onClick } : undefined,
  }, icon);
}

function spinner() {
  return h("span", { class: "spinner", attrs: { role: "status", "aria-label": "Working" } });
}

/** The state values the views read; see app.js for how it is filled. */
function timerStatusOf(model) {
  return model.health?.timer?.state?.status ?? "stopped";
}

function trackingStatusOf(model) {
  return model.health?.tracking?.state?.status ?? "stopped";
}

export function buildTitlebar(model, actions) {
  const items = [];
  if (model.displayName) {
    items.push(
      iconButton(TEXT.iconDashboard, TEXT.myDashboard, { disabled: model.busy, onClick: actions.openDashboard }),
      iconButton(TEXT.iconSettings, TEXT.settings, { onClick: actions.toggleSettings }),
    );
  }
  items.push(
    iconButton(model.theme === "dark" ? TEXT.iconSun : TEXT.iconMoon, TEXT.toggleTheme, { onClick: actions.toggleTheme }),
    h("span", { class: "titlebar__sep", attrs: { "aria-hidden": "true" } }),
    iconButton(TEXT.iconMinimise, TEXT.minimise, { onClick: actions.minimize, extraClass: "icon-btn--window" }),
    iconButton(TEXT.iconMaximise, TEXT.maximise, { onClick: actions.toggleMaximize, extraClass: "icon-btn--window" }),
    iconButton(TEXT.iconClose, TEXT.closeToTray, { onClick: actions.close, extraClass: "icon-btn--window icon-btn--close" }),
  );
  const actionsGroup = h("div", { class: "titlebar__actions" }, items);
  return h(
    "header",
    {
      class: "titlebar",
      attrs: { "data-qv-drag-region": true },
      on: {
        mousedown: (event) => {
          if (event.button !== 0 || actionsGroup.contains(event.target)) return;
          actions.startDragging();
        },
      },
    },
    h("div", { class: "titlebar__brand" }, logo(18), h("span", { text: TEXT.product })),
    actionsGroup,
  );
}

export function buildContent(model, actions) {
  const content = h("main", { class: "content" });
  if (!model.loginShown && model.errorMessage) {
    content.append(h("div", { class: "card error-banner", attrs: { role: "alert" }, text: model.errorMessage }));
  }
  if (model.loginShown) content.append(buildLogin(model, actions));
  else if (model.view === "settings") content.append(buildSettings(model, actions));
  else content.append(buildDashboard(model, actions));
  return content;
}

function buildLogin(model, actions) {
  const pending = model.linkPhase === "pending";
  const field = h("input", {
    id: "odoo-base-url",
    type: "text",
    value: model.addressValue,
    placeholder: TEXT.serverPlaceholder,
    disabled: pending,
    spellcheck: false,
    autocomplete: "off",
    attrs: { inputmode: "url", autocapitalize: "off" },
    on: {
      input: (event) => actions.addressInput(event.target.value),
      keydown: (event) => {
        if (event.key === "Enter" && !event.isComposing) {
          event.preventDefault();
          actions.submitSignIn(field.value);
        }
      },
    },
  });
  let hint = "";
  if (pending) hint = TEXT.waitingForBrowser;
  else if (model.linkPhase === "denied") hint = TEXT.cancelledInBrowser;

  const submit = pending
    ? button(TEXT.cancel, { variant: "secondary", block: true, onClick: actions.cancelSignIn })
    : button(model.busy ? spinner() : TEXT.logIn, {
        variant: "primary",
        block: true,
        disabled: model.busy,
        onClick: () => actions.submitSignIn(field.value),
      });

  return h(
    "section",
    { class: "login" },
    h("div", { class: "login__logo" }, logo(44)),
    h("h1", { class: "login__title", text: TEXT.welcome }),
    h("p", { class: "login__subtitle", text: TEXT.loginSubtitle }),
    h(
      "div",
      { class: "stack login__field" },
      h("label", { class: "field-label", htmlFor: "odoo-base-url", text: TEXT.serverLabel }),
      field,
    ),
    model.errorMessage
      ? h("p", { class: "error-text", attrs: { role: "alert" }, text: model.errorMessage })
      : h("p", { class: "error-text hidden" }),
    hint ? h("p", { class: "login__hint", text: hint }) : h("p", { class: "login__hint hidden" }),
    submit,
  );
}

function hasNumericId(item) {
  return item !== null && typeof item === "object" && typeof item.id === "number";
}

function option(value, label, selected) {
  return h("option", { value, selected }, label);
}

function buildDashboard(model, actions) {
  const timerStatus = timerStatusOf(model);
  const trackingStatus = trackingStatusOf(model);
  const running = timerStatus === "running";

  const userCard = h(
    "div",
    { class: "card user-row" },
    h("div", { class: "avatar", attrs: { "aria-hidden": "true" }, text: initials(model.displayName ?? "") }),
    h(
      "div",
      { class: "user-row__text" },
      h("div", { class: "user-row__name", text: model.displayName ?? "" }),
      h("div", { class: "user-row__meta", text: model.agentReachable ? TEXT.trackingReady : TEXT.reconnecting }),
    ),
  );

  const projectId = model.activeProjectId;
  const activeProject = projectId === null ? undefined : model.projects.find((p) => p.id === projectId);
  const projectSelect = h(
    "select",
    {
      id: "project-select",
      attrs: { "aria-label": TEXT.project },
      on: { change: (event) => actions.chooseProject(event.target.value) },
    },
    option("", TEXT.noProject, projectId === null),
    model.projects.map((p) => option(String(p.id), String(p.name ?? ""), p.id === projectId)),
  );
  const taskSelect = h(
    "select",
    {
      id: "task-select",
      disabled: activeProject === undefined,
      attrs: { "aria-label": "Task" },
      on: { change: (event) => actions.chooseTask(event.target.value) },
    },
    option("", TEXT.noTask, model.activeTaskId === null),
    (Array.isArray(activeProject?.tasks) ? activeProject.tasks.filter(hasNumericId) : []).map((t) =>
      option(String(t.id), String(t.name ?? ""), t.id === model.activeTaskId),
    ),
  );
  // Setting the value after the options exist also covers ids the list lacks.
  projectSelect.value = projectId === null ? "" : String(projectId);
  if (projectSelect.selectedIndex < 0) projectSelect.value = "";
  taskSelect.value = model.activeTaskId === null ? "" : String(model.activeTaskId);
  if (taskSelect.selectedIndex < 0) taskSelect.value = "";

  const projectCard = h(
    "div",
    { class: "card" },
    h("h2", { class: "card__title", text: TEXT.project }),
    h("div", { class: "stack" }, projectSelect, taskSelect),
  );

  let label = TEXT.labelNotTracking;
  if (running) label = TEXT.labelTracking;
  else if (timerStatus === "paused") label = TEXT.labelPaused;

  const timerBadge =
    running ? h("span", { class: "badge badge--active", text: TEXT.badgeRunning })
    : timerStatus === "paused" ? h("span", { class: "badge badge--paused", text: TEXT.badgePaused })
    : h("span", { class: "badge", text: TEXT.badgeStopped });
  const trackingBadge =
    trackingStatus === "active" ? h("span", { class: "badge badge--active", text: TEXT.badgeActive })
    : trackingStatus === "paused" ? h("span", { class: "badge badge--paused", text: TEXT.badgePaused })
    : h("span", { class: "badge", text: TEXT.badgeStopped });

  let controls;
  if (running) {
    controls = [
      button(TEXT.pause, { variant: "secondary", disabled: model.busy, onClick: actions.pauseTimer }),
      button(TEXT.stop, { variant: "danger", disabled: model.busy, onClick: actions.stopTimer }),
    ];
  } else if (timerStatus === "paused") {
    controls = [
      button(TEXT.resume, { variant: "primary", disabled: model.busy, onClick: actions.resumeTimer }),
      button(TEXT.stop, { variant: "danger", disabled: model.busy, onClick: actions.stopTimer }),
    ];
  } else {
    const noProject = projectId === null;
    controls = [
      button(TEXT.start, {
        variant: "primary",
        disabled: model.busy || noProject,
        title: noProject ? TEXT.chooseProjectFirst : "",
        onClick: actions.startTimer,
      }),
    ];
  }

  const timerCard = h(
    "section",
    { class: "timer-hero" + (running ? " timer-hero--running" : "") },
    h("p", { class: "timer-hero__label", text: label }),
    h("p", { class: "timer-display", attrs: { "aria-live": "off" }, text: clockText(model) }),
    h("p", { class: "timer-hero__sub", text: subLineText(model) }),
    h("div", { class: "btn-row" }, timerBadge, trackingBadge),
    h("div", { class: "btn-row" }, controls),
  );

  const pendingCount = Number(model.health?.pending_sync_entries ?? 0);
  const pending = model.health && Number.isFinite(pendingCount) ? pendingEventsText(pendingCount) : TEXT.noFigure;
  const syncCard = h(
    "div",
    { class: "card row" },
    h(
      "div",
      {},
      h("h2", { class: "card__title", text: TEXT.synchronization }),
      h("div", { class: "user-row__meta sync__pending", text: pending }),
    ),
    button(TEXT.syncNow, { variant: "secondary", disabled: model.busy, onClick: actions.syncNow }),
  );

  return h(
    "div",
    { class: "stack dashboard" },
    userCard,
    projectCard,
    timerCard,
    syncCard,
    h("hr", { class: "divider" }),
    button(TEXT.signOut, { variant: "danger", block: true, disabled: model.busy, onClick: actions.signOut }),
  );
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

function buildSettings(model, actions) {
  return h(
    "div",
    { class: "stack settings" },
    h(
      "div",
      { class: "card" },
      h("h2", { class: "card__title", text: TEXT.appearance }),
      h(
        "div",
        { class: "row" },
        h("span", { text: TEXT.theme }),
        button(model.theme === "dark" ? TEXT.themeDark : TEXT.themeLight, {
          variant: "secondary",
          onClick: actions.toggleTheme,
        }),
      ),
    ),
    h(
      "div",
      { class: "card" },
      h("h2", { class: "card__title", text: TEXT.about }),
      h(
        "div",
        { class: "stack" },
        h("div", { class: "row" }, h("span", { class: "user-row__meta", text: TEXT.version }), h("span", { text: TEXT.versionValue })),
        h(
          "div",
          { class: "row" },
          h("span", { class: "user-row__meta", text: TEXT.agent }),
          h("span", { class: "settings__agent", text: model.agentReachable ? TEXT.agentRunning : TEXT.reconnecting }),
        ),
      ),
    ),
    button(TEXT.backToDashboard, { variant: "secondary", block: true, onClick: actions.backToDashboard }),
  );
}

export function buildStatusbar(model) {
  const ok = model.agentReachable;
  return h(
    "footer",
    { class: "statusbar" },
    h(
      "span",
      { class: "statusbar__state" },
      h("span", { class: "statusbar__dot " + (ok ? "statusbar__dot--ok" : "statusbar__dot--err"), attrs: { "aria-hidden": "true" } }),
      h("span", { text: ok ? TEXT.ready : TEXT.reconnecting }),
    ),
    h("span", { class: "statusbar__info", text: model.shortcutLabel ? model.shortcutLabel + TEXT.shortcutSuffix : TEXT.productVersion }),
  );
}

export function buildIdleModal(pendingDecision, busy, actions) {
  const discard = button(TEXT.discard, { variant: "secondary", disabled: busy });
  const keep = button(TEXT.keep, { variant: "primary", disabled: busy });
  // One answer per overlay: both buttons go quiet at the first press.
  const answer = (value) => () => {
    discard.disabled = true;
    keep.disabled = true;
    actions.resolveIdle(value);
  };
  discard.addEventListener("click", answer(false));
  keep.addEventListener("click", answer(true));
  return h(
    "div",
    { class: "idle-modal", attrs: { role: "dialog", "aria-modal": "true", "aria-labelledby": "idle-modal-title" } },
    h(
      "div",
      { class: "idle-modal__card card" },
      h("h2", { class: "card__title", id: "idle-modal-title", text: TEXT.awayTitle }),
      h("p", { class: "idle-modal__body", text: idleBodyText(pendingDecision) }),
      h("div", { class: "btn-row" }, discard, keep),
    ),
  );
}

function idleBodyText(pendingDecision) {
  return TEXT.awayBodyBefore + idleMinutesText(pendingDecision) + TEXT.awayBodyAfter;
}

/** Brings an overlay already shown up to date with the latest report. */
export function updateIdleModal(overlay, pendingDecision, busy) {
  const body = overlay.querySelector(".idle-modal__body");
  if (body) body.textContent = idleBodyText(pendingDecision);
  for (const btn of overlay.querySelectorAll("button")) btn.disabled = busy;
}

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
