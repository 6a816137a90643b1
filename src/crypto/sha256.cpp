// SPDX-License-Identifier: Apache-2.0
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <algorithm>

#include "crypto/openssl_ptr.h"

namespace vtapa {
namespace {

// Computes SHA-256 through OpenSSL and converts digests to and from hexadecimal text. The byte and
// file digests both start from sha256_context, feed the context their data and end it once in
// finish. A failure in OpenSSL, or in opening or reading a file, comes back as nullopt, while
// hex_bytes reports bad text as false.
MdCtxPtr sha256_context() {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return nullptr;
    return ctx;
}

std::optional<Sha256Digest> finish(EVP_MD_CTX* ctx) {
    Sha256Digest d{};
    unsigned n = 0;
    if (EVP_DigestFinal_ex(ctx, d.data(), &n) != 1 || n != d.size()) return std::nullopt;
    return d;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> data) {
    MdCtxPtr ctx = sha256_context();
    if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return std::nullopt;
    return finish(ctx.get());
}

std::optional<FileDigest> sha256_file(const std::string& path, std::uint64_t max_bytes,
                                      Links links) {
    auto file = RegularFile::open(path, links);
    MdCtxPtr ctx = sha256_context();
    if (!file || !ctx) return std::nullopt;
    FileDigest out;
    std::uint8_t buffer[16384];
    for (;;) {
        auto n = file->read(buffer);
        // A failed read gives no digest, so a partly read file cannot pass for a whole one.
        if (!n) return std::nullopt;
        if (*n == 0) break;
        out.size += *n;
        // Counting the bytes as they are read also stops a file that grows meanwhile; exactly
        // max_bytes still passes.
        if (out.size > max_bytes || EVP_DigestUpdate(ctx.get(), buffer, *n) != 1)
            return std::nullopt;
    }
    auto d = finish(ctx.get());
    if (!d) return std::nullopt;
    out.digest = *d;
    return out;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

bool hex_bytes(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() != out.size() * 2) {
        std::fill(out.begin(), out.end(), 0);
        return false;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            // Earlier pairs may already be stored, so they are cleared too and a failure leaves no
            // partial value.
            std::fill(out.begin(), out.end(), 0);
            return false;
        }
        // Both digits are 0 to 15 here: "a7" gives 10 << 4 | 7 = 167.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace vtapa
