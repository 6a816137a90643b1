// What the browser scripts share: waits on the extension's state, its badge, and the
// "ok"/"not ok" lines the driving test reads. An inspector is anything whose evaluate(fn, arg)
// runs fn where the extension's APIs are: Chromium's service worker, or an extension page in
// Firefox, from which the background's state is reached through runtime.getBackgroundPage().
import path from "node:path";

export const WAIT_MS = 20000;
export const WARNING_PAGE = "/warning.html";

// Polls fn (in the extension's background) until it gives something truthy.
export async function until(inspector, what, fn, arg) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const value = await inspector.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The tab the background saw commit to url, once its verdict is shown and acted on.
export function shown(inspector, url, after = 0) {
  return until(
    inspector,
    `the verdict for ${url}`,
    async ([url, after]) => {
      // The background's state: in the service worker itself, or from an extension page.
      const vtapa = globalThis.vtapa ?? (await browser.runtime.getBackgroundPage()).vtapa;
      for (const [tabId, t] of vtapa.tabs)
        if (t.url === url && t.reply && t.decidedAt > after) return { tabId, ...t };
      return null;
    },
    [url, after],
  );
}

export function badge(inspector, tabId) {
  return inspector.evaluate(
    async (tabId) => ({
      text: await (globalThis.browser ?? chrome).action.getBadgeText({ tabId }),
      title: await (globalThis.browser ?? chrome).action.getTitle({ tabId }),
    }),
    tabId,
  );
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

export let failures = 0;
export function expect(what, actual, expected) {
  const ok = typeof expected === "function" ? expected(actual) : actual === expected;
  console.log(`${ok ? "ok" : "not ok"} - ${what}${ok ? "" : `: got ${JSON.stringify(actual)}`}`);
  if (!ok) failures++;
}

export async function screenshot(page, name) {
  if (!process.env.VTAPA_SCREENSHOTS) return;
  await page.screenshot({ path: path.join(process.env.VTAPA_SCREENSHOTS, name) });
}


// Counts a failure that is not a comparison (an exception) and gives the exit status.
export function failed(e) {
  console.log(`not ok - ${e.stack || e}`);
  failures++;
}
