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
// The readers walk the bytes once, checking each tag where it must stand. Outer lengths
// only have to be non-zero; what is actually read (the algorithm, the INTEGERs) must lie
// inside the blob, and anything after the last INTEGER is ignored.
#include "crypto/key_blob.h"

#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "base/cursor.h"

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

std::size_t length_octets(std::size_t length) {
    std::size_t n = 1;
    if (length >= 0x80)
        for (std::size_t v = length; v != 0; v >>= 8) ++n;
    return n;
}

// The encoding as a flat run of elements. A wrapping element (SEQUENCE, the private
// blob's OCTET STRING) has no content of its own: it stands before the elements it wraps
// and gets their total size as its length when its run is closed. Contents may hold
// private numbers, so they are wiped with the list.
class ElementList {
  public:
    ElementList() { elements_.reserve(16); }
    ~ElementList() {
        for (auto& e : elements_)
            if (!e.content.empty()) OPENSSL_cleanse(e.content.data(), e.content.size());
    }
    ElementList(const ElementList&) = delete;
    ElementList& operator=(const ElementList&) = delete;

    std::size_t open(std::uint8_t tag) {
        elements_.push_back({tag, 0, {}});
        return elements_.size() - 1;
    }
    // Runs must be closed innermost first, so every wrapped length is known.
    void close(std::size_t index) {
        std::size_t total = 0;
        for (std::size_t i = index + 1; i < elements_.size(); ++i) total += encoded(elements_[i]);
        elements_[index].length = total;
    }
    void add(std::uint8_t tag, std::span<const std::uint8_t> content) {
        elements_.push_back({tag, content.size(), {content.begin(), content.end()}});
    }
    bool add_integer(const BIGNUM* number) {
        const int bits = BN_num_bits(number);
        const std::size_t magnitude = static_cast<std::size_t>(bits + 7) / 8;
        // Zero is 02 01 00; a set top bit would read as negative without a 0x00 in front.
        const std::size_t pad = (magnitude == 0 || bits % 8 == 0) ? 1 : 0;
        Element e{kInteger, magnitude + pad, std::vector<std::uint8_t>(magnitude + pad, 0)};
        if (magnitude != 0 && BN_bn2bin(number, e.content.data() + pad) != int(magnitude)) {
            OPENSSL_cleanse(e.content.data(), e.content.size());
            return false;
        }
        elements_.push_back(std::move(e));
        return true;
    }
    std::size_t encoded_size() const {
        std::size_t total = 0;
        for (const auto& e : elements_) total += encoded(e);
        return total;
    }
    // out holds exactly encoded_size() bytes.
    void serialise(std::span<std::uint8_t> out) const {
        std::size_t at = 0;
        for (const auto& e : elements_) {
            out[at++] = e.tag;
            const std::size_t octets = length_octets(e.length);
            if (octets == 1) {
                out[at++] = static_cast<std::uint8_t>(e.length);
            } else {
                out[at++] = static_cast<std::uint8_t>(0x80 | (octets - 1));
                for (std::size_t i = octets - 1; i-- > 0;)
                    out[at++] = static_cast<std::uint8_t>(e.length >> (8 * i));
            }
            if (!e.content.empty()) std::memcpy(&out[at], e.content.data(), e.content.size());
            at += e.content.size();
        }
    }

  private:
    struct Element {
        std::uint8_t tag;
        std::size_t length;
        std::vector<std::uint8_t> content;
    };
    static std::size_t encoded(const Element& e) {
        return 1 + length_octets(e.length) + e.content.size();
    }
    std::vector<Element> elements_;
};

void add_algorithm(ElementList& list) {
    const std::size_t algorithm = list.open(kSequence);
    list.add(kObjectId, kRsaEncryption);
    list.add(kNull, {});
    list.close(algorithm);
}

// Serialises list into blob, replacing (and first wiping) what blob held.
int finish(const ElementList& list, std::vector<std::uint8_t>& blob) {
    const std::size_t size = list.encoded_size();
    if (size > INT_MAX) return -1;
    if (!blob.empty()) OPENSSL_cleanse(blob.data(), blob.size());
    blob.clear();
    blob.resize(size);
    list.serialise(blob);
    return static_cast<int>(size);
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

// The unmasked copy of a private blob; only the used part is ever written, and that part
// is wiped however the decoding ends.
class WorkCopy {
  public:
    WorkCopy(std::span<const std::uint8_t> masked, const std::uint8_t mask[16])
        : used_(masked.size()) {
        if (used_ != 0) std::memcpy(bytes_.data(), masked.data(), used_);
        apply_store_mask(bytes(), mask);
    }
    ~WorkCopy() { OPENSSL_cleanse(bytes_.data(), used_); }
    WorkCopy(const WorkCopy&) = delete;
    WorkCopy& operator=(const WorkCopy&) = delete;
    std::span<std::uint8_t> bytes() { return {bytes_.data(), used_}; }

  private:
    std::array<std::uint8_t, kMaxPrivateBlob> bytes_;
    std::size_t used_;
};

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
        ElementList rsa_public;
        const std::size_t numbers = rsa_public.open(kSequence);
        if (!rsa_public.add_integer(key.n.get()) || !rsa_public.add_integer(key.e.get())) return -1;
        rsa_public.close(numbers);

        // The BIT STRING is one primitive element: the unused-bits byte, then the key.
        std::vector<std::uint8_t> bits(1 + rsa_public.encoded_size(), 0);
        rsa_public.serialise(std::span(bits).subspan(1));

        ElementList spki;
        const std::size_t outer = spki.open(kSequence);
        add_algorithm(spki);
        spki.add(kBitString, bits);
        spki.close(outer);
        return finish(spki, blob);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int encode_private_blob(const RsaKey& key, std::vector<std::uint8_t>& blob) {
    if (!key.has_private()) return -1;
    try {
        ElementList list;
        const std::size_t outer = list.open(kSequence);
        list.add(kInteger, kZero);
        add_algorithm(list);
        const std::size_t octets = list.open(kOctetString);
        const std::size_t rsa_private = list.open(kSequence);
        list.add(kInteger, kZero);
        for (const BignumPtr* number :
             {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dmp1, &key.dmq1, &key.iqmp})
            if (!list.add_integer(number->get())) return -1;
        list.close(rsa_private);
        list.close(octets);
        list.close(outer);
        return finish(list, blob);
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
        WorkCopy copy(masked_blob, mask);
        if (!parse_private(copy.bytes(), numbers)) {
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
