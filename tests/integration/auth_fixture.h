// SPDX-License-Identifier: Apache-2.0
// The world of the authentication tests, inside the test's own network namespace: a user
// of its own with a client identity made by the library's export, the library loaded from
// a folder of the test's own, a site key, the reply key file on both sides, directories
// made by the producer, test host names in the namespace's hosts file, and the reference
// site server (`vtapa site serve`) run as a child process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loaded_library.h"
#include "platform/win32.h"
#include "producer/pack.h"
#include "server/site_key.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "test_support.h"
#include "tool_process.h"
#include "wapa/client_key.h"
#include "wapa/site_records.h"

namespace vtapa::test {

// The test sites: each has its own loopback address, so several servers can run at once.
struct TestSite {
    const char* site_id;
    const char* host;
    const char* address;
};
inline constexpr TestSite kBank{"{11111111-AAAA-4BBB-8CCC-000000000001}", "bank.test", "127.0.0.2"};
inline constexpr TestSite kShop{"{11111111-AAAA-4BBB-8CCC-000000000002}", "shop.test", "127.0.0.3"};
// Listed only in the intranet directory.
inline constexpr TestSite kIntra{"{11111111-AAAA-4BBB-8CCC-000000000003}", "intra.test",
                                 "127.0.0.4"};
// Not in the hosts file: only the directory knows where it is, which it tells when a proxy
// is in use.
inline constexpr TestSite kProxied{"{11111111-AAAA-4BBB-8CCC-000000000004}", "proxied.test",
                                   "127.0.0.5"};
// Listed, with nothing listening at its address.
inline constexpr TestSite kSilent{"{11111111-AAAA-4BBB-8CCC-000000000005}", "silent.test",
                                  "127.0.0.6"};

inline std::string url_of(const TestSite& site, const std::string& path = "/") {
    return std::string("http://") + site.host + path;
}

inline std::string directory_line(const TestSite& site, const std::string& key_text,
                                  const std::string& info) {
    return std::string(site.site_id) + " " + key_text + " " + info + " 1 " + site.address +
           " 255.255.255.255 1 " + site.host + "\n";
}

// `vtapa site serve` for one site, stopped with SIGTERM when it goes.
class SiteServerProcess {
  public:
    SiteServerProcess(const std::string& key, const TestSite& site, const std::string& sudatprk,
                      const std::string& store, const std::vector<std::string>& switches,
                      const std::string& log) {
        std::vector<std::string> args = {
            VTAPA_TOOL_FILE, "site",       "serve",  "--key",   key,  "--address",
            site.address,    "--sudatprk", sudatprk, "--store", store};
        for (const std::string& a : one_address_limits()) args.push_back(a);
        args.insert(args.end(), switches.begin(), switches.end());
        std::remove(log.c_str());
        process_.start(std::move(args), log);
        // Up once both ports are bound.
        if (!process_.wait_for_log("listening on", 1000))
            ADD_FAILURE() << "the site server did not start: " << log_text();
    }
    SiteServerProcess(const SiteServerProcess&) = delete;
    SiteServerProcess& operator=(const SiteServerProcess&) = delete;

    void stop() { process_.stop(); }
    std::string log_text() const { return process_.log_text(); }

  private:
    ToolProcess process_;
};

// One per test program: the user, the library, the site key and the data files.
class AuthWorld {
  public:
    AuthWorld() : lib_(lib_dir_.path()) {
        std::ofstream hosts("/etc/hosts", std::ios::app);
        for (const TestSite* s : {&kBank, &kShop, &kIntra, &kSilent})
            hosts << s->address << " " << s->host << "\n";
        hosts.close();

        std::string error;
        PkeyPtr pkey = generate_site_key();
        EXPECT_TRUE(pkey);
        EXPECT_TRUE(write_site_key(site_key_path(), pkey.get(), error)) << error;
        RsaKeyPtr numbers = rsa_key_from_pkey(pkey.get());
        key_text_ = site_public_key_text(*numbers);
        EXPECT_FALSE(key_text_.empty());

        reply_file_ = site::pack_reply_key_file();
        write_all(server_dir_.file("sudatprk.ktd"), reply_file_);
        generate();
    }

    LoadedLibrary& lib() { return lib_; }
    const IsolatedUser& user() const { return user_; }
    const std::string& key_text() const { return key_text_; }
    std::string site_key_path() const { return server_dir_.file("site.pem"); }
    std::string server_file(const std::string& name) const { return server_dir_.file(name); }

    // A new client identity through the export, with the data files around it: the reply
    // key file, and a public directory of every site but the intranet one.
    void generate() {
        ASSERT_EQ(lib_.KTApaGenerate(), 0);
        write_all(user_.data_file("sudatprk.ktd"), reply_file_);
        std::string records;
        for (const TestSite* s : {&kBank, &kShop, &kProxied, &kSilent})
            records += directory_line(*s, key_text_, std::string("info-") + s->host);
        write_directory(records);
    }
    void write_directory(const std::string& records) {
        site::PackError error;
        auto file =
            site::pack_records(site::RecordKind::kDirectory, records, site::PackForm::kMasked,
                               setting_message_mask(), setting_data_file_key(), error);
        ASSERT_TRUE(file) << error.message;
        write_all(user_.data_file("sudatpuk.ktd"), *file);
        write_all(user_.data_file("kt.ini"), site::pack_version(0x01021001));
    }
    // The intranet key file in the library's folder, and the directory it names.
    void write_intranet(const IntranetKey& key, const std::string& records) {
        site::PackError error;
        auto key_file = site::pack_intranet_key(key, setting_intranet_key_text(), error);
        ASSERT_TRUE(key_file) << error.message;
        write_all(lib_dir_.file(kIntranetKeyFileName), *key_file);
        auto dir =
            site::pack_records(site::RecordKind::kIntranet, records, site::PackForm::kEncrypted,
                               setting_message_mask(), setting_data_file_key(), error);
        ASSERT_TRUE(dir) << error.message;
        write_all(user_.data_file(intranet_directory_name(key.data())), *dir);
    }

    void remove_intranet() { std::remove(lib_dir_.file(kIntranetKeyFileName).c_str()); }

    // A server for site with a store of the given name in the server's folder.
    std::unique_ptr<SiteServerProcess> serve(const TestSite& site, const std::string& store,
                                             const std::vector<std::string>& switches = {}) {
        return std::make_unique<SiteServerProcess>(
            site_key_path(), site, server_file("sudatprk.ktd"), server_file(store), switches,
            server_file(std::string("log-") + site.host));
    }

    // The site records, read with the client's key.
    SiteList records() const {
        ClientKey client;
        SiteList list;
        if (load_client_key(user_.data_folder(), ClientKeyUse::kAuthentication, client) ==
            ClientKeyStatus::kOk)
            load_site_list(list, *client.key);
        return list;
    }

    // Both exports with their last-error value (0 when the call set none).
    struct Outcome {
        int result;
        unsigned code;
        bool operator==(const Outcome&) const = default;
    };
    Outcome authenticate(const std::string& url, char* out1 = nullptr, char* out2 = nullptr) {
        lib_.SetLastError(0);
        int r = lib_.KTApaAuthenticate2(url.c_str(), out1, out2);
        return {r, lib_.GetLastError()};
    }
    Outcome register_at(const std::string& url, char* out1 = nullptr, char* out2 = nullptr) {
        lib_.SetLastError(0);
        int r = lib_.KTApaRegister2(url.c_str(), out1, out2);
        return {r, lib_.GetLastError()};
    }

  private:
    IsolatedUser user_;
    TempDir lib_dir_, server_dir_;
    LoadedLibrary lib_;
    std::string key_text_;
    std::vector<std::uint8_t> reply_file_;
};

inline std::ostream& operator<<(std::ostream& os, const AuthWorld::Outcome& o) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", o.code);
    return os << "{" << o.result << ", " << code << "}";
}

// Each program runs its tests in one world, made on first use.
inline AuthWorld& world() {
    static AuthWorld w;
    return w;
}

class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("VTAPA_IN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/netns.sh";
        (void)world();
    }
};

}  // namespace vtapa::test
