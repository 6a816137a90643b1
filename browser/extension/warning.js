// SPDX-License-Identifier: Apache-2.0
// The warning page a tab is sent to when its page's site failed to prove itself or could not
// be checked: what happened and what to do now (words.js), "Go back" (away from the page,
// whatever history it made), "Close tab", and under "Details" the technical reason and
// opening the page anyway for this tab.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const { describe } = globalThis.vtapaWords;
const $ = (id) => document.getElementById(id);
const q = new URLSearchParams(location.search);

const view = {
  kind: q.get("kind") || "unverifiable",
  site: q.get("site") || "",
  host: q.get("host") || "",
  hiddenHost: q.get("hidden") === "1",
  reason: q.get("name") || q.get("reason") ? { name: q.get("name") || "", text: q.get("reason") || "" } : null,
  failure: q.get("failure") || "",
};
const words = describe(view);

document.title = `vtapa: ${words.headline}`;
$("headline").textContent = words.headline;
$("what").textContent = words.what;
$("hidden").hidden = !words.hidden;
$("hidden").textContent = words.hidden;
$("todo").textContent = words.todo || "";
$("why").textContent = words.details;
// The address without what hid its host (a password among it).
$("url").textContent = (() => {
  try {
    const u = new URL(q.get("url") || "");
    u.username = "";
    u.password = "";
    return u.href;
  } catch {
    return "";
  }
})();

$("back").addEventListener("click", () => api.runtime.sendMessage({ type: "leave" }));
$("close").addEventListener("click", () => api.runtime.sendMessage({ type: "close" }));
$("continue").addEventListener("click", () => api.runtime.sendMessage({ type: "continue" }));
