// SPDX-License-Identifier: Apache-2.0
#include "crypto/blowfish.h"

#include <cstring>

#include "base/bytes.h"
#include "crypto/blowfish_tables.h"

namespace vtapa {
namespace {

// The additions wrap modulo 2^32, as the cipher requires; adding and XORing do not commute, so the
// grouping must stay.
inline std::uint32_t feistel(const std::uint32_t* s, std::uint32_t x) {
    // Each S-box through its own pointer, so its offset folds into the load's address.
    const std::uint32_t* s0 = s;
    const std::uint32_t* s1 = s + 256;
    const std::uint32_t* s2 = s + 512;
    const std::uint32_t* s3 = s + 768;
    return ((s0[x >> 24] + s1[(x >> 16) & 0xFF]) ^ s2[(x >> 8) & 0xFF]) + s3[x & 0xFF];
}

// One block; the rounds are unrolled so the P-words become immediate offsets. Always
// inlined, so key setup's 521 chained encryptions keep the halves in registers.
[[gnu::always_inline]] inline void encrypt(std::uint32_t& left, std::uint32_t& right,
                                           const std::uint32_t* p, const std::uint32_t* s) {
    std::uint32_t l = left, r = right;
    // Each line is one round and changes one half from the other, with the next P-word folded in;
    // 16 rounds use p[0] to p[16], and p[17] is applied last.
    l ^= p[0];
    r ^= feistel(s, l) ^ p[1];
    l ^= feistel(s, r) ^ p[2];
    r ^= feistel(s, l) ^ p[3];
    l ^= feistel(s, r) ^ p[4];
    r ^= feistel(s, l) ^ p[5];
    l ^= feistel(s, r) ^ p[6];
    r ^= feistel(s, l) ^ p[7];
    l ^= feistel(s, r) ^ p[8];
    r ^= feistel(s, l) ^ p[9];
    l ^= feistel(s, r) ^ p[10];
    r ^= feistel(s, l) ^ p[11];
    l ^= feistel(s, r) ^ p[12];
    r ^= feistel(s, l) ^ p[13];
    l ^= feistel(s, r) ^ p[14];
    r ^= feistel(s, l) ^ p[15];
    l ^= feistel(s, r) ^ p[16];
    r ^= p[17];
    // The halves leave crossed over: the one that entered as right is returned as left. decrypt()
    // relies on this to start from the proper half.
    left = r;
    right = l;
}

[[gnu::always_inline]] inline void decrypt(std::uint32_t& left, std::uint32_t& right,
                                           const std::uint32_t* p, const std::uint32_t* s) {
    std::uint32_t l = left, r = right;
    // The same network with the P-words taken from 17 down to 0. Each round's feistel() value is
    // recomputed from an unchanged half, so XORing it again cancels it and the S-boxes need no
    // inverse.
    l ^= p[17];
    r ^= feistel(s, l) ^ p[16];
    l ^= feistel(s, r) ^ p[15];
    r ^= feistel(s, l) ^ p[14];
    l ^= feistel(s, r) ^ p[13];
    r ^= feistel(s, l) ^ p[12];
    l ^= feistel(s, r) ^ p[11];
    r ^= feistel(s, l) ^ p[10];
    l ^= feistel(s, r) ^ p[9];
    r ^= feistel(s, l) ^ p[8];
    l ^= feistel(s, r) ^ p[7];
    r ^= feistel(s, l) ^ p[6];
    l ^= feistel(s, r) ^ p[5];
    r ^= feistel(s, l) ^ p[4];
    l ^= feistel(s, r) ^ p[3];
    r ^= feistel(s, l) ^ p[2];
    l ^= feistel(s, r) ^ p[1];
    r ^= p[0];
    left = r;
    right = l;
}

// A one-block-at-a-time loop waits on four dependent S-box loads per round. ECB blocks are
// independent, so four blocks go through the rounds together and their loads overlap. The
// lanes are separate variables (not an array) so the compiler keeps them in registers
// instead of turning them into vectors that it would have to take apart for every lookup.
constexpr std::size_t kLanes = 4;

// One round on all four lanes: half x is updated from half y. The lane digit is pasted onto the
// names, so the caller's variables must be called l0 to l3 and r0 to r3.
#define BF_LANES(x, y, k)           \
    x##0 ^= feistel(s, y##0) ^ (k); \
    x##1 ^= feistel(s, y##1) ^ (k); \
    x##2 ^= feistel(s, y##2) ^ (k); \
    x##3 ^= feistel(s, y##3) ^ (k)

template <bool Encrypt>
inline void lanes(std::uint8_t* d, const std::uint32_t* p, const std::uint32_t* s) {
    // XORing the first P-word into the left half at load time takes the place of the opening step
    // of encrypt() or decrypt().
    const std::uint32_t first = p[Encrypt ? 0 : 17];
    std::uint32_t l0 = load_u32le(d) ^ first, r0 = load_u32le(d + 4);
    std::uint32_t l1 = load_u32le(d + 8) ^ first, r1 = load_u32le(d + 12);
    std::uint32_t l2 = load_u32le(d + 16) ^ first, r2 = load_u32le(d + 20);
    std::uint32_t l3 = load_u32le(d + 24) ^ first, r3 = load_u32le(d + 28);
#pragma GCC unroll 8
    // Two rounds per pass, so the halves swap roles without being moved. Encrypting uses p[1],
    // p[2] up to p[16]; decrypting uses p[16], p[15] down to p[1].
    for (int i = 1; i <= 16; i += 2) {
        BF_LANES(r, l, p[Encrypt ? i : 17 - i]);
        BF_LANES(l, r, p[Encrypt ? i + 1 : 16 - i]);
    }
    const std::uint32_t last = p[Encrypt ? 17 : 0];
    // The right half is stored first, which is the same final crossing as in the single-block
    // functions.
    store_u32le(d, r0 ^ last);
    store_u32le(d + 4, l0);
    store_u32le(d + 8, r1 ^ last);
    store_u32le(d + 12, l1);
    store_u32le(d + 16, r2 ^ last);
    store_u32le(d + 20, l2);
    store_u32le(d + 24, r3 ^ last);
    store_u32le(d + 28, l3);
}

#undef BF_LANES

template <bool Encrypt>
void blocks(std::span<std::uint8_t> data, const BlowfishState& st) {
    std::uint8_t* b = data.data();
    std::size_t n = data.size() / 8;
    // For 88 bytes, n is 11: two calls here take 64 bytes and the loop below takes the remaining
    // three blocks.
    for (; n >= kLanes; n -= kLanes, b += 8 * kLanes) lanes<Encrypt>(b, st.p, st.s);
    for (; n > 0; --n, b += 8) {
        std::uint32_t l = load_u32le(b), r = load_u32le(b + 4);
        if (Encrypt)
            encrypt(l, r, st.p, st.s);
        else
            decrypt(l, r, st.p, st.s);
        store_u32le(b, l);
        store_u32le(b + 4, r);
    }
}

}  // namespace

std::uint32_t blowfish_key_setup(std::span<const std::uint8_t> key, BlowfishState& st) {
    // The length is a 16-bit count; an empty key has no bytes to cycle through.
    const std::size_t len = static_cast<std::uint16_t>(key.size());
    // A key of 65536 bytes also ends here, because its count is cut to 0. st is not touched on
    // this path.
    if (len == 0) return 0xFFFF;
    std::memcpy(st.p, kBlowfishInitP, sizeof st.p);
    std::memcpy(st.s, kBlowfishInitS, sizeof st.s);
    std::size_t k = 0;
    for (auto& word : st.p) {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            // Key bytes enter each word big-endian, unlike the block halves, and wrap around at
            // the end of the key: five bytes a b c d e give abcd, then eabc.
            w = w << 8 | key[k];
            if (++k == len) k = 0;
        }
        word ^= w;
    }
    // The halves start at zero and are never reset, so each encryption takes the previous output
    // as its input, from the P-array on into the S-boxes.
    std::uint32_t l = 0, r = 0;
    for (std::size_t i = 0; i < 18; i += 2) {
        encrypt(l, r, st.p, st.s);
        // Replaced at once, because the next encryption must already use the new words; the order
        // of both loops is therefore part of the result.
        st.p[i] = l;
        st.p[i + 1] = r;
    }
    for (std::size_t i = 0; i < 1024; i += 2) {
        encrypt(l, r, st.p, st.s);
        st.s[i] = l;
        st.s[i + 1] = r;
    }
    return 0;
}

bool keyed_blowfish(std::span<const std::uint8_t> key, BlowfishState& st) {
    return (blowfish_key_setup(key, st) & 0xFFFF) == 0;
}

void blowfish_encrypt_blocks(std::span<std::uint8_t> data, const BlowfishState& st) {
    blocks<true>(data, st);
}

void blowfish_decrypt_blocks(std::span<std::uint8_t> data, const BlowfishState& st) {
    blocks<false>(data, st);
}

int blowfish_encrypt_buffer(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out,
                            std::size_t& length, const BlowfishState& st) {
    const std::size_t n = plain.size();
    // Makes pad byte, zeros and data fill whole blocks. With n = 5 pad is 2 and total 8; with n =
    // 7 pad is 0 and total 8; with n = 8 pad is 7 and total 16.
    const std::size_t pad = (8 - (n + 1) % 8) % 8;
    const std::size_t total = n + 1 + pad;
    if (out.size() < total) return 0;
    // Move the data first: plain may be the start of out.
    if (n > 0) std::memmove(out.data() + 1 + pad, plain.data(), n);
    out[0] = static_cast<std::uint8_t>(pad);
    std::memset(out.data() + 1, 0, pad);
    blowfish_encrypt_blocks(out.first(total), st);
    length = total;
    return 1;
}

int blowfish_decrypt_buffer(std::span<std::uint8_t> data, std::span<std::uint8_t> out,
                            std::size_t& length, const BlowfishState& st) {
    const std::size_t total = data.size();
    length = 0;
    if (total == 0 || total % 8 != 0) return 0;
    // From here on data holds decrypted bytes, even when a later check returns 0.
    blowfish_decrypt_blocks(data, st);
    const std::size_t pad = data[0];
    // Checked before the subtraction below, which would otherwise wrap. With total 16, pad 7
    // leaves 8 bytes, while pad 15 is refused. An encrypted empty input, 8 bytes with pad 7, is
    // refused too.
    if (pad + 1 >= total) return 0;
    const std::size_t n = total - pad - 1;
    if (out.size() < n) return 0;
    // memmove, so out may overlap data.
    std::memmove(out.data(), data.data() + pad + 1, n);
    length = n;
    return 1;
}

}  // namespace vtapa
