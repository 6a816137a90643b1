// SPDX-License-Identifier: Apache-2.0
// What the tests of the two exchanges share: one client identity and one site key per test
// program (key generation takes a while) and a directory that lists test sites. The scripted
// site server that plays the server's side of a connection is in scripted_site.h.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "crypto/base64.h"
#include "crypto/blowfish.h"
#include "crypto/key_blob.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "directory/data_file.h"
#include "identity/key_generation.h"
#include "platform/win32.h"
#include "protocol/reply_key.h"
#include "sealed_bytes.h"
#include "setting_value.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"
#include "test_support.h"
#include "wapa/client_key.h"
#include "wapa/site_records.h"
#include "wapa/transport.h"

namespace vtapa::test {

using Bytes = std::vector<std::uint8_t>;

// The client's files and store mask as key generation left them.
struct ClientIdentity {
    Bytes pub, prv, site_list, checksums;
    std::array<std::uint8_t, 16> mask{};
    RsaKeyPtr key;  // both halves
};

inline const ClientIdentity& client_identity() {
    static const ClientIdentity* identity = [] {
        auto* id = new ClientIdentity;
        IsolatedUser user;
        EXPECT_EQ(ktapa_generate(), 0);
        id->pub = read_all(user.data_file("edatpuk.ktd"));
        id->prv = read_all(user.data_file("edatprk.ktd"));
        id->site_list = read_all(user.data_file("vt_local.ktd"));
        id->checksums = read_all(user.data_file("md5.ktd"));
        EXPECT_EQ(read_store_mask(id->mask.data()), 1);
        ClientKey client;
        EXPECT_EQ(load_client_key(user.data_folder(), ClientKeyUse::kAuthentication, client),
                  ClientKeyStatus::kOk);
        id->key = std::move(client.key);
        return id;
    }();
    return *identity;
}

inline void install_identity(const IsolatedUser& user) {
    const ClientIdentity& id = client_identity();
    write_all(user.data_file("edatpuk.ktd"), id.pub);
    write_all(user.data_file("edatprk.ktd"), id.prv);
    write_all(user.data_file("vt_local.ktd"), id.site_list);
    write_all(user.data_file("md5.ktd"), id.checksums);
    test::set_store_mask(id.mask);
}

// The site server's key and its public key text as the directory carries it.
struct SiteKey {
    RsaKeyPtr key;
    std::string key_text;
};

inline const SiteKey& site_key() {
    static const SiteKey* site = [] {
        auto* s = new SiteKey;
        const std::uint8_t seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        s->key = generate_key_pair(2048, seed);
        Bytes blob;
        EXPECT_GT(encode_public_blob(*s->key, blob), 0);
        std::string text(base64_encoded_size(blob.size()), '\0');
        base64_encode(blob, text);
        s->key_text = text;
        return s;
    }();
    return *site;
}

// "sudatprk.ktd", shared by the client and the scripted site.
inline Bytes reply_key_file() {
    Bytes file(300);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i * 31 + 7);
    return file;
}
inline ReplyKey test_reply_key() {
    return reply_key(reply_key_file());
}

inline const std::string kSiteId = "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";

// A masked public directory of the given records ("kt.ini" says whether they carry the
// site information).
inline void write_directory(const IsolatedUser& user, const std::string& records,
                            bool with_site_info = false) {
    write_all(user.data_file("sudatpuk.ktd"), encode_masked(records, setting_message_mask()));
    if (with_site_info)
        write_all(user.data_file("kt.ini"), {0x01, 0x10, 0x02, 0x01});  // 0x01021001
    else
        std::remove(user.data_file("kt.ini").c_str());
}

// One record: the site at address (a /32 range) under the given names ("COUNT NAME ..."),
// with the site information token when info is not empty.
inline std::string directory_record(const std::string& site_id, const std::string& key_text,
                                    const std::string& address, const std::string& names,
                                    const std::string& info = "") {
    return site_id + " " + key_text + " " + (info.empty() ? info : info + " ") + "1 " + address +
           " 255.255.255.255 " + names + "\n";
}

// The records of the site list, opened with the client's key.
// The public half of client_identity(), as a site reads it from the client's blob.
inline const RsaKey& client_public_key() {
    static RsaKeyPtr key = [] {
        RsaKeyPtr k;
        EXPECT_EQ(decode_public_blob(client_identity().pub, k), 1);
        return k;
    }();
    return *key;
}

// A session key of counting bytes from first on, so each test program's key is its own.
using SessionKey = std::array<std::uint8_t, 56>;
inline SessionKey counting_session_key(std::uint8_t first) {
    SessionKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(first + i);
    return k;
}

inline SiteList site_list() {
    SiteList list;
    load_site_list(list, *client_identity().key);
    return list;
}

// A request as the site reads it, with the mask taken off.
inline Bytes unmasked(Bytes body) {
    message_mask(body, setting_message_mask());
    return body;
}

}  // namespace vtapa::test
