// SPDX-License-Identifier: Apache-2.0
// The masked-or-encrypted text files: "sudatpuk.ktd", the intranet directories and
// "sudatp2g.ktd".
//
//   masked form     the text, byte i XORed with mask[i mod 16]; unmasked, its first token
//                   is a 38-character braced GUID (the first site identifier)
//   encrypted form  the padded Blowfish buffer under the 56-byte data-file key:
//                     offset 0      1 byte   pad count c
//                     offset 1      c bytes  not read
//                     offset 1 + c  rest     the text
//                   the whole a multiple of 8 bytes, enciphered block by block (ECB)
//   text            tokens separated by runs of blank, tab, CR and LF; it ends at the end
//                   of the file or at its first zero byte. The file is under 1 MiB.
#include "directory/data_file.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/file_layer.h"
#include "base/number_text.h"
#include "base/wiped.h"
#include "crypto/blowfish.h"
#include "crypto/message_mask.h"
#include "platform/win32.h"
#include "platform/winsock.h"
#include "settings/built_in_values.h"

namespace vtapa {
namespace {

// The masked test looks at the first token of the file's first 64 bytes unmasked.
constexpr std::size_t kMaskTestBytes = 64;
// Room behind the text for its terminating zero (and a whole block of slack).
constexpr std::size_t kAreaRoom = 8;

bool is_hex_digit(char c) {
    return read_number_prefix(std::string_view(&c, 1), Digits::kHex).length == 1;
}

// The masked test: the first token of the bytes, with the first 64 unmasked, is a braced
// GUID. Only the first 38 characters of the token matter, so no copy of the file is made.
bool looks_masked(std::span<const std::uint8_t> bytes, const MessageMask& mask) {
    Cursor in(bytes);
    // The next character as unmasked for the test.
    auto next = [&]() -> std::optional<char> {
        const std::size_t at = in.position();
        auto b = in.u8();
        if (!b) return std::nullopt;
        return static_cast<char>(at < kMaskTestBytes ? *b ^ mask[at & 15] : *b);
    };
    auto c = next();
    while (c && is_token_separator(*c)) c = next();
    char guid[kBracedGuidLength];
    for (std::size_t k = 0; k < kBracedGuidLength; ++k, c = next()) {
        if (!c) return false;
        guid[k] = *c;
    }
    return is_braced_guid(std::string_view(guid, kBracedGuidLength));
}

}  // namespace

DataFileKeys DataFileKeys::from_settings() {
    return DataFileKeys{setting_message_mask(), setting_data_file_key()};
}

bool is_braced_guid(std::string_view t) {
    if (t.size() < kBracedGuidLength) return false;
    for (std::size_t i = 0; i < kBracedGuidLength; ++i) {
        char c = t[i];
        bool ok;
        if (i == 0)
            ok = c == '{';
        else if (i == 37)
            ok = c == '}';
        else if (i == 9 || i == 14 || i == 19 || i == 24)
            ok = c == '-';
        else
            ok = is_hex_digit(c);
        if (!ok) return false;
    }
    return true;
}

// The decoded directory names sites and carries server keys: it is wiped when it goes.
std::uint8_t* DecodedText::make_area(std::size_t n) {
    text_ = {};
    area_ = WipedBytes(n + kAreaRoom);
    no_memory_ = !area_;
    return no_memory_ ? nullptr : area_.data();
}

std::uint8_t* DecodedText::take_area(std::vector<std::uint8_t>&& bytes) {
    text_ = {};
    bytes.resize(bytes.size() + kAreaRoom);
    area_ = WipedBytes(std::move(bytes));
    no_memory_ = false;
    return area_.data();
}

void DecodedText::set_text(std::size_t offset, std::size_t length) {
    const char* p = area_.chars() + offset;
    text_ = std::string_view(p, strnlen(p, length));
}

namespace {

// The decoding of decode_data_bytes, with the data-file key asked of key_of() only for a file
// that is not masked: a masked file, the usual form, costs one setting read less.
// bytes are either the area itself (taken) or copied into a fresh one.
template <class KeyOf>
int decode_bytes(std::span<const std::uint8_t> bytes, DataFileForm form, const MessageMask& mask,
                 KeyOf key_of, DecodedText& out) {
    if (bytes.size() > kDataFileReadLimit) bytes = bytes.first(kDataFileReadLimit);
    if (bytes.empty()) return 0;
    const std::size_t n = bytes.size();
    std::uint8_t* area = bytes.data() == out.area() ? out.area() : out.make_area(n);
    if (!area) return 0;
    out.mark_written(n + 1);
    if (bytes.data() != area) std::memcpy(area, bytes.data(), n);
    area[n] = 0;

    if (form == DataFileForm::kMaskedOrEncrypted &&
        looks_masked(std::span<const std::uint8_t>(area, n), mask)) {
        message_mask(std::span<std::uint8_t>(area, n), mask);
        out.set_text(0, n);
        return 1;
    }

    // Encrypted: the padded buffer format. The plain text is never longer than what was
    // read, so it stays inside the area and is decrypted in place.
    if (n % 8 != 0) return 0;
    Wiped<BlowfishState> bf;
    if (!keyed_blowfish(key_of(), bf.value)) return 0;
    blowfish_decrypt_blocks(std::span<std::uint8_t>(area, n), bf.value);
    // The padded buffer: a pad count, that many bytes of pad, then the text.
    Cursor plain(std::span<const std::uint8_t>(area, n));
    const auto pad = plain.u8();
    if (!pad || !plain.skip(*pad) || plain.empty()) return 0;
    out.set_text(plain.position(), plain.remaining());
    return 1;
}

}  // namespace

int decode_data_bytes(std::span<const std::uint8_t> bytes, DataFileForm form,
                      const DataFileKeys& keys, DecodedText& out) {
    return decode_bytes(
        bytes, form, keys.mask, [&] { return keys.key; }, out);
}

int decode_data_file(const std::string& path, DataFileForm form, DecodedText& out) {
    // The bytes as read are the file's own, no secret, and become the work area, so a small
    // file costs no page area; the decoding marks what it reveals.
    auto bytes = read_regular_file(path, kDataFileReadLimit);
    if (!bytes) return 0;
    const std::size_t n = bytes->size();
    std::uint8_t* area = out.take_area(std::move(*bytes));
    return decode_bytes(
        std::span<const std::uint8_t>(area, n), form, setting_message_mask(),
        [] { return setting_data_file_key(); }, out);
}

std::vector<std::uint8_t> encode_masked(std::string_view text, const MessageMask& mask) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    message_mask(out, mask);
    return out;
}

std::vector<std::uint8_t> encode_encrypted(std::string_view text, const DataFileKey& key) {
    Wiped<BlowfishState> bf;
    if (!keyed_blowfish(key, bf.value)) return {};
    std::vector<std::uint8_t> out(text.size() + 8);
    std::size_t length = 0;
    auto plain = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size());
    if (!blowfish_encrypt_buffer(plain, out, length, bf.value)) return {};
    out.resize(length);
    return out;
}

bool TokenReader::skip(long n) {
    for (long i = 0; i < n; ++i)
        if (!next()) return false;
    return true;
}

long count_value(std::string_view t) {
    return atoi_value(t);
}

std::uint32_t dotted_value(std::string_view token) {
    char text[64];
    if (token.size() >= sizeof text) return INADDR_NONE;
    if (!token.empty()) std::memcpy(text, token.data(), token.size());
    text[token.size()] = '\0';
    return win32::inet_addr(text);
}

int read_covering_range(TokenReader& tokens, long ranges, std::uint32_t target, bool skip_rest) {
    for (long i = 0; i < ranges; ++i) {
        auto address = tokens.next();
        auto mask_token = tokens.next();
        if (!address || !mask_token) return -1;
        std::uint32_t mask = dotted_value(*mask_token);
        if ((target & mask) != (dotted_value(*address) & mask)) continue;
        return !skip_rest || tokens.skip(2 * (ranges - i - 1)) ? 1 : -1;
    }
    return 0;
}

void copy_text(std::string_view text, char* out, std::size_t size) {
    if (!out || size == 0) return;
    std::size_t n = text.size() < size ? text.size() : size - 1;
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace vtapa
