// SPDX-License-Identifier: Apache-2.0
#include "identity/key_generation.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/key_blob.h"
#include "crypto/md5.h"
#include "crypto/rsa_envelope.h"
#include "setting_value.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::file_exists;
using test::IsolatedUser;
using test::read_all;
using test::TempDir;
using test::write_all;
using test::write_text;

// Compared byte for byte with the opened list, so the order of the lines and the final newline
// matter. The text is 100 bytes long, which lets the sealed file be a single 256-byte RSA block.
constexpr char kDefaultSiteList[] =
    "vers0002\n"
    "{5E0A93D2-6B17-4C8F-A2D4-0F9E31B7C650}\n"
    "http://placeholder.invalid/\n"
    "rrgkfkkfc\n"
    "quietmeadowxz\n";

struct Value {
    DWORD type;
    std::vector<std::uint8_t> data;
};

// Gives nullopt when the key or the value is missing, and also when the value is larger than the
// 64-byte buffer, because the registry call then returns an error. The values read here are 4 and
// 16 bytes long.
std::optional<Value> query(const char* name) {
    HKEY key = nullptr;
    if (open_settings_key(KEY_READ, &key) != 0) return std::nullopt;
    Value v{0, std::vector<std::uint8_t>(64)};
    DWORD size = static_cast<DWORD>(v.data.size());
    LONG status = RegQueryValueExA(key, name, nullptr, &v.type, v.data.data(), &size);
    RegCloseKey(key);
    if (status != 0) return std::nullopt;
    // The call has set size to the number of bytes stored. Without the cut, size checks and
    // comparisons would see the whole 64-byte buffer.
    v.data.resize(size);
    return v;
}

// Braced byte lists read as vectors.
void set_value(const char* name, DWORD type, const std::vector<std::uint8_t>& data) {
    test::set_setting(name, type, data);
}

// Reads the mask that the private key file is stored under. The check is an EXPECT because an
// ASSERT cannot be used in a function that returns a value; a missing or wrongly sized value
// therefore fails the test and still yields 16 zero bytes.
std::array<std::uint8_t, 16> store_mask() {
    auto v = query("cache");
    std::array<std::uint8_t, 16> mask{};
    EXPECT_TRUE(v && v->type == REG_BINARY && v->data.size() == 16);
    if (v && v->data.size() == 16) std::memcpy(mask.data(), v->data.data(), 16);
    return mask;
}

// Decodes both files into one key object, the public half first, then the private half with the
// mask from the registry. Gives nullptr if either decoder returns something other than 1, so a
// mask that does not belong to the private key file shows up here.
RsaKeyPtr load_pair(const IsolatedUser& user) {
    auto mask = store_mask();
    RsaKeyPtr key;
    if (decode_public_blob(read_all(user.data_file("edatpuk.ktd")), key) != 1) return nullptr;
    if (decode_private_blob(read_all(user.data_file("edatprk.ktd")), mask.data(), key) != 1)
        return nullptr;
    return key;
}

// The opened text is shorter than its sealed form, so a buffer of the sealed size is enough. A
// failed open gives a marker text that cannot equal a site list, and the comparison in the test
// then fails with a readable message.
std::string open_site_list(const IsolatedUser& user, const RsaKey& key) {
    auto sealed = read_all(user.data_file("vt_local.ktd"));
    std::vector<std::uint8_t> plain(sealed.size());
    int n = rsa_open(sealed, plain, &key);
    if (n < 0) return "<does not open>";
    return std::string(plain.begin(), plain.begin() + n);
}

// Builds one 32-byte record of the checksum list: the MD5 of the file name without its terminating
// zero, then the MD5 of the file's content.
std::vector<std::uint8_t> entry(const char* name, const std::vector<std::uint8_t>& content) {
    Md5Digest a = md5_bytes({reinterpret_cast<const std::uint8_t*>(name), std::strlen(name)});
    Md5Digest b = md5_bytes(content);
    std::vector<std::uint8_t> out(32);
    std::memcpy(out.data(), a.data(), 16);
    std::memcpy(out.data() + 16, b.data(), 16);
    return out;
}

// One generation serves the checks of a fresh identity: it is the slow part.
class FreshIdentity : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        user_ = new IsolatedUser;
        // What the call must replace or leave alone.
        set_value("flags", REG_DWORD, {0x10, 0, 0, 0});
        write_text(user_->data_file("kt.ini"), "1234");
        write_text(user_->data_file("vt_local.ktd"), "an older site list");
        cwd_ = new TempDir;
        // A second kt.ini in the current directory. If the generation removed the file by its bare
        // name instead of its data folder path, this copy would vanish.
        write_text(cwd_->file("kt.ini"), "1234");
        char old[4096];
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(cwd_->path().c_str()), 0);
        result_ = ktapa_generate();
        // The current directory belongs to the whole process, so it is restored before other tests
        // run and before the temporary folder is deleted.
        ASSERT_EQ(chdir(old), 0);
    }
    static void TearDownTestSuite() {
        delete cwd_;
        delete user_;
    }
    static IsolatedUser* user_;
    static TempDir* cwd_;
    static int result_;
};
IsolatedUser* FreshIdentity::user_ = nullptr;
TempDir* FreshIdentity::cwd_ = nullptr;
// Starts as a failure, so if setup stops before the generation runs, the ASSERT on result_ at the
// head of each test stops it.
int FreshIdentity::result_ = -1;

TEST_F(FreshIdentity, KeyFilesHoldOnePairUnderTheStoreMask) {
    ASSERT_EQ(result_, 0);
    auto pub = read_all(user_->data_file("edatpuk.ktd"));
    auto prv = read_all(user_->data_file("edatprk.ktd"));
    EXPECT_EQ(pub.size(), 292u);
    auto mask = store_mask();
    EXPECT_EQ(check_key_pair(prv, pub, mask.data()), 1);

    RsaKeyPtr key = load_pair(*user_);
    ASSERT_TRUE(key && key->has_private());
    // The size is in bytes: 256 * 8 gives a 2048-bit modulus.
    EXPECT_EQ(key->size(), 256);
    EXPECT_TRUE(BN_is_word(key->e.get(), 17));
    // Stored masked: the file is not the plain DER of the key.
    std::vector<std::uint8_t> plain;
    ASSERT_GT(encode_private_blob(*key, plain), 0);
    // Masking changes the bytes but keeps the length, so the stored file and the plain encoding
    // agree in size and differ in content.
    EXPECT_EQ(prv.size(), plain.size());
    EXPECT_NE(prv, plain);
}

TEST_F(FreshIdentity, SiteListHoldsTheDefaultRecordSealedToTheNewKey) {
    ASSERT_EQ(result_, 0);
    EXPECT_EQ(read_all(user_->data_file("vt_local.ktd")).size(), 256u);
    RsaKeyPtr key = load_pair(*user_);
    ASSERT_TRUE(key);
    EXPECT_EQ(open_site_list(*user_, *key), kDefaultSiteList);
}

TEST_F(FreshIdentity, ChecksumListHoldsBothKeyFilesInOrder) {
    ASSERT_EQ(result_, 0);
    auto expected = entry("edatpuk.ktd", read_all(user_->data_file("edatpuk.ktd")));
    // The public key's record comes first and the private key's second; the comparison covers the
    // order as well as the digests.
    for (std::uint8_t b : entry("edatprk.ktd", read_all(user_->data_file("edatprk.ktd"))))
        expected.push_back(b);
    EXPECT_EQ(read_all(user_->data_file("md5.ktd")), expected);
}

TEST_F(FreshIdentity, RegistryAndVersionRecord) {
    ASSERT_EQ(result_, 0);
    auto flags = query("flags");
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->type, REG_DWORD);
    // Little-endian bytes of 0x2141. Setup stored 0x10, and that bit is absent here, so the old
    // value is replaced and not merged.
    EXPECT_EQ(flags->data, (std::vector<std::uint8_t>{0x41, 0x21, 0, 0}));
    EXPECT_NE(store_mask(), (std::array<std::uint8_t, 16>{}));
    // The data folder's version record goes; a file of that name elsewhere stays.
    EXPECT_FALSE(file_exists(user_->data_file("kt.ini")));
    EXPECT_TRUE(file_exists(cwd_->file("kt.ini")));
}

TEST(KeyGeneration, SecondRunReplacesKeyMaskAndSiteList) {
    IsolatedUser user;
    ASSERT_EQ(ktapa_generate(), 0);
    auto first_pub = read_all(user.data_file("edatpuk.ktd"));
    auto first_mask = store_mask();
    RsaKeyPtr first = load_pair(user);
    ASSERT_TRUE(first);
    // A list with more in it than the default, sealed to the first key.
    std::string longer = std::string(kDefaultSiteList) +
                         "{11111111-2222-3333-4444-555555555555}\nhttp://a.test/\nc\ns\n";
    std::vector<std::uint8_t> sealed(1024);
    int n = rsa_seal({reinterpret_cast<const std::uint8_t*>(longer.data()), longer.size()}, sealed,
                     first.get());
    ASSERT_GT(n, 0);
    sealed.resize(static_cast<std::size_t>(n));
    write_all(user.data_file("vt_local.ktd"), sealed);

    ASSERT_EQ(ktapa_generate(), 0);
    EXPECT_NE(read_all(user.data_file("edatpuk.ktd")), first_pub);
    EXPECT_NE(store_mask(), first_mask);
    RsaKeyPtr second = load_pair(user);
    ASSERT_TRUE(second);
    // The second run does not carry the longer list over to the new key; the list is back to the
    // default record.
    EXPECT_EQ(open_site_list(user, *second), kDefaultSiteList);
    // Two records of 32 bytes. Appending to the first run's list would give 128.
    EXPECT_EQ(read_all(user.data_file("md5.ktd")).size(), 64u);
}

// A generation that fails, also one that finds the data folder unusable only once it has
// begun, leaves the identity that worked before as it was: key files, store mask, site list
// and checksum list. The call gives -1 and leaves the last-error value as the failed system
// call left it.
TEST(KeyGeneration, AFailureLeavesTheOldIdentityWhole) {
    IsolatedUser user;
    ASSERT_EQ(ktapa_generate(), 0);
    const char* const kFiles[] = {"edatpuk.ktd", "edatprk.ktd", "vt_local.ktd", "md5.ktd"};
    std::vector<std::vector<std::uint8_t>> before;
    for (const char* name : kFiles) before.push_back(read_all(user.data_file(name)));
    const auto mask_before = store_mask();
    const std::string data = user.data_folder().substr(0, user.data_folder().size() - 1);
    namespace fs = std::filesystem;

    std::optional<test::ScopedAppData> elsewhere;

    struct Case {
        const char* what;
        std::function<void()> spoil, mend;
        DWORD error;  // the last-error value afterwards
    };
    const Case cases[] = {
        {"no application-data folder",
         [&] {
             write_text(user.root() + "/not-a-folder", "x");
             elsewhere.emplace(user.root() + "/not-a-folder");
         },
         [&] { elsewhere.reset(); }, 0x5A5A},
        // Found only after the checks: the folders exist (CreateDirectoryA says so), but no
        // file can be made in the data folder.
        {"the data folder is a file",
         [&] {
             fs::rename(data, data + ".away");
             write_text(data, "x");
         },
         [&] {
             fs::remove(data);
             fs::rename(data + ".away", data);
         },
         ERROR_ALREADY_EXISTS},
        // Every new file is written; the private key file's name is taken by a folder.
        {"a folder where the private key file was",
         [&] {
             fs::rename(user.data_file("edatprk.ktd"), user.root() + "/edatprk.ktd");
             fs::create_directory(user.data_file("edatprk.ktd"));
         },
         [&] {
             fs::remove(user.data_file("edatprk.ktd"));
             fs::rename(user.root() + "/edatprk.ktd", user.data_file("edatprk.ktd"));
         },
         ERROR_ALREADY_EXISTS},
        {"a folder where the checksum list was",
         [&] {
             fs::rename(user.data_file("md5.ktd"), user.root() + "/md5.ktd");
             fs::create_directory(user.data_file("md5.ktd"));
         },
         [&] {
             fs::remove(user.data_file("md5.ktd"));
             fs::rename(user.root() + "/md5.ktd", user.data_file("md5.ktd"));
         },
         ERROR_ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        SetLastError(0x5A5A);
        EXPECT_EQ(ktapa_generate(), -1);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(store_mask(), mask_before);
        c.mend();
        for (std::size_t i = 0; i < std::size(kFiles); ++i)
            EXPECT_EQ(read_all(user.data_file(kFiles[i])), before[i]) << kFiles[i];
        RsaKeyPtr key = load_pair(user);
        ASSERT_TRUE(key);
        EXPECT_EQ(open_site_list(user, *key), kDefaultSiteList);
        // Nothing of the new identity is left behind.
        for (const auto& e : fs::directory_iterator(user.data_folder()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

}  // namespace
}  // namespace vtapa
