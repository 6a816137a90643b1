// SPDX-License-Identifier: Apache-2.0
// One authentication on loopback beside the cryptographic work it cannot avoid, and
// authentications per second from several threads.
//   Authenticate/vtapa       ktapa_authenticate of a registered site, against the site
//                            server running in this process on 127.0.0.2
//   Authenticate/reference   the RSA and Blowfish work of the same exchange, on both sides:
//                            opening the site list and message 2 (client key), sealing
//                            message 2 (client key) and message 3 (site key), opening
//                            message 3 (site key), three key setups and the Blowfish
//                            buffers of message 4 and the secret; the client's key objects
//                            made once (the call keeps nothing), the site's beforehand
//   AuthenticationsPerSecond/threads:N   ktapa_authenticate from N threads at once
//   Register/vtapa           ktapa_register at the same site, the client's site list put back
//                            before each run, so every run appends to the same list
//   Register/reference       the RSA and Blowfish work of the same exchange: sealing message 2
//                            (client key) and opening it, the secret under the reply key and
//                            sealed to the site, Base64, message 3 and the reply under the
//                            session key on both sides, the site opening the secret, and the
//                            site list opened and sealed again with one more record
//
// The site server listens on 127.0.0.2, ports 7033 and 7034, so the benchmark runs inside a
// network namespace of its own (skipped otherwise):
//   tests/netns.sh build/bench/vtapa_bench --benchmark_filter='^Authent'
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_layer.h"
#include "bench_user.h"
#include "crypto/base64.h"
#include "crypto/blowfish.h"
#include "crypto/key_blob.h"
#include "crypto/rsa_envelope.h"
#include "exports/thread_hooks.h"
#include "identity/key_generation.h"
#include "producer/pack.h"
#include "registered_site.h"
#include "server/site_key.h"
#include "server/site_server.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "wapa/authentication.h"
#include "wapa/client_key.h"
#include "wapa/registration.h"

namespace {

using vtapa::bench::BenchUser;
using vtapa::bench::kAddress;
using vtapa::bench::kUrl;
using vtapa::bench::ready;
using vtapa::bench::RegisteredSite;
using vtapa::bench::site;
using vtapa::bench::write;

void Authenticate_vtapa(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state)
        if (vtapa::ktapa_authenticate(kUrl, nullptr, nullptr) != 1) {
            state.SkipWithError("not authenticated");
            break;
        }
}
BENCHMARK(Authenticate_vtapa)
    ->Name("Authenticate/vtapa")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// OAEP with SHA-1 as the envelope uses it.
struct Oaep {
    EVP_PKEY_CTX* ctx = nullptr;
    Oaep(EVP_PKEY* key, bool seal) {
        ctx = EVP_PKEY_CTX_new(key, nullptr);
        if (!ctx || (seal ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) != 1)
            std::abort();
    }
    ~Oaep() { EVP_PKEY_CTX_free(ctx); }
    void seal(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        std::size_t len = 256;
        if (EVP_PKEY_encrypt(ctx, out, &len, in, n) != 1) std::abort();
    }
    std::size_t open(const std::uint8_t* in, std::uint8_t* out) {
        std::size_t len = 256;
        if (EVP_PKEY_decrypt(ctx, out, &len, in, 256) != 1) std::abort();
        return len;
    }
};

void Authenticate_reference(benchmark::State& state) {
    if (!ready(state)) return;
    RegisteredSite& s = site();
    // A site keeps its own key object; the client's keys are made anew by every call, as it
    // keeps nothing between calls, and the site makes the client's public key per exchange.
    vtapa::PkeyPtr site_private = vtapa::rsa_key_to_pkey(*s.site_key, true);
    std::array<std::uint8_t, 256> block{}, plain{};
    std::array<std::uint8_t, 144> message4{};  // header and a 40-byte secret, padded
    std::array<std::uint8_t, 56> session_key{}, reply_key{};
    for (std::size_t i = 0; i < 56; ++i) session_key[i] = std::uint8_t(i), reply_key[i] = 0x5A;
    std::array<std::uint8_t, 200> confirmation{};  // header, session key, URL
    vtapa::BlowfishState st;
    std::size_t n = 0;
    for (auto _ : state) {
        vtapa::PkeyPtr client_private = vtapa::rsa_key_to_pkey(*s.client.key, true);
        vtapa::PkeyPtr client_public = vtapa::rsa_key_to_pkey(*s.client.key, false);
        vtapa::PkeyPtr site_public = vtapa::rsa_key_to_pkey(*s.site_key, false);
        Oaep open_client(client_private.get(), false), seal_client(client_public.get(), true);
        Oaep open_site(site_private.get(), false), seal_site(site_public.get(), true);
        // Client: the site list.
        for (std::size_t off = 0; off + 256 <= s.site_list.size(); off += 256)
            open_client.open(s.site_list.data() + off, plain.data());
        // Server: message 2; client: opens it and sets up the session key.
        seal_client.seal(plain.data(), 120, block.data());
        open_client.open(block.data(), plain.data());
        vtapa::blowfish_key_setup(session_key, st);
        // Client: message 3; server: opens it.
        seal_site.seal(confirmation.data(), confirmation.size(), block.data());
        open_site.open(block.data(), plain.data());
        // Server: the secret under the reply key (set up once per server), message 4 under
        // the session key; client: decrypts both.
        vtapa::blowfish_key_setup(session_key, st);
        vtapa::blowfish_encrypt_blocks(message4, st);
        vtapa::blowfish_decrypt_blocks(message4, st);
        vtapa::blowfish_key_setup(reply_key, st);
        vtapa::blowfish_decrypt_blocks(std::span(message4).first(40), st);
        n += plain[0];
    }
    benchmark::DoNotOptimize(n);
}
BENCHMARK(Authenticate_reference)
    ->Name("Authenticate/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void AuthenticationsPerSecond(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state)
        if (vtapa::ktapa_authenticate(kUrl, nullptr, nullptr) != 1) {
            state.SkipWithError("not authenticated");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AuthenticationsPerSecond)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8);

void Register_vtapa(benchmark::State& state) {
    if (!ready(state)) return;
    RegisteredSite& s = site();
    const std::string list = s.user.data_folder() + "vt_local.ktd";
    for (auto _ : state) {
        state.PauseTiming();
        write(list, s.site_list);
        state.ResumeTiming();
        if (vtapa::ktapa_register(kUrl, nullptr, nullptr) != 0) {
            state.SkipWithError("not registered");
            break;
        }
    }
    write(list, s.site_list);
}
BENCHMARK(Register_vtapa)->Name("Register/vtapa")->Unit(benchmark::kMillisecond)->UseRealTime();

void Register_reference(benchmark::State& state) {
    if (!ready(state)) return;
    RegisteredSite& s = site();
    // As for authentication: the site keeps its own key object and sets up the reply key
    // once; the client makes its keys anew, and the site the client's public key.
    vtapa::PkeyPtr site_private = vtapa::rsa_key_to_pkey(*s.site_key, true);
    vtapa::BlowfishState site_reply;
    std::array<std::uint8_t, 56> session_key{}, reply_key{};
    for (std::size_t i = 0; i < 56; ++i) session_key[i] = std::uint8_t(i), reply_key[i] = 0x5A;
    vtapa::blowfish_key_setup(reply_key, site_reply);
    // The site list with one more record, as the registration seals it again.
    const std::size_t blocks = s.site_list.size() / 256;
    const std::size_t grown = blocks * 214 + 38 + 1 + 24 + 1 + 38 + 1 + 32 + 1;
    std::vector<std::uint8_t> list_plain(grown, 'r'), list_sealed((grown / 214 + 1) * 256);
    std::array<std::uint8_t, 256> block{}, plain{};
    std::array<std::uint8_t, 40> secret{};
    std::array<char, vtapa::base64_encoded_size(256) + 1> text{};
    std::array<std::uint8_t, 456> message3{};  // header, identifier, blank, Base64, padded
    std::array<std::uint8_t, 72> message4{};   // header and "SUCCESS", padded
    vtapa::BlowfishState client_st, site_st;
    std::size_t n = 0;
    for (auto _ : state) {
        vtapa::PkeyPtr client_private = vtapa::rsa_key_to_pkey(*s.client.key, true);
        vtapa::PkeyPtr client_public = vtapa::rsa_key_to_pkey(*s.client.key, false);
        vtapa::PkeyPtr site_public = vtapa::rsa_key_to_pkey(*s.site_key, false);
        Oaep open_client(client_private.get(), false), seal_client(client_public.get(), true);
        Oaep open_site(site_private.get(), false), seal_site(site_public.get(), true);
        // Server: message 2 to the client's key; client: opens it.
        seal_client.seal(plain.data(), 159, block.data());
        open_client.open(block.data(), plain.data());
        // Client: the secret under the reply key, sealed to the site, in Base64; message 3
        // under the session key.
        vtapa::blowfish_key_setup(reply_key, client_st);
        vtapa::blowfish_encrypt_blocks(secret, client_st);
        seal_site.seal(secret.data(), secret.size(), block.data());
        vtapa::base64_encode(block, text);
        vtapa::blowfish_key_setup(session_key, client_st);
        vtapa::blowfish_encrypt_blocks(message3, client_st);
        // Server: decrypts message 3, opens the secret, answers under the session key.
        vtapa::blowfish_key_setup(session_key, site_st);
        vtapa::blowfish_decrypt_blocks(message3, site_st);
        n += vtapa::base64_decode(std::string_view(text.data(), text.size() - 1), block);
        open_site.open(block.data(), plain.data());
        vtapa::blowfish_decrypt_blocks(secret, site_reply);
        vtapa::blowfish_encrypt_blocks(message4, site_st);
        // Client: the reply, then the site list opened and sealed again with the record.
        vtapa::blowfish_decrypt_blocks(message4, client_st);
        for (std::size_t off = 0; off + 256 <= s.site_list.size(); off += 256)
            open_client.open(s.site_list.data() + off, plain.data());
        for (std::size_t off = 0, out = 0; off <= list_plain.size(); off += 214, out += 256)
            seal_client.seal(list_plain.data() + off, std::min<std::size_t>(214, grown - off),
                             list_sealed.data() + out);
        n += plain[0];
    }
    benchmark::DoNotOptimize(n);
}
BENCHMARK(Register_reference)
    ->Name("Register/reference")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
