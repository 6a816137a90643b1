// SPDX-License-Identifier: Apache-2.0
// What vtapa says, in one place: the badge and its title, the popup and the warning page all
// take their words from here, for a view of one page:
//
//   {kind, site, host, hiddenHost, reason: {name, text} | null, failure, helper}
//
// kind is what the background made of the helper's answer (see KINDS); site is the name the
// directory gives the site ("Bank_of_Example" is shown as "Bank of Example"), host the host
// the page really comes from, hiddenHost whether its address had text before an "@" that
// hid that host, failure why the helper gave no answer, helper its state ("connected",
// "connecting", "not-installed" or "unreachable").
//
// Loaded by popup.html and warning.html, by Firefox's background page before background.js,
// and by Chromium's service worker through importScripts.
"use strict";

(() => {
  const GREY = "#6e7781";
  const RED = "#c5221f";

  // The site's name as the directory means it, else the host the page comes from.
  function siteName(view) {
    return view.site ? view.site.replace(/_/g, " ") : view.host || "this site";
  }

  const DO_NOT_ENTER =
    "Do not type your password, card number or any other personal detail on this page.";
  const REACH_IT = (name) =>
    `To reach ${name}, type its address yourself or use your own bookmark.`;

  // The text a site's server gives for declining, in plain words.
  function declinedWhy(reason) {
    switch (reason && reason.name) {
      case "MAINTENANCE":
        return "The site says it is under maintenance. Try again later.";
      case "CLIENT_UNSUPPORTED":
        return "The site says it does not work with this version of vtapa. Updating vtapa may help.";
      case "NO_RECORD":
        return "The site says it does not know this browser.";
      default:
        return "The site turned the check down.";
    }
  }

  // Each kind: the badge, whether the page is stopped by the warning page, and the words.
  // "what" says what happened, "todo" what to do now.
  const KINDS = {
    blank: () => ({
      badge: { text: "", color: GREY, title: "vtapa" },
      headline: "No page to check",
      what: "This tab shows no web page.",
    }),
    waiting: () => ({
      badge: { text: "", color: GREY, title: "vtapa" },
      headline: "Asking vtapa…",
      what: "",
    }),
    none: () => ({
      badge: { text: "", color: GREY, title: "vtapa knows nothing about this site" },
      headline: "vtapa knows nothing about this site",
      what:
        "It is not on any of vtapa's lists of sites, so vtapa can neither confirm that it is " +
        "genuine nor warn you about it.",
    }),
    hidden: (v) => ({
      badge: { text: "!", color: RED, title: `vtapa: this address hides the site it comes from, ${v.host}` },
      warn: true,
      headline: "This address is not what it seems",
      what:
        "The address shows a name before an “@”, which can make it look like another site's, " +
        `but the page really comes from ${v.host}, a site vtapa knows nothing about.`,
      todo: `${DO_NOT_ENTER} Close this tab. ${REACH_IT("the site you meant")}`,
    }),
    checking: (v) => ({
      badge: { text: "…", color: GREY, title: "vtapa is checking this site" },
      headline: `Checking ${siteName(v)}…`,
      what: "This site works with vtapa. vtapa is asking it to prove that it is genuine.",
      todo: "Wait for the check before you type anything on this page.",
    }),
    genuine: (v) => ({
      badge: { text: "OK", color: "#1a7f37", title: `vtapa: this is the genuine ${siteName(v)}` },
      headline: `This is the genuine ${siteName(v)}`,
      what:
        "vtapa checked it: the site's server proved that it knows the secret this browser " +
        "gave it when you registered.",
    }),
    unregistered: (v) => ({
      badge: {
        text: "REG",
        color: "#0b5cad",
        title: `vtapa: ${siteName(v)} works with vtapa; this browser is not registered there`,
      },
      headline: `${siteName(v)} works with vtapa`,
      what:
        "This browser is not registered there yet, so vtapa cannot tell you whether this page " +
        "is genuine.",
      register:
        `Registering lets vtapa check ${siteName(v)} for you from now on. Register only on the ` +
        "site's real address that you typed yourself or opened from your own bookmark: never " +
        "after following a link from an email, a text message or an advert.",
      registerButton: "Register this browser here",
    }),
    declined: (v) => ({
      badge: { text: "-", color: GREY, title: `vtapa: ${siteName(v)} did not take part in the check` },
      headline: `${siteName(v)} did not take part in the check`,
      what: declinedWhy(v.reason),
      todo: `vtapa cannot confirm this page until it can check it. ${DO_NOT_ENTER}`,
    }),
    "no-identity": () => ({
      badge: { text: "?", color: GREY, title: "vtapa is not set up yet" },
      headline: "vtapa is not set up yet",
      what: "vtapa has no identity on this computer yet, so it can check no site.",
      todo: "On this computer, open a terminal and run: vtapa generate, then: vtapa update.",
    }),
    unchecked: () => ({
      badge: { text: "?", color: GREY, title: "vtapa could not check this page" },
      headline: "vtapa could not check this page",
      what: "vtapa's helper program gave no usable answer about it.",
      todo: "Reload the page to check it again.",
    }),
    off: (v) => ({
      badge: { text: "off", color: GREY, title: "vtapa is off: its helper program is not running" },
      headline: "vtapa is off",
      what:
        v.helper === "not-installed"
          ? "vtapa's helper program is not installed for this browser, so vtapa checks no page."
          : "vtapa's helper program is not running, so vtapa checks no page. vtapa starts it " +
            "again by itself.",
      todo:
        v.helper === "not-installed"
          ? "On this computer, open a terminal and run: vtapa browser install. Then restart the browser."
          : "If vtapa stays off, restart the browser. If it still stays off, open a terminal, " +
            "run: vtapa browser install, and restart the browser.",
    }),
    // The warnings: the page is stopped.
    unverifiable: (v) => ({
      warn: true,
      badge: { text: "!", color: RED, title: `vtapa could not verify ${siteName(v)}: do not enter anything here` },
      headline: `vtapa could not verify ${siteName(v)}`,
      what:
        `This site works with vtapa, but the check did not succeed, so this page may not be ` +
        `${siteName(v)}.`,
      todo: `${DO_NOT_ENTER} Close this tab and try again later. ${REACH_IT(siteName(v))}`,
    }),
    unproven: (v) => ({
      warn: true,
      badge: { text: "!", color: RED, title: `vtapa could not verify ${siteName(v)}: do not enter anything here` },
      headline: `vtapa could not verify ${siteName(v)}`,
      what:
        `Instead of proving that it is ${siteName(v)}, the server at this address sent a short ` +
        "answer that anyone can send. There are two possibilities: " +
        `${siteName(v)} no longer knows this browser (for example, it deleted its records), or ` +
        `this page is not ${siteName(v)}.`,
      todo:
        `${DO_NOT_ENTER} Close this tab. ${REACH_IT(siteName(v))} If vtapa says the same ` +
        `there, ${siteName(v)} may really have forgotten this browser: then you can register ` +
        "again with the vtapa button in the browser's toolbar, or ask the site.",
      register:
        `Register again only if you typed ${siteName(v)}'s address yourself (or used your own ` +
        "bookmark) and vtapa still cannot verify it there. On a page you reached through a " +
        "link, registering would hand this browser's trust to whoever sent the link.",
      registerButton: "Register this browser again",
    }),
    mismatch: (v) => ({
      warn: true,
      badge: { text: "!", color: RED, title: `vtapa: this may not be ${siteName(v)}` },
      headline: `This may not be the real ${siteName(v)}`,
      what: `The server gave a wrong answer when vtapa asked it to prove that it is ${siteName(v)}.`,
      todo: `${DO_NOT_ENTER} Close this tab. ${REACH_IT(siteName(v))}`,
    }),
    impostor: (v) => ({
      warn: true,
      badge: { text: "!", color: RED, title: `vtapa: this may not be ${siteName(v)}` },
      headline: `This may not be the real ${siteName(v)}`,
      what: `The server behind this page could not prove that it belongs to ${siteName(v)}.`,
      todo: `${DO_NOT_ENTER} Close this tab. ${REACH_IT(siteName(v))}`,
    }),
    elsewhere: (v) => ({
      warn: true,
      badge: { text: "!", color: RED, title: `vtapa: this may not be ${siteName(v)}` },
      headline: `This may not be the real ${siteName(v)}`,
      what: `This address leads to a computer that is not one of ${siteName(v)}'s.`,
      todo: `${DO_NOT_ENTER} Close this tab. ${REACH_IT(siteName(v))}`,
    }),
    copy: (v) => ({
      warn: true,
      badge: { text: "!", color: RED, title: `vtapa: this may not be ${siteName(v)}` },
      headline: `This may not be the real ${siteName(v)}`,
      what: `This page does not carry the mark ${siteName(v)} puts on its pages today: it may be a copy.`,
      todo: `${DO_NOT_ENTER} Close this tab. ${REACH_IT(siteName(v))}`,
    }),
  };

  // The words for a view: {badge, warn, headline, what, todo, hidden, register,
  // registerButton, details}.
  function describe(view) {
    const words = (KINDS[view.kind] || KINDS.unchecked)(view);
    words.warn = !!words.warn;
    words.hidden = view.hiddenHost
      ? "The address of this page had extra text before an “@”, which can make an address " +
        `look like another site's. The page really comes from ${view.host}.`
      : "";
    const details = [];
    if (view.reason && view.reason.text) details.push(view.reason.text);
    if (view.reason && view.reason.name) details.push(`(${view.reason.name})`);
    if (view.failure) details.push(view.failure);
    words.details = details.join(" ");
    return words;
  }

  globalThis.vtapaWords = { describe, siteName };
})();
