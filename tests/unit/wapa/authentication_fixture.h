// SPDX-License-Identifier: Apache-2.0
// What the tests of the two exchanges share: one client identity and one site key per test
// program (key generation takes a while), a directory that lists test sites, and a scripted
// site server that plays the server's side of one connection over loopback.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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
#include "listening_socket.h"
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

// One accepted connection of the scripted site.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    // The body of the next frame; nullopt when the client closed or went quiet for 5 s.
    std::optional<Bytes> read_frame() {
        std::uint8_t prefix[kFramePrefixSize];
        if (!read_exact(prefix, sizeof prefix)) return std::nullopt;
        const std::optional<std::uint32_t> total = frame_total(prefix);
        if (!total || *total < 8 || *total > 1 << 20) return std::nullopt;
        Bytes body(*total - 8);
        if (!read_exact(body.data(), body.size())) return std::nullopt;
        return body;
    }
    void send_frame(std::span<const std::uint8_t> body) { send_raw(framed(body)); }
    void send_raw(std::span<const std::uint8_t> data) {
        ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    }
    // Waits for the client to close its end (it shuts its sending side after the last
    // reply); false when it sends something else first.
    bool client_closes() {
        std::uint8_t b;
        return !read_exact(&b, 1);
    }

  private:
    bool read_exact(std::uint8_t* at, std::size_t n) {
        while (n > 0) {
            ::pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return false;
            const ssize_t got = ::recv(fd_.get(), at, n, 0);
            if (got <= 0) return false;
            at += got;
            n -= std::size_t(got);
        }
        return true;
    }
    UniqueFd fd_;
};

// Listens on address:port from construction on and plays script on the one connection it
// accepts, then closes it. It stops waiting for a connection when it is asked whether it had
// one (the client's call has returned by then) or goes.
class ScriptedSite {
  public:
    ScriptedSite(const char* address, std::uint16_t port, std::function<void(Peer&)> script)
        : listener_(listen_on(address, port, 4)) {
        EXPECT_GE(listener_.get(), 0) << address << ":" << port;
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        stop_read_ = UniqueFd(fds[0]);
        stop_write_ = UniqueFd(fds[1]);
        thread_ = std::thread([this, script = std::move(script)] {
            ::pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
            if (::poll(p, 2, 20000) < 1 || !(p[0].revents & POLLIN)) return;
            Peer peer(::accept(listener_.get(), nullptr, nullptr));
            accepted_ = true;
            script(peer);
        });
    }
    ~ScriptedSite() { accepted(); }
    ScriptedSite(const ScriptedSite&) = delete;
    ScriptedSite& operator=(const ScriptedSite&) = delete;

    // True when the client connected (and the script ran).
    bool accepted() {
        if (thread_.joinable()) {
            const char b = 1;
            (void)!::write(stop_write_.get(), &b, 1);
            thread_.join();
        }
        return accepted_;
    }

  private:
    UniqueFd listener_, stop_read_, stop_write_;
    bool accepted_ = false;
    std::thread thread_;
};

inline bool in_network_namespace() {
    return std::getenv("VTAPA_IN_NETNS") != nullptr;
}

// Names the namespace's own /etc/hosts gives the scripted site (outside one: nothing).
inline void add_test_hosts(std::string_view line) {
    if (!in_network_namespace()) return;
    std::ofstream hosts("/etc/hosts", std::ios::app);
    hosts << line << "\n";
}

}  // namespace vtapa::test
