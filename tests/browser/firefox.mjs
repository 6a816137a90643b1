// The extension in headless Firefox (Debian's firefox-esr, driven over WebDriver BiDi), with
// `vtapa browser-host` installed for Firefox in the home of the browsers' own. Started by
// chromium_test.cpp's Firefox test with the same environment as chromium.mjs (VTAPA_FIREFOX,
// VTAPA_EXTENSION, VTAPA_SITES). Firefox gives a script no way into the extension's
// background, so the test opens one of the extension's own pages in a tab of its own and
// looks from there (runtime.getBackgroundPage()).
import puppeteer from "puppeteer-core";
import path from "node:path";

import { WAIT_MS, WARNING_PAGE, badge, expect, failed, failures, shown } from "./common.mjs";

const env = process.env;
const sites = JSON.parse(env.VTAPA_SITES);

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
    const probe = await browser.newPage();
    await probe.goto(sites.lookalike);
    await probe.waitForFunction((p) => location.pathname === p, { timeout: WAIT_MS }, WARNING_PAGE);
    const origin = await probe.evaluate(() => location.origin);
    expect("look-alike: the warning page", origin.startsWith("moz-extension://"), true);
    let t = await shown(probe, sites.lookalike);
    expect("look-alike: verdict", t.reply.verdict, "unverified");
    expect("look-alike: badge !", (await badge(probe, t.tabId)).text, "!");

    const page = await browser.newPage();
    for (const [what, url, verdict, text] of [
      ["genuine", sites.genuine, "genuine", "OK"],
      ["not participating", sites.none, "not-participating", ""],
      ["unregistered", sites.unregistered, "unregistered", "REG"],
    ]) {
      await page.goto(url);
      t = await shown(probe, url);
      expect(`${what}: verdict`, t.reply.verdict, verdict);
      expect(`${what}: badge`, (await badge(probe, t.tabId)).text, text);
      expect(`${what}: no warning`, t.redirected, false);
    }

    // An impostor at a site's address: the warning page, then Continue anyway.
    await page.goto(sites.impostor);
    await page.waitForFunction((p) => location.pathname === p, { timeout: WAIT_MS }, WARNING_PAGE);
    t = await shown(probe, sites.impostor);
    expect("impostor: badge !", (await badge(probe, t.tabId)).text, "!");
    const before = t.decidedAt;
    await Promise.all([page.waitForNavigation({ timeout: WAIT_MS }), page.click("#continue")]);
    t = await shown(probe, sites.impostor, before);
    expect("continue anyway: the page stays", t.redirected, false);
    expect("continue anyway: on the page", await page.evaluate(() => location.href), sites.impostor);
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
