// SPDX-License-Identifier: Apache-2.0
// Key generation and site-list loading, each beside the OpenSSL work that bounds it.
//   Generate/vtapa       the whole of KTApaGenerate in a data folder of its own
//   Generate/reference   OpenSSL's RSA-2048 key generation with exponent 17
//   SiteListLoad/vtapa/N    load_site_list of a list of N records
//   SiteListLoad/reference/N  one RSA private decryption per 256-byte block of that file
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_layer.h"
#include "bench_user.h"
#include "crypto/rsa_envelope.h"
#include "identity/key_generation.h"
#include "settings/data_folder.h"
#include "wapa/client_key.h"
#include "wapa/site_records.h"

namespace {

using vtapa::bench::BenchUser;

// The BenchUser is made before the loop, so key generation repeats for one user and the setup
// stays outside the timing. A nonzero result ends the run at once.
void Generate_vtapa(benchmark::State& state) {
    BenchUser user;
    for (auto _ : state)
        if (vtapa::ktapa_generate() != 0) {
            state.SkipWithError("KTApaGenerate failed");
            break;
        }
}
// The random search for primes makes single RSA key generations differ widely in time, so at least
// five seconds are spent to average over many of them.
BENCHMARK(Generate_vtapa)->Name("Generate/vtapa")->Unit(benchmark::kMillisecond)->MinTime(5);

void Generate_reference(benchmark::State& state) {
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* key = nullptr;
        BIGNUM* e = BN_new();
        BN_set_word(e, 17);
        // The chain stops at the first step that fails, which leaves key null. The set1 call
        // copies e, so e still has to be freed here.
        const bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
                          EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
                          EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 &&
                          EVP_PKEY_keygen(ctx, &key) == 1;
        // All three free calls accept null, so they run before made is looked at and a failed
        // iteration releases what it did create.
        EVP_PKEY_free(key);
        BN_free(e);
        EVP_PKEY_CTX_free(ctx);
        if (!made) {
            state.SkipWithError("OpenSSL key generation failed");
            break;
        }
    }
}
BENCHMARK(Generate_reference)
    ->Name("Generate/reference")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5);

// One identity with site lists of every size, made once for both loads.
struct SiteLists {
    // The user comes first because the constructor's body generates the identity for it and then
    // reads the client key from its folder.
    BenchUser user;
    vtapa::ClientKey client;
    std::map<int, std::vector<std::uint8_t>> files;

    SiteLists() {
        // There is no benchmark state here to report an error to, so a failed setup ends the
        // program.
        if (vtapa::ktapa_generate() != 0) std::abort();
        if (vtapa::load_client_key(user.data_folder(), vtapa::ClientKeyUse::kAuthentication,
                                   client) != vtapa::ClientKeyStatus::kOk)
            std::abort();
        for (int n : {10, 100, 1000}) {
            std::string text = "vers0002\n";
            for (int i = 0; i < n; ++i) {
                // A record takes 133 characters plus the digits of i, so at most 136 for i = 999,
                // well within the buffer. For i = 3 the second identifier starts with 00000015,
                // which is 21 in hexadecimal.
                char rec[256];
                std::snprintf(rec, sizeof rec,
                              "{%08X-6B17-4C8F-A2D4-0F9E31B7C650}\nhttps://site%d.example/\n"
                              "{%08X-0000-4000-8000-000000000000}\n"
                              "%032d\n",
                              i, i, i * 7, i);
                text += rec;
            }
            // Room is reckoned at 256 bytes per 214 of text, the most that OAEP with SHA-1 fits in
            // a 2048-bit block, on top of the text's own length. Ten records make 1349 bytes, so
            // 1349 + 256 * 8 = 3397 bytes are set aside.
            std::vector<std::uint8_t> sealed(text.size() + 256 * (text.size() / 214 + 2));
            int len =
                vtapa::rsa_seal({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                sealed, client.key.get());
            if (len <= 0) std::abort();
            // Cut to the sealed length, since the reference takes its number of blocks from the
            // file's size.
            sealed.resize(static_cast<std::size_t>(len));
            files[n] = std::move(sealed);
        }
    }
    // Each call replaces the same file, so it must come before the loads of that size. n has to be
    // one of the sizes the constructor made: the map would give an empty entry for another.
    void install(int n) {
        if (!vtapa::write_file_atomic(user.data_folder() + "vt_local.ktd", files[n],
                                      vtapa::FileMode::kOwnerOnly))
            std::abort();
    }
};

// Built on the first call, which both benchmarks make ahead of their loops, so neither times the
// key generation or the sealing.
SiteLists& site_lists() {
    static SiteLists lists;
    return lists;
}

void SiteListLoad_vtapa(benchmark::State& state) {
    SiteLists& lists = site_lists();
    int n = static_cast<int>(state.range(0));
    lists.install(n);
    // Each pass fills a new list and releases it within the timed loop, so the cost of freeing the
    // records is counted too.
    for (auto _ : state) {
        vtapa::SiteList list;
        if (vtapa::load_site_list(list, *lists.client.key) != 1 ||
            list.size() != static_cast<std::size_t>(n))
            state.SkipWithError("load failed");
        vtapa::release_site_list(list);
    }
}
BENCHMARK(SiteListLoad_vtapa)
    ->Name("SiteListLoad/vtapa")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

void SiteListLoad_reference(benchmark::State& state) {
    SiteLists& lists = site_lists();
    const auto& file = lists.files[static_cast<int>(state.range(0))];
    vtapa::PkeyPtr pkey = vtapa::rsa_key_to_pkey(*lists.client.key, true);
    if (!pkey) {
        state.SkipWithError("no key object");
        return;
    }
    std::vector<std::uint8_t> plain(256);
    for (auto _ : state) {
        // One context serves all blocks of a pass, so its setup is timed once per pass and not
        // once per block.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
        if (!ctx || EVP_PKEY_decrypt_init(ctx) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1) {
            state.SkipWithError("no decryption context");
            EVP_PKEY_CTX_free(ctx);
            break;
        }
        for (std::size_t off = 0; off + 256 <= file.size(); off += 256) {
            // The length is both input and output: it gives the buffer's room and comes back as
            // the plaintext's size. Left at a shorter value from the block before, it would make
            // the next call refuse the buffer.
            std::size_t len = plain.size();
            if (EVP_PKEY_decrypt(ctx, plain.data(), &len, file.data() + off, 256) != 1)
                state.SkipWithError("decryption failed");
        }
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(SiteListLoad_reference)
    ->Name("SiteListLoad/reference")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
