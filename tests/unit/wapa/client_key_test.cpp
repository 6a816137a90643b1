// SPDX-License-Identifier: Apache-2.0
#include "wapa/client_key.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/key_blob.h"
#include "identity/key_generation.h"
#include "setting_value.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "test_support.h"
#include "wapa/site_records.h"

namespace vtapa {
namespace {

using test::IsolatedUser;
using test::read_all;
using test::write_all;

// Braced byte lists read as vectors.
void set_value(const char* name, DWORD type, const std::vector<std::uint8_t>& data) {
    test::set_setting(name, type, data);
}

// Returns void because ASSERT_EQ leaves the function with a plain return when it fails.
void delete_value(const char* name) {
    HKEY key = nullptr;
    ASSERT_EQ(open_settings_key(KEY_WRITE, &key), 0);
    RegDeleteValueA(key, name);
    RegCloseKey(key);
}

// The files of one generated identity, laid into a fresh user for each case.
struct Identity {
    // mask is the one member that does not come from a file: it holds the 16 bytes of the "cache"
    // registry value.
    std::vector<std::uint8_t> pub, prv, mask, site_list, checksums;
};

class ClientKeyTest : public ::testing::Test {
  protected:
    // Runs once, before any fixture object exists, so what it makes has to live in static members.
    static void SetUpTestSuite() {
        identity_ = new Identity;
        {
            // This user lives only to the end of the block, so the files and the mask are copied
            // into memory before it goes.
            IsolatedUser user;
            ASSERT_EQ(ktapa_generate(), 0);
            identity_->pub = read_all(user.data_file("edatpuk.ktd"));
            identity_->prv = read_all(user.data_file("edatprk.ktd"));
            identity_->site_list = read_all(user.data_file("vt_local.ktd"));
            identity_->checksums = read_all(user.data_file("md5.ktd"));
            HKEY key = nullptr;
            ASSERT_EQ(open_settings_key(KEY_READ, &key), 0);
            identity_->mask.resize(16);
            // size goes in as the room in the buffer, 16 bytes; a longer value makes the query
            // fail instead of overrunning mask.
            DWORD type = 0, size = 16;
            ASSERT_EQ(RegQueryValueExA(key, "cache", nullptr, &type, identity_->mask.data(), &size),
                      0);
            RegCloseKey(key);
        }
        // The public half of a different key.
        EVP_PKEY* other = EVP_RSA_gen(1024);
        ASSERT_NE(other, nullptr);
        RsaKeyPtr numbers = rsa_key_from_pkey(other);
        // numbers is still used below, after this free, so it has to own its part of the key and
        // not borrow from other.
        EVP_PKEY_free(other);
        ASSERT_TRUE(numbers);
        ASSERT_GT(encode_public_blob(*numbers, other_pub_), 0);
    }
    static void TearDownTestSuite() { delete identity_; }

    // GoogleTest calls this before each test, and the damage table calls it by hand. It rewrites
    // all four files and the mask, which also brings back whatever a row removed.
    void SetUp() override {
        write_all(user_.data_file("edatpuk.ktd"), identity_->pub);
        write_all(user_.data_file("edatprk.ktd"), identity_->prv);
        write_all(user_.data_file("vt_local.ktd"), identity_->site_list);
        write_all(user_.data_file("md5.ktd"), identity_->checksums);
        set_value("cache", REG_BINARY, identity_->mask);
    }

    ClientKeyStatus load(ClientKeyUse use, ClientKey& out) {
        return load_client_key(user_.data_folder(), use, out);
    }

    IsolatedUser user_;
    static Identity* identity_;
    static std::vector<std::uint8_t> other_pub_;
};
Identity* ClientKeyTest::identity_ = nullptr;
std::vector<std::uint8_t> ClientKeyTest::other_pub_;

TEST_F(ClientKeyTest, FreshIdentityLoadsForEveryUseAndOpensItsSiteList) {
    for (ClientKeyUse use : {ClientKeyUse::kAuthentication, ClientKeyUse::kRegistration,
                             ClientKeyUse::kRemoveRecord}) {
        ClientKey client;
        ASSERT_EQ(load(use, client), ClientKeyStatus::kOk);
        ASSERT_TRUE(client.key && client.key->has_private());
        EXPECT_EQ(client.public_blob, identity_->pub);
    }
    ClientKey client;
    ASSERT_EQ(load(ClientKeyUse::kAuthentication, client), ClientKeyStatus::kOk);
    SiteList list;
    // The list is opened with the key loaded just above, so this step also shows that the private
    // half belongs to the identity. The size is asserted before list[0] is touched.
    ASSERT_EQ(load_site_list(list, *client.key), 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].site_id, "{5E0A93D2-6B17-4C8F-A2D4-0F9E31B7C650}");
    EXPECT_EQ(list[0].url, "http://placeholder.invalid/");
    EXPECT_EQ(list[0].client_id, "rrgkfkkfc");
    EXPECT_EQ(list[0].secret, "quietmeadowxz");
}

TEST_F(ClientKeyTest, DamagedFilesAndLimitsPerUse) {
    // Takes its vector by value, so the shared identity bytes stay as they are while the copy is
    // filled with zeros up to n.
    auto padded = [](std::vector<std::uint8_t> v, std::size_t n) {
        v.resize(n, 0x00);
        return v;
    };
    const std::string prv = user_.data_file("edatprk.ktd");
    const std::string pub = user_.data_file("edatpuk.ktd");
    using Use = ClientKeyUse;
    using S = ClientKeyStatus;
    // The same damage may give another status for another use: a wrong mask is kPrivateBlob when
    // authenticating but kKeyPair when removing, and a public file of 4096 bytes passes for
    // authentication but not for removal. The lambdas only describe the damage; nothing happens
    // until the loop calls them.
    struct Case {
        const char* what;
        std::function<void()> damage;
        Use use;
        ClientKeyStatus expected;
    } cases[] = {
        {"no private file", [&] { std::remove(prv.c_str()); }, Use::kAuthentication,
         S::kPrivateFile},
        // Bytes after the key's numbers are ignored, up to the size limit.
        {"private file of 4094 bytes", [&] { write_all(prv, padded(identity_->prv, 4094)); },
         Use::kRegistration, S::kOk},
        {"private file of 4095 bytes", [&] { write_all(prv, padded(identity_->prv, 4095)); },
         Use::kAuthentication, S::kPrivateFile},
        {"no store mask", [&] { delete_value("cache"); }, Use::kAuthentication, S::kStoreMask},
        {"another store mask",
         [&] { set_value("cache", REG_BINARY, std::vector<std::uint8_t>(16, 0x77)); },
         Use::kAuthentication, S::kPrivateBlob},
        {"another store mask, removing",
         [&] { set_value("cache", REG_BINARY, std::vector<std::uint8_t>(16, 0x77)); },
         Use::kRemoveRecord, S::kKeyPair},
        {"no public file", [&] { std::remove(pub.c_str()); }, Use::kRegistration, S::kPublicFile},
        {"empty public file", [&] { write_all(pub, {}); }, Use::kAuthentication, S::kPublicFile},
        {"public file of 4096 bytes", [&] { write_all(pub, padded(identity_->pub, 4096)); },
         Use::kAuthentication, S::kOk},
        {"public file of 4096 bytes, removing",
         [&] { write_all(pub, padded(identity_->pub, 4096)); }, Use::kRemoveRecord, S::kPublicFile},
        {"public blob damaged",
         [&] {
             auto b = identity_->pub;
             // A DER key starts with 0x30, a SEQUENCE. 0x31 makes it a SET, so the file still has
             // its right size but no longer parses.
             b[0] = 0x31;
             write_all(pub, b);
         },
         Use::kRegistration, S::kPublicBlob},
        // Loading alone lets the private half's numbers win; removing checks the pair.
        {"public half of another key", [&] { write_all(pub, other_pub_); }, Use::kAuthentication,
         S::kOk},
        {"public half of another key, removing", [&] { write_all(pub, other_pub_); },
         Use::kRemoveRecord, S::kKeyPair},
    };
    for (const auto& c : cases) {
        // Has to come before damage(), which expects a whole identity to spoil.
        SetUp();
        c.damage();
        ClientKey client;
        EXPECT_EQ(load(c.use, client), c.expected) << c.what;
        // A failed load must hand back neither key nor public blob, so a caller cannot go on with
        // half a result.
        if (c.expected == S::kOk) {
            EXPECT_TRUE(client.key && client.key->has_private()) << c.what;
        } else {
            EXPECT_FALSE(client.key) << c.what;
            EXPECT_TRUE(client.public_blob.empty()) << c.what;
        }
    }
}

}  // namespace
}  // namespace vtapa
