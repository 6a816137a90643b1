// SPDX-License-Identifier: Apache-2.0
// What the browser tests and the navigation-to-badge benchmark share: the sites running
// (bank.test registered, shop.test not yet, pay.test registered and then taken over by an
// impostor at its address that proves nothing, slow.test listed with a server that takes
// connections and never answers), the host installed with `vtapa browser install` into a
// fresh Chromium profile and into the Firefox folder of a home of the browsers' own, and the
// scripts of tests/browser/ run with node.
//
// A script changes what answers at pay.test's address while it runs: it prints a line
// `world {"pay": WHAT}` and reads one line back ("done", or "error ..."), where WHAT is
//   "impostor"      bytes sealed to no one (the start)
//   "genuine"       the site's own server
//   "enabled", "no-record", "unsupported", "maintenance"
//                   a server that holds no key and answers every request with that keyword
//                   (or the maintenance notice): anyone at the site's address can send them
//   "status-2"      the site's own server, giving the status digit 2 instead of 1
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_writer.h"
#include "base/unique_fd.h"
#include "browser_world.h"
#include "listening_socket.h"
#include "protocol/messages.h"
#include "tool_run.h"

namespace vtapa::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";
inline constexpr const char* kFirefox = "/usr/bin/firefox-esr";
// A host whose name looks like bank.test's with a Cyrillic "а" ("bаnk.test"), as the
// browser writes it; in no directory, at news.test's address.
inline constexpr const char* kIdnHost = "xn--bnk-6cd.test";

using BrowserOutput = ToolRun;  // the script's exit status and its lines

// A server at a site's address that holds no key: it takes each request and answers with
// one fixed message, or never (an empty message).
class AnswerServer {
  public:
    AnswerServer(const TestSite& site, std::vector<std::uint8_t> body)
        : fd_(listen_on(site.address, kAuthenticationPort, 64)), reply_(framed(body)) {
        if (fd_ >= 0 && !body.empty()) thread_ = std::thread([this] { serve(); });
    }
    ~AnswerServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    AnswerServer(const AnswerServer&) = delete;
    AnswerServer& operator=(const AnswerServer&) = delete;
    bool listening() const { return fd_ >= 0; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            vtapa::UniqueFd c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            char request[4096];
            pollfd r{c.get(), POLLIN, 0};
            if (::poll(&r, 1, 2000) > 0) (void)::recv(c.get(), request, sizeof request, 0);
            (void)::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
    }

    int fd_;
    std::vector<std::uint8_t> reply_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
        static const bool hosts_added = [] {
            std::ofstream hosts("/etc/hosts", std::ios::app);
            // The names with a trailing dot too, as a resolver of the world's own DNS takes
            // them.
            hosts << kNewsAddress << " " << kIdnHost << "\n"
                  << kBank.address << " " << kBank.host << ".\n"
                  << kLookalikeAddress << " " << kLookalikeHost << ".\n";
            return true;
        }();
        (void)hosts_added;
        w.reset();
        w.publish_check_files(kCheckPrefix);
        bank_ = w.serve(kBank, "chromium-bank.db");
        shop_ = w.serve(kShop, "chromium-shop.db");
        {
            auto pay = w.serve(kPay, "chromium-pay.db");
            EXPECT_EQ(world().register_at(url_of(kPay)).result, 0);
        }
        impostor_ = std::make_unique<ImpostorServer>(kPay);
        slow_ = std::make_unique<AnswerServer>(kSlow, std::vector<std::uint8_t>{});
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
            // This computer has an identity and the directories.
            EXPECT_NE(installed.out.find("identity      ready"), std::string::npos)
                << installed.out;
            EXPECT_NE(installed.out.find("directories   ready"), std::string::npos)
                << installed.out;
        }
        ready_ = true;
    }

    bool ready() const { return ready_; }
    const std::string& why_not() const { return why_not_; }

    // Runs script (chromium.mjs or firefox.mjs) in mode ("test" or "bench"), with its output.
    // part names the test of the script to run ("" for all).
    BrowserOutput node(const std::string& script, const std::string& mode, int rounds = 0,
                       const std::string& part = "") {
        const nlohmann::json sites = {{"genuine", page_of(kBank.host, "/account")},
                                      {"lookalike", page_of(kLookalikeHost, "/")},
                                      {"impostor", page_of(kPay.host, "/")},
                                      {"unregistered", page_of(kShop.host, "/")},
                                      {"none", page_of(kNewsHost, "/")},
                                      {"slow", page_of(kSlow.host, "/")}};
        const nlohmann::json hosts = {{"bank", kBank.host},
                                      {"lookalike", kLookalikeHost},
                                      {"news", kNewsHost},
                                      {"pay", kPay.host},
                                      {"slow", kSlow.host},
                                      {"idn", kIdnHost},
                                      {"bankAddress", kBank.address},
                                      {"lookalikeAddress", kLookalikeAddress},
                                      {"slowAddress", kSlow.address},
                                      {"bankSite", kBankInfo},
                                      {"paySite", kPayInfo}};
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
        ScopedEnv names("VTAPA_HOSTS", hosts.dump());
        ScopedEnv program("VTAPA_HOST_PROGRAM", browser_world().host_program());
        ScopedEnv how("VTAPA_MODE", mode);
        ScopedEnv which("VTAPA_PART", part);
        ScopedEnv count("VTAPA_ROUNDS", std::to_string(rounds));
        return run_script(script);
    }

  private:
    static std::string scripts_dir() { return std::string(VTAPA_SOURCE_DIR) + "/tests/browser"; }

    // node script, its lines gathered and its `world` requests carried out.
    BrowserOutput run_script(const std::string& script) {
        BrowserOutput run{-1, ""};
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return run;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return run;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            if (::chdir(scripts_dir().c_str()) != 0) ::_exit(127);
            ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        FILE* from = ::fdopen(out[0], "r");
        std::string line;
        for (int c; from && (c = std::fgetc(from)) != EOF;) {
            line += char(c);
            if (c != '\n') continue;
            if (line.rfind("world ", 0) == 0) {
                const std::string answer = carry_out(line.substr(6)) + "\n";
                (void)!::write(in[1], answer.data(), answer.size());
            } else {
                run.out += line;
            }
            line.clear();
        }
        run.out += line;
        if (from) std::fclose(from);
        ::close(in[1]);
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            run.status = WEXITSTATUS(status);
        return run;
    }

    // One `world` request: "done", or "error" and why.
    std::string carry_out(const std::string& request) {
        const nlohmann::json r = nlohmann::json::parse(request, nullptr, false);
        if (!r.is_object() || !r.contains("pay") || !r["pay"].is_string())
            return "error: not a request: " + request;
        const std::string what = r["pay"];
        // Whatever answers at the address now goes first.
        impostor_.reset();
        pay_.reset();
        pay_answer_.reset();
        auto answering = [&](std::vector<std::uint8_t> body) {
            pay_answer_ = std::make_unique<AnswerServer>(kPay, std::move(body));
            return pay_answer_->listening();
        };
        bool up = false;
        if (what == "impostor") {
            impostor_ = std::make_unique<ImpostorServer>(kPay);
            up = impostor_->listening();
        } else if (what == "genuine" || what == "status-2") {
            pay_ = browser_world().serve(kPay, "chromium-pay.db",
                                         what == "genuine"
                                             ? std::vector<std::string>{}
                                             : std::vector<std::string>{"--status", "2"});
            up = true;
        } else if (what == "maintenance") {
            ByteWriter notice(kHeaderSize + 64);
            write_maintenance_notice(notice, 0);
            up = answering(notice.take());
        } else {
            std::optional<Keyword> k;
            if (what == "enabled") k = Keyword::kEnabled;
            if (what == "no-record") k = Keyword::kNoRecord;
            if (what == "unsupported") k = Keyword::kClientUnsupported;
            if (!k) return "error: nothing called " + what;
            const auto b = keyword_bytes(*k);
            up = answering({b.begin(), b.end()});
        }
        return up ? "done" : "error: nothing listens at " + std::string(kPay.address);
    }

    bool ready_ = false;
    std::string why_not_;
    TempDir profile_, empty_profile_, home_;
    std::unique_ptr<SiteServerProcess> bank_, shop_, pay_;
    std::unique_ptr<ImpostorServer> impostor_;
    std::unique_ptr<AnswerServer> pay_answer_, slow_;
};

}  // namespace vtapa::test
