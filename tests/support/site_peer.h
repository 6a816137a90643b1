// SPDX-License-Identifier: Apache-2.0
// One TCP connection to a site server, from a loopback source address of the test's
// choice, with the client's frames; and the two exchanges run over such connections with
// a TestClient's messages.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "listening_socket.h"
#include "protocol/messages.h"
#include "site_test_client.h"

namespace vtapa::test {

// A frame prefix declaring total, whatever follows it.
inline std::string prefix_text(std::uint32_t total) {
    return std::string(as_text(frame_prefix(total)));
}
inline std::string framed_text(const Bytes& body) {
    return std::string(as_text(framed(body)));
}

class SitePeer {
  public:
    SitePeer(const std::string& address, std::uint16_t port,
             const std::string& source = "127.0.0.1", int receive_ms = 10000)
        : fd_(connect_from(source, address, port, receive_ms)) {}
    bool connected() const { return bool(fd_); }
    bool send(std::string_view bytes) {
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Everything until the server closes (or the receive time-out).
    std::string received() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0;)
            out.append(buf, std::size_t(n));
        return out;
    }
    // One frame's body; nullopt when the server closed instead.
    std::optional<Bytes> ask(const Bytes& body) {
        if (!send(framed_text(body))) return std::nullopt;
        const std::string prefix = take(kFramePrefixSize);
        const std::optional<std::uint32_t> declared = frame_total(as_bytes(prefix));
        if (!declared || *declared < kFramePrefixSize) return std::nullopt;
        const std::uint32_t total = *declared;
        const std::string rest = take(total - 8);
        if (rest.size() != total - 8) return std::nullopt;
        return Bytes(rest.begin(), rest.end());
    }
    void close_sending() { ::shutdown(fd_.get(), SHUT_WR); }

  private:
    std::string take(std::size_t n) {
        std::string out(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            const ssize_t got = ::recv(fd_.get(), out.data() + have, n - have, 0);
            if (got <= 0) break;
            have += std::size_t(got);
        }
        out.resize(have);
        return out;
    }
    UniqueFd fd_;
};

// A registration with secret at the site on address (port 7034); the client identifier it
// was given once the site answered "SUCCESS", else empty.
inline std::string register_at(const TestClient& client, const std::string& address,
                               std::string_view secret, const std::string& source = "127.0.0.1") {
    SitePeer c(address, 7034, source);
    if (!c.connected()) return {};
    auto m2 = c.ask(client.registration_request());
    auto issued = m2 ? client.open_registration_reply(*m2) : std::nullopt;
    if (!issued) return {};
    auto m4 = c.ask(client.registration_submission(*issued, secret));
    if (!m4 || client.registration_answer(*issued, *m4) != "SUCCESS") return {};
    return issued->client_id;
}

// The first half of an authentication of client id over c: the session key the site sent,
// or nullopt, with why in failure: the site's bare first answer, or "(closed)".
inline std::optional<SessionKey> begin_authentication(SitePeer& c, const TestClient& client,
                                                      const std::string& id, std::string_view url,
                                                      std::string* failure = nullptr) {
    auto m2 = c.ask(client.authentication_request(id, url));
    std::optional<SessionKey> key = m2 ? client.open_authentication_reply(*m2) : std::nullopt;
    if (!key && failure) *failure = m2 ? std::string(as_text(*m2)) : "(closed)";
    return key;
}

// Its second half: the secret the site hands back, or "(closed)", or "(undecryptable)".
inline std::string end_authentication(SitePeer& c, const TestClient& client, const SessionKey& key,
                                      std::string_view url) {
    auto m4 = c.ask(client.authentication_confirmation(key, url));
    if (!m4) return "(closed)";
    auto answer = client.final_answer(key, *m4);
    return answer ? answer->answer : "(undecryptable)";
}

// An authentication of client id at the site on address (port 7033): the secret the site
// hands back, or its bare first answer, or "(closed)".
inline std::string authenticate_at(const TestClient& client, const std::string& address,
                                   const std::string& id, std::string_view url,
                                   const std::string& source = "127.0.0.1") {
    SitePeer c(address, 7033, source);
    if (!c.connected()) return "(not connected)";
    std::string failure;
    const std::optional<SessionKey> key = begin_authentication(c, client, id, url, &failure);
    if (!key) return failure;
    return end_authentication(c, client, *key, url);
}

}  // namespace vtapa::test
