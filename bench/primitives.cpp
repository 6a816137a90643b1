// SPDX-License-Identifier: Apache-2.0
// The primitives beside the implementation a user would otherwise pick, in the same run:
//   MD5/*             1 MiB digest; reference OpenSSL's EVP MD5
//   BlowfishSetup/*   key setup of a 56-byte key; reference BF_set_key
//   BlowfishEncrypt/* BlowfishDecrypt/*  1 MiB buffer; reference a BF_ecb_encrypt loop
//   CRC32/*           1 MiB; reference zlib's crc32
//   CRC32Name/*       a 40-byte name, as the page check hashes them; reference zlib's crc32
//   Base64Encode/* Base64Decode/*  1 MiB of data; reference EVP_EncodeBlock/EVP_DecodeBlock
// Each reports bytes per second; scripts/bench-ratios.py prints vtapa / reference.

// The BF_ calls are deprecated in OpenSSL 3, but they are the reference being measured.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/base64.h"
#include "crypto/blowfish.h"
#include "crypto/crc32.h"
#include "crypto/md5.h"

namespace {

// Times vtapa's routines and their OpenSSL or zlib counterparts on the same bytes, so the two
// rates of a pair differ by implementation and not by input. The inputs are function-local
// statics, filled on first use from fixed seeds or a fixed string and read-only afterwards, so
// runs are repeatable and the order of benchmarks does not matter. Buffers and contexts are
// allocated before the timing loop; inside it, results go to DoNotOptimize or ClobberMemory so the
// compiler cannot drop work nobody reads. After the loop, processed() turns the iteration count
// into a byte rate.
constexpr std::size_t kMiB = 1 << 20;

// A linear congruential generator modulo 2^32; the unsigned wrap-around is well defined and part
// of the arithmetic. The same n and seed give the same bytes on any platform.
std::vector<std::uint8_t> pseudo_random(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator with a power-of-two modulus
        // repeat after very short periods. With seed 1 the first state is 1664525 + 1013904223 =
        // 1015568748, whose top byte is 0x3c.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

const std::vector<std::uint8_t>& mebibyte() {
    static const auto data = pseudo_random(kMiB, 1);
    return data;
}

const std::vector<std::uint8_t>& key56() {
    static const auto key = pseudo_random(56, 2);
    return key;
}

// Call it after the timing loop, when iterations() is the number of passes made. Both factors are
// widened to 64 bits, since a few thousand passes over 1 MiB already exceed 32 bits.
void processed(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}

// MD5

void MD5_vtapa(benchmark::State& state) {
    const auto& data = mebibyte();
    for (auto _ : state) benchmark::DoNotOptimize(vtapa::md5_bytes(data));
    processed(state, data.size());
}
// A C++ identifier cannot hold a slash, so the reported name is set here. The part before the
// slash has to match the reference's for the two to form a pair.
BENCHMARK(MD5_vtapa)->Name("MD5/vtapa");

void MD5_reference(benchmark::State& state) {
    const auto& data = mebibyte();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::uint8_t digest[16];
    for (auto _ : state) {
        // Initialising again resets the context, which cannot take more data once finalised. One
        // context therefore serves the whole run and its allocation stays out of the timing.
        EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
        EVP_DigestUpdate(ctx.get(), data.data(), data.size());
        EVP_DigestFinal_ex(ctx.get(), digest, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    processed(state, data.size());
}
BENCHMARK(MD5_reference)->Name("MD5/reference");

// Blowfish key setup

void BlowfishSetup_vtapa(benchmark::State& state) {
    auto st = std::make_unique<vtapa::BlowfishState>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vtapa::blowfish_key_setup(key56(), *st));
        // The key schedule is written to *st and never read here; the clobber makes the compiler
        // treat those writes as observed.
        benchmark::ClobberMemory();
    }
    // Counts the 56 key bytes, though the work is almost entirely the fixed cost of building the
    // tables. The rate means something against the other half of the pair, not against the buffer
    // benchmarks.
    processed(state, key56().size());
}
BENCHMARK(BlowfishSetup_vtapa)->Name("BlowfishSetup/vtapa");

void BlowfishSetup_reference(benchmark::State& state) {
    auto key = std::make_unique<BF_KEY>();
    for (auto _ : state) {
        BF_set_key(key.get(), static_cast<int>(key56().size()), key56().data());
        benchmark::ClobberMemory();
    }
    processed(state, key56().size());
}
BENCHMARK(BlowfishSetup_reference)->Name("BlowfishSetup/reference");

// Blowfish buffers

void BlowfishEncrypt_vtapa(benchmark::State& state) {
    vtapa::BlowfishState st;
    vtapa::blowfish_key_setup(key56(), st);
    const auto& data = mebibyte();
    // Eight bytes more than the data, room for one further cipher block of padding.
    std::vector<std::uint8_t> out(data.size() + 8);
    for (auto _ : state) {
        std::size_t length = 0;
        vtapa::blowfish_encrypt_buffer(data, out, length, st);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    processed(state, data.size());
}
BENCHMARK(BlowfishEncrypt_vtapa)->Name("BlowfishEncrypt/vtapa");

void BlowfishDecrypt_vtapa(benchmark::State& state) {
    vtapa::BlowfishState st;
    vtapa::blowfish_key_setup(key56(), st);
    const auto& data = mebibyte();
    std::vector<std::uint8_t> cipher(data.size() + 8), out(data.size() + 8);
    std::size_t length = 0;
    vtapa::blowfish_encrypt_buffer(data, cipher, length, st);
    // Cut to the length the encryption reported, so that decryption is not handed unused bytes at
    // the end of the buffer.
    cipher.resize(length);
    for (auto _ : state) {
        // Decryption works in place; decrypting the result again costs the same (every
        // block, then the copy of all but the pad), so the buffer is not restored.
        vtapa::blowfish_decrypt_buffer(cipher, out, length, st);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    processed(state, data.size());
}
BENCHMARK(BlowfishDecrypt_vtapa)->Name("BlowfishDecrypt/vtapa");

// Shared by both directions; mode is BF_ENCRYPT or BF_DECRYPT. The key schedule is the same for
// both, so one BF_set_key before the loop is enough.
void bf_ecb_loop(benchmark::State& state, int mode) {
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(key56().size()), key56().data());
    const auto& data = mebibyte();
    std::vector<std::uint8_t> out(data.size());
    for (auto _ : state) {
        // BF_ecb_encrypt handles exactly one 8-byte block per call. The data must be a multiple of
        // 8 or the last call would run past both buffers; 1 MiB is 131072 whole blocks, so no
        // padding is needed and out is the size of the input.
        for (std::size_t i = 0; i < data.size(); i += 8)
            BF_ecb_encrypt(data.data() + i, out.data() + i, &key, mode);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    processed(state, data.size());
}

void BlowfishEncrypt_reference(benchmark::State& state) {
    bf_ecb_loop(state, BF_ENCRYPT);
}
BENCHMARK(BlowfishEncrypt_reference)->Name("BlowfishEncrypt/reference");

void BlowfishDecrypt_reference(benchmark::State& state) {
    // The input is the plain pseudo-random data, not real ciphertext. Any 8 bytes are a valid
    // block, and the rounds are the same whatever they hold.
    bf_ecb_loop(state, BF_DECRYPT);
}
BENCHMARK(BlowfishDecrypt_reference)->Name("BlowfishDecrypt/reference");

// CRC-32

const std::vector<std::uint8_t>& name40() {
    static const std::vector<std::uint8_t> name = [] {
        const char text[] = "https://www.example-bank.test_Day07Hour1";
        // The literal is 40 characters plus a terminating NUL; stopping at text + 40 leaves the
        // NUL out of the hash. If the text changes, this count must change with it.
        return std::vector<std::uint8_t>(text, text + 40);
    }();
    return name;
}

void crc_vtapa(benchmark::State& state, const std::vector<std::uint8_t>& data) {
    for (auto _ : state) benchmark::DoNotOptimize(vtapa::crc32(data));
    processed(state, data.size());
}

// The leading :: names zlib's crc32, not vtapa's function of the same name. 0 is zlib's starting
// value for a new checksum, so each pass is independent of the one before.
void crc_reference(benchmark::State& state, const std::vector<std::uint8_t>& data) {
    for (auto _ : state)
        benchmark::DoNotOptimize(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
    processed(state, data.size());
}

void CRC32_vtapa(benchmark::State& state) {
    crc_vtapa(state, mebibyte());
}
BENCHMARK(CRC32_vtapa)->Name("CRC32/vtapa");
void CRC32_reference(benchmark::State& state) {
    crc_reference(state, mebibyte());
}
BENCHMARK(CRC32_reference)->Name("CRC32/reference");
void CRC32Name_vtapa(benchmark::State& state) {
    // With 40 bytes the cost of the call and of handling a short input weighs far more than in the
    // 1 MiB case, so the two sizes can rank the implementations differently.
    crc_vtapa(state, name40());
}
BENCHMARK(CRC32Name_vtapa)->Name("CRC32Name/vtapa");
void CRC32Name_reference(benchmark::State& state) {
    crc_reference(state, name40());
}
BENCHMARK(CRC32Name_reference)->Name("CRC32Name/reference");

// Base64

void Base64Encode_vtapa(benchmark::State& state) {
    const auto& data = mebibyte();
    std::vector<char> text(vtapa::base64_encoded_size(data.size()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vtapa::base64_encode(data, text));
        benchmark::ClobberMemory();
    }
    processed(state, data.size());
}
BENCHMARK(Base64Encode_vtapa)->Name("Base64Encode/vtapa");

void Base64Encode_reference(benchmark::State& state) {
    const auto& data = mebibyte();
    // EVP_EncodeBlock writes a NUL after the text, hence the extra byte. 1 MiB is 349525 groups of
    // three and one byte over, so 349526 * 4 = 1398104 characters, then the NUL.
    std::vector<unsigned char> text(vtapa::base64_encoded_size(data.size()) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(data.size())));
        benchmark::ClobberMemory();
    }
    processed(state, data.size());
}
BENCHMARK(Base64Encode_reference)->Name("Base64Encode/reference");

// Made once by vtapa's encoder and read by both decoders, so the reference also relies on that
// encoder producing standard, padded Base64 without line breaks.
const std::vector<char>& encoded_mebibyte() {
    static const std::vector<char> text = [] {
        std::vector<char> t(vtapa::base64_encoded_size(kMiB));
        vtapa::base64_encode(mebibyte(), t);
        return t;
    }();
    return text;
}

void Base64Decode_vtapa(benchmark::State& state) {
    const auto& text = encoded_mebibyte();
    // Three bytes for each four characters, padding included: 1398104 / 4 * 3 = 1048578, two more
    // than the data itself.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vtapa::base64_decode({text.data(), text.size()}, out));
        benchmark::ClobberMemory();
    }
    processed(state, kMiB);
}
BENCHMARK(Base64Decode_vtapa)->Name("Base64Decode/vtapa");

void Base64Decode_reference(benchmark::State& state) {
    const auto& text = encoded_mebibyte();
    // The full size matters here: EVP_DecodeBlock writes zero bytes for the padding and counts
    // them in its result, so it fills 1048578 bytes for 1 MiB of data.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    // The rate counts decoded bytes, not characters read, which puts it on the same scale as the
    // encoding benchmarks.
    processed(state, kMiB);
}
BENCHMARK(Base64Decode_reference)->Name("Base64Decode/reference");

}  // namespace
