// SPDX-License-Identifier: Apache-2.0
// The reply key from "sudatprk.ktd", checked against digests made by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "protocol/reply_key.h"
#include "test_support.h"

namespace vtapa {
namespace {

std::vector<std::uint8_t> openssl_md5(const std::uint8_t* p, std::size_t n) {
    std::vector<std::uint8_t> d(16);
    unsigned len = 0;
    EVP_Digest(p, n, d.data(), &len, EVP_md5(), nullptr);
    return d;
}

TEST(ReplyKey, FollowsTheFileSize) {
    for (std::size_t size : {0u, 64u, 255u, 256u, 257u, 1000u, 8191u, 8192u, 20000u}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> file(size);
        for (std::size_t i = 0; i < size; ++i) file[i] = std::uint8_t(i * 7 + i / 251);
        std::vector<std::uint8_t> want(56, 0);
        if (size >= 256 && size <= 8191) {
            auto a = openssl_md5(file.data(), 64), b = openssl_md5(file.data(), 256),
                 c = openssl_md5(file.data(), size);
            std::copy(a.begin(), a.end(), want.begin());
            std::copy(b.begin(), b.end(), want.begin() + 16);
            std::copy(c.begin(), c.end(), want.begin() + 32);
            std::copy(file.end() - 8, file.end(), want.begin() + 48);
        }
        const ReplyKey got = reply_key(file);
        EXPECT_EQ(test::to_hex(got.data(), got.size()), test::to_hex(want));

        // The file is read whole, also when it is far longer than any key file.
        test::TempDir dir;
        test::write_all(dir.file("sudatprk.ktd"), file);
        auto from_file = reply_key_from_file(dir.file("sudatprk.ktd"));
        ASSERT_TRUE(from_file);
        EXPECT_EQ(*from_file, got);
        EXPECT_EQ(client_reply_key(dir.path() + "/"), got);
    }
}

TEST(ReplyKey, MissingFileIsTheZeroKeyForTheClient) {
    test::TempDir dir;
    EXPECT_FALSE(reply_key_from_file(dir.file("sudatprk.ktd")));
    EXPECT_EQ(client_reply_key(dir.path() + "/"), ReplyKey{});
}

}  // namespace
}  // namespace vtapa
