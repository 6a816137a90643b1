// SPDX-License-Identifier: Apache-2.0
// What the browser scripts share: waits on the extension's state, its badge, the pages of a
// listed site whose server never answers, the table of address forms, the requests that
// change what answers at pay.test's address, and the "ok"/"not ok" lines the driving test
// reads. An inspector is anything whose evaluate(fn, arg) runs fn where the extension's APIs
// are: Chromium's service worker, or an extension page in Firefox, from which the
// background's state is reached through runtime.getBackgroundPage().
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";

export const WAIT_MS = 20000;
export const WARNING_PAGE = "/warning.html";
export const sites = JSON.parse(process.env.VTAPA_SITES);
export const hosts = JSON.parse(process.env.VTAPA_HOSTS || "{}");
// The test of the script to run: all of them when empty.
export const part = process.env.VTAPA_PART || "";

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

// The background's state of the tab that committed to url: once its verdict is decided
// after the time after, or (with phase) once it is in that phase.
export async function shown(inspector, url, after = 0, phase = "") {
  try {
    return await waitShown(inspector, url, after, phase);
  } catch (e) {
    // What the tabs show instead.
    const seen = await inspector.evaluate(async () => {
      const vtapa = globalThis.vtapa ?? (await browser.runtime.getBackgroundPage()).vtapa;
      return [...vtapa.tabs].map(([id, t]) => `${id}: ${t.url.slice(0, 100)} ${t.phase} ${t.kind}`);
    });
    throw new Error(`${e.message}; the tabs: ${seen.join("; ")}`);
  }
}

function waitShown(inspector, url, after, phase) {
  return until(
    inspector,
    `the verdict for ${url}`,
    async ([url, after, phase]) => {
      const vtapa = globalThis.vtapa ?? (await browser.runtime.getBackgroundPage()).vtapa;
      for (const [tabId, t] of vtapa.tabs) {
        if (t.url !== url) continue;
        if (phase ? t.phase === phase : t.phase !== "checking" && t.decidedAt > after) {
          return { tabId, ...t, page: t.page, reply: t.reply };
        }
      }
      return null;
    },
    [url, after, phase],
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

// The warning page that stands for url, once it is shown (in whatever tab holds it now).
// What a tab shows is asked of the tab itself: the driver may not have seen a tab that the
// extension opened navigate.
export async function warningFor(browser, url) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    for (const target of browser.targets()) {
      if (target.type() !== "page") continue;
      try {
        const page = await target.asPage();
        const href = await page.evaluate(() => document.readyState === "complete" && location.href);
        if (href && href.includes(WARNING_PAGE) && new URL(href).searchParams.get("url") === url)
          return page;
      } catch {
        // a target without its page yet, or one going away: looked at again
      }
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for the warning about ${url}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const text = (page, selector) => page.$eval(selector, (e) => e.textContent);

export let failures = 0;
export function expect(what, actual, expected) {
  const ok = typeof expected === "function" ? expected(actual) : actual === expected;
  console.log(`${ok ? "ok" : "not ok"} - ${what}${ok ? "" : `: got ${JSON.stringify(actual)}`}`);
  if (!ok) failures++;
}

// A picture for the README; a warning page at the size of a small browser window.
export async function screenshot(page, name) {
  if (!process.env.VTAPA_SCREENSHOTS) return;
  if (name.startsWith("warning-")) await page.setViewport({ width: 900, height: 620 });
  await page.screenshot({ path: path.join(process.env.VTAPA_SCREENSHOTS, name) });
}

// Counts a failure that is not a comparison (an exception) and gives the exit status.
export function failed(e) {
  console.log(`not ok - ${e.stack || e}`);
  failures++;
}

// Whether the script runs test name.
export const runs = (name) => !part || part === name;

// ---------------------------------------------------------------------------------------
// What answers at pay.test's address (browser_run.h carries the request out).

let lines;
const answers = [];
export function world(pay) {
  if (!lines) {
    lines = readline.createInterface({ input: process.stdin });
    lines.on("line", (l) => answers.shift()?.(l));
  }
  return new Promise((resolve, reject) => {
    answers.push((l) => (l === "done" ? resolve() : reject(new Error(`world ${pay}: ${l}`))));
    console.log(`world ${JSON.stringify({ pay })}`);
  });
}

// ---------------------------------------------------------------------------------------
// The pages of slow.test, a listed site whose server never answers, so its check runs until
// the helper gives up on it:
//   /            a page
//   /hold        a page that asks "leave this page?" (beforeunload) once the person has
//                touched it, and pushes history entries of its own
//   /flood/N     a page that goes on at once to /flood/N-1, ... /flood/0 to the look-alike
export function serveSlowPages() {
  const server = http.createServer((req, res) => {
    res.setHeader("content-type", "text/html; charset=utf-8");
    res.setHeader("cache-control", "no-store");
    const flood = /^\/flood\/(\d+)$/.exec(req.url);
    if (flood) {
      const n = Number(flood[1]);
      const next = n > 0 ? `/flood/${n - 1}` : sites.lookalike;
      res.end(`<!doctype html><title>flood ${n}</title><script>location.replace(${JSON.stringify(next)})</script>`);
      return;
    }
    if (req.url === "/hold") {
      res.end(`<!doctype html><title>Sign in</title><h1>Sign in</h1><input id="name" autofocus>
<script>
  addEventListener("beforeunload", (e) => { e.preventDefault(); e.returnValue = "Stay"; });
  history.pushState({}, "", "/hold#1");
  history.pushState({}, "", "/hold#2");
</script>`);
      return;
    }
    res.end("<!doctype html><title>A page</title><h1>A page of slow.test</h1>");
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(80, hosts.slowAddress, () => resolve(server));
  });
}

// ---------------------------------------------------------------------------------------
// The address forms: each gets the verdict of the host the page really comes from.
//   kind     what the extension takes the page for (words.js)
//   hidden   the address hid its real host behind text before an "@"
export function urlForms() {
  const { bank, lookalike, news, idn, bankAddress } = hosts;
  const longQuery = "?q=" + "x".repeat(12000) + "#" + "f".repeat(12000);
  return [
    { url: `http://someone@${bank}/account`, kind: "genuine", hidden: true },
    { url: `http://someone:secret@${bank}/account`, kind: "genuine", hidden: true },
    { url: `http://${bank}@${lookalike}/`, kind: "elsewhere", hidden: true },
    { url: `http://${bank}:443@${lookalike}/`, kind: "elsewhere", hidden: true },
    { url: `http://${bank}:anything@${news}/`, kind: "hidden", hidden: true },
    { url: `http://${bank}./account`, kind: "genuine" },
    { url: `http://${lookalike}./`, kind: "elsewhere" },
    { url: `http://${bank.toUpperCase()}/account`, kind: "genuine" },
    { url: `HTTP://${lookalike.toUpperCase()}/`, kind: "elsewhere" },
    { url: `http://${bank}/account${longQuery}`, kind: "genuine" },
    { url: `http://${bank}/${"a".repeat(9000)}`, kind: "unverifiable" },
    { url: `http://${idn.replace(/^xn--bnk-6cd/, "b\u0430nk")}/`, kind: "none" },
    { url: `http://${bank.replace("bank", "\uff42\uff41\uff4e\uff4b")}/account`, kind: "genuine" },
    { url: `http://${bank.replace(".", "\u3002")}/account`, kind: "genuine" },
    { url: `http://0x7f.0.0.${bankAddress.split(".")[3]}/`, kind: "genuine" },
    { url: `http://0177.0.0.${bankAddress.split(".")[3]}/`, kind: "genuine" },
    { url: `http://${ipv4Number(bankAddress)}/`, kind: "genuine" },
    { url: `http://0x${ipv4Number(hosts.lookalikeAddress).toString(16)}/`, kind: "none" },
  ];
}

// The table of address forms through the browser; open(browser) gives a new tab. shoot: the
// warning for an address too long is the README's picture of "could not verify".
export async function urlTable(browser, inspector, open, shoot = false) {
  for (const form of urlForms()) {
    const page = await open(browser);
    const href = new URL(form.url).href;
    const what = form.url.length > 80 ? `${form.url.slice(0, 60)}… (${form.url.length} characters)` : form.url;
    await page.goto(sites.none);
    await shown(inspector, sites.none);
    await page.goto(form.url).catch(() => {}); // a warned page may be replaced while it loads
    const t = await shown(inspector, href);
    expect(`${what}: taken for ${form.kind}`, t.kind, form.kind);
    expect(`${what}: the real host`, t.page.host, new URL(href).hostname.replace(/\.$/, ""));
    expect(`${what}: a hidden host said`, t.page.hiddenHost, !!form.hidden);
    expect(`${what}: nothing after the path sent`, t.page.target, (s) => !/[?#@]/.test(s));
    const warned = !!t.warnedAs;
    expect(`${what}: warned`, warned, ["elsewhere", "unverifiable", "hidden"].includes(form.kind));
    if (warned) {
      const warning = await warningFor(browser, href);
      if (shoot && form.kind === "unverifiable") await screenshot(warning, "warning-unverifiable.png");
      if (form.hidden) {
        expect(`${what}: the warning says the address hid its host`, await text(warning, "#hidden"),
               (s) => s.includes(`really comes from ${t.page.host}`));
      }
      await warning.close();
    } else {
      await page.close();
    }
  }
}

// Each keyword (and a status other than 1) at pay.test's address, where this client holds a
// record: warned, with the two possibilities. "enabled" makes the library drop the record,
// so it comes last; onDropped(warning page, tab state) runs then.
export async function keywordTable(browser, inspector, open, onDropped) {
  const pay = hosts.paySite.replace(/_/g, " ");
  for (const [answer, name] of [["no-record", "NO_RECORD"], ["unsupported", "CLIENT_UNSUPPORTED"],
                                ["maintenance", "MAINTENANCE"], ["status-2", "DECLINED"],
                                ["enabled", "RECORD_DROPPED"]]) {
    await world(answer);
    const url = `${sites.impostor}?${answer}`;
    const page = await open(browser);
    await page.goto(sites.none);
    await shown(inspector, sites.none);
    await page.goto(url).catch(() => {});
    const warning = await warningFor(browser, url);
    const t = await shown(inspector, url);
    expect(`${answer}: could not verify`, t.kind, "unproven");
    expect(`${answer}: the reason`, t.reply.reason && t.reply.reason.name, name);
    expect(`${answer}: badge !`, (await badge(inspector, t.tabId)).text, "!");
    expect(`${answer}: the two possibilities`, await text(warning, "#what"),
           (s) => s.includes(`${pay} no longer knows this browser`) && s.includes(`this page is not ${pay}`));
    if (answer === "enabled" && onDropped) await onDropped(warning, t);
    await warning.close();
  }
  await world("impostor");
}

function ipv4Number(dotted) {
  return dotted.split(".").reduce((n, part) => n * 256 + Number(part), 0);
}

// ---------------------------------------------------------------------------------------
// The helper programs running now (`vtapa browser-host` as the browser started it).
export function helperPids() {
  const program = process.env.VTAPA_HOST_PROGRAM;
  const pids = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const argv = fs.readFileSync(`/proc/${name}/cmdline`, "latin1").split("\0");
      if (argv[0] === program) pids.push(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}
