import { test } from "node:test";
import assert from "node:assert/strict";

import {
  FRIENDLY_RULES,
  GENERIC_DETAILED_MESSAGE,
  GENERIC_MESSAGE,
  breathStep,
  errorText,
  formatClock,
  friendlyMessage,
  heldByBusy,
  idleMinutes,
  idleMinutesText,
  initials,
  pageUnattended,
  parseRfc3339,
  pendingEventsText,
  sessionSeconds,
  signInAddressFrom,
  todaySeconds,
} from "./logic.js";

const AGENT_DOWN = FRIENDLY_RULES[0].message;
const TIMED_OUT = FRIENDLY_RULES[1].message;
const STORAGE = FRIENDLY_RULES[2].message;
const EXPIRED = FRIENDLY_RULES[3].message;
const FORBIDDEN = FRIENDLY_RULES[4].message;
const CERTIFICATE = FRIENDLY_RULES[5].message;
const NOT_FOUND = FRIENDLY_RULES[6].message;
const BAD_URL = FRIENDLY_RULES[7].message;
const UNREACHABLE_SERVER = FRIENDLY_RULES[8].message;
const SERVER_ERROR = FRIENDLY_RULES[9].message;
const OFFLINE = FRIENDLY_RULES[10].message;

test("friendlyMessage: every needle of every rule, in the agent's and the shell's own words", () => {
  const cases = [
    // rule 1: agent not running
    ["failed to connect to agent socket: Connection refused (os error 111)", AGENT_DOWN],
    ["could not connect to the Quelvara agent", AGENT_DOWN],
    ["No such file or directory (os error 2)", AGENT_DOWN],
    ["The system cannot find the file specified.", AGENT_DOWN],
    ["socket missing: os error 2", AGENT_DOWN],
    // rule 2
    ["operation timed out", TIMED_OUT],
    ["browser sign-in timed out after 300s", TIMED_OUT],
    ["request TIMEOUT", TIMED_OUT],
    // rule 3
    ["dependency 'storage' unavailable: database is locked", STORAGE],
    ["database is locked", STORAGE],
    ["Disk I/O error", STORAGE],
    ["No space left on device", STORAGE],
    // rule 4
    ["Unauthorized", EXPIRED],
    ["server said 401", EXPIRED],
    ["synced 1401 items", EXPIRED], // plain substring test, no word boundaries
    ["invalid token", EXPIRED],
    ["Invalid credentials", EXPIRED],
    ["no active session", EXPIRED],
    ["session is no longer valid", EXPIRED],
    // rule 5
    ["HTTP 403", FORBIDDEN],
    ["Forbidden", FORBIDDEN],
    ["permission denied: tracking", FORBIDDEN],
    // rule 6
    ["invalid peer certificate: UnknownIssuer", CERTIFICATE],
    ["TLS handshake failed", CERTIFICATE],
    ["ssl error", CERTIFICATE],
    ["self-signed chain", CERTIFICATE],
    // rule 7
    ["dns error", NOT_FOUND],
    ["failed to lookup address information", NOT_FOUND],
    ["Name or service not known", NOT_FOUND],
    ["nodename nor servname provided", NOT_FOUND],
    // rule 8
    ["relative URL without a base", BAD_URL],
    ["invalid url", BAD_URL],
    ["builder error", BAD_URL],
    // the agent's refusal of an address typed without a scheme
    ["validation failed for base_url: the address must be an absolute http:// or https:// URL", BAD_URL],
    // the rule's own sentence maps to itself, so a text passed on twice reads the same
    [BAD_URL, BAD_URL],
    // rule 9
    ["error sending request for url", UNREACHABLE_SERVER],
    ["error trying to connect", UNREACHABLE_SERVER],
    ["tcp connect error", UNREACHABLE_SERVER],
    ["dependency 'odoo sync transport' unavailable: HTTP 500", UNREACHABLE_SERVER], // rule 9 before rule 10
    ["connect error", UNREACHABLE_SERVER],
    // rule 10
    ["server answered 500", SERVER_ERROR],
    ["502", SERVER_ERROR],
    ["HTTP 503", SERVER_ERROR],
    ["status 504", SERVER_ERROR],
    ["Internal Server Error", SERVER_ERROR],
    ["bad gateway", SERVER_ERROR],
    // rule 11
    ["network down", OFFLINE],
    ["we are offline", OFFLINE],
    ["host unreachable", OFFLINE],
  ];
  for (const [input, expected] of cases) {
    assert.equal(friendlyMessage(input), expected, `for ${JSON.stringify(input)}`);
  }
  // Every rule is exercised by the table above.
  const seen = new Set(cases.map(([, message]) => message));
  for (const rule of FRIENDLY_RULES) assert.ok(seen.has(rule.message), rule.message);
});

test("friendlyMessage: texts no rule matches are cleaned up", () => {
  const long = "a".repeat(200);
  const cases = [
    ["", GENERIC_MESSAGE],
    ["   \n  ", GENERIC_MESSAGE],
    [null, GENERIC_MESSAGE],
    [undefined, GENERIC_MESSAGE],
    ["cannot start a timer while logged out", "Cannot start a timer while logged out."],
    ["Already done!", "Already done!"],
    ["is it running?", "Is it running?"],
    ["ends with a stop.", "Ends with a stop."],
    // the dependency prefix goes, in any case, with the blanks after it
    ["Dependency 'screen capture' Unavailable:   no display found", "No display found."],
    ["dependency 'x' unavailable:", GENERIC_MESSAGE],
    // only the first line is kept
    ["first line\nsecond line", "First line."],
    ["  \tpadded\r\nrest", "Padded."],
    // internals are hidden
    ["see https://example.test/help", GENERIC_DETAILED_MESSAGE],
    ["see HTTP://example.test", GENERIC_DETAILED_MESSAGE],
    ["read failed: OS Error 5", GENERIC_DETAILED_MESSAGE],
    ["errno 5", GENERIC_DETAILED_MESSAGE],
    ["thread 'main' panicked", GENERIC_DETAILED_MESSAGE],
    ["qv_core::error", GENERIC_DETAILED_MESSAGE],
    ['bad reply {"a":1}', GENERIC_DETAILED_MESSAGE],
    ["boom at render.build (views.js:1:2)", GENERIC_DETAILED_MESSAGE],
    // near misses stay user text
    ["errnos are fine", "Errnos are fine."],
    ["chat room (lobby)", "Chat room (lobby)."],
    ["only an opening { brace", "Only an opening { brace."],
    ["} before {", "} before {."],
    // length: 160 characters pass, longer is cut to 157 and an ellipsis
    [long, "A" + "a".repeat(156) + "\u2026"],
    ["b".repeat(159), "B" + "b".repeat(158) + "."],
    ["c".repeat(160), "C" + "c".repeat(156) + "\u2026"], // the added full stop makes it 161
  ];
  for (const [input, expected] of cases) {
    assert.equal(friendlyMessage(input), expected, `for ${JSON.stringify(input)}`);
  }
  const result = friendlyMessage(long);
  assert.equal(Array.from(result).length, 158);
  // Characters outside the basic plane are counted and cut whole.
  const emoji = friendlyMessage("\u{1F600}".repeat(170));
  assert.equal(Array.from(emoji).length, 158);
  assert.ok(emoji.endsWith("\u{1F600}\u2026"));
});

test("friendlyMessage accepts error objects and plain objects", () => {
  assert.equal(friendlyMessage(new Error("Connection refused")), AGENT_DOWN);
  assert.equal(friendlyMessage({ message: "cannot pause" }), "Cannot pause.");
  assert.equal(friendlyMessage({ code: 7 }), GENERIC_DETAILED_MESSAGE); // its JSON text has braces
});

test("errorText", () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const nameOnly = new TypeError("");
  const cases = [
    ["plain", "plain"],
    ["", ""],
    [new Error("boom"), "boom"],
    [nameOnly, "TypeError"],
    [{ message: "from object" }, "from object"],
    [{ message: 42 }, '{"message":42}'],
    [{ a: [1, 2] }, '{"a":[1,2]}'],
    [cyclic, ""],
    [null, ""],
    [undefined, ""],
    [42, "42"],
    [false, "false"],
    [10n, "10"],
  ];
  for (const [input, expected] of cases) assert.equal(errorText(input), expected);
});

test("signInAddressFrom: only the desktop's no-browser rejection of a sign-in gives an address", () => {
  const prefix = "No web browser could be opened. Open this address in a browser to sign in: ";
  const cases = [
    [prefix + "https://odoo.test/quelvara/link_device?port=4711&state=a1", "https://odoo.test/quelvara/link_device?port=4711&state=a1"],
    [prefix + "http://127.0.0.1:8069/x", "http://127.0.0.1:8069/x"],
    [new Error(prefix + "https://odoo.test/x"), "https://odoo.test/x"],
    // Anything else is an ordinary failure.
    ["No web browser could be opened.", null],
    ["Vorgang wird nicht unterst\u00fctzt.", null],
    [prefix + "javascript:alert(1)", null],
    [prefix + "https://odoo.test/a b", null],
    [prefix, null],
    ["could not reach the Quelvara agent \u2014 is it running? (Connection refused (os error 111))", null],
    [null, null],
  ];
  for (const [error, expected] of cases) assert.equal(signInAddressFrom(error), expected, String(error));
});

test("formatClock", () => {
  const cases = [
    [0, "00:00:00"],
    [-5, "00:00:00"],
    [59.9, "00:00:59"],
    [60, "00:01:00"],
    [3599, "00:59:59"],
    [3661, "01:01:01"],
    [86399, "23:59:59"],
    [360000, "100:00:00"],
    [NaN, "00:00:00"],
    [Infinity, "00:00:00"],
    [undefined, "00:00:00"],
    ["12", "00:00:00"],
  ];
  for (const [input, expected] of cases) assert.equal(formatClock(input), expected, `for ${input}`);
});

test("initials", () => {
  const cases = [
    ["Ada Lovelace", "AL"],
    ["  ada   lovelace  byron ", "AL"],
    ["ada", "AD"],
    ["a", "A"],
    ["ada.lovelace", "AL"],
    ["ada@example.org", "AE"],
    ["@@..", "?"],
    ["", "?"],
    ["   ", "?"],
    [null, "?"],
    ["élodie ürs", "ÉÜ"],
    ["\u{1F600}x", "\u{1F600}X"],
  ];
  for (const [input, expected] of cases) assert.equal(initials(input), expected, `for ${input}`);
});

test("idle minutes: nearest whole minute, halves up, at least one", () => {
  const cases = [
    [{ secs: 0, nanos: 0 }, 1, "1 minute"],
    [{ secs: 29, nanos: 0 }, 1, "1 minute"],
    [{ secs: 89, nanos: 999_999_999 }, 1, "1 minute"],
    [{ secs: 90, nanos: 0 }, 2, "2 minutes"],
    [{ secs: 150, nanos: 0 }, 3, "3 minutes"],
    [{ secs: 149, nanos: 500_000_000 }, 2, "2 minutes"],
    [{ secs: 3600, nanos: 0 }, 60, "60 minutes"],
    [{}, 1, "1 minute"],
    [{ secs: "x" }, 1, "1 minute"],
  ];
  for (const [duration, minutes, text] of cases) {
    assert.equal(idleMinutes(duration), minutes, JSON.stringify(duration));
    assert.equal(idleMinutesText(duration), text);
  }
});

test("parseRfc3339 keeps nanoseconds and honours offsets", () => {
  const base = Date.UTC(2026, 11, 14, 9, 30, 15) / 1000;
  const cases = [
    ["2026-12-14T09:30:15Z", { seconds: base, nanos: 0 }],
    ["2026-12-14T09:30:15.5Z", { seconds: base, nanos: 500_000_000 }],
    ["2026-12-14T09:30:15.123Z", { seconds: base, nanos: 123_000_000 }],
    ["2026-12-14T09:30:15.123456Z", { seconds: base, nanos: 123_456_000 }],
    ["2026-12-14T09:30:15.123456789Z", { seconds: base, nanos: 123_456_789 }],
    ["2026-12-14T09:30:15.1234567891Z", { seconds: base, nanos: 123_456_789 }],
    ["2026-12-14t09:30:15z", { seconds: base, nanos: 0 }],
    ["2026-12-14 09:30:15Z", { seconds: base, nanos: 0 }],
    ["2026-12-14T10:30:15+01:00", { seconds: base, nanos: 0 }],
    ["2026-12-14T04:00:15-05:30", { seconds: base, nanos: 0 }],
    ["1970-01-01T00:00:00Z", { seconds: 0, nanos: 0 }],
    ["1969-12-31T23:59:59.999999999Z", { seconds: -1, nanos: 999_999_999 }],
    ["0001-01-01T00:00:00Z", { seconds: -62135596800, nanos: 0 }],
    ["0099-03-01T00:00:00Z", { seconds: Date.parse("0099-03-01T00:00:00Z") / 1000, nanos: 0 }],
    ["2024-02-29T00:00:00Z", { seconds: Date.UTC(2024, 1, 29) / 1000, nanos: 0 }],
    ["2016-12-31T23:59:60Z", { seconds: Date.UTC(2017, 0, 1) / 1000, nanos: 0 }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseRfc3339(text), expected, text);
});

test("parseRfc3339 refuses what is not a date-time", () => {
  const bad = [
    "",
    "2026-12-14",
    "2026-12-14T09:30:15",
    "2026-12-14T09:30Z",
    "2026-13-01T00:00:00Z",
    "2026-00-01T00:00:00Z",
    "2026-02-29T00:00:00Z",
    "1900-02-29T00:00:00Z",
    "2026-04-31T00:00:00Z",
    "2026-12-14T24:00:00Z",
    "2026-12-14T23:60:00Z",
    "2026-12-14T23:59:61Z",
    "2026-12-14T09:30:15.Z",
    "2026-12-14T09:30:15+24:00",
    "2026-12-14T09:30:15+0100",
    " 2026-12-14T09:30:15Z",
    "2026-12-14T09:30:15Z ",
    "٢٠٢٦-12-14T09:30:15Z",
    null,
    undefined,
    1765704615,
    {},
  ];
  for (const text of bad) assert.equal(parseRfc3339(text), null, String(text));
});

test("session and today seconds follow the report and the page's clock", () => {
  const asOf = "2026-12-14T09:00:00.250000000Z";
  const asOfMs = Date.UTC(2026, 11, 14, 9, 0, 0) + 250;
  const running = { state: { status: "running" }, elapsed: { secs: 100, nanos: 500_000_000 }, as_of: asOf };
  const paused = { ...running, state: { status: "paused" } };
  const cases = [
    ["running, 10 s after the report", running, asOfMs + 10_000, 110.5],
    ["running, clock behind the report", running, asOfMs - 5_000, 100.5],
    ["paused ignores the page clock", paused, asOfMs + 10_000, 100.5],
    ["running with an unreadable as_of holds the agent's figure", { ...running, as_of: "soon" }, asOfMs, 100.5],
    ["no elapsed", { state: { status: "stopped" } }, asOfMs, 0],
    ["missing snapshot", null, asOfMs, 0],
  ];
  for (const [name, snapshot, now, expected] of cases) {
    assert.ok(Math.abs(sessionSeconds(snapshot, now) - expected) < 1e-6, name);
  }
  assert.ok(Number.isNaN(sessionSeconds({ elapsed: { secs: "x" } }, asOfMs)));
  assert.equal(formatClock(sessionSeconds({ elapsed: { secs: "x" } }, asOfMs)), "00:00:00");

  const report = { recorded_today_seconds: 3600, timer: running };
  assert.ok(Math.abs(todaySeconds(report, asOfMs + 10_000) - 3710.5) < 1e-6);
  assert.ok(Math.abs(todaySeconds({ timer: running }, asOfMs) - 100.5) < 1e-6);
  assert.equal(todaySeconds({ recorded_today_seconds: null, timer: null }, asOfMs), 0);
  assert.equal(todaySeconds(null, asOfMs), 0);
});

test("pendingEventsText", () => {
  assert.equal(pendingEventsText(0), "0 events pending");
  assert.equal(pendingEventsText(1), "1 event pending");
  assert.equal(pendingEventsText(12), "12 events pending");
});

test("each action holds its own controls, and only while a run of it is in flight", () => {
  const busy = (...names) => new Map(names.map((n) => [n, 1]));
  const cases = [
    // control, actions in flight, held
    ["sync", [], false],
    ["sync", ["sync"], true],
    ["sync", ["timer"], false],
    ["timer", ["sync"], false],
    ["timer", ["choice"], true], // Start waits until the agent knows the project
    ["choice", ["timer"], true], // the selects wait until the timer has started
    ["choice", ["choice"], false], // choices are queued, the selects stay usable
    ["signOut", ["timer"], true],
    ["myDashboard", ["sync", "timer"], false],
    ["logIn", ["whoAmI"], true],
    ["logIn", ["restartAgent"], true],
    ["idle", ["timer"], false],
    ["timer", ["idle"], true],
    ["timer", ["resync"], true], // after the agent came back, Start waits for the project to be agreed
    ["choice", ["resync"], true],
    ["sync", ["resync"], false],
  ];
  for (const [control, names, held] of cases) {
    assert.equal(heldByBusy(control, busy(...names)), held, `${control} with ${names.join(", ") || "nothing"} in flight`);
  }
  assert.equal(heldByBusy("sync", new Map([["sync", 0]])), false, "a count of zero holds nothing");
  assert.throws(() => heldByBusy("nonsense", busy()));
});

test("pageUnattended: closed to the tray, or shown without the focus (covered by another window)", () => {
  const cases = [
    // visibilityState, hasFocus, unattended
    ["visible", true, false],
    ["visible", false, true], // covered by, or beside, the window the user works in
    ["hidden", false, true], // closed to the tray
    ["hidden", true, true], // hidden wins whatever the focus says
  ];
  for (const [visibilityState, focused, unattended] of cases) {
    const doc = { visibilityState, hasFocus: () => focused };
    assert.equal(pageUnattended(doc), unattended, `${visibilityState}, ${focused ? "focused" : "not focused"}`);
  }
});

test("breathStep: one step a second, a four-second cycle", () => {
  assert.deepEqual([0, 999, 1000, 2500, 3999, 4000, 7000].map(breathStep), [0, 0, 1, 2, 3, 0, 3]);
});
