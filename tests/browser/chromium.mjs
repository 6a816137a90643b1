// The extension in headless Chromium, with `vtapa browser-host` installed into the
// browser's profile. Started by chromium_test.cpp, which builds the sites first and passes:
//
//   VTAPA_CHROMIUM     the browser           VTAPA_EXTENSION   browser/extension/
//   VTAPA_PROFILE      a fresh profile with the host's manifest in NativeMessagingHosts/
//   VTAPA_EMPTY_PROFILE  a fresh profile without it
//   VTAPA_SITES        {"genuine": URL, "lookalike": URL, "impostor": URL,
//                       "unregistered": URL, "none": URL}
//   VTAPA_SCREENSHOTS  a folder for the README's screenshots (optional)
//   VTAPA_MODE         "test" (default), or "bench" with VTAPA_ROUNDS navigations per site:
//                      then one JSON line of navigation-to-badge times in milliseconds
//
// Every wait is for a condition, bounded so a broken build fails instead of hanging.
import puppeteer from "puppeteer-core";
import path from "node:path";

import {
  WAIT_MS, WARNING_PAGE, badge, expect, failed, failures, screenshot, shown, text, until,
} from "./common.mjs";

const env = process.env;
const sites = JSON.parse(env.VTAPA_SITES);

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

async function test() {
  const browser = await launch(env.VTAPA_PROFILE);
  try {
    const worker = await backgroundOf(browser);
    const page = await browser.newPage();
    await page.setViewport({ width: 900, height: 620 });

    // A site in no directory: no badge.
    await page.goto(sites.none);
    let t = await shown(worker, sites.none);
    expect("not participating: no badge", (await badge(worker, t.tabId)).text, "");
    expect("not participating: the verdict", t.reply.verdict, "not-participating");

    // The genuine site.
    await page.goto(sites.genuine);
    t = await shown(worker, sites.genuine);
    const genuine = await badge(worker, t.tabId);
    expect("genuine: badge OK", genuine.text, "OK");
    expect("genuine: title", genuine.title, (s) => s.includes("genuine"));
    let popup = await openPopup(browser, worker);
    expect("genuine: popup headline", await text(popup, "#headline"), (s) => s.startsWith("Genuine"));
    expect("genuine: no Register here", await popup.$eval("#register", (e) => e.hidden), true);
    await popup.click("#update-now");
    await popup.waitForFunction(() => document.querySelector("#message").textContent === "Up to date.",
                                { timeout: WAIT_MS });
    expect("update now: the last update shown", await text(popup, "#last-update"),
           (s) => s.endsWith(", updated"));
    await screenshot(popup, "popup-genuine.png");
    await popup.close();

    // A look-alike on the site's own name: the warning page, then Continue anyway.
    await page.goto(sites.lookalike);
    await page.waitForFunction((p) => location.pathname === p, { timeout: WAIT_MS }, WARNING_PAGE);
    t = await shown(worker, sites.lookalike);
    expect("look-alike: sent to the warning page", t.redirected, true);
    expect("look-alike: badge !", (await badge(worker, t.tabId)).text, "!");
    expect("look-alike: the warning names the site", await text(page, "#headline"),
           (s) => s.includes("Bank_of_Example"));
    const before = t.decidedAt;
    await Promise.all([page.waitForNavigation({ timeout: WAIT_MS }), page.click("#continue")]);
    t = await shown(worker, sites.lookalike, before);
    expect("continue anyway: the page stays", t.redirected, false);
    expect("continue anyway: on the page", page.url(), sites.lookalike);
    expect("continue anyway: badge still !", (await badge(worker, t.tabId)).text, "!");

    // An impostor at a site's own address, in a tab of its own: warning, then Go back.
    const tab = await browser.newPage();
    await tab.setViewport({ width: 900, height: 620 });
    await tab.goto(sites.none);
    await shown(worker, sites.none);
    await tab.goto(sites.impostor);
    await tab.waitForFunction((p) => location.pathname === p, { timeout: WAIT_MS }, WARNING_PAGE);
    t = await shown(worker, sites.impostor);
    expect("impostor: badge !", (await badge(worker, t.tabId)).text, "!");
    expect("impostor: the server did not prove itself", t.reply.verdict, "unverified");
    await screenshot(tab, "warning-impostor.png");
    await Promise.all([tab.waitForNavigation({ timeout: WAIT_MS }), tab.click("#back")]);
    expect("go back: the page before", tab.url(), sites.none);
    await tab.close();

    // A site that takes part, not registered yet: REG, and the popup registers.
    await page.bringToFront();
    await page.goto(sites.unregistered);
    t = await shown(worker, sites.unregistered);
    expect("unregistered: badge REG", (await badge(worker, t.tabId)).text, "REG");
    popup = await openPopup(browser, worker);
    expect("unregistered: Register here", await popup.$eval("#register", (e) => e.hidden), false);
    const asked = t.decidedAt;
    await popup.click("#register");
    await popup.waitForFunction(() => document.querySelector("#message").textContent === "Registered.",
                                { timeout: WAIT_MS });
    t = await shown(worker, sites.unregistered, asked);
    expect("registered: badge OK", (await badge(worker, t.tabId)).text, "OK");
    expect("registered: popup headline", await text(popup, "#headline"), (s) => s.startsWith("Genuine"));
    await popup.close();
  } finally {
    await browser.close();
  }

  // Without the host's manifest the popup says so.
  const bare = await launch(env.VTAPA_EMPTY_PROFILE);
  try {
    const worker = await backgroundOf(bare);
    await until(worker, "the helper's state", () => globalThis.vtapa.helper.state === "not-installed");
    await (await bare.newPage()).goto(sites.none);
    const popup = await openPopup(bare, worker);
    expect("no helper: the popup says so", await text(popup, "#headline"),
           "The vtapa helper is not installed");
  } finally {
    await bare.close();
  }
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
