// SPDX-License-Identifier: Apache-2.0
// The extension in headless Chromium, with `vtapa browser-host` installed into the
// browser's profile. Started by chromium_test.cpp, which builds the sites first and passes:
//
//   VTAPA_CHROMIUM     the browser           VTAPA_EXTENSION   browser/extension/
//   VTAPA_PROFILE      a fresh profile with the host's manifest in NativeMessagingHosts/
//   VTAPA_EMPTY_PROFILE  a fresh profile without it
//   VTAPA_SITES        {"genuine": URL, "lookalike": URL, "impostor": URL,
//                       "unregistered": URL, "none": URL, "slow": URL}
//   VTAPA_HOSTS        the hosts and addresses of the sites (browser_run.h)
//   VTAPA_HOST_PROGRAM the `vtapa` the manifest names
//   VTAPA_PART         the test to run: verdicts, urls, faults, unproven or hold (all when empty)
//   VTAPA_SCREENSHOTS  a folder for the README's screenshots (optional)
//   VTAPA_MODE         "test" (default), or "bench" with VTAPA_ROUNDS navigations per site:
//                      then one JSON line of navigation-to-badge times in milliseconds
//
// Every wait is for a condition, bounded so a broken build fails instead of hanging.
import puppeteer from "puppeteer-core";
import path from "node:path";

import {
  WAIT_MS, badge, expect, failed, failures, helperPids, hosts, keywordTable, runs, screenshot,
  serveSlowPages, shown, sites, text, until, urlTable, warningFor, world,
} from "./common.mjs";

const env = process.env;

function launch(profile) {
  const args = [
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-quic",
    // Plain http pages stay http: no attempt on port 443 first.
    "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable",
    `--user-data-dir=${profile}`,
    // A name with a trailing dot is not looked up in /etc/hosts, and the namespace has no
    // DNS server: the world's names with one go where the names without one go.
    `--host-resolver-rules=${[["bank", "bankAddress"], ["lookalike", "lookalikeAddress"]]
      .map(([name, address]) => `MAP ${hosts[name]}. ${hosts[address]}`).join(",")}`,
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  return puppeteer.launch({
    executablePath: env.VTAPA_CHROMIUM,
    headless: true,
    pipe: true,
    enableExtensions: [path.resolve(env.VTAPA_EXTENSION)],
    args,
  });
}

async function backgroundOf(browser) {
  const target = await browser.waitForTarget(
    (t) => t.type() === "service_worker" && t.url().endsWith("/background.js"),
    { timeout: WAIT_MS },
  );
  return target.worker();
}

async function openPopup(browser, worker) {
  await worker.evaluate(() => chrome.action.openPopup());
  const target = await browser.waitForTarget((t) => t.url().endsWith("/popup.html"), {
    timeout: WAIT_MS,
  });
  const popup = await target.asPage();
  await popup.waitForSelector("body[data-ready]", { timeout: WAIT_MS });
  return popup;
}

async function newPage(browser) {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 620 });
  return page;
}

// Opens the folded "Details" of a warning page and opens the page anyway.
async function openAnyway(page) {
  await page.click("#details summary");
  await page.click("#continue");
}

// The verdicts, the popup and the warning page's buttons.
async function verdicts(browser, worker) {
  const page = await newPage(browser);

  // A site in no directory: no badge.
  await page.goto(sites.none);
  let t = await shown(worker, sites.none);
  expect("not participating: no badge", (await badge(worker, t.tabId)).text, "");
  expect("not participating: the verdict", t.reply.verdict, "not-participating");
  expect("not participating: plain words", (await badge(worker, t.tabId)).title,
         "vtapa knows nothing about this site");

  // The genuine site.
  await page.goto(sites.genuine);
  t = await shown(worker, sites.genuine);
  const genuine = await badge(worker, t.tabId);
  expect("genuine: badge OK", genuine.text, "OK");
  expect("genuine: the site's name as the directory means it", genuine.title,
         `vtapa: this is the genuine ${hosts.bankSite.replace(/_/g, " ")}`);
  let popup = await openPopup(browser, worker);
  expect("genuine: popup headline", await text(popup, "#headline"), (s) => s.startsWith("This is the genuine"));
  expect("genuine: no registering", await popup.$eval("#register", (e) => e.hidden), true);
  await popup.click("#update-now");
  await popup.waitForFunction(() => document.querySelector("#message").textContent === "Up to date.",
                              { timeout: WAIT_MS });
  expect("update now: the last update shown", await text(popup, "#last-update"),
         (s) => s.endsWith(", updated"));
  await screenshot(popup, "popup-genuine.png");
  await popup.close();

  // A look-alike on the site's own name: the warning page, then open it anyway.
  await page.goto(sites.lookalike);
  let warning = await warningFor(browser, sites.lookalike);
  t = await shown(worker, sites.lookalike);
  expect("look-alike: sent to the warning page", t.warnedAs, "elsewhere");
  expect("look-alike: badge !", (await badge(worker, t.tabId)).text, "!");
  expect("look-alike: the warning names the site", await text(warning, "#headline"),
         `This may not be the real ${hosts.bankSite.replace(/_/g, " ")}`);
  expect("look-alike: the reason folded under Details",
         await warning.$eval("#why", (e) => e.closest("details") !== null && !e.closest("details").open), true);
  const before = t.decidedAt;
  await Promise.all([warning.waitForNavigation({ timeout: WAIT_MS }), openAnyway(warning)]);
  t = await shown(worker, sites.lookalike, before);
  expect("open anyway: the page stays", t.warnedAs, "");
  expect("open anyway: on the page", warning.url(), sites.lookalike);
  expect("open anyway: badge still !", (await badge(worker, t.tabId)).text, "!");

  // An impostor at a site's own address, in a tab of its own: warning, then Go back.
  const tab = await newPage(browser);
  await tab.goto(sites.none);
  await shown(worker, sites.none);
  await tab.goto(sites.impostor);
  warning = await warningFor(browser, sites.impostor);
  t = await shown(worker, sites.impostor);
  expect("impostor: badge !", (await badge(worker, t.tabId)).text, "!");
  expect("impostor: the server did not prove itself", t.reply.verdict, "unverified");
  await screenshot(warning, "warning-impostor.png");
  await Promise.all([warning.waitForNavigation({ timeout: WAIT_MS }), warning.click("#back")]);
  expect("go back: the page before", warning.url(), sites.none);
  await warning.close();

  // A site that takes part, not registered yet: REG, and the popup registers.
  const shop = await newPage(browser);
  await shop.goto(sites.unregistered);
  t = await shown(worker, sites.unregistered);
  expect("unregistered: badge REG", (await badge(worker, t.tabId)).text, "REG");
  popup = await openPopup(browser, worker);
  expect("unregistered: registering offered", await popup.$eval("#register", (e) => e.hidden), false);
  expect("unregistered: when not to register", await text(popup, "#register-note"),
         (s) => s.includes("typed yourself") && s.includes("never after following a link"));
  const asked = t.decidedAt;
  await popup.click("#register");
  await popup.waitForFunction(() => document.querySelector("#message").textContent === "Registered.",
                              { timeout: WAIT_MS });
  t = await shown(worker, sites.unregistered, asked);
  expect("registered: badge OK", (await badge(worker, t.tabId)).text, "OK");
  expect("registered: popup headline", await text(popup, "#headline"), (s) => s.startsWith("This is the genuine"));
  await popup.close();
}

// Every form of address gets the verdict of the host the page really comes from.
const urls = (browser, worker) => urlTable(browser, worker, newPage, true);

// Faults never read as safe: a flood of navigations to a site that never answers, the
// helper killed during a check, the helper stopped, the helper missing.
async function faults(browser, worker) {
  const slow = await serveSlowPages();
  try {
    // Checking at once, for a listed site.
    const page = await newPage(browser);
    await page.goto(sites.slow);
    let t = await shown(worker, sites.slow, 0, "checking");
    expect("slow: checking at once", (await badge(worker, t.tabId)).text, "…");
    expect("slow: checking, said so", (await badge(worker, t.tabId)).title, "vtapa is checking this site");
    const popup = await openPopup(browser, worker);
    await screenshot(popup, "popup-checking.png");
    await popup.close();
    const warning = await warningFor(browser, sites.slow);
    t = await shown(worker, sites.slow);
    expect("slow: could not verify", t.kind, "unverifiable");
    expect("slow: badge !", (await badge(worker, t.tabId)).text, "!");
    await warning.close();

    // A page that floods the helper with navigations to the slow site, then goes to the
    // look-alike: warned; another tab's genuine page is not held up meanwhile.
    const flood = await newPage(browser);
    await flood.goto(`${sites.slow}flood/40`);
    const other = await newPage(browser);
    await other.goto(sites.genuine);
    t = await shown(worker, sites.genuine);
    expect("flood: another tab's genuine site", t.kind, "genuine");
    await warningFor(browser, sites.lookalike);
    t = await shown(worker, sites.lookalike);
    expect("flood: then the look-alike is warned", t.warnedAs, (k) => !!k);

    // The helper killed during a check: could not verify at once, and checked again once
    // the browser started it again.
    const again = `${sites.genuine}?again`;
    const before = helperPids();
    expect("one helper runs", before.length, 1);
    for (const pid of before) process.kill(pid, "SIGSTOP");
    const killedAt = await worker.evaluate(() => Date.now());
    await other.goto(again);
    t = await shown(worker, again, 0, "checking");
    expect("killed: checking while the helper holds the question", (await badge(worker, t.tabId)).text, "…");
    for (const pid of before) process.kill(pid, "SIGKILL");
    await warningFor(browser, again);
    t = await shown(worker, again, killedAt);
    expect("killed: the lost check", t.lostAt > killedAt, true);
    t = await until(worker, "the check again", (url) => {
      for (const [tabId, s] of globalThis.vtapa.tabs)
        if (s.url === url && s.kind === "genuine" && s.committedAt > s.lostAt && s.decidedAt) return { tabId, ...s };
      return null;
    }, again);
    expect("killed: checked again, genuine", (await badge(worker, t.tabId)).text, "OK");
    expect("killed: a new helper", helperPids().some((pid) => !before.includes(pid)), true);
    await browser.waitForTarget((target) => target.url() === again, { timeout: WAIT_MS });

    // The helper stopped, never answering: taken for stuck, started again, and the tab
    // checked again.
    const stuck = `${sites.genuine}?stuck`;
    const running = helperPids();
    for (const pid of running) process.kill(pid, "SIGSTOP");
    try {
      const stoppedAt = await worker.evaluate(() => Date.now());
      await (await newPage(browser)).goto(stuck);
      t = await until(worker, "the check after the helper was started again", (url) => {
        for (const [tabId, s] of globalThis.vtapa.tabs)
          if (s.url === url && s.kind === "genuine" && s.committedAt > s.lostAt && s.decidedAt) return { tabId, ...s };
        return null;
      }, stuck);
      expect("stuck: the check was lost", t.lostAt > stoppedAt, true);
      expect("stuck: checked again, genuine", (await badge(worker, t.tabId)).text, "OK");
    } finally {
      for (const pid of running) {
        try {
          process.kill(pid, "SIGKILL"); // unless the browser ended it already
        } catch {
          // gone
        }
      }
    }
  } finally {
    slow.close();
  }
}

// A keyword answer at a registered site's address proves nothing: could not verify, and the
// popup explains the two possibilities and offers registering again with that.
function unproven(browser, worker) {
  return keywordTable(browser, worker, newPage, async (warning, t) => {
    await screenshot(warning, "warning-unproven.png");
    // The site's own server is back: registering again is offered with its explanation.
    await world("genuine");
    const popup = await openPopup(browser, worker);
    expect("unproven: registering again offered", await text(popup, "#register"), "Register this browser again");
    expect("unproven: when to register again", await text(popup, "#register-note"),
           (s) => s.includes("typed") && s.includes("link"));
    await popup.click("#register");
    await popup.waitForFunction(() => document.querySelector("#message").textContent === "Registered.",
                                { timeout: WAIT_MS });
    const back = await shown(worker, t.url, t.decidedAt);
    expect("registered again: genuine", back.kind, "genuine");
    await popup.close();
  });
}

// A page that asks "leave this page?" cannot hold the person: the warning comes up anyway,
// and Go back leaves the page whatever history it pushed.
async function hold(browser, worker) {
  const slow = await serveSlowPages();
  try {
    const page = await newPage(browser);
    let dialogs = 0;
    page.on("dialog", () => dialogs++);
    await page.goto(sites.none);
    await shown(worker, sites.none);
    const url = `${sites.slow}hold`;
    await page.goto(url);
    await page.focus("#name");
    await page.keyboard.type("me"); // the person touched the page: it may now ask
    const warning = await warningFor(browser, url);
    expect("hold: the page asked nothing", dialogs, 0);
    const t = await shown(worker, url);
    expect("hold: could not verify", t.kind, "unverifiable");
    await Promise.all([warning.waitForNavigation({ timeout: WAIT_MS }), warning.click("#back")]);
    expect("hold: go back leaves the page", warning.url(), sites.none);
    await warning.goto(`${sites.slow}hold`);
    const second = await warningFor(browser, url);
    const tabs = await worker.evaluate(async () => (await chrome.tabs.query({})).length);
    await second.click("#close");
    await until(worker, "the tab closed", async (n) => (await chrome.tabs.query({})).length === n - 1, tabs);
  } finally {
    slow.close();
  }
}

// Without the host's manifest: "off" on every tab, and the popup says what to do.
async function missing() {
  const bare = await launch(env.VTAPA_EMPTY_PROFILE);
  try {
    const worker = await backgroundOf(bare);
    await until(worker, "the helper's state", () => globalThis.vtapa.helper.state === "not-installed");
    const page = await newPage(bare);
    await page.goto(sites.none);
    const t = await shown(worker, sites.none);
    expect("no helper: the icon says off", (await badge(worker, t.tabId)).text, "off");
    const blank = await bare.newPage();
    const other = await worker.evaluate(async () => (await chrome.tabs.query({ active: true }))[0].id);
    expect("no helper: off on another tab", (await badge(worker, other)).text, "off");
    await blank.close();
    await page.bringToFront();
    const popup = await openPopup(bare, worker);
    expect("no helper: the popup says so", await text(popup, "#headline"), "vtapa is off");
    expect("no helper: the popup says what to do", await text(popup, "#todo"),
           (s) => s.includes("vtapa browser install") && s.includes("restart the browser"));
    await screenshot(popup, "popup-off.png");
  } finally {
    await bare.close();
  }
}

async function test() {
  const browser = await launch(env.VTAPA_PROFILE);
  try {
    const worker = await backgroundOf(browser);
    for (const [name, run] of [["verdicts", verdicts], ["urls", urls], ["faults", faults],
                               ["unproven", unproven], ["hold", hold]]) {
      if (runs(name)) await run(browser, worker);
    }
  } finally {
    await browser.close();
  }
  if (runs("faults")) await missing();
}

// Navigation-to-badge times: from the commit the browser reports to the badge being set.
async function bench() {
  const rounds = Number(env.VTAPA_ROUNDS || 200);
  const browser = await launch(env.VTAPA_PROFILE);
  const times = { "not-participating": [], genuine: [] };
  try {
    const worker = await backgroundOf(browser);
    const page = await browser.newPage();
    for (const [kind, url] of [["not-participating", sites.none], ["genuine", sites.genuine]]) {
      let last = 0;
      for (let i = 0; i < rounds; ++i) {
        await page.goto(`${url}?round=${i}`);
        const t = await shown(worker, `${url}?round=${i}`, last);
        last = t.decidedAt;
        times[kind].push(t.shownAt - t.committedAt);
      }
    }
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(times));
}

try {
  if (env.VTAPA_MODE === "bench") await bench();
  else await test();
} catch (e) {
  failed(e);
}
process.exit(failures ? 1 : 0);
