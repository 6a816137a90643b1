// The popup: the verdict of the active tab's page and its site, "Register here" for a site
// this client has not registered at, and the data update.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const $ = (id) => document.getElementById(id);

// The headline, the detail and the mark for what the helper said about the page.
function describe(state) {
  if (state.helper === "not-installed") {
    return {
      kind: "warning",
      mark: "×",
      headline: "The vtapa helper is not installed",
      detail: "Install vtapa and run: vtapa browser install",
    };
  }
  const r = state.reply;
  if (!r) {
    if (state.helper !== "connected") {
      return { kind: "", mark: "…", headline: "The vtapa helper is not reachable",
               detail: state.helperError || "It is started again shortly." };
    }
    return { kind: "", mark: "–", headline: "No page to check", detail: "This tab shows no web page." };
  }
  if (!r.ok) return { kind: "", mark: "?", headline: "This page could not be checked", detail: r.message };
  const site = r.site ? r.site.info || r.site.id : "";
  const reason = r.reason ? r.reason.text : "";
  if (r.verdict === "unverified" && r.reason && r.reason.name === "NO_IDENTITY") {
    return { kind: "", mark: "?", headline: "vtapa is not set up yet", detail: reason };
  }
  if (r.verdict === "mismatch") {
    return { kind: "warning", mark: "!", headline: `This may not be ${site}`,
             detail: "The site's server gave a wrong proof." };
  }
  if (r.verdict === "unverified") {
    return { kind: "warning", mark: "!", headline: `This may not be ${site}`, detail: reason };
  }
  if (r.page_check === "fail") {
    return { kind: "warning", mark: "!", headline: `This may not be ${site}`,
             detail: "The site does not serve the check file it must serve now." };
  }
  switch (r.verdict) {
    case "genuine":
      return { kind: "genuine", mark: "OK", headline: `Genuine: ${site}`,
               detail: "The site's server proved it knows the secret you gave it." };
    case "unregistered":
      return { kind: "unregistered", mark: "REG", headline: `${site} takes part`,
               detail: "You have not registered here yet." };
    case "declined":
      return { kind: "", mark: "-", headline: `${site} declined the check`, detail: reason };
    default:
      return { kind: "", mark: "–", headline: "This site takes part in nothing",
               detail: "vtapa has nothing to say about it." };
  }
}

function render(state) {
  const d = describe(state);
  $("verdict").className = `verdict ${d.kind}`;
  $("mark").textContent = d.mark;
  $("headline").textContent = d.headline;
  $("detail").textContent = d.detail || "";
  const r = state.reply;
  const site = r && r.ok && r.site ? r.site : null;
  $("site").hidden = !state.host;
  $("site").textContent = site ? `${state.host} · ${site.id}` : state.host;
  $("register").hidden = !(r && r.ok && r.verdict === "unregistered");
  const u = state.lastUpdate;
  $("last-update").textContent = u
    ? `Last update: ${new Date(u.time).toLocaleString()}, ${u.result}`
    : "Last update: none yet";
  $("update-now").disabled = state.helper === "not-installed";
}

function say(text) {
  $("message").hidden = !text;
  $("message").textContent = text || "";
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
