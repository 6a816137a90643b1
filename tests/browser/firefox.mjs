// SPDX-License-Identifier: Apache-2.0
// The extension in headless Firefox (Debian's firefox-esr, driven over WebDriver BiDi), with
// `vtapa browser-host` installed for Firefox in the home of the browsers' own. Started by
// chromium_test.cpp's Firefox tests with the same environment as chromium.mjs (VTAPA_FIREFOX,
// VTAPA_EXTENSION, VTAPA_SITES, VTAPA_HOSTS, VTAPA_PART: verdicts, urls, faults, unproven or
// hold).
// Firefox gives a script no way into the extension's background, so the test looks from one
// of the extension's own pages, a warning page it keeps open in a tab of its own
// (runtime.getBackgroundPage()).
import puppeteer from "puppeteer-core";
import path from "node:path";

import {
  WAIT_MS, badge, expect, failed, failures, keywordTable, runs, serveSlowPages, shown, sites,
  until, urlTable, warningFor,
} from "./common.mjs";

const env = process.env;

// A new tab. Firefox asks before it opens an address with user information for a site that
// asks for none ("you are about to log in to ..."): the person says yes.
async function open(browser) {
  const page = await browser.newPage();
  page.on("dialog", (d) => d.accept().catch(() => {}));
  return page;
}

async function verdicts(browser, probe) {
  const page = await open(browser);
  for (const [what, url, verdict, text] of [
    ["genuine", sites.genuine, "genuine", "OK"],
    ["not participating", sites.none, "not-participating", ""],
    ["unregistered", sites.unregistered, "unregistered", "REG"],
  ]) {
    await page.goto(url);
    const t = await shown(probe, url);
    expect(`${what}: verdict`, t.reply.verdict, verdict);
    expect(`${what}: badge`, (await badge(probe, t.tabId)).text, text);
    expect(`${what}: no warning`, t.warnedAs, "");
  }

  // An impostor at a site's address: the warning page, then open it anyway.
  await page.goto(sites.impostor);
  const warning = await warningFor(browser, sites.impostor);
  let t = await shown(probe, sites.impostor);
  expect("impostor: badge !", (await badge(probe, t.tabId)).text, "!");
  const before = t.decidedAt;
  await warning.click("#details summary");
  await Promise.all([warning.waitForNavigation({ timeout: WAIT_MS }), warning.click("#continue")]);
  t = await shown(probe, sites.impostor, before);
  expect("open anyway: the page stays", t.warnedAs, "");
  expect("open anyway: on the page", await warning.evaluate(() => location.href), sites.impostor);
}

// A listed site whose server never answers: checking, then could not verify; a flood of
// navigations to it, then the look-alike: warned.
async function faults(browser, probe) {
  const slow = await serveSlowPages();
  try {
    const page = await open(browser);
    await page.goto(sites.slow);
    let t = await shown(probe, sites.slow, 0, "checking");
    expect("slow: checking at once", (await badge(probe, t.tabId)).text, "…");
    const warning = await warningFor(browser, sites.slow);
    t = await shown(probe, sites.slow);
    expect("slow: could not verify", t.kind, "unverifiable");
    await warning.close();

    const flood = await open(browser);
    await flood.goto(`${sites.slow}flood/40`);
    await warningFor(browser, sites.lookalike);
    t = await shown(probe, sites.lookalike);
    expect("flood: then the look-alike is warned", t.warnedAs, (k) => !!k);
  } finally {
    slow.close();
  }
}

// A page with a "leave this page?" handler the person touched: Firefox keeps such a page
// from being discarded, so the warning comes up in a tab of its own in the page's place, in
// front (the page's tab stays behind it: closing it would bring it to the front with its
// question); Go back there leads away from the page.
async function hold(browser, probe) {
  const slow = await serveSlowPages();
  try {
    const page = await browser.newPage(); // its question, if it asks, stays unanswered
    await page.goto(sites.none);
    await shown(probe, sites.none);
    const url = `${sites.slow}hold`;
    await page.goto(url);
    await page.focus("#name");
    await page.keyboard.type("me");
    const warning = await warningFor(browser, url);
    const t = await shown(probe, url);
    expect("hold: could not verify", t.kind, "unverifiable");
    const front = await probe.evaluate(async () => (await browser.tabs.query({ active: true, currentWindow: true }))[0].id);
    expect("hold: the warning in front", front, t.tabId);
    await Promise.all([warning.waitForNavigation({ timeout: WAIT_MS }), warning.click("#back")]);
    expect("hold: go back leaves the page", await warning.evaluate(() => location.href), sites.none);
  } finally {
    slow.close();
  }
}

async function test() {
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: env.VTAPA_FIREFOX,
    headless: true,
    // A temporary add-on needs no signature; plain http pages stay http.
    extraPrefsFirefox: { "xpinstall.signatures.required": false, "dom.security.https_first": false },
  });
  try {
    const id = await browser.installExtension(path.resolve(env.VTAPA_EXTENSION));
    expect("the extension's Firefox id", id, "vtapa@kestrelmont.example");

    // A look-alike on a site's own name goes to the warning page, one of the extension's own
    // pages: that tab is the probe the rest looks from (Firefox lets no script navigate to
    // an extension page).
    const probeUrl = `${sites.lookalike}?probe`;
    await (await open(browser)).goto(probeUrl).catch(() => {});
    const probe = await warningFor(browser, probeUrl);
    const origin = await probe.evaluate(() => location.origin);
    expect("look-alike: the warning page", origin.startsWith("moz-extension://"), true);
    const t = await shown(probe, probeUrl);
    expect("look-alike: verdict", t.reply.verdict, "unverified");
    expect("look-alike: badge !", (await badge(probe, t.tabId)).text, "!");
    await until(probe, "the extension's state", async () => !!(await browser.runtime.getBackgroundPage()).vtapa);

    if (runs("verdicts")) await verdicts(browser, probe);
    if (runs("urls")) await urlTable(browser, probe, open);
    if (runs("faults")) await faults(browser, probe);
    if (runs("unproven")) await keywordTable(browser, probe, open);
    if (runs("hold")) await hold(browser, probe);
  } finally {
    await browser.close();
  }
}

try {
  await test();
} catch (e) {
  failed(e);
}
process.exit(failures ? 1 : 0);
