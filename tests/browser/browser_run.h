// What the browser tests and the navigation-to-badge benchmark share: the sites running
// (bank.test registered, shop.test not yet, pay.test registered and then taken over by an
// impostor at its address that proves nothing), the host installed with `vtapa browser install`
// into a fresh Chromium profile and into the Firefox folder of a home of the browsers' own, and the
// scripts of tests/browser/ run with node.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "browser_world.h"
#include "tool_run.h"

namespace vtapa::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";
inline constexpr const char* kFirefox = "/usr/bin/firefox-esr";

using BrowserOutput = ToolRun;  // the script's exit status and its lines

class BrowserRun {
  public:
    BrowserRun() {
        for (const char* browser : {kChromium, kFirefox}) {
            if (::access(browser, X_OK) != 0) {
                why_not_ = std::string("no ") + browser + ": run scripts/install-deps.sh";
                return;
            }
        }
        if (!file_exists(scripts_dir() + "/node_modules/puppeteer-core/package.json")) {
            why_not_ =
                "no puppeteer-core in tests/browser/node_modules: run scripts/install-deps.sh";
            return;
        }
        BrowserWorld& w = browser_world();
        w.reset();
        w.publish_check_files(kCheckPrefix);
        bank_ = w.serve(kBank, "chromium-bank.db");
        shop_ = w.serve(kShop, "chromium-shop.db");
        {
            auto pay = w.serve(kPay, "chromium-pay.db");
            EXPECT_EQ(world().register_at(url_of(kPay)).result, 0);
        }
        impostor_ = std::make_unique<ImpostorServer>(kPay);
        w.publish_update(0x01021002);
        EXPECT_EQ(world().register_at(url_of(kBank, "/login")).result, 0);

        for (const std::string& install :
             std::vector<std::string>{"--browser chromium --user-data-dir " + profile_.path(),
                                      "--browser firefox --user"}) {
            const BrowserOutput installed =
                run_command("HOME=" + home_.path() + " " + w.host_program() + " browser install " +
                            install + " 2>&1");
            if (installed.status != 0) {
                why_not_ = "vtapa browser install failed: " + installed.out;
                return;
            }
        }
        ready_ = true;
    }

    bool ready() const { return ready_; }
    const std::string& why_not() const { return why_not_; }

    // Runs script (chromium.mjs or firefox.mjs) in mode ("test" or "bench"), with its output.
    BrowserOutput node(const std::string& script, const std::string& mode, int rounds = 0) {
        const nlohmann::json sites = {{"genuine", page_of(kBank.host, "/account")},
                                      {"lookalike", page_of(kLookalikeHost, "/")},
                                      {"impostor", page_of(kPay.host, "/")},
                                      {"unregistered", page_of(kShop.host, "/")},
                                      {"none", page_of(kNewsHost, "/")}};
        // The browsers' own files go to a home of their own.
        ScopedEnv home("HOME", home_.path());
        ScopedEnv tmp("TMPDIR", home_.path());
        ScopedEnv chromium("VTAPA_CHROMIUM", kChromium);
        ScopedEnv firefox("VTAPA_FIREFOX", kFirefox);
        ScopedEnv extension("VTAPA_EXTENSION",
                            std::string(VTAPA_SOURCE_DIR) + "/browser/extension");
        ScopedEnv profile("VTAPA_PROFILE", profile_.path());
        ScopedEnv empty("VTAPA_EMPTY_PROFILE", empty_profile_.path());
        ScopedEnv list("VTAPA_SITES", sites.dump());
        ScopedEnv how("VTAPA_MODE", mode);
        ScopedEnv count("VTAPA_ROUNDS", std::to_string(rounds));
        return run_command("cd " + scripts_dir() + " && node " + script + " 2>&1");
    }

  private:
    static std::string scripts_dir() { return std::string(VTAPA_SOURCE_DIR) + "/tests/browser"; }

    bool ready_ = false;
    std::string why_not_;
    TempDir profile_, empty_profile_, home_;
    std::unique_ptr<SiteServerProcess> bank_, shop_;
    std::unique_ptr<ImpostorServer> impostor_;
};

}  // namespace vtapa::test
