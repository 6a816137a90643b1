// The extension in a real browser: the sites of the browser world (a genuine site, one not
// registered yet, a look-alike on a site's name, an impostor at a site's address, a site in
// no directory), `vtapa browser install` into a fresh Chromium profile, and chromium.mjs
// driving headless Chromium through puppeteer-core. VTAPA_SCREENSHOTS, when set, names the
// folder the README's screenshots are written to.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "browser_chromium.h"

namespace vtapa::test {
namespace {

TEST(Chromium, TheExtensionShowsTheVerdictOfEveryPage) {
    if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
    ChromiumRun run;
    ASSERT_TRUE(run.ready()) << run.why_not();
    const ChromiumOutput out = run.node("test");
    std::printf("%s", out.text.c_str());
    EXPECT_EQ(out.status, 0) << "chromium.mjs failed";
    EXPECT_EQ(out.text.find("not ok"), std::string::npos);
}

}  // namespace
}  // namespace vtapa::test
