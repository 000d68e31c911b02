// Pure helpers of the page: error wording, clock and name formatting, the
// derived timer figures and a strict RFC 3339 reader. Nothing here touches the
// document, so node --test runs it as it is.

export const GENERIC_MESSAGE = "Something went wrong.";
export const GENERIC_DETAILED_MESSAGE =
  "Something went wrong. Quelvara has recorded the details, and your tracked time is safe.";

// Tried in order; the first rule with a needle inside the lower-cased text wins.
export const FRIENDLY_RULES = Object.freeze([
  {
    needles: ["connection refused", "could not connect", "no such file", "cannot find the file", "os error 2"],
    message: "The background agent isn't running. Quelvara will keep trying to reach it.",
  },
  {
    needles: ["timed out", "timeout"],
    message: "The background agent didn't respond in time. It may still be starting up.",
  },
  {
    needles: ["dependency 'storage'", "database is locked", "disk i/o", "no space left"],
    message:
      "Quelvara couldn't save to its local database. Your tracked time is safe; restarting the app usually clears this.",
  },
  {
    needles: ["unauthorized", "401", "invalid token", "invalid credentials", "no active session", "no longer valid"],
    message: "Your session has expired. Sign in again to continue.",
  },
  {
    needles: ["403", "forbidden", "permission denied"],
    message: "This account isn't allowed to do that. Ask your administrator to check your access.",
  },
  {
    needles: ["certificate", "tls", "ssl", "self-signed"],
    message: "Quelvara couldn't verify your Odoo server's security certificate. Check the server address in Settings.",
  },
  {
    needles: ["dns", "failed to lookup", "name or service not known", "nodename nor servname"],
    message: "That Odoo server address couldn't be found. Check it in Settings.",
  },
  {
    // The last needle is the agent's own refusal of an address without a
    // scheme ("... must be an absolute http:// or https:// URL").
    needles: ["relative url", "invalid url", "builder error", "http:// or https://"],
    message:
      "That Odoo server address doesn't look right. Check it in Settings -- it should start with http:// or https://.",
  },
  {
    needles: ["error sending request", "error trying to connect", "tcp connect error", "sync transport", "connect error"],
    message:
      "Can't reach your Odoo server. Check that it's running and that this machine is online -- tracking continues either way, and Quelvara will sync when it's back.",
  },
  {
    needles: ["500", "502", "503", "504", "internal server error", "bad gateway"],
    message:
      "Your Odoo server returned an error. Tracking continues here, and Quelvara will sync once the server recovers.",
  },
  {
    needles: ["network", "offline", "unreachable"],
    message: "Quelvara is offline. Tracking continues on this machine and will sync when the connection returns.",
  },
]);

/** What the page says while the agent does not answer (rule 1). */
export const AGENT_DOWN_MESSAGE = FRIENDLY_RULES[0].message;

const MAX_MESSAGE_CHARS = 160;
const DEPENDENCY_PREFIX = /^dependency '[^']*' unavailable:\s*/i;
// Texts that look like internals (URLs, OS errors, Rust-style paths, JSON,
// stack frames) are not shown to the user as they are.
const INTERNAL_LOOKING = [
  /https?:\/\//i,
  /\bos error\b/i,
  /\berrno\b/i,
  /\bpanicked\b/i,
  /::/,
  /\{.*\}/,
  /\bat [A-Za-z0-9_.]+ \(/,
];

/** The plain text behind any thrown or rejected value. */
export function errorText(value) {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  if (value instanceof Error) return value.message || value.name || "";
  if (typeof value === "object") {
    if (typeof value.message === "string") return value.message;
    try {
      const json = JSON.stringify(value);
      return typeof json === "string" ? json : "";
    } catch {
      return "";
    }
  }
  try {
    return String(value);
  } catch {
    return "";
  }
}

/** The sentence shown to the user for any failure. */
export function friendlyMessage(error) {
  const text = errorText(error).trim();
  if (text === "") return GENERIC_MESSAGE;
  const lower = text.toLowerCase();
  for (const rule of FRIENDLY_RULES) {
    if (rule.needles.some((needle) => lower.includes(needle))) return rule.message;
  }
  let cleaned = text.replace(DEPENDENCY_PREFIX, "").trim();
  cleaned = cleaned.split(/\r\n|\r|\n/, 1)[0].trim();
  if (cleaned === "") return GENERIC_MESSAGE;
  if (INTERNAL_LOOKING.some((pattern) => pattern.test(cleaned))) return GENERIC_DETAILED_MESSAGE;
  const chars = Array.from(cleaned);
  chars[0] = chars[0].toUpperCase();
  let sentence = chars.join("");
  if (!/[.!?]$/.test(sentence)) sentence += ".";
  const sentenceChars = Array.from(sentence);
  if (sentenceChars.length > MAX_MESSAGE_CHARS) {
    return sentenceChars.slice(0, MAX_MESSAGE_CHARS - 3).join("") + "\u2026";
  }
  return sentence;
}

// start_device_link's rejection when the desktop could open no browser: the
// sign-in still waits at the agent, and this is its address.
const NO_BROWSER_FOR_SIGN_IN = "No web browser could be opened. Open this address in a browser to sign in: ";

/** The sign-in address to open by hand when `error` says no browser could be opened; else null. */
export function signInAddressFrom(error) {
  const text = errorText(error);
  if (!text.startsWith(NO_BROWSER_FOR_SIGN_IN)) return null;
  const address = text.slice(NO_BROWSER_FOR_SIGN_IN.length);
  return /^https?:\/\/\S+$/i.test(address) ? address : null;
}

/** "HH:MM:SS" for a number of seconds; anything that is not a finite number shows as zero. */
export function formatClock(seconds) {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = whole % 60;
  return [hours, minutes, secs].map((n) => String(n).padStart(2, "0")).join(":");
}

/** Two letters for the avatar, "?" for a name with nothing in it. */
export function initials(name) {
  const pieces = String(name ?? "")
    .trim()
    .split(/[\s@.]+/u)
    .filter((piece) => piece !== "");
  if (pieces.length === 0) return "?";
  if (pieces.length === 1) return Array.from(pieces[0]).slice(0, 2).join("").toUpperCase();
  return (Array.from(pieces[0])[0] + Array.from(pieces[1])[0]).toUpperCase();
}

function durationSeconds(duration) {
  if (duration === null || typeof duration !== "object") return NaN;
  const secs = Number(duration.secs ?? 0);
  const nanos = Number(duration.nanos ?? 0);
  return secs + nanos / 1e9;
}

/** Whole minutes of a pending idle decision: rounded half up, at least 1. */
export function idleMinutes(duration) {
  const seconds = durationSeconds(duration);
  if (!Number.isFinite(seconds)) return 1;
  return Math.max(1, Math.floor(seconds / 60 + 0.5));
}

export function idleMinutesText(duration) {
  const minutes = idleMinutes(duration);
  return minutes === 1 ? "1 minute" : `${minutes} minutes`;
}

function isLeapYear(year) {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

const DAYS_IN_MONTH = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm);
// avoids Date.UTC, which maps the years 0 to 99 onto 1900 to 1999.
function daysFromCivil(year, month, day) {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const mp = (month + 9) % 12;
  const doy = Math.floor((153 * mp + 2) / 5) + day - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

/**
 * Reads an RFC 3339 date-time into whole seconds since the Unix epoch and
 * nanoseconds. Engines disagree on fractions longer than 3 digits, so the page
 * does not hand these texts to Date. Digits past the ninth are dropped.
 * Returns null for anything that is not a valid date-time.
 */
export function parseRfc3339(text) {
  if (typeof text !== "string") return null;
  const m = RFC3339.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12) return null;
  const monthDays = month === 2 && isLeapYear(year) ? 29 : DAYS_IN_MONTH[month - 1];
  if (day < 1 || day > monthDays) return null;
  if (hour > 23 || minute > 59 || second > 60) return null;
  let offsetSeconds = 0;
  if (m[9] !== undefined) {
    const offHours = Number(m[10]);
    const offMinutes = Number(m[11]);
    if (offHours > 23 || offMinutes > 59) return null;
    offsetSeconds = (m[9] === "-" ? -1 : 1) * (offHours * 3600 + offMinutes * 60);
  }
  const nanos = m[7] === undefined ? 0 : Number(m[7].slice(0, 9).padEnd(9, "0"));
  // A leap second (:60) is read as the first instant of the next minute.
  const seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return { seconds, nanos };
}

/** Seconds from an instant read by parseRfc3339 to a wall-clock time in milliseconds. */
export function secondsSince(instant, nowMs) {
  return nowMs / 1000 - instant.seconds - instant.nanos / 1e9;
}

function timerStatus(snapshot) {
  const status = snapshot?.state?.status;
  return typeof status === "string" ? status : "stopped";
}

/**
 * Seconds of the current timer session: the agent's elapsed time plus, while
 * running, the time since the report was made. A report time that cannot be
 * read adds nothing, so the clock holds at the agent's figure.
 */
export function sessionSeconds(snapshot, nowMs) {
  if (snapshot === null || typeof snapshot !== "object") return 0;
  let seconds = durationSeconds(snapshot.elapsed ?? {});
  if (!Number.isFinite(seconds)) return NaN;
  if (timerStatus(snapshot) === "running") {
    const asOf = parseRfc3339(snapshot.as_of);
    if (asOf !== null) seconds += Math.max(0, secondsSince(asOf, nowMs));
  }
  return seconds;
}

/** Seconds recorded today plus the running session. */
export function todaySeconds(report, nowMs) {
  if (report === null || typeof report !== "object") return 0;
  const recorded = Number(report.recorded_today_seconds ?? 0) || 0;
  return recorded + sessionSeconds(report.timer, nowMs);
}

/** "N events pending" with the plural only where it belongs. */
export function pendingEventsText(count) {
  return `${count} event${count === 1 ? "" : "s"} pending`;
}

/**
 * The actions under way that disable each control. An action is named when it
 * starts and keeps its mark until it ends, so two actions that overlap each
 * hold their own controls. Choosing a project, for example, holds Start until
 * the agent knows the project the timer is for; starting the timer holds both
 * selects, so the timer never starts on a project the page no longer shows.
 * After the agent was away, the page asks it again who is signed in and which
 * project is chosen ("resync"); the timer and the selects wait for that.
 */
export const DISABLED_WHILE = Object.freeze({
  logIn: Object.freeze(["whoAmI", "signIn", "restartAgent"]),
  myDashboard: Object.freeze(["openDashboard", "signOut"]),
  choice: Object.freeze(["timer", "signOut", "resync"]),
  timer: Object.freeze(["timer", "choice", "signOut", "idle", "resync"]),
  sync: Object.freeze(["sync", "signOut"]),
  signOut: Object.freeze(["signOut", "timer"]),
  idle: Object.freeze(["idle"]),
});

/** Whether `control` (a key of DISABLED_WHILE) is held by one of the actions in `busy` (name -> count). */
export function heldByBusy(control, busy) {
  const names = DISABLED_WHILE[control];
  if (!names) throw new Error(`unknown control ${control}`);
  return names.some((name) => (busy.get(name) ?? 0) > 0);
}

/**
 * Whether a notice the page shows may reach nobody: its window is closed to
 * the tray (a hidden document) or shown but not the window the user works
 * in, as when another program's window covers it. A covered window's
 * document stays "visible"; only the focus tells, and WebKitGTK gives the
 * document the focus exactly while its GTK window is the active one.
 * `doc` is the page's document (or anything with the same two members).
 */
export function pageUnattended(doc) {
  return doc.visibilityState === "hidden" || !doc.hasFocus();
}

/**
 * The running timer's top bar breathes in whole-second steps, one step per
 * clock tick: the steps land in the frame that redraws the clock anyway, so
 * the breathing costs no frames of its own. 0 is full strength.
 */
export function breathStep(nowMs) {
  return Math.floor(nowMs / 1000) % 4;
}
