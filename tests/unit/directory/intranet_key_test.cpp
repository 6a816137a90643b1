// SPDX-License-Identifier: Apache-2.0
#include "directory/intranet_key.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/blowfish.h"
#include "crypto/md5.h"
#include "directory/server_directory.h"
#include "directory_fixtures.h"
#include "settings/built_in_values.h"

namespace vtapa {
namespace {

using test::Form;
using test::kSite1;

// Checks that the four-byte intranet key comes out of an encrypted key file only when length,
// padding and MD5 digest are right, and that the key then names the directory to read. Files come
// from two sources: the producer, encode_intranet_key, and key_file, which builds them by hand at
// a chosen size and can damage the digest. decode passes them to the decoder with the built-in
// text unless a test gives another. The last tests go through files on disk, first the key file
// with a key text from the registry, then the directory itself.
const IntranetKey kKey = {0x0A, 0x1B, 0x2C, 0x3D};

// A key file built by hand: n plain bytes, the key at n - 20, the digest (of the first
// n - 16 bytes, or of something else when damaged) at n - 16.
std::vector<std::uint8_t> key_file(std::size_t n, bool damaged = false) {
    std::vector<std::uint8_t> plain(n);
    // Filler that differs from byte to byte, so a key taken from the wrong offset does not match.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    // n must be at least 20 for this offset. With n = 2064 the key fills bytes 2044 to 2047 and
    // the digest bytes 2048 to 2063.
    std::memcpy(plain.data() + n - 20, kKey.data(), 4);
    // The digest covers the key as well, so it has to be computed after the key is in place.
    Md5Digest d = md5_bytes(std::span<const std::uint8_t>(plain.data(), n - 16));
    // One changed bit in the last digest byte; the key itself stays correct, so a refusal is due
    // to the digest.
    if (damaged) d[15] ^= 1;
    std::memcpy(plain.data() + n - 16, d.data(), 16);
    BlowfishState st;
    // The cipher key is the MD5 digest of the text, not the text itself.
    Md5Digest k = md5_bytes(as_bytes(default_intranet_key_text()));
    blowfish_key_setup(k, st);
    // Padding can make the cipher text up to eight bytes longer than the plain text; the buffer is
    // cut to the real length afterwards.
    std::vector<std::uint8_t> out(n + 8);
    std::size_t len = 0;
    blowfish_encrypt_buffer(plain, out, len, st);
    out.resize(len);
    return out;
}

int decode(const std::vector<std::uint8_t>& file, std::uint8_t key[4],
           const char* text = default_intranet_key_text()) {
    return decode_intranet_key(file.data(), file.size(), text, key);
}

TEST(IntranetKey, TheProducersFileGivesTheKeyAndItsDirectoryName) {
    auto file = encode_intranet_key(kKey, default_intranet_key_text());
    // The file must be long enough for the decoder to accept it and short enough to be read whole.
    EXPECT_GE(file.size(), kIntranetKeyMinPlain);
    EXPECT_LE(file.size(), kIntranetKeyReadLimit);
    std::uint8_t key[4] = {};
    ASSERT_EQ(decode(file, key), 1);
    EXPECT_EQ(0, std::memcmp(key, kKey.data(), 4));
    EXPECT_EQ(intranet_directory_name(key), "0a1b2c3d.ktd");
    // Bytes above 0x7F and bytes below 0x10 each must give exactly two digits: FF is "ff", 00 is
    // "00" and 09 is "09".
    const std::uint8_t high[4] = {0xFF, 0x00, 0xA0, 0x09};
    EXPECT_EQ(intranet_directory_name(high), "ff00a009.ktd");
    // Another key text decrypts to something else.
    EXPECT_EQ(decode(file, key, "Other-Text!"), 0);
}

TEST(IntranetKey, TheKeyAndDigestSitAtTheEndOfThePlainText) {
    // 2064 plain bytes is the shortest length accepted. 2063 is refused although its key and
    // digest are in the right places, and 3001 and 4087 show that the length need not be a
    // multiple of eight.
    struct Case {
        std::size_t n;
        int result;
    } cases[] = {{2064, 1}, {3001, 1}, {4087, 1}, {2063, 0}, {100, 0}};
    for (const auto& c : cases) {
        std::uint8_t key[4] = {};
        EXPECT_EQ(decode(key_file(c.n), key), c.result) << c.n;
        if (c.result) {
            EXPECT_EQ(0, std::memcmp(key, kKey.data(), 4)) << c.n;
        }
    }
}

TEST(IntranetKey, ADamagedFileGivesNoKey) {
    std::uint8_t key[4] = {};
    EXPECT_EQ(decode(key_file(2064, true), key), 0);
    // Every single-byte flip and every truncation of a good file breaks the digest, the pad
    // count or the length.
    auto file = key_file(2100);
    // The undamaged file must decode first, or the failures below would prove nothing.
    ASSERT_EQ(decode(file, key), 1);
    for (std::size_t i = 0; i < file.size(); ++i) {
        auto f = file;
        f[i] ^= 0x10;
        EXPECT_EQ(decode(f, key), 0) << "flip at " << i;
    }
    // Cuts fall on multiples of eight, the Blowfish block size, so what is left is still whole
    // blocks and cannot be refused for a partial one. The first cut is the empty file.
    for (std::size_t n = 0; n < file.size(); n += 8) {
        std::vector<std::uint8_t> f(file.begin(), file.begin() + n);
        EXPECT_EQ(decode(f, key), 0) << "cut at " << n;
    }
}

TEST(IntranetKey, OnlyTheFirst4096BytesAreRead) {
    auto file = key_file(2064);
    auto longer = file;
    // The good cipher text stays unchanged in front, and filler brings the file to 5000 bytes,
    // past the read limit.
    longer.resize(5000, 0xEE);
    std::uint8_t key[4] = {};
    // 4096 bytes decrypt to a longer plain text whose end holds no digest.
    EXPECT_EQ(decode(longer, key), 0);
}

TEST(IntranetKey, TheFileIsReadWithTheDeploymentsKeyText) {
    test::IsolatedUser user;
    const std::string path = user.data_file("intrakey.ktd");
    test::write_all(path, encode_intranet_key(kKey, "Deploy-Text"));
    std::uint8_t key[4] = {};
    // The file was made with "Deploy-Text" while the built-in text is still in force, so no key
    // comes out. The same file decodes once the registry holds the text.
    EXPECT_EQ(read_intranet_key_file(path.c_str(), key), 0);
    test::set_registry_value(kSettingsKey, "intrakeytext", REG_SZ,
                             test::string_bytes("Deploy-Text"));
    EXPECT_EQ(read_intranet_key_file(path.c_str(), key), 1);
    // A missing file gives 0, the same as one that does not decode.
    EXPECT_EQ(read_intranet_key_file(user.data_file("missing").c_str(), key), 0);
}

TEST(IntranetDirectory, IsTheEncryptedDirectoryTheKeyNames) {
    test::IsolatedUser user;
    const std::string text = kSite1 + " S0VZ Corp-Info 1 10.0.0.0 255.0.0.0 1 intra.corp\n";
    char key_text[kKeyTextSize], id[kSiteIdSize], info[kSiteInfoSize];
    // The directory file does not exist yet, which counts as no match.
    EXPECT_EQ(intranet_directory_lookup_for_key(kKey.data(), "intra.corp", WalkMode::kName,
                                                key_text, id, info, "10.1.1.1"),
              0);
    test::write_data_file(user, "0a1b2c3d.ktd", text, Form::kEncrypted);
    ASSERT_EQ(intranet_directory_lookup_for_key(kKey.data(), "intra.corp", WalkMode::kName,
                                                key_text, id, info, "10.1.1.1"),
              1);
    EXPECT_STREQ(key_text, "S0VZ");
    EXPECT_EQ(id, kSite1);
    EXPECT_STREQ(info, "Corp-Info");
    // In address mode the host itself is the address, so the address text may be null, as may all
    // three outputs.
    EXPECT_EQ(intranet_directory_lookup_for_key(kKey.data(), "10.20.30.40", WalkMode::kAddress,
                                                nullptr, nullptr, nullptr, nullptr),
              1);
    // The site information is always there, whatever "kt.ini" says, and the file is never
    // read in masked form.
    test::write_version(user, 0);
    EXPECT_EQ(intranet_directory_lookup_for_key(kKey.data(), "intra.corp", WalkMode::kName, nullptr,
                                                nullptr, nullptr, "10.1.1.1"),
              1);
    test::write_data_file(user, "0a1b2c3d.ktd", text, Form::kMasked);
    EXPECT_EQ(intranet_directory_lookup_for_key(kKey.data(), "intra.corp", WalkMode::kName, nullptr,
                                                nullptr, nullptr, "10.1.1.1"),
              0);
    // Differs from kKey in the last byte alone and so names "0a1b2c3e.ktd", which was not written.
    const IntranetKey other = {0x0A, 0x1B, 0x2C, 0x3E};
    EXPECT_EQ(intranet_directory_lookup_for_key(other.data(), "intra.corp", WalkMode::kName,
                                                nullptr, nullptr, nullptr, "10.1.1.1"),
              0);
}

}  // namespace
}  // namespace vtapa
