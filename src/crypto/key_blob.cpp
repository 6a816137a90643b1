// SPDX-License-Identifier: Apache-2.0
// The key blobs, DER throughout (tag 1 byte, length 1 byte below 128, else 0x8N and N
// big-endian bytes; INTEGER content unsigned big-endian, minimal, with one 0x00 in front
// when the top bit is set).
//
// Public blob ("edatpuk.ktd", 292 bytes for 2048 bits and e = 17):
//   30 len                          SubjectPublicKeyInfo
//     30 0D                         AlgorithmIdentifier, 15 bytes in all
//       06 09 2A 86 48 86 F7 0D 01 01 01   rsaEncryption
//       05 00                       NULL
//     03 len 00                     BIT STRING, no unused bits
//       30 len                      RSAPublicKey
//         02 len n
//         02 len e                  02 01 11 for e = 17
//
// Private blob before masking (~1.2 kB for 2048 bits):
//   30 len                          PrivateKeyInfo
//     02 01 00                      version
//     30 0D ... 05 00               the same 15-byte AlgorithmIdentifier
//     04 len                        OCTET STRING
//       30 len                      RSAPrivateKey
//         02 01 00                  version
//         02 len n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p
// "edatprk.ktd" is that encoding with byte i XORed with mask[i % 16].
//
// The writer writes each element in order and puts a wrapping element's length in front
// of its content once that is complete. The readers walk the bytes once, checking each tag where it
// must stand. Outer lengths only have to be non-zero; what is actually read (the algorithm, the
// INTEGERs) must lie inside the blob, and anything after the last INTEGER is ignored.
#include "crypto/key_blob.h"

#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "base/byte_writer.h"
#include "base/cursor.h"
#include "base/wiped.h"

namespace vtapa {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kObjectId = 0x06;

constexpr std::array<std::uint8_t, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                        0x0D, 0x01, 0x01, 0x01};
// The AlgorithmIdentifier's content: the object identifier and the NULL parameters.
constexpr std::array<std::uint8_t, 13> kAlgorithmContent = {
    kObjectId, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, kNull, 0x00};
constexpr std::array<std::uint8_t, 1> kZero = {0x00};

// ---- writer ----

// Far more than the blobs of any key the envelope can use (a 16384-bit private blob is
// below 10 kB); the writer grows to it only as a blob needs.
constexpr std::size_t kBlobCeiling = 16u << 20;

// The length octets of a content of length bytes: one below 128, else 0x80 | N and N
// big-endian bytes without leading zeros.
std::size_t length_octets(std::size_t length, std::array<std::uint8_t, 9>& out) {
    if (length < 0x80) {
        out[0] = static_cast<std::uint8_t>(length);
        return 1;
    }
    std::size_t n = 0;
    for (std::size_t v = length; v != 0; v >>= 8) ++n;
    out[0] = static_cast<std::uint8_t>(0x80 | n);
    for (std::size_t i = 0; i < n; ++i)
        out[1 + i] = static_cast<std::uint8_t>(length >> (8 * (n - 1 - i)));
    return 1 + n;
}

void write_length(ByteWriter& w, std::size_t length) {
    std::array<std::uint8_t, 9> octets;
    w.bytes(std::span(octets).first(length_octets(length, octets)));
}

void write_element(ByteWriter& w, std::uint8_t tag, std::span<const std::uint8_t> content) {
    w.u8(tag);
    write_length(w, content.size());
    w.bytes(content);
}

// A wrapping element (a SEQUENCE, the BIT STRING of the public blob, the OCTET STRING of
// the private one): its tag now; its length, whose width depends on it, goes in before its
// content once that is written (close_element, innermost first).
std::size_t open_element(ByteWriter& w, std::uint8_t tag) {
    w.u8(tag);
    return w.size();
}

void close_element(ByteWriter& w, std::size_t content_at) {
    std::array<std::uint8_t, 9> octets;
    w.insert(content_at, std::span(octets).first(length_octets(w.size() - content_at, octets)));
}

bool write_integer(ByteWriter& w, const BIGNUM* number) {
    const int bits = BN_num_bits(number);
    const std::size_t magnitude = static_cast<std::size_t>(bits + 7) / 8;
    // Zero is 02 01 00; a set top bit would read as negative without a 0x00 in front.
    const std::size_t pad = (magnitude == 0 || bits % 8 == 0) ? 1 : 0;
    w.u8(kInteger);
    write_length(w, magnitude + pad);
    w.zeros(pad);
    if (magnitude == 0) return w.ok();
    const auto content = w.room(magnitude);
    return !content.empty() && BN_bn2bin(number, content.data()) == int(magnitude);
}

void write_algorithm(ByteWriter& w) {
    const std::size_t algorithm = open_element(w, kSequence);
    write_element(w, kObjectId, kRsaEncryption);
    write_element(w, kNull, {});
    close_element(w, algorithm);
}

// The writer's bytes into blob, replacing (and first wiping) what blob held.
int finish(ByteWriter& w, std::vector<std::uint8_t>& blob) {
    if (!w.ok() || w.size() > INT_MAX) return -1;
    // The caller's vector, replaced here: no holder of ours to wipe it.
    if (!blob.empty()) OPENSSL_cleanse(blob.data(), blob.size());
    blob = w.take();
    return static_cast<int>(blob.size());
}

// ---- readers ----

std::optional<std::size_t> read_length(Cursor& in) {
    auto first = in.u8();
    if (!first) return std::nullopt;
    if (*first < 0x80) return *first;
    const std::size_t count = *first & 0x7F;
    if (count == 0 || count > 4) return std::nullopt;  // indefinite, or too long to mean anything
    auto octets = in.bytes(count);
    if (!octets) return std::nullopt;
    std::size_t length = 0;
    for (std::uint8_t b : *octets) length = length << 8 | b;
    return length;
}

bool read_tag(Cursor& in, std::uint8_t tag) {
    auto t = in.u8();
    return t && *t == tag;
}

// A wrapping element's header: its length must be non-zero and is otherwise not used.
bool read_header(Cursor& in, std::uint8_t tag) {
    if (!read_tag(in, tag)) return false;
    auto length = read_length(in);
    return length && *length != 0;
}

// The AlgorithmIdentifier after its tag.
bool read_algorithm(Cursor& in) {
    auto length = read_length(in);
    if (!length || *length != kAlgorithmContent.size()) return false;
    auto content = in.bytes(kAlgorithmContent.size());
    return content &&
           std::memcmp(content->data(), kAlgorithmContent.data(), kAlgorithmContent.size()) == 0;
}

BignumPtr read_integer(Cursor& in) {
    if (!read_tag(in, kInteger)) return nullptr;
    auto length = read_length(in);
    if (!length) return nullptr;
    auto content = in.bytes(*length);
    if (!content) return nullptr;
    std::span<const std::uint8_t> magnitude = *content;
    if (!magnitude.empty() && magnitude[0] == 0x00) magnitude = magnitude.subspan(1);
    if (magnitude.empty() || magnitude.size() > INT_MAX) return nullptr;
    return BignumPtr(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

bool parse_public(std::span<const std::uint8_t> blob, BignumPtr& n, BignumPtr& e) {
    Cursor in(blob);
    if (!read_header(in, kSequence)) return false;
    if (!read_tag(in, kSequence) || !read_algorithm(in)) return false;
    if (!read_header(in, kBitString)) return false;
    if (!in.skip(1)) return false;  // unused-bits count, taken as it comes
    if (!read_header(in, kSequence)) return false;
    n = read_integer(in);
    if (!n) return false;
    e = read_integer(in);
    return e != nullptr;
}

// A three-byte version INTEGER: only its tag is looked at.
bool skip_version(Cursor& in) {
    auto version = in.bytes(3);
    return version && (*version)[0] == kInteger;
}

bool parse_private(std::span<const std::uint8_t> blob, std::array<BignumPtr, 8>& numbers) {
    Cursor in(blob);
    if (!read_header(in, kSequence)) return false;
    if (!skip_version(in)) return false;
    if (!read_tag(in, kSequence) || !read_algorithm(in)) return false;
    if (!read_header(in, kOctetString)) return false;
    if (!read_header(in, kSequence)) return false;
    if (!skip_version(in)) return false;
    for (auto& number : numbers) {
        number = read_integer(in);
        if (!number) return false;
    }
    return true;
}

RsaKey& key_object(RsaKeyPtr& key) {
    if (!key) key = std::make_unique<RsaKey>();
    return *key;
}

}  // namespace

void apply_store_mask(std::span<std::uint8_t> blob, const std::uint8_t mask[16]) {
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] ^= mask[i % 16];
}

int encode_public_blob(const RsaKey& key, std::vector<std::uint8_t>& blob) {
    if (!key.has_public()) return -1;
    try {
        ByteWriter w(kBlobCeiling);
        const std::size_t spki = open_element(w, kSequence);
        write_algorithm(w);
        // One primitive BIT STRING: the unused-bits byte, then the RSAPublicKey.
        const std::size_t bits = open_element(w, kBitString);
        w.u8(0x00);
        const std::size_t numbers = open_element(w, kSequence);
        if (!write_integer(w, key.n.get()) || !write_integer(w, key.e.get())) return -1;
        close_element(w, numbers);
        close_element(w, bits);
        close_element(w, spki);
        return finish(w, blob);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int encode_private_blob(const RsaKey& key, std::vector<std::uint8_t>& blob) {
    if (!key.has_private()) return -1;
    try {
        // The writer's storage holds private numbers: it is wiped as it grows and goes.
        ByteWriter w(kBlobCeiling);
        const std::size_t outer = open_element(w, kSequence);
        write_element(w, kInteger, kZero);
        write_algorithm(w);
        const std::size_t octets = open_element(w, kOctetString);
        const std::size_t rsa_private = open_element(w, kSequence);
        write_element(w, kInteger, kZero);
        for (const BignumPtr* number :
             {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dmp1, &key.dmq1, &key.iqmp})
            if (!write_integer(w, number->get())) return -1;
        close_element(w, rsa_private);
        close_element(w, octets);
        close_element(w, outer);
        return finish(w, blob);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int decode_public_blob(std::span<const std::uint8_t> blob, RsaKeyPtr& key) {
    BignumPtr n, e;
    if (!parse_public(blob, n, e)) {
        key.reset();
        return 0;
    }
    try {
        RsaKey& target = key_object(key);
        target.n = std::move(n);
        target.e = std::move(e);
    } catch (const std::bad_alloc&) {
        key.reset();
        return 0;
    }
    return 1;
}

int decode_private_blob(std::span<const std::uint8_t> masked_blob, const std::uint8_t mask[16],
                        RsaKeyPtr& key) {
    if (mask == nullptr || masked_blob.size() > kMaxPrivateBlob) {
        key.reset();
        return 0;
    }
    std::array<BignumPtr, 8> numbers;
    {
        // The unmasked copy: only the part the blob fills is written, and that part is wiped
        // however the decoding ends.
        std::array<std::uint8_t, kMaxPrivateBlob> area;
        const auto copy = std::span(area).first(masked_blob.size());
        WipedView wiped(copy);
        std::copy(masked_blob.begin(), masked_blob.end(), copy.begin());
        apply_store_mask(copy, mask);
        if (!parse_private(copy, numbers)) {
            key.reset();
            return 0;
        }
    }
    try {
        RsaKey& target = key_object(key);
        BignumPtr* slots[] = {&target.n, &target.e,    &target.d,    &target.p,
                              &target.q, &target.dmp1, &target.dmq1, &target.iqmp};
        for (std::size_t i = 0; i < numbers.size(); ++i) *slots[i] = std::move(numbers[i]);
    } catch (const std::bad_alloc&) {
        key.reset();
        return 0;
    }
    return 1;
}

}  // namespace vtapa
