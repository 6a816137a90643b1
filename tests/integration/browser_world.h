// SPDX-License-Identifier: Apache-2.0
// The world of the browser tests, built on that of the authentication tests: a client with
// an identity, directories that list bank.test (also under a name that leads elsewhere),
// shop.test, silent.test, slow.test and pay.test, a P2G site list and check table for bank.test,
// one nginx that serves the sites' pages, bank.test's check files and an update server,
// and a copy of the tool in a folder of its own, which is the host's library folder (it
// holds the update server list).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"
#include "base/unique_fd.h"
#include "host_process.h"
#include "listening_socket.h"
#include "nginx_server.h"
#include "producer/check_table_pack.h"
#include "producer/pack.h"
#include "protocol/messages.h"
#include "test_support.h"
#include "web/p2g_publish.h"

namespace vtapa::test {

// Listed, with a server of the test's own that takes connections and never answers.
inline constexpr TestSite kSlow{"{11111111-AAAA-4BBB-8CCC-000000000006}", "slow.test", "127.0.0.8"};
// Registered at, with an impostor at its address in the browser tests.
inline constexpr TestSite kPay{"{11111111-AAAA-4BBB-8CCC-000000000007}", "pay.test", "127.0.0.11"};
// A name bank.test's record lists, which the resolver sends to a look-alike.
inline constexpr const char* kLookalikeHost = "login.bank.test";
inline constexpr const char* kLookalikeAddress = "127.0.0.66";
// A site in no directory.
inline constexpr const char* kNewsHost = "news.test";
inline constexpr const char* kNewsAddress = "127.0.0.7";
// The update server.
inline constexpr const char* kUpdatesHost = "updates.test";
inline constexpr const char* kUpdatesAddress = "127.0.0.9";
// bank.test's check files.
inline constexpr const char* kCheckPrefix = "bankofexample";
inline constexpr const char* kBankInfo = "Bank_of_Example";
inline constexpr const char* kPayInfo = "Example_Payments";

class BrowserWorld {
  public:
    BrowserWorld()
        : web_(std::vector<std::string>{kBank.address, kShop.address, kPay.address, kNewsAddress,
                                        kLookalikeAddress, kUpdatesAddress}) {
        (void)world();
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << kLookalikeAddress << " " << kLookalikeHost << "\n"
              << kNewsAddress << " " << kNewsHost << "\n"
              << kSlow.address << " " << kSlow.host << "\n"
              << kPay.address << " " << kPay.host << "\n"
              << kUpdatesAddress << " " << kUpdatesHost << "\n";
        hosts.close();

        std::filesystem::copy_file(VTAPA_TOOL_FILE, host_program());
        ::chmod(host_program().c_str(), 0755);
        site::PackError error;
        auto config = site::pack_server_config(kUpdatesHost, kUpdatesHost, std::nullopt,
                                               std::nullopt, setting_message_mask(), error);
        EXPECT_TRUE(config) << error.message;
        if (config) write_all(tool_dir_.file("sudatcfg.ktd"), *config);

        write_text(web_.www() + "/index.html",
                   "<!doctype html><title>A page</title><h1>A page of this site</h1>\n");
        publish_check_files(kCheckPrefix);
        reset();
    }

    // A new identity, with the directories, the P2G list and the check table.
    void reset() {
        world().generate();
        std::string records = std::string(kBank.site_id) + " " + world().key_text() + " " +
                              kBankInfo + " 1 " + kBank.address + " 255.255.255.255 2 " +
                              kBank.host + " " + kLookalikeHost + "\n";
        for (const TestSite* s : {&kShop, &kSilent, &kSlow})
            records += directory_line(*s, world().key_text(), std::string("info-") + s->host);
        records += directory_line(kPay, world().key_text(), kPayInfo);
        world().write_directory(records);

        site::PackError error;
        const std::string p2g = std::string(kBank.site_id) + " - " + kBankInfo + " 1 " +
                                kBank.address + " 255.255.255.255 1 http://" + kBank.host + "/\n";
        auto list = site::pack_records(site::RecordKind::kP2gList, p2g, site::PackForm::kEncrypted,
                                       setting_message_mask(), setting_data_file_key(), error);
        ASSERT_TRUE(list) << error.message;
        write_all(world().user().data_file("sudatp2g.ktd"), *list);
        // Half-day files; a pass is not remembered, so every check fetches again.
        write_text(tool_dir_.file("entries.txt"), std::string(kBank.site_id) + " " + kCheckPrefix +
                                                      " http://" + kBank.host + "/p2g/ 1 0\n");
        std::string why;
        ASSERT_EQ(pack_check_table(tool_dir_.file("entries.txt"),
                                   world().user().data_file("sudatp2gb.ktd"),
                                   setting_data_file_key(), why),
                  1)
            << why;
    }

    // The check files bank.test serves: its own (kCheckPrefix), or another site's.
    void publish_check_files(const std::string& prefix) {
        const std::string dir = web_.www() + "/p2g";
        std::filesystem::remove_all(dir);
        P2gPublishOptions o;
        o.prefix = prefix;
        o.scheme = P2gScheme::half_day;
        o.out_dir = dir;
        std::string error;
        ASSERT_GT(p2g_publish(o, error), 0) << error;
    }

    // The data files the update server offers: the client's own, at newer versions.
    void publish_update(std::uint32_t directory_version) {
        const std::string dir = web_.www() + "/serverlist/";
        std::filesystem::copy_file(world().user().data_file("sudatpuk.ktd"), dir + "sudatpuk.v02",
                                   std::filesystem::copy_options::overwrite_existing);
        for (const char* name : {"sudatp2g.ktd", "sudatp2gb.ktd"})
            std::filesystem::copy_file(world().user().data_file(name), dir + name,
                                       std::filesystem::copy_options::overwrite_existing);
        char version[32];
        std::snprintf(version, sizeof version, "version_%X\r\n", directory_version);
        write_text(dir + "sudatlst.ktd", version);
        write_text(dir + "ktco.ver", "version_1\r\n");
        write_text(dir + "sudatp2g.ver", "version_1\r\n");
        write_text(dir + "ktco.ktd", "client options\n");
    }

    // The site's server.
    std::unique_ptr<SiteServerProcess> serve(const TestSite& site, const std::string& store,
                                             const std::vector<std::string>& switches = {}) {
        return world().serve(site, store, switches);
    }

    // The host, as a browser starts it (extra arguments after "browser-host").
    std::unique_ptr<HostProcess> start_host(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {host_program(), "browser-host"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<HostProcess>(args, tool_dir_.file("host.log"));
    }

    std::string host_program() const { return tool_dir_.file("vtapa"); }
    std::string tool_folder() const { return tool_dir_.path(); }
    const Nginx& web() const { return web_; }

  private:
    TempDir tool_dir_;
    Nginx web_;
};

// An impostor at a site's address: it takes the authentication request and answers with
// bytes sealed to no one, since it holds neither this client's key nor the site's.
class ImpostorServer {
  public:
    explicit ImpostorServer(const TestSite& site)
        : fd_(listen_on(site.address, kAuthenticationPort, 16)) {
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~ImpostorServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    ImpostorServer(const ImpostorServer&) = delete;
    ImpostorServer& operator=(const ImpostorServer&) = delete;
    bool listening() const { return fd_ >= 0; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            vtapa::UniqueFd c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            // The request, whatever it holds, then a reply of the size a sealed one has.
            char request[4096];
            pollfd r{c.get(), POLLIN, 0};
            if (::poll(&r, 1, 2000) > 0) (void)::recv(c.get(), request, sizeof request, 0);
            std::vector<std::uint8_t> noise(256);
            for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 131 + 7);
            const std::vector<std::uint8_t> reply = framed(noise);
            (void)::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline BrowserWorld& browser_world() {
    static BrowserWorld w;
    return w;
}

inline std::string page_of(const char* host, const std::string& path = "/") {
    return std::string("http://") + host + path;
}

}  // namespace vtapa::test
