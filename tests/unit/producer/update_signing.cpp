// SPDX-License-Identifier: Apache-2.0
// The operator's signing: a key that reads back, and the manifest of a folder, which the
// client's own reader verifies, with a sequence that only grows.
#include "producer/update_signing.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/bytes.h"
#include "test_support.h"
#include "update/update_manifest.h"
#include "update/update_trust.h"

namespace vtapa::site {
namespace {

const std::map<std::string, std::string> kSet = {
    {"sudatlst.ktd", "version_1021001\r\n"},
    {"ktco.ver", "version_3\r\n"},
    {"sudatp2g.ver", "version_2\r\nnotes\r\n"},
    {"sudatpuk.v02", "directory"},
    {"ktco.ktd", "options"},
    {"sudatp2g.ktd", "p2g list"},
    {"sudatp2gb.ktd", "check table"},
};

class UpdateSigning : public ::testing::Test {
  protected:
    void SetUp() override {
        key_path_ = dir_.file("update.pem");
        key_ = generate_update_signing_key();
        ASSERT_TRUE(key_);
        std::string error;
        ASSERT_TRUE(write_update_signing_key(key_path_, key_.get(), error)) << error;
        auto pub = update_public_key(key_.get());
        ASSERT_TRUE(pub);
        ASSERT_TRUE(parse_trust_text(trust_line(*pub), keys_, error)) << error;
    }
    std::string folder(const std::string& name, const std::map<std::string, std::string>& files) {
        const std::string f = dir_.file(name);
        std::filesystem::create_directories(f);
        for (const auto& [file, content] : files) test::write_text(f + "/" + file, content);
        return f;
    }
    std::optional<SignedSet> sign(const std::string& f, std::optional<std::uint64_t> seq = {}) {
        error_.clear();
        return sign_update_set(f, key_.get(), key_path_, seq, 1767323045, error_);
    }
    UpdateManifest verified(const std::string& f) {
        UpdateManifest m;
        EXPECT_EQ(verify_manifest(test::read_all(f + "/sudatman.ktd"), keys_, &m),
                  ManifestCheck::kVerified);
        return m;
    }

    test::TempDir dir_;
    std::string key_path_, error_;
    PkeyPtr key_;
    TrustedKeys keys_;
};

TEST_F(UpdateSigning, KeyReadsBackPrivateAndSignsWhatVerifies) {
    struct stat st {};
    ASSERT_EQ(::stat(key_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string error;
    PkeyPtr loaded = load_update_signing_key(key_path_, error);
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(update_public_key(loaded.get()), update_public_key(key_.get()));
    const std::string message = "a manifest";
    auto sig = sign_update(loaded.get(), as_bytes(message));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(ed25519_verify(keys_[0].key, as_bytes(message), *sig));

    // An RSA key (a site key) is no update signing key.
    PkeyPtr rsa(EVP_RSA_gen(1024));
    ASSERT_TRUE(rsa);
    ASSERT_TRUE(write_update_signing_key(dir_.file("rsa.pem"), rsa.get(), error));
    EXPECT_FALSE(load_update_signing_key(dir_.file("rsa.pem"), error));
    EXPECT_NE(error.find("no unencrypted Ed25519 private key"), std::string::npos) << error;
    for (const char* junk :
         {"", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
        test::write_text(dir_.file("junk.pem"), junk);
        EXPECT_FALSE(load_update_signing_key(dir_.file("junk.pem"), error));
    }
    EXPECT_FALSE(load_update_signing_key(dir_.file("missing.pem"), error));
}

TEST_F(UpdateSigning, FolderIsSignedWithEachFilesVersionAndAGrowingSequence) {
    const std::string pub = folder("pub", kSet);
    auto first = sign(pub);
    ASSERT_TRUE(first) << error_;
    EXPECT_TRUE(first->notes.empty());
    UpdateManifest m = verified(pub);
    EXPECT_EQ(m.sequence, 1u);
    EXPECT_EQ(m.created, 1767323045);
    ASSERT_EQ(m.files.size(), kSet.size());
    for (const auto& [name, version] :
         std::map<std::string, std::uint32_t>{{"sudatlst.ktd", 0x1021001},
                                              {"sudatpuk.v02", 0x1021001},
                                              {"ktco.ktd", 3},
                                              {"sudatp2g.ver", 2},
                                              {"sudatp2gb.ktd", 2}}) {
        const ManifestEntry* e = m.find(name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->version, version) << name;
        EXPECT_EQ(e->size, kSet.at(name).size()) << name;
    }
    EXPECT_EQ(test::read_all(key_path_ + ".seq"), (std::vector<std::uint8_t>{'1', '\n'}));
    ASSERT_TRUE(sign(pub));
    EXPECT_EQ(verified(pub).sequence, 2u);

    // A fresh folder still goes on from the key's own record; a folder ahead of the key, from
    // the folder's manifest.
    const std::string fresh = folder("fresh", kSet);
    ASSERT_TRUE(sign(fresh));
    EXPECT_EQ(verified(fresh).sequence, 3u);
    ASSERT_TRUE(sign(pub, 40));
    ASSERT_TRUE(sign(pub));
    EXPECT_EQ(verified(pub).sequence, 41u);

    // Backwards, or standing still, is refused, and the manifest stays.
    const auto before = test::read_all(pub + "/sudatman.ktd");
    for (std::uint64_t seq : {std::uint64_t(41), std::uint64_t(3)}) {
        EXPECT_FALSE(sign(pub, seq)) << seq;
        EXPECT_NE(error_.find("would not be above 41"), std::string::npos) << error_;
    }
    EXPECT_EQ(test::read_all(pub + "/sudatman.ktd"), before);
}

TEST_F(UpdateSigning, WhatCannotBeListedTruly) {
    // A data file whose version file is missing is left out; a version file that does not
    // read, or a folder's manifest that is not one, refuses the signing.
    auto partial = kSet;
    partial.erase("ktco.ver");
    const std::string f = folder("partial", partial);
    auto set = sign(f);
    ASSERT_TRUE(set) << error_;
    EXPECT_EQ(set->notes.size(), 2u);
    EXPECT_EQ(verified(f).find("ktco.ktd"), nullptr);
    EXPECT_EQ(verified(f).files.size(), 5u);

    auto bad_version = kSet;
    bad_version["ktco.ver"] = "VERSION_3\r\n";
    EXPECT_FALSE(sign(folder("bad", bad_version)));
    EXPECT_NE(error_.find("ktco.ver is not a version file"), std::string::npos) << error_;

    const std::string spoiled = folder("spoiled", kSet);
    test::write_text(spoiled + "/sudatman.ktd", "not a manifest");
    EXPECT_FALSE(sign(spoiled));
    ASSERT_TRUE(sign(spoiled, 100)) << error_;
    EXPECT_EQ(verified(spoiled).sequence, 100u);
    EXPECT_FALSE(sign(dir_.file("nowhere")));
}

}  // namespace
}  // namespace vtapa::site
