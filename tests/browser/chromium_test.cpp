// SPDX-License-Identifier: Apache-2.0
// The extension in real browsers: the sites of the browser world (a genuine site, one not
// registered yet, a look-alike on a site's name, an impostor at a site's address, a listed
// site whose server never answers, a site in no directory), `vtapa browser install` for each
// browser, and the scripts of this folder driving headless Chromium and headless Firefox
// through puppeteer-core, one part of a script per test. VTAPA_SCREENSHOTS, when set, names
// the folder the README's screenshots are written to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser_run.h"

namespace vtapa::test {
namespace {

// The sites running, the host installed, and the checks of script's part all passed.
void expect_part_passes(const char* script, const char* part) {
    if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
    BrowserRun run;
    ASSERT_TRUE(run.ready()) << run.why_not();
    const BrowserOutput out = run.node(script, "test", 0, part);
    std::printf("%s", out.out.c_str());
    EXPECT_EQ(out.status, 0) << script << " " << part << " failed";
    EXPECT_EQ(out.out.find("not ok"), std::string::npos);
    EXPECT_NE(out.out.find("ok - "), std::string::npos) << "no check ran";
}

// The verdicts, the popup (registering, the update) and the warning page's buttons.
TEST(Chromium, TheExtensionShowsTheVerdictOfEveryPage) {
    expect_part_passes("chromium.mjs", "verdicts");
}

// User information before a genuine or a look-alike host, trailing dots, upper case, long
// queries and fragments, a path over the limit, IDN, IPv4 in other notations.
TEST(Chromium, EveryFormOfAddressGetsTheVerdictOfItsRealHost) {
    expect_part_passes("chromium.mjs", "urls");
}

// A listed site checking, then could not verify; a flood of navigations; the helper killed
// during a check, and stopped, and started again; the helper missing.
TEST(Chromium, FaultsNeverReadAsSafe) {
    expect_part_passes("chromium.mjs", "faults");
}

// Each keyword (and a status other than 1) at a registered site's address.
TEST(Chromium, KeywordAnswersAtARegisteredSiteAreWarnedAbout) {
    expect_part_passes("chromium.mjs", "unproven");
}

// A page with a beforeunload handler the person touched.
TEST(Chromium, ThePageCannotHoldThePerson) {
    expect_part_passes("chromium.mjs", "hold");
}

TEST(Firefox, TheExtensionShowsTheVerdictOfEveryPage) {
    expect_part_passes("firefox.mjs", "verdicts");
}

TEST(Firefox, EveryFormOfAddressGetsTheVerdictOfItsRealHost) {
    expect_part_passes("firefox.mjs", "urls");
}

// A listed site checking, then could not verify; a flood of navigations.
TEST(Firefox, FaultsNeverReadAsSafe) {
    expect_part_passes("firefox.mjs", "faults");
}

TEST(Firefox, KeywordAnswersAtARegisteredSiteAreWarnedAbout) {
    expect_part_passes("firefox.mjs", "unproven");
}

// The warning in front of a page with a beforeunload handler the person touched.
TEST(Firefox, ThePageCannotHoldThePerson) {
    expect_part_passes("firefox.mjs", "hold");
}

}  // namespace
}  // namespace vtapa::test
