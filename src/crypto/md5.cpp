// SPDX-License-Identifier: Apache-2.0
#include "crypto/md5.h"

#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/file_layer.h"

namespace vtapa {
namespace {

// The four rounds of RFC 1321, arranged for a short dependency chain: each step's newest
// input is b, so the word and the constant are added first, then whatever does not need
// b, and b's part last. G is the sum of two disjoint masks, so its halves are added
// separately. The values are those of the reference algorithm. The empty asm keeps the
// early sum as it is: without it a compiler may re-associate the constant to the end of
// the chain.
inline std::uint32_t early(std::uint32_t v) {
    asm("" : "+r"(v));
    return v;
}

// Every shift passed below lies between 4 and 23, so 32 - s stays a valid shift. As a bare run of
// statements the macro cannot be the body of an unbraced if.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    a = early(a + (x) + (t));            \
    a += f(b, c, d);                     \
    a = ((a << (s)) | (a >> (32 - (s)))) + (b)

// Bits with d set come only from b and bits with d clear only from c, so adding the halves carries
// nothing and equals OR-ing them.
#define MD5_STEP_G(a, b, c, d, x, t, s)      \
    a = early(a + (x) + (t) + ((c) & ~(d))); \
    a += (b) & (d);                          \
    a = ((a << (s)) | (a >> (32 - (s)))) + (b)

// Picks c where a bit of b is set and d where it is clear: b = 1 gives (c ^ d) ^ d = c, b = 0
// leaves d.
#define MD5_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define MD5_H(b, c, d) ((b) ^ ((c) ^ (d)))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Folds one block into state. All 64 bytes must be readable, which md5_update ensures by passing a
// full buffer or input with at least 64 bytes left.
void transform(std::uint32_t state[4], const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_u32le(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Each step writes one variable, which takes the b place in the next step, so the arguments
    // turn a, d, c, b and line up again after four. This round reads the words in order.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // The word index now goes up by 5 modulo 16, starting at 1: 1, 6, 11, then 16 becomes 0.
    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // Here the index goes up by 3 from 5: 5, 8, 11, 14, then 17 becomes 1.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The last round goes up by 7 from 0: 0, 7, 14, then 21 becomes 5.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // The rounds alone can be run backwards; adding the old state, modulo 2^32, is what keeps the
    // block step from being simply undone.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_STEP_G
#undef MD5_H
#undef MD5_I

}  // namespace

void md5_init(Md5Context& ctx) {
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xefcdab89;
    ctx.state[2] = 0x98badcfe;
    ctx.state[3] = 0x10325476;
    // A zero count also marks the buffer as empty, because md5_update derives the fill from it.
    ctx.count[0] = ctx.count[1] = 0;
    std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

void md5_update(Md5Context& ctx, std::span<const std::uint8_t> data) {
    const std::uint8_t* in = data.data();
    std::size_t len = data.size();
    // An empty span may carry a null pointer, which must not reach memcpy.
    if (len == 0) return;
    // The fill is derived, not stored, and must be read before count moves on: after 70 bytes
    // count is 560 bits, 560 >> 3 = 70, and 70 & 63 = 6 bytes wait.
    std::size_t have = (ctx.count[0] >> 3) & 63;
    const std::uint64_t bits = std::uint64_t(ctx.count[1]) << 32 | ctx.count[0];
    const std::uint64_t total = bits + (std::uint64_t(len) << 3);
    ctx.count[0] = static_cast<std::uint32_t>(total);
    ctx.count[1] = static_cast<std::uint32_t>(total >> 32);

    if (have > 0) {
        std::size_t take = 64 - have;
        if (len < take) {
            std::memcpy(ctx.buffer + have, in, len);
            return;
        }
        std::memcpy(ctx.buffer + have, in, take);
        transform(ctx.state, ctx.buffer);
        in += take;
        len -= take;
    }
    // Whole blocks are hashed straight from the input. With 10 bytes waiting and 200 arriving, 54
    // fill the buffer, two blocks take 128 of the remaining 146, and 18 are kept.
    for (; len >= 64; in += 64, len -= 64) transform(ctx.state, in);
    if (len > 0) std::memcpy(ctx.buffer, in, len);
}

void md5_final(std::uint8_t digest[16], Md5Context& ctx) {
    std::uint8_t length[8];
    // The length is saved first because the padding goes through md5_update, which counts it too.
    store_u32le(length, ctx.count[0]);
    store_u32le(length + 4, ctx.count[1]);
    const std::size_t have = (ctx.count[0] >> 3) & 63;
    static constexpr std::uint8_t kPadding[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving 8 for the length, and adds at least one byte: with 55
    // waiting it adds 1, with 56 it adds 64, the whole of kPadding.
    md5_update(ctx, std::span(kPadding, have < 56 ? 56 - have : 120 - have));
    // These 8 bytes complete the last block, so its transform has run before state is read.
    md5_update(ctx, length);
    for (int i = 0; i < 4; ++i) store_u32le(digest + 4 * i, ctx.state[i]);
    std::memset(&ctx, 0, sizeof ctx);
}

void md5_text(const char* text, std::uint8_t digest[16]) {
    Md5Context ctx;
    md5_init(ctx);
    md5_update(ctx, as_bytes(text));
    md5_final(digest, ctx);
}

Md5Digest md5_bytes(std::span<const std::uint8_t> data) {
    Md5Context ctx;
    md5_init(ctx);
    md5_update(ctx, data);
    Md5Digest digest;
    md5_final(digest.data(), ctx);
    return digest;
}

int md5_file(const char* path, std::uint8_t digest[16]) {
    if (!path) return 0;
    auto file = RegularFile::open(path);
    if (!file) return 0;
    Md5Context ctx;
    md5_init(ctx);
    // The piece size has no effect on the digest, as md5_update joins pieces across block borders.
    std::uint8_t piece[1024];
    // A read error ends the input like the end of the file.
    for (std::optional<std::size_t> n; (n = file->read(piece)) && *n > 0;)
        md5_update(ctx, std::span(piece, *n));
    md5_final(digest, ctx);
    return 1;
}

}  // namespace vtapa
