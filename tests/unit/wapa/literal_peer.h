// SPDX-License-Identifier: Apache-2.0
// A peer of the site-authentication protocol written from the message tables alone, for the
// conformance tests of our client and of our server: the messages themselves come byte by
// byte from the case files under tests/data/, frames are laid out here around them, the RSA
// envelope as OAEP blocks through OpenSSL, the padded Blowfish buffer over block code of the
// tests' own (blowfish_block.h) from the library's key setup, Base64 and MD5 through OpenSSL. It
// uses nothing of the client's or the reference server's message code, so neither can agree with it
// on a shared mistake.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blowfish_block.h"
#include "case_file.h"
#include "crypto/blowfish.h"

namespace vtapa::literal {

using Bytes = std::vector<std::uint8_t>;

inline Bytes b(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline Bytes operator+(Bytes a, const Bytes& c) {
    a.insert(a.end(), c.begin(), c.end());
    return a;
}
inline Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
inline std::uint32_t read_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
// The frame and header magics (tests/data/wapa/frame.case).
inline const test::CaseFile& magics() {
    static const test::CaseFile file = test::CaseFile::load("wapa/frame.case");
    return file;
}
inline Bytes frame_magic() {
    return magics().bytes("frame_magic");
}
inline Bytes header_magic() {
    return magics().bytes("header_magic");
}
// The frame magic and the total length, these 8 bytes counted, then the body.
inline Bytes frame(const Bytes& body) {
    return frame_magic() + le32(std::uint32_t(8 + body.size())) + body;
}
inline Bytes masked(Bytes data, const std::array<std::uint8_t, 16>& mask) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= mask[i % 16];
    return data;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The DER SubjectPublicKeyInfo of a key, the form of a public key blob.
inline Bytes public_der(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    Bytes out = n > 0 ? Bytes(der, der + n) : Bytes{};
    OPENSSL_free(der);
    return out;
}
inline Pkey from_public_der(const Bytes& der) {
    const unsigned char* p = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
}

// OAEP (SHA-1, MGF1 with SHA-1, empty label) chunk by chunk: L bytes give floor(L / (k - 42))
// + 1 blocks of k bytes, the last one sealing what is left, possibly nothing.
inline Bytes oaep_seal(EVP_PKEY* key, const Bytes& plain) {
    const std::size_t k = std::size_t(EVP_PKEY_get_size(key));
    const std::size_t c = k - 42;
    Bytes out;
    for (std::size_t at = 0; at <= plain.size(); at += c) {
        const std::size_t n = std::min(c, plain.size() - at);
        Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
        Bytes block(k);
        std::size_t len = k;
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), block.data(), &len, plain.data() + at, n), 1);
        EXPECT_EQ(len, k);
        out = out + block;
        if (n < c) break;
    }
    return out;
}
inline std::optional<Bytes> oaep_open(EVP_PKEY* key, const Bytes& sealed) {
    const std::size_t k = std::size_t(EVP_PKEY_get_size(key));
    if (sealed.size() % k != 0) return std::nullopt;
    Bytes out;
    for (std::size_t at = 0; at < sealed.size(); at += k) {
        Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
        Bytes plain(k);
        std::size_t len = k;
        if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, sealed.data() + at, k) != 1)
            return std::nullopt;
        plain.resize(len);
        out = out + plain;
    }
    return out;
}

// The padded buffer: pad count p, p zero bytes, the data; enciphered 8 bytes at a time, each
// block on its own, its halves read little-endian.
struct Blowfish {
    BlowfishState st;
    explicit Blowfish(std::span<const std::uint8_t> key) { EXPECT_TRUE(keyed_blowfish(key, st)); }
    Bytes seal(const Bytes& plain) const {
        const std::size_t p = (8 - (plain.size() + 1) % 8) % 8;
        Bytes buf = Bytes{std::uint8_t(p)} + Bytes(p, 0) + plain;
        for (std::size_t i = 0; i < buf.size(); i += 8) {
            std::uint32_t l = read_le32(&buf[i]), r = read_le32(&buf[i + 4]);
            test::blowfish_encrypt_block(l, r, st);
            const Bytes out = le32(l) + le32(r);
            std::copy(out.begin(), out.end(), buf.begin() + long(i));
        }
        return buf;
    }
    std::optional<Bytes> open(Bytes buf) const {
        if (buf.empty() || buf.size() % 8 != 0) return std::nullopt;
        for (std::size_t i = 0; i < buf.size(); i += 8) {
            std::uint32_t l = read_le32(&buf[i]), r = read_le32(&buf[i + 4]);
            test::blowfish_decrypt_block(l, r, st);
            const Bytes out = le32(l) + le32(r);
            std::copy(out.begin(), out.end(), buf.begin() + long(i));
        }
        if (std::size_t(buf[0]) + 1 >= buf.size()) return std::nullopt;
        return Bytes(buf.begin() + 1 + buf[0], buf.end());
    }
};

inline std::string base64(const Bytes& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  int(data.size()));
    out.resize(std::size_t(n));
    return out;
}
inline std::optional<Bytes> unbase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  int(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    out.resize(std::size_t(n) - pad);
    return out;
}

inline Bytes md5(std::span<const std::uint8_t> data) {
    Bytes out(16);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr), 1);
    return out;
}
// The reply key from "sudatprk.ktd": MD5 of its first 64 bytes, of its first 256, of all of
// it, then its last 8 bytes; 56 zero bytes unless the file holds 256 to 8191 bytes.
inline Bytes reply_key_of(const std::optional<Bytes>& file) {
    if (!file || file->size() < 256 || file->size() > 8191) return Bytes(56, 0);
    const std::span<const std::uint8_t> f(*file);
    return md5(f.first(64)) + md5(f.first(256)) + md5(f) + Bytes(file->end() - 8, file->end());
}

}  // namespace vtapa::literal
