// SPDX-License-Identifier: Apache-2.0
// A client registered at a site whose server runs in the benchmark process, on 127.0.0.2
// (so inside a network namespace of its own): the site's key, the reply key file on both
// sides, a directory that lists the site by its address, and the client's site list as the
// registration left it. Made on first use, once per process.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file_layer.h"
#include "bench_user.h"
#include "exports/thread_hooks.h"
#include "identity/key_generation.h"
#include "producer/pack.h"
#include "server/site_key.h"
#include "server/site_server.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "wapa/client_key.h"
#include "wapa/registration.h"

namespace vtapa::bench {

inline constexpr const char* kAddress = "127.0.0.2";
inline constexpr const char* kUrl = "http://127.0.0.2/login";
inline constexpr const char* kSiteId = "{8E3A5C71-2B4D-4F6E-9A1B-C0D2E4F60718}";

inline void write(const std::string& path, const std::vector<std::uint8_t>& data) {
    if (!vtapa::write_file_atomic(path, data, vtapa::FileMode::kOwnerOnly)) std::abort();
}

// A client registered at a site whose server runs in this process.
// Every client of a benchmark comes from one address, at rates a site takes from many: the
// per-source limits would measure themselves instead of the exchanges.
inline void relax_source_limits(vtapa::SiteLimits& limits) {
    limits.connection_rate_per_source = 100000;
    limits.connection_burst_per_source = 100000;
    limits.max_connections_per_source = 20000;
    limits.registration_rate = 100000;
    limits.registration_burst = 100000;
    limits.registration_rate_per_source = 100000;
    limits.registration_burst_per_source = 100000;
}

struct RegisteredSite {
    BenchUser user;
    vtapa::SiteServer server;
    vtapa::ClientKey client;
    vtapa::RsaKeyPtr site_key;
    std::vector<std::uint8_t> site_list;
    std::vector<std::uint8_t> reply_file;
    bool ready = false;

    RegisteredSite() {
        if (getenv("VTAPA_IN_NETNS") == nullptr) return;
        if (vtapa::ktapa_generate() != 0) return;
        std::string error;
        vtapa::PkeyPtr pkey = vtapa::generate_site_key();
        const std::string key_path = user.root() + "/site.pem";
        if (!pkey || !vtapa::write_site_key(key_path, pkey.get(), error)) return;
        site_key = vtapa::rsa_key_from_pkey(pkey.get());
        const std::string key_text = vtapa::site_public_key_text(*site_key);

        reply_file = vtapa::site::pack_reply_key_file();
        write(user.data_folder() + "sudatprk.ktd", reply_file);
        write(user.root() + "/sudatprk.ktd", reply_file);
        vtapa::site::PackError pack_error;
        auto directory =
            vtapa::site::pack_records(vtapa::site::RecordKind::kDirectory,
                                      std::string(kSiteId) + " " + key_text + " 1 " + kAddress +
                                          " 255.255.255.255 1 " + kAddress + "\n",
                                      vtapa::site::PackForm::kMasked, vtapa::setting_message_mask(),
                                      vtapa::setting_data_file_key(), pack_error);
        if (!directory) return;
        write(user.data_folder() + "sudatpuk.ktd", *directory);

        vtapa::SiteServerOptions options;
        options.config.key_path = key_path;
        options.config.address = kAddress;
        options.config.sudatprk_path = user.root() + "/sudatprk.ktd";
        options.config.store = user.root() + "/store.db";
        relax_source_limits(options.config.limits);
        if (!server.start(options, error)) return;
        if (vtapa::ktapa_register(kUrl, nullptr, nullptr) != 0) return;
        if (vtapa::load_client_key(user.data_folder(), vtapa::ClientKeyUse::kAuthentication,
                                   client) != vtapa::ClientKeyStatus::kOk)
            return;
        auto list = vtapa::read_regular_file(user.data_folder() + "vt_local.ktd", 1 << 20);
        if (!list) return;
        site_list = *list;
        vtapa::thread_init();
        ready = true;
    }
};

inline RegisteredSite& site() {
    static RegisteredSite s;
    return s;
}

inline bool ready(benchmark::State& state) {
    if (site().ready) return true;
    state.SkipWithError(getenv("VTAPA_IN_NETNS") ? "the registered site could not be set up"
                                                 : "run under tests/netns.sh");
    return false;
}

}  // namespace vtapa::bench
