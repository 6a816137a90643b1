// SPDX-License-Identifier: Apache-2.0
// How one authentication grows with what it reads, and how many a process gets through
// with more threads, against the reference site server (started here on 127.0.0.30, ports
// 7033 and 7034; the run must be inside a private network namespace, tests/netns.sh). The
// client is registered once; every authentication is the whole export: key files, directory
// lookup, site list, the three messages over loopback, the server's work, the verdict.
//   ScalingRecords/N      the site list holds N records, the site's own the last
//   ScalingDirectory/K    the encrypted server directory is K KiB, the site's record the last
//   ScalingThreads        authentications per second from 1 to 16 threads at once
// These are curves, not pairs: scripts/bench-report.sh plots them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_layer.h"
#include "bench_user.h"
#include "crypto/rsa_envelope.h"
#include "directory/data_file.h"
#include "exports/thread_hooks.h"
#include "identity/key_generation.h"
#include "protocol/shared_keys.h"
#include "registered_site.h"
#include "server/site_key.h"
#include "server/site_server.h"
#include "settings/data_folder.h"
#include "wapa/authentication.h"
#include "wapa/client_key.h"
#include "wapa/registration.h"
#include "wapa/site_records.h"

namespace {

using vtapa::bench::Env;

constexpr auto kPrivate = vtapa::FileMode::kOwnerOnly;
constexpr const char* kAddress = "127.0.0.30";
constexpr const char* kHost = "bank.bench.test";
constexpr const char* kSiteId = "{3F9A2B7C-5D1E-4C8B-9A6F-0E2D4B6C8A1F}";
const std::string kUrl = std::string("http://") + kHost + "/login?next=accounts";

// One registered client and one site server, made once for every curve. Each benchmark
// makes the client's user current for its run (use()).
class Site {
  public:
    Site() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vtapa-bench.XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
        if (!std::getenv("VTAPA_IN_NETNS")) {
            why_ = "needs a private network namespace (run under tests/netns.sh)";
            return;
        }
        Env env;
        use(env);
        std::filesystem::create_directories(data_folder());
        if (vtapa::thread_init() != 0 || vtapa::ktapa_generate() != 0) {
            why_ = "no client identity";
            return;
        }
        vtapa::ClientKey client;
        if (vtapa::load_client_key(data_folder(), vtapa::ClientKeyUse::kAuthentication, client) !=
            vtapa::ClientKeyStatus::kOk) {
            why_ = "the client key does not load";
            return;
        }
        client_key_ = std::move(client.key);

        // The site: its key, the reply-key file both sides share, its directory record.
        vtapa::PkeyPtr site_key = vtapa::generate_site_key();
        std::string error;
        if (!site_key || !vtapa::write_site_key(root_ + "/site.pem", site_key.get(), error)) {
            why_ = "no site key: " + error;
            return;
        }
        vtapa::RsaKeyPtr site_numbers = vtapa::rsa_key_from_pkey(site_key.get());
        key_text_ = site_numbers ? vtapa::site_public_key_text(*site_numbers) : "";
        std::vector<std::uint8_t> sudatprk(300);
        for (std::size_t i = 0; i < sudatprk.size(); ++i)
            sudatprk[i] = static_cast<std::uint8_t>(i * 37 + 11);
        if (key_text_.empty() ||
            !vtapa::write_file_atomic(data_folder() + "sudatprk.ktd", sudatprk, kPrivate) ||
            !vtapa::write_file_atomic(root_ + "/sudatprk.ktd", sudatprk, kPrivate)) {
            why_ = "cannot write the site's files";
            return;
        }
        const char* hosts = std::getenv("VTAPA_HOSTS_FILE");
        std::ofstream(hosts && *hosts ? hosts : "/etc/hosts", std::ios::app)
            << kAddress << ' ' << kHost << '\n';
        install_directory(0);

        vtapa::SiteServerOptions options;
        options.config.key_path = root_ + "/site.pem";
        options.config.address = kAddress;
        options.config.sudatprk_path = root_ + "/sudatprk.ktd";
        options.config.store = root_ + "/store.db";
        vtapa::bench::relax_source_limits(options.config.limits);
        if (!server_.start(options, error)) {
            why_ = "the site server does not start: " + error;
            return;
        }
        if (vtapa::ktapa_register(("http://" + std::string(kHost) + "/").c_str(), nullptr,
                                  nullptr) != 0) {
            why_ = "registration failed";
            return;
        }
        vtapa::SiteList list;
        if (vtapa::load_site_list(list, *client_key_) != 1 || list.empty()) {
            why_ = "no site list after registration";
            return;
        }
        own_ = list.back();
        if (vtapa::ktapa_authenticate(kUrl.c_str(), nullptr, nullptr) != 1)
            why_ = "the first authentication did not succeed";
    }
    ~Site() {
        server_.stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Empty when the site is up and the client registered; else why not.
    const std::string& why_not() const { return why_; }

    void use(Env& env) const {
        env.set("APPDATA", root_ + "/appdata");
        env.set("VTAPA_HKCU", root_ + "/hkcu.reg");
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
    }

    // The encrypted directory: records of other sites, whose ranges do not cover the site's
    // address, up to about total bytes, then the site's own.
    bool install_directory(std::size_t total) const {
        const std::string own = std::string(kSiteId) + " " + key_text_ + " 1 " + kAddress +
                                " 255.255.255.255 1 " + kHost + "\n";
        std::string text;
        for (unsigned i = 0;; ++i) {
            char record[160];
            std::snprintf(record, sizeof record, "{%08X-0000-4000-8000-%012X} ", i, i);
            std::string r = record + std::string(key_text_.size(), 'Q');
            std::snprintf(record, sizeof record,
                          " 2 10.%u.%u.0 255.255.255.0 172.16.%u.0 255.255.255.0 2 "
                          "www%u.example shop%u.example\n",
                          (i >> 8) & 255, i & 255, i & 255, i, i);
            r += record;
            if (text.size() + r.size() + own.size() + 8 > total) break;
            text += r;
        }
        text += own;
        return vtapa::write_file_atomic(
            data_folder() + "sudatpuk.ktd",
            vtapa::encode_encrypted(text, vtapa::default_data_file_key()), kPrivate);
    }

    // The site list: count - 1 records of other sites, then the site's own.
    bool install_site_list(int count) const {
        std::string text = "vers0002\n";
        for (int i = 0; i + 1 < count; ++i) {
            char rec[256];
            std::snprintf(rec, sizeof rec,
                          "{%08X-6B17-4C8F-A2D4-0F9E31B7C650}\nhttps://site%d.example/\n"
                          "{%08X-0000-4000-8000-000000000000}\n%032d\n",
                          i, i, i * 7, i);
            text += rec;
        }
        text += own_.site_id + "\n" + own_.url + "\n" + own_.client_id + "\n" + own_.secret + "\n";
        std::vector<std::uint8_t> sealed(text.size() + 256 * (text.size() / 214 + 2));
        const int n =
            vtapa::rsa_seal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                            sealed, client_key_.get());
        if (n <= 0) return false;
        sealed.resize(static_cast<std::size_t>(n));
        return vtapa::write_file_atomic(data_folder() + "vt_local.ktd", sealed, kPrivate);
    }

  private:
    std::string data_folder() const { return root_ + "/appdata/Kestrelmont/Vantorell/"; }

    std::string root_;
    std::string why_;
    std::string key_text_;
    vtapa::RsaKeyPtr client_key_;
    vtapa::SiteRecord own_;
    vtapa::SiteServer server_;
};

Site& site() {
    static Site s;
    return s;
}

// The shared site, or null (the benchmark skipped) when it could not be set up.
Site* ready_site(benchmark::State& state) {
    Site& s = site();
    if (s.why_not().empty()) return &s;
    state.SkipWithError(s.why_not().c_str());
    return nullptr;
}

void authenticate_all(benchmark::State& state) {
    for (auto _ : state) {
        if (vtapa::ktapa_authenticate(kUrl.c_str(), nullptr, nullptr) != 1) {
            state.SkipWithError("not authenticated");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void ScalingRecords(benchmark::State& state) {
    Site* ready = ready_site(state);
    if (!ready) return;
    Site& s = *ready;
    Env env;
    s.use(env);
    if (!s.install_directory(0) || !s.install_site_list(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot write the site list");
        return;
    }
    authenticate_all(state);
}
BENCHMARK(ScalingRecords)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void ScalingDirectory(benchmark::State& state) {
    Site* ready = ready_site(state);
    if (!ready) return;
    Site& s = *ready;
    Env env;
    s.use(env);
    if (!s.install_site_list(2) ||
        !s.install_directory(static_cast<std::size_t>(state.range(0)) * 1024)) {
        state.SkipWithError("cannot write the directory");
        return;
    }
    authenticate_all(state);
}
BENCHMARK(ScalingDirectory)
    ->RangeMultiplier(4)
    ->Range(1, 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Every thread authenticates at the same site at once; the rate is of the whole process
// (client and server share the machine's cores).
void ScalingThreads(benchmark::State& state) {
    Site* ready = ready_site(state);
    if (!ready) return;
    Site& s = *ready;
    std::optional<Env> env;
    if (state.thread_index() == 0) {
        env.emplace();
        s.use(*env);
        if (!s.install_directory(0) || !s.install_site_list(2))
            state.SkipWithError("cannot write the client's files");
    }
    authenticate_all(state);
}
BENCHMARK(ScalingThreads)->ThreadRange(1, 16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
