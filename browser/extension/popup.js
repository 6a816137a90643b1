// SPDX-License-Identifier: Apache-2.0
// The popup: what vtapa makes of the active tab's page (the words of words.js), registering
// where the site takes part and this browser is not (or no longer) registered, with what
// registering does and when not to, and the data update.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const { describe } = globalThis.vtapaWords;
const $ = (id) => document.getElementById(id);

// The class of the popup's mark for a kind.
function tone(kind, words) {
  if (words.warn) return "warning";
  if (kind === "genuine" || kind === "unregistered") return kind;
  return "";
}

function fill(id, text) {
  $(id).hidden = !text;
  $(id).textContent = text || "";
}

function render(state) {
  const v = state.view;
  const words = describe(v);
  $("verdict").className = `verdict ${tone(v.kind, words)}`;
  $("mark").textContent = words.badge.text || "–";
  $("headline").textContent = words.headline;
  $("what").textContent = words.what || "";
  fill("hidden", words.hidden);
  fill("todo", words.todo);
  $("registering").hidden = !words.register;
  $("register").hidden = !words.register;
  $("register-note").textContent = words.register || "";
  $("register").textContent = words.registerButton || "Register";
  const site = v.site ? `${vtapaWords.siteName(v)} (${v.site})` : "";
  const where = v.host ? `Address: ${v.host}${site ? ` · site: ${site}` : ""}` : "";
  $("site").textContent = where;
  $("why").textContent = v.kind === "off" ? state.helperError || "" : words.details;
  $("details").hidden = !where && !$("why").textContent;
  const u = state.lastUpdate;
  $("last-update").textContent = u
    ? `Last update: ${new Date(u.time).toLocaleString()}, ${u.result}`
    : "Last update: none yet";
  $("update-now").disabled = state.helper !== "connected";
  fill("stale", staleness(state.verifiedUpdates));
}

// Signed lists of sites that have not been renewed for too long: an attacker may be keeping
// newer ones away.
function staleness(verified) {
  if (!verified) return "";
  if (verified.trust === "unusable")
    return "vtapa cannot check its lists of sites: the file of keys that signs them is damaged. Reinstall vtapa.";
  if (!verified.stale) return "";
  const since = verified.since ? ` since ${new Date(verified.since).toLocaleString()}` : "";
  return `vtapa's lists of sites are out of date: no newer signed lists could be had${since}. ` +
    "Press Update now; if this stays, ask whoever looks after this computer.";
}

function say(text) {
  fill("message", text);
}

let tabId;

async function refresh() {
  render(await api.runtime.sendMessage({ type: "popup-state", tabId }));
}

$("register").addEventListener("click", async () => {
  $("register").disabled = true;
  say("Registering…");
  const reply = await api.runtime.sendMessage({ type: "register", tabId });
  say(reply.registered ? "Registered." : `Not registered: ${reply.reason ? reply.reason.text : reply.message}`);
  $("register").disabled = false;
  await refresh();
});

$("update-now").addEventListener("click", async () => {
  $("update-now").disabled = true;
  say("Updating…");
  const reply = await api.runtime.sendMessage({ type: "update" });
  say(reply.updated ? "Up to date." : `The update failed${reply.last_update && reply.last_update.text ? `: ${reply.last_update.text}` : ""}.`);
  await refresh();
});

(async () => {
  const [tab] = await api.tabs.query({ active: true, currentWindow: true });
  tabId = tab ? tab.id : undefined;
  await refresh();
  document.body.dataset.ready = "1";
})();
