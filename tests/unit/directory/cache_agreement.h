// SPDX-License-Identifier: Apache-2.0
// The directory cache against the uncached lookups on every walk case of the directory
// tests: the case's text becomes the data file of a user of its own, and the uncached
// lookup, the cache's first answer (read from the file) and its second (from memory) must
// agree, outputs included. A host the cache's filters rule out must never have matched,
// whether they read the file or answer from memory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/file_stamp.h"
#include "directory/directory_cache.h"
#include "directory/p2g_site_list.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "directory_fixtures.h"

namespace vtapa::test {

// Short, so the cases need not wait long before their files may be taken from the cache.
inline constexpr std::chrono::milliseconds kAgreementSettle{5};

// Waits until the file's last change lies kAgreementSettle in the past.
inline void wait_until_settled(const std::string& path) {
    for (;;) {
        const auto stamp = file_stamp(path);
        if (!stamp || settled_for(*stamp, kAgreementSettle)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct LookupOutputs {
    int found = 0;
    std::string key, id, info;
    bool operator==(const LookupOutputs&) const = default;
};

template <class Lookup>
LookupOutputs run_lookup(Lookup&& lookup) {
    static char key[kKeyTextSize], id[kSiteIdSize], info[kSiteInfoSize];
    std::memset(key, 'X', sizeof key);
    std::memset(id, 'X', sizeof id);
    std::memset(info, 'X', sizeof info);
    key[sizeof key - 1] = id[sizeof id - 1] = info[sizeof info - 1] = '\0';
    LookupOutputs out;
    out.found = lookup(key, id, info);
    out.key = key;
    out.id = id;
    out.info = info;
    return out;
}

// The uncached lookup's outputs; the cache's two answers are checked against them.
template <class Uncached, class Cached>
LookupOutputs expect_agreement(DirectoryCache& cache, Uncached&& uncached, Cached&& cached) {
    const LookupOutputs plain = run_lookup(uncached);
    const std::size_t reads = cache.reads();
    EXPECT_EQ(run_lookup(cached), plain) << "the cache's first answer";
    EXPECT_EQ(run_lookup(cached), plain) << "the cache's answer from memory";
    EXPECT_EQ(cache.reads(), reads + 1) << "the second answer was read again";
    return plain;
}

inline void expect_cache_agrees_on_directory(const std::string& text, bool with_site_info,
                                             const char* host, WalkMode mode,
                                             const char* address_text) {
    SCOPED_TRACE(std::string("directory cache: ") + (host ? host : "(null)") + " at " +
                 (address_text ? address_text : "(null)"));
    IsolatedUser user;
    write_data_file(user, "sudatpuk.ktd", text, Form::kEncrypted);
    if (with_site_info) write_version(user, kVersionWithSiteInfo);
    wait_until_settled(user.data_file("sudatpuk.ktd"));
    DirectoryCache cache(kAgreementSettle);
    const LookupOutputs plain = expect_agreement(
        cache,
        [&](char* k, char* i, char* n) {
            return public_directory_lookup(host, mode, k, i, n, address_text);
        },
        [&](char* k, char* i, char* n) {
            return cache.public_lookup(host, mode, k, i, n, address_text);
        });
    // The exports look a host up in address mode exactly when it is a dotted address.
    const bool as_the_exports_ask =
        mode == WalkMode::kName || (host && win32::inet_addr(host) != INADDR_NONE);
    if (plain.found && host && as_the_exports_ask) {
        EXPECT_TRUE(cache.may_list_host(host)) << "a matching host ruled out";
    }
}

inline void expect_cache_agrees_on_p2g(const std::string& text, const char* url, WalkMode mode,
                                       const char* address_text) {
    SCOPED_TRACE(std::string("P2G cache: ") + (url ? url : "(null)") + " at " +
                 (address_text ? address_text : "(null)"));
    IsolatedUser user;
    write_data_file(user, "sudatp2g.ktd", text, Form::kEncrypted);
    wait_until_settled(user.data_file("sudatp2g.ktd"));
    DirectoryCache cache(kAgreementSettle);
    const LookupOutputs plain = run_lookup(
        [&](char*, char* i, char* n) { return p2g_site_lookup(url, mode, i, n, address_text); });
    if (plain.found && url &&
        mode == WalkMode::kName) {  // the page check looks pages up by name only
        char host[4097] = {};
        url_host(url, host, 4096);
        EXPECT_TRUE(cache.p2g_may_list_host(host)) << "a matching page's host ruled out";
        const std::size_t reads = cache.reads();
        EXPECT_TRUE(cache.p2g_may_list_host(host)) << "the cache's answer from memory";
        EXPECT_EQ(cache.reads(), reads) << "the second answer was read again";
    }
}

}  // namespace vtapa::test
