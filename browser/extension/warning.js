// The warning page a tab is sent to when its site failed to prove itself: what was found,
// "Go back", and "Continue anyway" for this tab and site until the tab closes.
"use strict";

const api = globalThis.browser ?? globalThis.chrome;
const $ = (id) => document.getElementById(id);
const q = new URLSearchParams(location.search);
const url = q.get("url") || "";
const site = q.get("site") || "the site it names";

const found = {
  mismatch: `The server of ${site} gave a wrong proof: it does not know the secret you gave ${site} when you registered.`,
  unverified: `The server behind this page did not prove that it is ${site}.`,
}[q.get("verdict")] ||
  (q.get("page_check") === "fail"
    ? `This page does not serve the check file ${site} publishes: it may be a copy.`
    : `vtapa could not confirm that this is ${site}.`);

$("headline").textContent = `This may not be ${site}`;
$("found").textContent = found;
$("reason").textContent = q.get("reason") ? `What vtapa found: ${q.get("reason")}` : "";
$("url").textContent = url;

$("back").addEventListener("click", () => {
  // Back past the page that was warned about; a tab that had nothing before it is emptied.
  if (history.length > 2) history.go(-2);
  else location.replace("about:blank");
});

$("continue").addEventListener("click", () => {
  api.runtime.sendMessage({ type: "continue", url });
});
