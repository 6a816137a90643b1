// SPDX-License-Identifier: Apache-2.0
// Both exchanges up to the point where they would open a connection: the data folder, the
// client's key files, the directories, the server key and the URL, with the result and the
// error code (or none) each failure gives; and the output buffers.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "authentication_fixture.h"
#include "wapa/authentication.h"
#include "wapa/registration.h"

namespace vtapa {
namespace {

using test::IsolatedUser;

// Set as the last error before a call. Finding it afterwards means that the call failed, or
// succeeded, without leaving a code of its own.
constexpr unsigned kUntouched = 0x12345678;
const std::string kUrl = "http://127.0.0.9/login";

// Starts from a state in which the local steps have what they need: the client's identity, and a
// directory record whose address is the host in kUrl. Each test then breaks one thing.
class LocalFailures : public ::testing::Test {
  protected:
    // Also called directly by the first test before every call, so it must put back whatever an
    // earlier case removed or overwrote.
    void SetUp() override {
        test::install_identity(user_);
        test::write_directory(
            user_, test::directory_record(test::kSiteId, test::site_key().key_text, "127.0.0.9",
                                          "1 127.0.0.9"));
    }
    IsolatedUser user_;
};

TEST_F(LocalFailures, ResultAndCodeOfEachExport) {
    const std::string prv = user_.data_file("edatprk.ktd");
    const std::string pub = user_.data_file("edatpuk.ktd");
    const std::string key_text = test::site_key().key_text;
    // Returns the change instead of making it, since it has to run after SetUp. The key and
    // address are captured by value because the parameters are gone by then.
    auto directory = [&](const std::string& key, const std::string& address) {
        return [this, key, address] {
            test::write_directory(
                user_, test::directory_record(test::kSiteId, key, address, "1 " + address));
        };
    };
    std::optional<test::ScopedAppData> elsewhere;  // the application-data folder moved
    // Each case runs through both calls, which do not always agree. For a site in no directory,
    // authentication returns 0 and sets no code, while registration returns -1 with 0xC0020277. A
    // damaged public key file fails both, but only registration sets a code.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string url;
        int auth_result;
        unsigned auth_code;
        int reg_result;
        unsigned reg_code;
    } cases[] = {
        {"no application-data folder",
         [&] {
             // A file where the folder should be.
             test::write_text(user_.root() + "/file", "x");
             elsewhere.emplace(user_.root() + "/file");
         },
         kUrl, -1, 0xC00201F5, -1, 0xC0020259},
        {"no private key file", [&] { std::remove(prv.c_str()); }, kUrl, -1, kUntouched, -1,
         kUntouched},
        {"no store mask",
         [&] {
             HKEY key = nullptr;
             // The ASSERT leaves only this lambda; the calls that follow still run after a failure
             // here.
             ASSERT_EQ(open_settings_key(KEY_WRITE, &key), 0);
             RegDeleteValueA(key, "cache");
             RegCloseKey(key);
         },
         kUrl, -1, kUntouched, -1, kUntouched},
        {"no public key file", [&] { std::remove(pub.c_str()); }, kUrl, -1, kUntouched, -1,
         kUntouched},
        {"public key file damaged", [&] { test::write_text(pub, "not a key blob"); }, kUrl, -1,
         kUntouched, -1, 0xC002025A},
        {"site in no directory", directory(key_text, "127.0.0.10"), kUrl, 0, kUntouched, -1,
         0xC0020277},
        {"no directory file", [&] { std::remove(user_.data_file("sudatpuk.ktd").c_str()); }, kUrl,
         0, kUntouched, -1, 0xC0020277},
        {"server key text is no key blob", directory("QUJDREVGR0g=", "127.0.0.9"), kUrl, -1,
         kUntouched, -1, kUntouched},
        {"URL too long for the working copy", [] {}, kUrl + std::string(10000, 'a'), -1, kUntouched,
         -1, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool registration : {false, true}) {
            SCOPED_TRACE(registration ? "registration" : "authentication");
            SetUp();
            c.change();
            // Has to come after SetUp and the change, whose own system calls may alter the last
            // error.
            SetLastError(kUntouched);
            const int result = registration ? ktapa_register(c.url.c_str(), nullptr, nullptr)
                                            : ktapa_authenticate(c.url.c_str(), nullptr, nullptr);
            EXPECT_EQ(result, registration ? c.reg_result : c.auth_result);
            EXPECT_EQ(GetLastError(), registration ? c.reg_code : c.auth_code);
            // Ends the move of the application-data folder before the next SetUp writes its files.
            elsewhere.reset();
        }
    }
}

TEST_F(LocalFailures, RegistrationRefusesUrlsThatWouldNotReadBackAsARecord) {
    // One URL is too short, the other carries a line break that would start a new line in a stored
    // record. Both are refused without an error code.
    for (const std::string& url : {std::string("ab"), kUrl + "\nforged"}) {
        SetLastError(kUntouched);
        EXPECT_EQ(ktapa_register(url.c_str(), nullptr, nullptr), -1) << url;
        EXPECT_EQ(GetLastError(), kUntouched);
    }
    EXPECT_EQ(ktapa_register(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ktapa_authenticate(nullptr, nullptr, nullptr), -1);
}

// The directory's longest texts fill the caller's buffers exactly and never run past them.
TEST_F(LocalFailures, OutputBuffersTakeTheDirectoryTextsAndNothingMore) {
    // Brings the site id to 1023 characters, given a kSiteId of 38, so that with its terminator it
    // fills 1024 bytes exactly. The info text does the same with 4095 characters in 4096 bytes.
    const std::string site_id = test::kSiteId + std::string(1023 - 38, 'i');
    const std::string info = std::string(4095, 'n');
    // A key text that is no blob stops both calls right after the lookup.
    test::write_directory(
        user_, test::directory_record(site_id, "QUJDREVGR0g=", "127.0.0.9", "1 127.0.0.9", info),
        true);
    // Bytes of '#' behind each buffer's stated size; a write past the end would change them.
    constexpr std::size_t kGuard = 64;
    for (bool registration : {false, true}) {
        std::vector<char> out1(1024 + kGuard, '#'), out2(4096 + kGuard, '#');
        const int result = registration
                               ? ktapa_register(kUrl.c_str(), out1.data(), out2.data())
                               : ktapa_authenticate(kUrl.c_str(), out1.data(), out2.data());
        // The call fails, yet both buffers are filled: the texts are copied out at the lookup,
        // before the server key is refused. Callers cannot take filled buffers as a sign of
        // success.
        EXPECT_EQ(result, -1);
        EXPECT_EQ(std::string(out1.data()), site_id);
        EXPECT_EQ(std::string(out2.data()), info);
        EXPECT_EQ(std::string(out1.begin() + 1024, out1.end()), std::string(kGuard, '#'));
        EXPECT_EQ(std::string(out2.begin() + 4096, out2.end()), std::string(kGuard, '#'));
    }
}

}  // namespace
}  // namespace vtapa
