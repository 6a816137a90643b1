// The extension's background: one native port to `vtapa browser-host`, the verdict of every
// top-level navigation shown as the tab's badge and title, the warning page for a site that
// fails to prove itself, the popup's questions, and the daily update.
//
// The same file runs as Chromium's service worker and as Firefox's background script.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;

const HOST_NAME = "com.kestrelmont.vtapa";
const REQUEST_TIMEOUT_MS = 60000;
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 60000;
const BUSY_RETRIES = 3;
const BUSY_DELAY_MS = 250;
const UPDATE_ALARM = "vtapa-daily-update";
const UPDATE_PERIOD_MINUTES = 24 * 60;
const WARNING_PAGE = api.runtime.getURL("warning.html");
// What a tab shows for a page vtapa has nothing to say about.
const PLAIN = { text: "", color: "#6e7781", title: "vtapa" };

// ---------------------------------------------------------------------------------------
// The helper: one port, requests matched to replies by id, reconnection with back-off.

const helper = {
  port: null,
  state: "connecting", // "connected", "not-installed", "unreachable"
  error: "",
  nextId: 1,
  pending: new Map(), // id -> {resolve, reject, timer}
  delay: RECONNECT_FIRST_MS,
  retry: null,
};

// The browsers' words for a host whose manifest is missing or names no program.
function notInstalled(message) {
  return /not found|no such native application|forbidden|failed to start/i.test(message);
}

function connect() {
  helper.retry = null;
  let port;
  try {
    port = api.runtime.connectNative(HOST_NAME);
  } catch (e) {
    lost(String(e && e.message ? e.message : e));
    return;
  }
  helper.port = port;
  helper.state = "connecting";
  port.onMessage.addListener(answered);
  port.onDisconnect.addListener((p) => {
    if (helper.port !== port) return;
    const why =
      (p && p.error && p.error.message) ||
      (api.runtime.lastError && api.runtime.lastError.message) ||
      "the helper ended";
    lost(why);
  });
}

function lost(why) {
  helper.port = null;
  helper.error = why;
  helper.state = notInstalled(why) ? "not-installed" : "unreachable";
  for (const [, p] of helper.pending) {
    clearTimeout(p.timer);
    p.reject(new Error(why));
  }
  helper.pending.clear();
  // Back off: 1 s, 2 s, 4 s ... a minute between attempts while the helper stays away.
  if (!helper.retry) {
    helper.retry = setTimeout(connect, helper.delay);
    helper.delay = Math.min(helper.delay * 2, RECONNECT_MAX_MS);
  }
}

function answered(message) {
  helper.state = "connected";
  helper.error = "";
  helper.delay = RECONNECT_FIRST_MS;
  const p = helper.pending.get(message && message.id);
  if (!p) return;
  helper.pending.delete(message.id);
  clearTimeout(p.timer);
  p.resolve(message);
}

function ask(request) {
  return new Promise((resolve, reject) => {
    if (!helper.port) {
      reject(new Error(helper.error || "the vtapa helper is not reachable"));
      return;
    }
    const id = helper.nextId++;
    const timer = setTimeout(() => {
      helper.pending.delete(id);
      reject(new Error("the vtapa helper did not answer"));
    }, REQUEST_TIMEOUT_MS);
    helper.pending.set(id, { resolve, reject, timer });
    try {
      helper.port.postMessage({ ...request, id });
    } catch (e) {
      helper.pending.delete(id);
      clearTimeout(timer);
      reject(e);
    }
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A request the helper may turn away while it is busy with slow sites: asked again a little
// later, a few times.
async function askPatiently(request) {
  for (let attempt = 0; ; ++attempt) {
    const reply = await ask(request);
    if (reply.error !== "busy" || attempt === BUSY_RETRIES) return reply;
    await pause(BUSY_DELAY_MS * (attempt + 1));
  }
}

// ---------------------------------------------------------------------------------------
// Tabs: the page each shows, what the helper said about it, and where the person chose to
// continue anyway. Kept in memory only: no visited URL is ever stored.

// tabId -> {url, host, seq, reply, committedAt, shownAt, decidedAt, redirected}: the times
// are those of the commit, of the badge being set and of the warning decided on.
const tabs = new Map();
const allowed = new Map(); // tabId -> Set of hosts the person continued to

function tabState(tabId) {
  let t = tabs.get(tabId);
  if (!t) {
    t = { url: "", host: "", seq: 0, reply: null, committedAt: 0, shownAt: 0, decidedAt: 0,
          redirected: false, look: PLAIN };
    tabs.set(tabId, t);
  }
  return t;
}

function isWebUrl(url) {
  return /^https?:\/\//i.test(url);
}

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
}

// What the badge and the title say for a reply.
function presentation(reply) {
  if (!reply) return { text: "", color: "#6e7781", title: "vtapa" };
  if (!reply.ok) {
    return { text: "", color: "#6e7781", title: `vtapa could not check this page: ${reply.message}` };
  }
  const site = reply.site ? reply.site.info || reply.site.id : "this site";
  if (reply.verdict === "unverified" && reply.reason && reply.reason.name === "NO_IDENTITY") {
    return { text: "?", color: "#6e7781", title: `vtapa: ${reply.reason.text}` };
  }
  if (["mismatch", "unverified"].includes(reply.verdict) || reply.page_check === "fail") {
    return { text: "!", color: "#c5221f", title: `vtapa: this may not be ${site}` };
  }
  switch (reply.verdict) {
    case "genuine":
      return { text: "OK", color: "#1a7f37", title: `vtapa: genuine: ${site}` };
    case "unregistered":
      return {
        text: "REG",
        color: "#0b5cad",
        title: `vtapa: ${site} takes part; you have not registered here`,
      };
    case "declined":
      return { text: "-", color: "#6e7781", title: `vtapa: ${site} declined the check` };
    default:
      return PLAIN; // takes part in nothing
  }
}

function warns(reply) {
  if (!reply || !reply.ok) return false;
  if (reply.reason && reply.reason.name === "NO_IDENTITY") return false;
  return ["mismatch", "unverified"].includes(reply.verdict) || reply.page_check === "fail";
}

function sameLook(a, b) {
  return a.text === b.text && a.color === b.color && a.title === b.title;
}

// Sets the tab's badge and title. A navigation gives the tab back the plain look, so a page
// that takes part in nothing needs no call at all.
async function show(tabId, t, look) {
  if (sameLook(look, t.look)) {
    t.shownAt = Date.now();
    return;
  }
  t.look = look;
  try {
    await Promise.all([
      api.action.setBadgeText({ tabId, text: look.text }),
      api.action.setBadgeBackgroundColor({ tabId, color: look.color }),
      api.action.setTitle({ tabId, title: look.title }),
    ]);
  } catch {
    return; // the tab is gone
  }
  t.shownAt = Date.now();
}

function helperLook() {
  if (helper.state === "not-installed") {
    return { text: "", color: "#6e7781", title: "vtapa: the vtapa helper is not installed" };
  }
  return { text: "", color: "#6e7781", title: "vtapa: the vtapa helper is not reachable" };
}

// The question about a tab's next page, asked as its navigation starts, so the answer is
// often there by the time the page commits. Only the committed page's verdict is shown.
const early = new Map(); // tabId -> {url, reply}

function askEarly(tabId, url) {
  const reply = askPatiently({ op: "check", url });
  reply.catch(() => {}); // a navigation that never commits leaves its answer unused
  early.set(tabId, { url, reply });
}

function answerFor(tabId, url) {
  const e = early.get(tabId);
  early.delete(tabId);
  return e && e.url === url ? e.reply : askPatiently({ op: "check", url });
}

// The verdict for the page a tab committed to, shown unless the tab moved on.
async function check(tabId, url, committedAt) {
  const t = tabState(tabId);
  const seq = ++t.seq;
  t.url = url;
  t.host = hostOf(url);
  t.reply = null;
  t.committedAt = committedAt;
  let reply;
  try {
    reply = await answerFor(tabId, url);
  } catch {
    if (t.seq === seq) await show(tabId, t, helperLook());
    t.decidedAt = Date.now();
    return;
  }
  if (t.seq !== seq) return;
  t.reply = reply;
  await show(tabId, t, presentation(reply));
  const hosts = allowed.get(tabId);
  t.redirected = warns(reply) && !(hosts && hosts.has(t.host));
  if (t.redirected) {
    const q = new URLSearchParams({
      url,
      verdict: reply.verdict,
      page_check: reply.page_check,
      site: reply.site ? reply.site.info || reply.site.id : "",
      reason: reply.reason ? reply.reason.text : "",
    });
    await api.tabs.update(tabId, { url: `${WARNING_PAGE}?${q}` }).catch(() => {});
  }
  t.decidedAt = Date.now();
}

api.webNavigation.onBeforeNavigate.addListener((d) => {
  if (d.frameId === 0 && isWebUrl(d.url)) askEarly(d.tabId, d.url);
});

api.webNavigation.onCommitted.addListener((d) => {
  if (d.frameId !== 0) return;
  const t = tabState(d.tabId);
  // Chromium gives a navigated tab the plain look back by itself; a browser that keeps it is
  // told.
  if (!sameLook(t.look, PLAIN)) {
    t.look = PLAIN;
    api.action.setBadgeText({ tabId: d.tabId, text: "" }).catch(() => {});
    api.action.setTitle({ tabId: d.tabId, title: PLAIN.title }).catch(() => {});
  }
  if (isWebUrl(d.url)) {
    check(d.tabId, d.url, d.timeStamp);
    return;
  }
  ++t.seq;
  // The warning page keeps the verdict of the page it stands for.
  if (d.url.startsWith(WARNING_PAGE)) {
    show(d.tabId, t, presentation(t.reply));
    return;
  }
  t.url = "";
  t.host = "";
  t.reply = null;
});

api.tabs.onRemoved.addListener((tabId) => {
  tabs.delete(tabId);
  if (allowed.delete(tabId)) keepAllowed();
  early.delete(tabId);
});

// ---------------------------------------------------------------------------------------
// Updates: daily, and when the person asks.

let lastUpdate = null;

async function update() {
  const reply = await ask({ op: "update" });
  if (reply.last_update) {
    lastUpdate = reply.last_update;
    await api.storage.local.set({ lastUpdate });
  }
  return reply;
}

api.alarms.onAlarm.addListener((alarm) => {
  if (alarm.name === UPDATE_ALARM) update().catch(() => {});
});

async function scheduleUpdates() {
  const existing = await api.alarms.get(UPDATE_ALARM);
  if (!existing) {
    api.alarms.create(UPDATE_ALARM, {
      delayInMinutes: UPDATE_PERIOD_MINUTES,
      periodInMinutes: UPDATE_PERIOD_MINUTES,
    });
  }
}

// ---------------------------------------------------------------------------------------
// The popup and the warning page ask here.

async function popupState(tabId) {
  let status = null;
  try {
    status = await ask({ op: "status" });
    if (status.last_update) lastUpdate = status.last_update;
  } catch {
    // the helper is away: say so, with what is known
  }
  if (!lastUpdate) lastUpdate = (await api.storage.local.get("lastUpdate")).lastUpdate || null;
  const t = tabs.get(tabId);
  return {
    helper: helper.state,
    helperError: helper.error,
    identity: status ? status.identity : null,
    host: t ? t.host : "",
    reply: t ? t.reply : null,
    lastUpdate,
  };
}

async function registerTab(tabId) {
  const t = tabs.get(tabId);
  if (!t || !t.url) return { ok: false, message: "this tab shows no page of a site" };
  const reply = await ask({ op: "register", url: t.url });
  if (reply.registered) await check(tabId, t.url, Date.now());
  return reply;
}

// The person's choices outlive a restart of the background (the browser ends an idle
// service worker) in the session's memory, never on disk.
function keepAllowed() {
  const kept = Object.fromEntries([...allowed].map(([tabId, hosts]) => [tabId, [...hosts]]));
  return api.storage.session.set({ allowed: kept }).catch(() => {});
}

async function restoreAllowed() {
  const { allowed: kept } = await api.storage.session.get("allowed").catch(() => ({}));
  for (const [tabId, hosts] of Object.entries(kept || {})) allowed.set(Number(tabId), new Set(hosts));
}

async function continueAnyway(tabId, url) {
  let hosts = allowed.get(tabId);
  if (!hosts) allowed.set(tabId, (hosts = new Set()));
  hosts.add(hostOf(url));
  await keepAllowed();
  return api.tabs.update(tabId, { url });
}

api.runtime.onMessage.addListener((message, sender, respond) => {
  const from = sender.tab ? sender.tab.id : undefined;
  const work = {
    "popup-state": () => popupState(message.tabId),
    register: () => registerTab(message.tabId),
    update: () => update(),
    continue: () => continueAnyway(from, message.url).then(() => ({ ok: true })),
  }[message && message.type];
  if (!work) return false;
  work().then(respond, (e) => respond({ ok: false, message: String(e.message || e) }));
  return true; // the answer comes later
});

// The state, for the browser's console and the tests.
globalThis.vtapa = { helper, tabs, allowed };

connect();
scheduleUpdates();
restoreAllowed();
