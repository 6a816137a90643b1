// SPDX-License-Identifier: Apache-2.0
// Signing in the tests: keys from fixed secrets (those of RFC 8032's vectors), and the
// manifest of a set of files as the operator's producer would write it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <string>

#include "base/bytes.h"
#include "base/calendar.h"
#include "crypto/sha256.h"
#include "update/update_manifest.h"
#include "update/update_trust.h"
#include "update/version_record.h"

namespace vtapa::test {

inline constexpr const char* kSecretA =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kSecretB =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr const char* kSecretC =
    "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

class TestSigner {
  public:
    explicit TestSigner(const char* secret_hex) {
        std::uint8_t secret[32];
        EXPECT_TRUE(hex_bytes(secret_hex, secret));
        key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret, sizeof secret);
        std::size_t n = public_.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, public_.data(), &n), 1);
        id_ = ed25519_key_id(public_);
    }
    ~TestSigner() { EVP_PKEY_free(key_); }
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    const std::string& id() const { return id_; }
    std::string trust_line() const { return vtapa::trust_line(public_); }

    // The manifest file of m, signed with this key (m's key id set to its own).
    std::string sign(UpdateManifest m) const {
        m.key_id = id_;
        const std::string text = manifest_signed_text(m);
        EXPECT_FALSE(text.empty());
        return sign_text(text);
    }

    // Any text with this key's signature line after it.
    std::string sign_text(const std::string& text) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        Ed25519Signature sig{};
        std::size_t n = sig.size();
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_), 1);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &n,
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                  1);
        EVP_MD_CTX_free(ctx);
        return manifest_file(text, sig);
    }

    // The manifest of a set of published files (remote name to content): each listed with
    // the version its kind's version file announces.
    std::string sign_set(std::uint64_t sequence, const std::map<std::string, std::string>& files,
                         std::int64_t created = unix_seconds_now()) const {
        return sign(manifest_of(sequence, files, created));
    }

    static UpdateManifest manifest_of(std::uint64_t sequence,
                                      const std::map<std::string, std::string>& files,
                                      std::int64_t created) {
        UpdateManifest m;
        m.sequence = sequence;
        m.created = created;
        std::uint32_t versions[kVersionKinds] = {};
        for (const PublishedFile& f : kPublishedFiles) {
            auto it = files.find(f.remote);
            if (f.version_file && it != files.end())
                versions[f.kind] = parse_version_file(as_bytes(it->second)).value_or(0);
        }
        for (const PublishedFile& f : kPublishedFiles) {
            auto it = files.find(f.remote);
            if (it == files.end()) continue;
            ManifestEntry e;
            e.name = f.remote;
            e.version = versions[f.kind];
            e.size = it->second.size();
            e.digest = *sha256(as_bytes(it->second));
            m.files.push_back(e);
        }
        return m;
    }

  private:
    EVP_PKEY* key_ = nullptr;
    Ed25519PublicKey public_{};
    std::string id_;
};

}  // namespace vtapa::test
