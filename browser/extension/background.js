// SPDX-License-Identifier: Apache-2.0
// The extension's background: one native port to `vtapa browser-host`, the verdict of every
// top-level navigation shown as the tab's badge and title, the warning page for a site that
// fails to prove itself or could not be checked, the popup's questions, and the daily update.
//
// The same file runs as Chromium's service worker and as Firefox's background script.
"use strict";

if (typeof importScripts === "function") importScripts("words.js");

const api = globalThis.browser ?? globalThis.chrome;
const { describe } = globalThis.vtapaWords;

const HOST_NAME = "com.kestrelmont.vtapa";
// The helper gives up on a check 5 s after it arrived; this is the backstop for a reply
// that never comes at all.
const CHECK_DEADLINE_MS = 8000;
const LISTED_DEADLINE_MS = 2000;
const REQUEST_TIMEOUT_MS = 60000; // register, update, status
const RECONNECT_FIRST_MS = 1000;
const RECONNECT_MAX_MS = 60000;
const BUSY_DELAY_MS = 250;
// What is sent of a longer address is cut here: still over the helper's limit of 8192, so it
// knows the address was too long, and far below the 1 MiB a message may hold.
const MAX_SENT_URL = 16384;
const UPDATE_ALARM = "vtapa-daily-update";
const UPDATE_PERIOD_MINUTES = 24 * 60;
const WARNING_PAGE = api.runtime.getURL("warning.html");

// ---------------------------------------------------------------------------------------
// Addresses: one reading, the browser's own URL parser. The helper is sent only what is
// rebuilt from the parts: scheme, host (lower case, one trailing dot removed; the parser
// already gives IDN in ASCII and IPv4 as a dotted quad), a port that is not the default,
// and the path. User information, the query and the fragment never leave the browser.

// {target, host, hiddenHost} for an http or https address, else null. hiddenHost: the
// authority had an "@", so the text before it (which may look like another site's name) is
// not the host the page comes from.
function examine(raw) {
  let u;
  try {
    u = new URL(raw);
  } catch {
    return null;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return null;
  let host = u.hostname.toLowerCase();
  if (host.endsWith(".")) host = host.slice(0, -1);
  if (!host) return null;
  let target = `${u.protocol}//${host}${u.port ? `:${u.port}` : ""}${u.pathname}`;
  if (target.length > MAX_SENT_URL) target = target.slice(0, MAX_SENT_URL);
  const authority = /^\s*[a-z][a-z0-9+.-]*:[/\\]*([^/\\?#]*)/i.exec(raw);
  const hiddenHost = u.username !== "" || u.password !== "" || (!!authority && authority[1].includes("@"));
  return { target, host, hiddenHost };
}

// ---------------------------------------------------------------------------------------
// The helper: one port, requests matched to replies by id, reconnection with back-off.

const helper = {
  port: null,
  state: "connecting", // "connected", "not-installed", "unreachable"
  error: "",
  nextId: 1,
  pending: new Map(), // id -> {resolve, reject, timer}
  heardAt: 0, // when the helper last sent anything
  delay: RECONNECT_FIRST_MS,
  retry: null,
};

const isOff = () => helper.state === "not-installed" || helper.state === "unreachable";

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
  port.onMessage.addListener((m) => answered(port, m));
  port.onDisconnect.addListener((p) => {
    if (helper.port !== port) return;
    const why =
      (p && p.error && p.error.message) ||
      (api.runtime.lastError && api.runtime.lastError.message) ||
      "the helper ended";
    lost(why);
  });
  // The first answer says the helper runs.
  ask({ op: "status" }).catch(() => {});
}

function lost(why) {
  if (helper.port) {
    try {
      helper.port.disconnect();
    } catch {
      // gone already
    }
  }
  helper.port = null;
  helper.error = why;
  helper.state = notInstalled(why) ? "not-installed" : "unreachable";
  const pending = [...helper.pending.values()];
  helper.pending.clear();
  for (const p of pending) {
    clearTimeout(p.timer);
    p.reject(Object.assign(new Error(`the vtapa helper stopped: ${why}`), { lost: true }));
  }
  // Back off: 1 s, 2 s, 4 s ... a minute between attempts while the helper stays away.
  if (!helper.retry) {
    helper.retry = setTimeout(connect, helper.delay);
    helper.delay = Math.min(helper.delay * 2, RECONNECT_MAX_MS);
  }
  helperChanged();
}

function answered(port, message) {
  if (helper.port !== port) return;
  helper.heardAt = Date.now();
  helper.error = "";
  helper.delay = RECONNECT_FIRST_MS;
  if (helper.state !== "connected") {
    helper.state = "connected";
    helperChanged();
  }
  const p = helper.pending.get(message && message.id);
  if (!p) return;
  helper.pending.delete(message.id);
  clearTimeout(p.timer);
  p.resolve(message);
}

// A request and its reply. It fails (with .lost) when the helper is away or goes, and when
// no reply comes within ms; a helper that has said nothing at all since is taken for stuck
// and started again.
function ask(request, ms = REQUEST_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    if (!helper.port) {
      reject(Object.assign(new Error(helper.error || "the vtapa helper is not running"), { lost: true }));
      return;
    }
    const id = helper.nextId++;
    const sentAt = Date.now();
    const timer = setTimeout(() => {
      helper.pending.delete(id);
      reject(Object.assign(new Error("the vtapa helper did not answer in time"), { lost: true }));
      if (helper.port && helper.state === "connected" && helper.heardAt < sentAt)
        lost("the vtapa helper stopped answering");
    }, Math.max(ms, 1));
    helper.pending.set(id, { resolve, reject, timer });
    try {
      helper.port.postMessage({ ...request, id });
    } catch (e) {
      helper.pending.delete(id);
      clearTimeout(timer);
      reject(Object.assign(e, { lost: true }));
    }
  });
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The check of a page, within one deadline: asked again a little later while the helper
// is busy.
async function askCheck(tabId, target) {
  const until = Date.now() + CHECK_DEADLINE_MS;
  for (let attempt = 1; ; ++attempt) {
    const reply = await ask({ op: "check", url: target, tab: tabId }, until - Date.now());
    if (reply.error !== "busy" || Date.now() + BUSY_DELAY_MS * attempt >= until) return reply;
    await pause(BUSY_DELAY_MS * attempt);
  }
}

function quietly(promise) {
  promise.catch(() => {}); // a question whose answer nobody waits for any more
  return promise;
}

// ---------------------------------------------------------------------------------------
// Tabs: the page each shows, what the helper said about it, and where the person chose to
// continue anyway. Kept in memory only: no visited URL is ever stored.

// tabId -> {
//   url        the committed page's address (the warning page keeps standing for it)
//   page       examine(url)
//   seq        counts the tab's pages, so an answer for an earlier one is dropped
//   phase      "checking", "done" (reply holds the helper's verdict), "lost" (no answer: the
//              helper went or never replied; asked again when it is back) or "failed" (the
//              helper refused the question: failure says why)
//   listed     whether the host is a site in a directory (null: not known)
//   reply, failure, kind (what the page was taken for), warnedAs (the kind the warning page
//   shows, "" when the tab is not sent there), previous (the last page the tab showed on
//   another host, where "Go back" leads), look (the badge set),
//   committedAt, shownAt, decidedAt, lostAt: times of the commit, of the badge being set, of
//   the verdict acted on, of a check being lost
// }
const tabs = new Map();
const allowed = new Map(); // tabId -> Set of hosts the person continued to
// Whether a host is a site in a directory, and its site's name, as the helper last said:
// what a tab shows when the helper cannot answer. Hosts of directory sites only; memory only.
const known = new Map(); // host -> {listed, site}

// Sites whose server answered "enabled" where this browser held a record: the library
// then forgot the record, so the next check of the site finds this browser unregistered.
// Anyone at the site's address can send that answer, so the site stays "could not verify"
// (with the first answer's reason) until this browser registers there again. Site
// identifiers only; in the session's memory, never on disk.
const forgotten = new Map(); // site id -> the reason of the answer

function forgetting(reply) {
  const id = reply.site && reply.site.id;
  if (!id) return reply;
  if (reply.reason && reply.reason.name === "RECORD_DROPPED") {
    forgotten.set(id, reply.reason);
    keepSession();
  } else if (reply.verdict === "unregistered" && forgotten.has(id)) {
    return { ...reply, verdict: "unverified", reason: forgotten.get(id) };
  } else if (reply.verdict === "genuine" && forgotten.delete(id)) {
    keepSession();
  }
  return reply;
}

function tabState(tabId) {
  let t = tabs.get(tabId);
  if (!t) {
    t = {
      url: "", page: null, seq: 0, phase: "done", listed: null, reply: null, failure: "",
      kind: "blank", warnedAs: "", previous: "", look: null, replacing: false,
      committedAt: 0, shownAt: 0, decidedAt: 0, lostAt: 0,
    };
    tabs.set(tabId, t);
  }
  return t;
}

// A tab's page moved to another tab id (a discarded tab comes back under a new one).
function moveTab(from, to) {
  if (from === to) return;
  for (const map of [tabs, allowed, early]) {
    if (map.has(from)) {
      map.set(to, map.get(from));
      map.delete(from);
    }
  }
  keepSession();
}

// The tab's id now (it changes when its page is replaced by the warning page), or null for
// a state no tab holds any more.
function idOf(t) {
  for (const [id, s] of tabs) if (s === t) return id;
  return null;
}

function isWebUrl(url) {
  return /^https?:\/\//i.test(url);
}

function siteOf(t) {
  const s = t.reply && t.reply.site;
  if (s) return s.info || s.id;
  const k = t.page && known.get(t.page.host);
  return (k && k.site) || "";
}

function listedNow(t) {
  if (t.listed !== null) return t.listed;
  if (t.reply && t.reply.verdict) return t.reply.verdict !== "not-participating";
  const k = t.page && known.get(t.page.host);
  return k ? k.listed : null;
}

function remember(host, listed, site) {
  if (!listed) {
    known.delete(host);
    return;
  }
  const k = known.get(host) || { listed: true, site: "" };
  if (site) k.site = site;
  known.set(host, k);
}

// What the page is taken for (a kind of words.js).
function kindOf(t) {
  if (!t.page) return "blank";
  const listed = listedNow(t);
  if (t.phase === "checking") return listed === true ? "checking" : listed === false ? "none" : "waiting";
  if (t.phase !== "done") {
    // Never shown like a site in no directory: a listed site that could not be checked
    // could not be verified.
    if (listed === true) return "unverifiable";
    if (listed === false) return "none";
    return isOff() ? "off" : "unchecked";
  }
  const r = t.reply;
  const reason = (r.reason && r.reason.name) || "";
  if (r.verdict === "unverified" && reason === "NO_IDENTITY") return "no-identity";
  if (r.verdict === "mismatch") return "mismatch";
  if (r.verdict === "unverified") {
    if (r.reason && r.reason.unproven) return "unproven";
    if (reason.startsWith("AUTH_")) return "impostor";
    if (reason === "ADDRESS_OUTSIDE_SITE") return "elsewhere";
    return "unverifiable";
  }
  if (r.page_check === "fail") return "copy";
  if (["genuine", "unregistered", "declined"].includes(r.verdict)) return r.verdict;
  // A name before an "@" made the address look like another site's: the page comes from a
  // site vtapa knows nothing about, and is warned about as such.
  if (r.verdict === "not-participating") return t.page.hiddenHost ? "hidden" : "none";
  return listed ? "unverifiable" : "unchecked";
}

function viewOf(t) {
  return {
    kind: t.kind,
    site: siteOf(t),
    host: t.page ? t.page.host : "",
    hiddenHost: !!(t.page && t.page.hiddenHost),
    reason: t.reply && t.reply.reason ? t.reply.reason : null,
    failure: t.failure,
    helper: helper.state,
  };
}

// The badge of a tab: its page's, or "off" while the helper is away unless it warns.
function lookOf(t) {
  const words = describe(viewOf(t));
  if (isOff() && !words.warn) return describe({ kind: "off", helper: helper.state }).badge;
  return words.badge;
}

function sameLook(a, b) {
  return !!a && !!b && a.text === b.text && a.color === b.color && a.title === b.title;
}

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

// The badge of every tab the browser opens while the helper is away.
function showHelper() {
  const off = describe({ kind: "off", helper: helper.state }).badge;
  const look = isOff() ? off : { text: "", color: "#6e7781", title: "vtapa" };
  return Promise.all([
    api.action.setBadgeText({ text: look.text }),
    api.action.setBadgeBackgroundColor({ color: look.color }),
    api.action.setTitle({ title: look.title }),
  ]).catch(() => {});
}

// The helper came or went: every tab's badge says so (a tab vtapa holds nothing about shows
// the browser-wide one), and a tab whose check was lost is checked again once it is back.
async function helperChanged() {
  await showHelper();
  for (const [tabId, t] of [...tabs]) {
    if (helper.state === "connected" && t.phase === "lost" && t.page) check(tabId, t.url, t.committedAt, true);
    else present(tabId, t);
  }
}

function warningUrl(t) {
  const v = viewOf(t);
  const q = new URLSearchParams({
    url: t.url,
    kind: v.kind,
    site: v.site,
    host: v.host,
    hidden: v.hiddenHost ? "1" : "",
    reason: v.reason ? v.reason.text || "" : "",
    name: v.reason ? v.reason.name || "" : "",
    failure: v.failure || "",
  });
  return `${WARNING_PAGE}?${q}`;
}

// Brings the warning page up in the tab in a way the page cannot stop with a "leave this
// page?" question (beforeunload): a discarded tab runs no handler of its page (Chromium,
// which gives the discarded tab a new id). Where the browser keeps such a page, or the tab
// in front, from being discarded (Firefox), the warning opens in a new tab in the page's
// place and in front. Gives the id of the tab that shows the warning.
async function replaceWithWarning(tabId, url) {
  // The browser may bring the discarded page back before the warning replaces it (a reload:
  // its person's touch, which the "leave?" question needs, is gone).
  const t = tabs.get(tabId);
  if (t) t.replacing = true;
  try {
    const d = await api.tabs.discard(tabId);
    if (d && d.discarded) {
      moved(tabId, d.id);
      await api.tabs.update(d.id, { url });
      return d.id;
    }
  } catch {
    // not discarded: below
  }
  const tab = await api.tabs.get(tabId);
  const created = await api.tabs.create({ url, index: tab.index, windowId: tab.windowId, active: tab.active });
  moved(tabId, created.id);
  // Behind the warning now, the page's tab is discarded and closed; one whose page would ask
  // first is left where it is (any attempt to unload it brings it to the front with its
  // question), still marked "!".
  await api.tabs.discard(tabId).catch(() => {});
  const left = await api.tabs.get(tabId).catch(() => null);
  if (left && left.discarded) quietly(api.tabs.remove(tabId));
  return created.id;
}

function moved(from, to) {
  moveTab(from, to);
  const t = tabs.get(to);
  if (t) {
    t.look = null;
    show(to, t, lookOf(t));
  }
}

// The badge for the tab's page, and the warning page when it warns; a warning page whose
// page was checked again and passed gives the page back.
async function present(tabId, t) {
  tabId = idOf(t);
  // A state put in the place of another: the browser told of the replaced tab's page under
  // the new id before the move.
  if (tabId === null) return;
  const kind = kindOf(t);
  t.kind = kind;
  await show(tabId, t, lookOf(t));
  const words = describe(viewOf(t));
  const hosts = allowed.get(tabId);
  const warn = words.warn && !(hosts && hosts.has(t.page.host));
  if (warn && t.warnedAs !== kind) {
    const first = !t.warnedAs;
    t.warnedAs = kind;
    try {
      if (first) tabId = await replaceWithWarning(tabId, warningUrl(t));
      else await api.tabs.update(tabId, { url: warningUrl(t) });
    } catch {
      // the tab is gone
    }
  } else if (!warn && t.warnedAs && t.phase === "done") {
    t.warnedAs = "";
    quietly(api.tabs.update(tabId, { url: t.url }));
  }
  if (t.phase !== "checking") t.decidedAt = Date.now();
}

// The questions about a tab's next page, asked as its navigation starts, so the answers
// are often there by the time the page commits. Only the committed page's verdict is shown.
const early = new Map(); // tabId -> {target, listed, reply}

function askAbout(tabId, target) {
  const q = {
    target,
    pending: true,
    listed: quietly(ask({ op: "listed", url: target }, LISTED_DEADLINE_MS)),
    reply: quietly(askCheck(tabId, target)),
  };
  q.reply.finally(() => (q.pending = false)).catch(() => {});
  return q;
}

function questionsFor(tabId, target) {
  const e = early.get(tabId);
  early.delete(tabId);
  return e && e.target === target ? e : askAbout(tabId, target);
}

// Checks the page a tab committed to (again: the same page, once the helper is back) and
// shows the verdict unless the tab moved on.
async function check(tabId, url, committedAt, again = false) {
  const t = tabState(tabId);
  const page = examine(url);
  if (!again) {
    // "Go back" leads to the last page on another host that was not itself warned about.
    if (t.page && t.page.host !== page.host && !t.warnedAs) t.previous = t.url;
    t.warnedAs = "";
    t.committedAt = committedAt;
  }
  const seq = ++t.seq;
  Object.assign(t, { url, page, phase: "checking", listed: null, reply: null, failure: "", decidedAt: 0 });
  const q = again ? askAbout(tabId, page.target) : questionsFor(tabId, page.target);
  q.listed.then(
    (r) => {
      if (t.seq !== seq || !r.ok || typeof r.listed !== "boolean") return;
      t.listed = r.listed;
      remember(page.host, r.listed, "");
      if (t.phase === "checking") present(tabId, t);
    },
    () => {},
  );
  present(tabId, t);
  let reply = null;
  let failure = "";
  let gone = false;
  for (let reply_ = q.reply, lostOnce = false; ; ) {
    reply = null;
    try {
      reply = await reply_;
    } catch (e) {
      failure = String(e.message || e);
      gone = !!e.lost;
    }
    if (t.seq !== seq) return;
    // A newer question about this tab took this one's place at the helper (this page is
    // still the tab's), or the question was lost while the helper was away and it is back
    // by now: asked again.
    const backAlready = gone && !lostOnce && helper.state === "connected";
    if ((reply && reply.error === "superseded") || backAlready) {
      lostOnce = lostOnce || backAlready;
      gone = false;
      reply_ = askCheck(idOf(t) ?? tabId, page.target);
      continue;
    }
    break;
  }
  if (reply && reply.ok) {
    t.phase = "done";
    t.reply = forgetting(reply);
    remember(page.host, reply.verdict !== "not-participating", reply.site && (reply.site.info || reply.site.id));
  } else if (reply) {
    t.phase = "failed";
    t.failure = reply.message || reply.error || "";
  } else {
    t.phase = gone ? "lost" : "failed";
    t.failure = failure;
    if (gone) t.lostAt = Date.now();
  }
  await present(tabId, t);
}

api.webNavigation.onBeforeNavigate.addListener((d) => {
  if (d.frameId !== 0 || !isWebUrl(d.url)) return;
  const page = examine(d.url);
  if (!page) return;
  // The same page asked about again while the first question is still open (the browser
  // starts some navigations twice) is not asked twice.
  const e = early.get(d.tabId);
  if (!e || e.target !== page.target || !e.pending) early.set(d.tabId, askAbout(d.tabId, page.target));
});

api.webNavigation.onCommitted.addListener((d) => {
  if (d.frameId !== 0) return;
  const t = tabState(d.tabId);
  // Chromium gives a navigated tab the browser-wide badge back by itself; what the badge
  // shows is set again below either way.
  t.look = null;
  // The discarded page brought back under the warning (with the history it pushed).
  if (t.replacing && d.transitionType === "reload" && isWebUrl(d.url)) {
    early.delete(d.tabId);
    return;
  }
  t.replacing = false;
  if (isWebUrl(d.url) && examine(d.url)) {
    check(d.tabId, d.url, d.timeStamp);
    return;
  }
  early.delete(d.tabId);
  // The warning page keeps the verdict of the page it stands for.
  if (d.url.startsWith(WARNING_PAGE)) {
    show(d.tabId, t, lookOf(t));
    return;
  }
  ++t.seq;
  Object.assign(t, { url: "", page: null, phase: "done", reply: null, listed: null, failure: "", warnedAs: "" });
  present(d.tabId, t);
});

api.tabs.onRemoved.addListener((tabId) => {
  tabs.delete(tabId);
  if (allowed.delete(tabId)) keepSession();
  early.delete(tabId);
});

if (api.tabs.onReplaced) api.tabs.onReplaced.addListener((added, removed) => moveTab(removed, added));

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
  if (helper.port) {
    try {
      status = await ask({ op: "status" }, 3000);
      if (status.last_update) lastUpdate = status.last_update;
    } catch {
      // the helper is away: say so, with what is known
    }
  }
  if (!lastUpdate) lastUpdate = (await api.storage.local.get("lastUpdate")).lastUpdate || null;
  const t = tabs.get(tabId) || tabState(tabId);
  const view = viewOf(t);
  if (isOff() && !describe(view).warn) view.kind = "off";
  return {
    helper: helper.state,
    helperError: helper.error,
    identity: status ? status.identity : null,
    verifiedUpdates: status ? status.verified_updates || null : null,
    view,
    lastUpdate,
  };
}

async function registerTab(tabId) {
  const t = tabs.get(tabId);
  if (!t || !t.page) return { ok: false, message: "this tab shows no page of a site" };
  const reply = await ask({ op: "register", url: t.page.target });
  if (reply.registered) {
    if (reply.site && forgotten.delete(reply.site.id)) await keepSession();
    await check(tabId, t.url, t.committedAt, true);
  }
  return reply;
}

// The person's choices and the forgotten sites outlive a restart of the background (the
// browser ends an idle service worker) in the session's memory, never on disk.
function keepSession() {
  const kept = Object.fromEntries([...allowed].map(([tabId, hosts]) => [tabId, [...hosts]]));
  return api.storage.session
    .set({ allowed: kept, forgotten: Object.fromEntries(forgotten) })
    .catch(() => {});
}

async function restoreSession() {
  const kept = await api.storage.session.get(["allowed", "forgotten"]).catch(() => ({}));
  for (const [tabId, hosts] of Object.entries(kept.allowed || {})) allowed.set(Number(tabId), new Set(hosts));
  for (const [id, reason] of Object.entries(kept.forgotten || {})) forgotten.set(id, reason);
}

async function continueAnyway(tabId) {
  const t = tabs.get(tabId);
  if (!t || !t.page) return;
  let hosts = allowed.get(tabId);
  if (!hosts) allowed.set(tabId, (hosts = new Set()));
  hosts.add(t.page.host);
  await keepSession();
  await api.tabs.update(tabId, { url: t.url });
}

// "Go back": away from the warned page, whatever history it made: to the last page the tab
// showed on another host, else an empty page.
function leave(tabId) {
  const t = tabs.get(tabId);
  const to = t && t.previous ? t.previous : "about:blank";
  return api.tabs.update(tabId, { url: to });
}

api.runtime.onMessage.addListener((message, sender, respond) => {
  const from = sender.tab ? sender.tab.id : undefined;
  const work = {
    "popup-state": () => popupState(message.tabId),
    register: () => registerTab(message.tabId),
    update: () => update(),
    continue: () => continueAnyway(from).then(() => ({ ok: true })),
    leave: () => leave(from).then(() => ({ ok: true })),
    close: () => api.tabs.remove(from).then(() => ({ ok: true })),
  }[message && message.type];
  if (!work) return false;
  work().then(respond, (e) => respond({ ok: false, message: String(e.message || e) }));
  return true; // the answer comes later
});

// The state, for the browser's console and the tests.
globalThis.vtapa = { helper, tabs, allowed, known, forgotten };

connect();
scheduleUpdates();
restoreSession();
