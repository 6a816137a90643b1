// The extension in real browsers: the sites of the browser world (a genuine site, one not
// registered yet, a look-alike on a site's name, an impostor at a site's address, a site in
// no directory), `vtapa browser install` for each browser, and the scripts of this folder
// driving headless Chromium and headless Firefox through puppeteer-core. VTAPA_SCREENSHOTS,
// when set, names the folder the README's screenshots are written to.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser_run.h"

namespace vtapa::test {
namespace {

// The sites running, the host installed, and script's checks all passed.
void expect_script_passes(const char* script) {
    if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
    BrowserRun run;
    ASSERT_TRUE(run.ready()) << run.why_not();
    const BrowserOutput out = run.node(script, "test");
    std::printf("%s", out.out.c_str());
    EXPECT_EQ(out.status, 0) << script << " failed";
    EXPECT_EQ(out.out.find("not ok"), std::string::npos);
}

TEST(Chromium, TheExtensionShowsTheVerdictOfEveryPage) {
    expect_script_passes("chromium.mjs");
}

TEST(Firefox, TheExtensionShowsTheVerdictOfEveryPage) {
    expect_script_passes("firefox.mjs");
}

}  // namespace
}  // namespace vtapa::test
