// SPDX-License-Identifier: Apache-2.0
// The same measurements of the Windows DLL under Wine and of the Linux library, one program
// built for both (scripts/bench-windows.sh runs the two in one namespace, against one site
// server, and writes BENCHMARKS.md's table):
//   Authenticate  one KTApaAuthenticate of a registered site, through the library's exports
//                 (vtapa.dll, or libvtapa.so)
//   RsaOpen       opening a sealed 64-byte text with a 2048-bit key: one private-key
//                 operation, of which an authentication makes four here: the key pair's
//                 check, the site list (a block for each 214 bytes of its text: two for
//                 the bench's), the server's reply
//   RsaSeal       sealing the same text: one public-key operation (e = 17), of which an
//                 authentication makes two (the key pair's check, the confirmation)
//   MD5, BlowfishEncrypt, CRC32, Base64Encode  1 MiB, the library's primitives
// Each is timed over enough calls for 0.2 s, five times; the median time per call, in
// nanoseconds, is printed as "NAME NS".
//
//   dll_timing [URL]      without URL, the primitives only
#ifdef _WIN32
#include <winsock2.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/blowfish.h"
#include "crypto/crc32.h"
#include "crypto/md5.h"
#include "crypto/rsa_envelope.h"
#include "vtapa/vtapa.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::vector<std::uint8_t> pseudo_random(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

volatile std::uint32_t sink;

// The median over five repetitions of the time per call, each repetition at least 0.2 s.
double median_ns(const std::function<void()>& call) {
    using clock = std::chrono::steady_clock;
    call();  // warm: first use of the keys, caches, connections
    std::size_t calls = 1;
    for (;;) {
        const auto start = clock::now();
        for (std::size_t i = 0; i < calls; ++i) call();
        if (clock::now() - start >= std::chrono::milliseconds(200)) break;
        calls *= 2;
    }
    std::vector<double> per_call;
    for (int rep = 0; rep < 5; ++rep) {
        const auto start = clock::now();
        for (std::size_t i = 0; i < calls; ++i) call();
        const std::chrono::duration<double, std::nano> took = clock::now() - start;
        per_call.push_back(took.count() / double(calls));
    }
    std::sort(per_call.begin(), per_call.end());
    return per_call[2];
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
#endif
    const auto data = pseudo_random(kMiB, 1);
    const auto key = pseudo_random(56, 2);
    vtapa::BlowfishState st;
    vtapa::blowfish_key_setup(key, st);
    std::vector<std::uint8_t> out(data.size() + 8);
    std::vector<char> text(vtapa::base64_encoded_size(data.size()) + 1);

    const auto seed = pseudo_random(32, 3);
    const vtapa::RsaKeyPtr rsa = vtapa::generate_key_pair(2048, seed);
    const auto text64 = pseudo_random(64, 4);
    std::vector<std::uint8_t> sealed(512), opened(512), resealed(512);
    const int sealed_size = rsa ? vtapa::rsa_seal(text64, sealed, rsa.get()) : -1;
    if (sealed_size <= 0) {
        std::fprintf(stderr, "dll_timing: no RSA key\n");
        return 1;
    }
    sealed.resize(std::size_t(sealed_size));

    struct Measured {
        const char* name;
        std::function<void()> call;
    };
    std::vector<Measured> measured = {
        {"RsaOpen", [&] { sink = std::uint32_t(vtapa::rsa_open(sealed, opened, rsa.get())); }},
        {"RsaSeal", [&] { sink = std::uint32_t(vtapa::rsa_seal(text64, resealed, rsa.get())); }},
        {"MD5", [&] { sink = vtapa::md5_bytes(data)[0]; }},
        {"BlowfishEncrypt",
         [&] {
             std::size_t length = 0;
             vtapa::blowfish_encrypt_buffer(data, out, length, st);
             sink = out[0];
         }},
        {"CRC32", [&] { sink = vtapa::crc32(data); }},
        {"Base64Encode", [&] { sink = std::uint32_t(vtapa::base64_encode(data, text)); }},
    };
    std::string url;
    if (argc == 2) {
        url = argv[1];
        if (KTApaAuthenticate(url.c_str()) != 1) {
            std::fprintf(stderr, "dll_timing: %s does not authenticate\n", url.c_str());
            return 1;
        }
        measured.insert(measured.begin(), {"Authenticate", [&] {
                                               sink = std::uint32_t(KTApaAuthenticate(url.c_str()));
                                           }});
    }
    for (const Measured& m : measured) std::printf("%s %.0f\n", m.name, median_ns(m.call));
    return 0;
}
