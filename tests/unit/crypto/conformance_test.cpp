// SPDX-License-Identifier: Apache-2.0
// Interoperability with bytes made elsewhere: the checksum list against OpenSSL's MD5 and a
// list written by another hand, the padded Blowfish buffer against OpenSSL's Blowfish and
// layouts built byte by byte, Base64 against OpenSSL's encoder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "blowfish_test_helpers.h"
#include "crypto/base64.h"
#include "crypto/blowfish.h"
#include "crypto/checksum_list.h"
#include "test_support.h"

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::keyed;
using test::reverse_halves;

Bytes pseudo_random(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 23);
    }
    return out;
}

Bytes openssl_md5(std::span<const std::uint8_t> data) {
    Bytes out(16);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr), 1);
    return out;
}

// ---- checksum list ----

// The list as any reader of the layout sees it: whole 32-byte entries, name digest first.
struct ListEntry {
    Bytes name_digest, content_digest;
};
std::vector<ListEntry> read_list(const Bytes& file) {
    EXPECT_EQ(file.size() % 32, 0u);
    std::vector<ListEntry> out;
    for (std::size_t at = 0; at + 32 <= file.size(); at += 32)
        out.push_back({Bytes(file.begin() + at, file.begin() + at + 16),
                       Bytes(file.begin() + at + 16, file.begin() + at + 32)});
    return out;
}

class ChecksumListInterop : public testing::Test {
  protected:
    test::IsolatedUser user;
    const std::string folder = user.data_folder();

    Bytes put(const std::string& name, Bytes content) {
        test::write_all(folder + name, content);
        return content;
    }
    Bytes list() const { return test::read_all(folder + "md5.ktd"); }
};

TEST_F(ChecksumListInterop, EntriesAreTheDigestsOfTheNameAsGivenAndOfTheWholeContent) {
    // Contents around the 1024-byte pieces the file is read in.
    const Bytes empty = put("edatpuk.ktd", {});
    const Bytes piece = put("EDATPRK.KTD", pseudo_random(1024, 1));
    const Bytes longer = put("sudatpuk.ktd", pseudo_random(2049, 2));
    // A missing list is made for every name of the list given.
    ASSERT_EQ(checksum_list_update(";edatpuk.ktd;;EDATPRK.KTD;", folder.c_str()), 1);
    ASSERT_EQ(checksum_list_update("sudatpuk.ktd", folder.c_str()), 1);

    auto entries = read_list(list());
    ASSERT_EQ(entries.size(), 3u);
    const struct {
        std::string name;
        const Bytes& content;
    } want[] = {{"edatpuk.ktd", empty}, {"EDATPRK.KTD", piece}, {"sudatpuk.ktd", longer}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].name_digest, openssl_md5(as_bytes(want[i].name))) << want[i].name;
        EXPECT_EQ(entries[i].content_digest, openssl_md5(want[i].content)) << want[i].name;
    }
}

// A list written by another producer may hold what ours never writes: an entry for the name
// twice, digests of names that are not there. Only the first matching entry is refreshed,
// everything else stays byte for byte.
TEST_F(ChecksumListInterop, AForeignListIsRefreshedAtItsFirstMatchingEntryOnly) {
    const Bytes content = put("edatpuk.ktd", pseudo_random(300, 3));
    const Bytes name = openssl_md5(as_bytes(std::string("edatpuk.ktd")));
    Bytes foreign = openssl_md5(as_bytes(std::string("gone.ktd")));
    const Bytes filler = pseudo_random(16 * 3, 4);
    foreign.insert(foreign.end(), filler.begin(), filler.begin() + 16);
    foreign.insert(foreign.end(), name.begin(), name.end());
    foreign.insert(foreign.end(), filler.begin() + 16, filler.begin() + 32);
    foreign.insert(foreign.end(), name.begin(), name.end());
    foreign.insert(foreign.end(), filler.begin() + 32, filler.end());
    test::write_all(folder + "md5.ktd", foreign);

    ASSERT_EQ(checksum_list_update("edatpuk.ktd", folder.c_str()), 1);
    Bytes want = foreign;
    const Bytes digest = openssl_md5(content);
    std::copy(digest.begin(), digest.end(), want.begin() + 48);
    EXPECT_EQ(test::to_hex(list()), test::to_hex(want));
}

// ---- Blowfish ----

// OpenSSL's Blowfish in ECB, from the legacy provider in a library context of its own.
class OpenSslBlowfish {
  public:
    OpenSslBlowfish() : libctx_(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free) {
        if (libctx_) legacy_ = OSSL_PROVIDER_load(libctx_.get(), "legacy");
        if (legacy_) cipher_ = EVP_CIPHER_fetch(libctx_.get(), "BF-ECB", nullptr);
    }
    ~OpenSslBlowfish() {
        EVP_CIPHER_free(cipher_);
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
    }
    bool available() const { return cipher_ != nullptr; }

    // Blocks in the usual big-endian presentation.
    Bytes crypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, bool enc) {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
        Bytes out(data.size() + 8);
        int n = 0, m = 0;
        bool ok = ctx && EVP_CipherInit_ex2(ctx.get(), cipher_, nullptr, nullptr, enc, nullptr) &&
                  EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) &&
                  EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, enc, nullptr) &&
                  EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
                  EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(),
                                   static_cast<int>(data.size())) &&
                  EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
        EXPECT_TRUE(ok);
        out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
        return out;
    }

  private:
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> libctx_;
    OSSL_PROVIDER* legacy_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

// The keys the library uses: 16 bytes (the intranet key file), 56 (the data-file and
// session keys).
TEST(BlowfishInterop, BlocksAreOpenSslsBlowfishWithEachHalfByteReversed) {
    OpenSslBlowfish bf;
    if (!bf.available()) GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
    for (std::size_t key_length : {16u, 56u}) {
        const Bytes key = pseudo_random(key_length, 10 + static_cast<std::uint32_t>(key_length));
        const Bytes plain = pseudo_random(8 * 9, 20);
        Bytes ours = plain;
        blowfish_encrypt_blocks(ours, *keyed(key));
        EXPECT_EQ(test::to_hex(ours),
                  test::to_hex(reverse_halves(bf.crypt(key, reverse_halves(plain), true))))
            << key_length;
    }
}

// The padded buffer, both ways, with OpenSSL doing the cipher: what the library writes has
// the canonical pad count and zero pad bytes; what it reads may have any pad count that
// leaves data, and any pad bytes.
TEST(BlowfishInterop, PaddedBufferAgainstLayoutsBuiltByHand) {
    OpenSslBlowfish bf;
    if (!bf.available()) GTEST_SKIP() << "OpenSSL's legacy provider is not installed";
    const Bytes key = pseudo_random(56, 30);
    const auto st = keyed(key);
    auto seal = [&](const Bytes& padded) {
        return reverse_halves(bf.crypt(key, reverse_halves(padded), true));
    };
    auto open = [&](const Bytes& sealed) {
        return reverse_halves(bf.crypt(key, reverse_halves(sealed), false));
    };

    for (std::size_t n = 0; n <= 17; ++n) {
        const Bytes data = pseudo_random(n, 40 + static_cast<std::uint32_t>(n));
        Bytes out(n + 8);
        std::size_t length = 0;
        ASSERT_EQ(blowfish_encrypt_buffer(data, out, length, *st), 1);
        out.resize(length);
        const std::size_t p = (8 - (n + 1) % 8) % 8;
        Bytes want{static_cast<std::uint8_t>(p)};
        want.resize(1 + p, 0);
        want.insert(want.end(), data.begin(), data.end());
        EXPECT_EQ(test::to_hex(open(out)), test::to_hex(want)) << n;
    }

    struct Case {
        std::size_t pad, data;
        bool ok;
    } cases[] = {{0, 7, true}, {5, 2, true},  {7, 8, true},   {13, 2, true},  {200, 55, true},
                 {6, 1, true}, {7, 0, false}, {15, 0, false}, {255, 0, false}};
    for (const auto& c : cases) {
        Bytes padded{static_cast<std::uint8_t>(c.pad)};
        const Bytes junk = pseudo_random(c.pad, 50);  // pad bytes are not looked at
        padded.insert(padded.end(), junk.begin(), junk.end());
        const Bytes data = pseudo_random(c.data, 60);
        padded.insert(padded.end(), data.begin(), data.end());
        ASSERT_EQ(padded.size() % 8, 0u);
        Bytes sealed = seal(padded);
        Bytes out(sealed.size());
        std::size_t length = 99;
        EXPECT_EQ(blowfish_decrypt_buffer(sealed, out, length, *st), c.ok ? 1 : 0) << c.pad;
        out.resize(length);
        EXPECT_EQ(out, c.ok ? data : Bytes()) << c.pad;
    }
}

// ---- Base64 ----

TEST(Base64Interop, AgreesWithOpenSslsEncoderBothWays) {
    for (std::size_t n = 0; n <= 70; ++n) {
        const Bytes data = pseudo_random(n, 70 + static_cast<std::uint32_t>(n));
        std::string theirs(base64_encoded_size(n) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()),
                                            data.data(), static_cast<int>(n));
        theirs.resize(static_cast<std::size_t>(written));

        std::string ours(base64_encoded_size(n), '\0');
        EXPECT_EQ(base64_encode(data, std::span(ours)), theirs.size());
        EXPECT_EQ(ours, theirs);

        Bytes back(theirs.size() / 4 * 3);
        EXPECT_EQ(base64_decode(theirs, back), n);
        back.resize(n);
        EXPECT_EQ(back, data) << theirs;
    }
}

}  // namespace
}  // namespace vtapa
