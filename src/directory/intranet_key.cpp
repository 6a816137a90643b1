// SPDX-License-Identifier: Apache-2.0
// The intranet key file "intrakey.ktd".
//
//   file   the padded Blowfish buffer (pad count, pad, plain; ECB) of n plain bytes under
//          the 16-byte key MD5(intranet key text); at most 4096 bytes are read
//   plain  offset 0       n - 20 bytes  filler, not read
//          offset n - 20  4 bytes       intranet key
//          offset n - 16  16 bytes      MD5 of bytes 0 .. n - 17
//          n is at least 2064
#include "directory/intranet_key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/wiped.h"
#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"

namespace vtapa {
namespace {

constexpr std::size_t kKeyOffsetFromEnd = 20;
constexpr std::size_t kDigestSize = 16;

int set_up_key(std::string_view key_text, BlowfishState& st) {
    Wiped<Md5Digest> digest;
    digest.value = md5_bytes(as_bytes(key_text));
    return keyed_blowfish(digest.value, st);
}

}  // namespace

int decode_intranet_key(const std::uint8_t* bytes, std::size_t size, std::string_view key_text,
                        std::uint8_t key[4]) {
    if (!bytes || !key) return 0;
    Wiped<BlowfishState> bf;
    if (!set_up_key(key_text, bf.value)) return 0;
    if (size > kIntranetKeyReadLimit) size = kIntranetKeyReadLimit;
    if (size < kIntranetKeyMinPlain) return 0;

    Wiped<std::uint8_t[kIntranetKeyReadLimit]> data;
    Wiped<std::uint8_t[kIntranetKeyReadLimit]> plain;
    std::memcpy(data.value, bytes, size);
    std::size_t n = 0;
    if (!blowfish_decrypt_buffer(std::span<std::uint8_t>(data.value, size),
                                 std::span<std::uint8_t>(plain.value, sizeof plain.value), n,
                                 bf.value))
        return 0;
    if (n < kIntranetKeyMinPlain) return 0;

    // One digest over the first n - 16 bytes, fed in the pieces the file was made with.
    Md5Context ctx;
    md5_init(ctx);
    md5_update(ctx, std::span<const std::uint8_t>(plain.value, 1024));
    md5_update(ctx, std::span<const std::uint8_t>(plain.value + 1024, 1024));
    md5_update(ctx, std::span<const std::uint8_t>(plain.value + 2048, n - kDigestSize - 2048));
    Wiped<std::uint8_t[16]> digest;
    md5_final(digest.value, ctx);
    if (CRYPTO_memcmp(digest.value, plain.value + n - kDigestSize, kDigestSize) != 0) return 0;

    std::memcpy(key, plain.value + n - kKeyOffsetFromEnd, 4);
    return 1;
}

int read_intranet_key_file(const char* path, std::uint8_t key[4]) {
    if (!path) return 0;
    Wiped<std::uint8_t[kIntranetKeyReadLimit]> bytes;
    // Packaging may link the file into the library's folder.
    auto read = read_regular_file_into(path, bytes.value, Links::kFollowed);
    if (!read) return 0;
    const std::size_t n = *read;
    std::string text = setting_intranet_key_text();
    const WipedView wiped(text);
    return decode_intranet_key(bytes.value, n, text, key);
}

int read_intranet_key(std::uint8_t key[4]) {
    // From the library's own folder: a file planted in a host's working folder must not
    // choose which intranet directory is trusted.
    std::string path = library_folder() + kIntranetKeyFileName;
    return read_intranet_key_file(path.c_str(), key);
}

std::string intranet_directory_name(const std::uint8_t key[4]) {
    char name[16];
    std::snprintf(name, sizeof name, "%02x%02x%02x%02x.ktd", key[0], key[1], key[2], key[3]);
    return name;
}

std::vector<std::uint8_t> encode_intranet_key(const IntranetKey& key, std::string_view key_text) {
    constexpr std::size_t n = kIntranetKeyMinPlain;
    Wiped<std::uint8_t[n]> plain;
    if (RAND_bytes(plain.value, static_cast<int>(n - kKeyOffsetFromEnd)) != 1) return {};
    std::memcpy(plain.value + n - kKeyOffsetFromEnd, key.data(), key.size());
    Md5Digest d = md5_bytes(std::span<const std::uint8_t>(plain.value, n - kDigestSize));
    std::memcpy(plain.value + n - kDigestSize, d.data(), d.size());

    Wiped<BlowfishState> bf;
    if (!set_up_key(key_text, bf.value)) return {};
    std::vector<std::uint8_t> out(n + 8);
    std::size_t length = 0;
    if (!blowfish_encrypt_buffer(std::span<const std::uint8_t>(plain.value, n), out, length,
                                 bf.value))
        return {};
    out.resize(length);
    return out;
}

}  // namespace vtapa
