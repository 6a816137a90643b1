// SPDX-License-Identifier: Apache-2.0
// Our client against a site server written from the message tables alone (literal_peer.h):
// every message the scripted server sends, and every message the client must send, is
// written out byte by byte in a case file of tests/data/wapa/, one per scenario.
//
// The server needs loopback ports of its own: the tests run in a private network namespace,
// which the runner below enters by starting this program again under tests/netns.sh.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "case_file.h"
#include "directory/data_file.h"
#include "identity/key_generation.h"
#include "listening_socket.h"
#include "literal_peer.h"
#include "platform/win32.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "test_support.h"
#include "wapa/authentication.h"
#include "wapa/client_key.h"
#include "wapa/registration.h"
#include "wapa/site_records.h"

namespace vtapa {
namespace {

using namespace literal;

constexpr const char* kAddress = "127.0.0.2";
constexpr const char* kHost = "literal.test";
constexpr std::uint16_t kAuthPort = 7033;
constexpr std::uint16_t kRegPort = 7034;
const std::string kSiteId = "{7E57AB1E-0000-4000-8000-00000000C0DE}";
const std::string kUrl = "http://literal.test/account";

using test::CaseFile;
using test::Given;

bool in_namespace() {
    return std::getenv("VTAPA_IN_NETNS") != nullptr;
}

Bytes masked(const Bytes& data) {
    return literal::masked(data, setting_message_mask());
}

Bytes reply_key_file(std::size_t n) {
    Bytes f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = std::uint8_t(i * 13 + 5);
    return f;
}

// ---- the scripted server ----

// One accepted connection.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() { ::close(fd_); }
    // A frame's body; the prefix must be the frame magic and the total that counts itself.
    std::optional<Bytes> read_frame() {
        auto prefix = read(8);
        if (!prefix) return std::nullopt;
        EXPECT_EQ(Bytes(prefix->begin(), prefix->begin() + 4), frame_magic());
        const std::uint32_t total = read_le32(prefix->data() + 4);
        if (total < 8 || total > 65536) return std::nullopt;
        return read(total - 8);
    }
    void send(const Bytes& data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
    // True once the client has closed its sending side without sending more.
    bool client_shut() {
        std::uint8_t c;
        return !read_into(&c, 1) && eof_;
    }

  private:
    std::optional<Bytes> read(std::size_t n) {
        Bytes out(n);
        if (!read_into(out.data(), n)) return std::nullopt;
        return out;
    }
    bool read_into(std::uint8_t* at, std::size_t n) {
        while (n > 0) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) return false;
            const ssize_t got = ::recv(fd_, at, n, 0);
            if (got == 0) eof_ = true;
            if (got <= 0) return false;
            at += got;
            n -= std::size_t(got);
        }
        return true;
    }
    int fd_;
    bool eof_ = false;
};

// Listens on the site's port from construction on and plays script on one connection.
class Server {
  public:
    Server(std::uint16_t port, std::function<void(Conn&)> script) {
        listener_ = test::listen_on(kAddress, port, 4);
        EXPECT_GE(listener_, 0) << kAddress << ":" << port;
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return;
            Conn conn(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            script(conn);
        });
    }
    ~Server() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

  private:
    int listener_ = -1;
    std::thread thread_;
};

// ---- the client's world ----

struct World {
    test::IsolatedUser user;
    Bytes public_file;  // "edatpuk.ktd"
    Pkey client;        // its public half, as the server reads it from the file
    Pkey site;
    Bytes reply_file = reply_key_file(300);
    Bytes fresh_list;  // "vt_local.ktd" as key generation left it
};
World* world = nullptr;

class LiteralSite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!in_namespace()) return;
        std::ofstream("/etc/hosts", std::ios::app) << kAddress << " " << kHost << "\n";
        world = new World;
        ASSERT_EQ(ktapa_generate(), 0);
        world->public_file = test::read_all(world->user.data_file("edatpuk.ktd"));
        world->client = from_public_der(world->public_file);
        ASSERT_TRUE(world->client);
        world->site.reset(EVP_RSA_gen(2048));
        ASSERT_TRUE(world->site);
        const std::string key_text = base64(public_der(world->site.get()));
        world->fresh_list = test::read_all(world->user.data_file("vt_local.ktd"));
        const std::string record = kSiteId + " " + key_text + " Literal 1 " + kAddress +
                                   " 255.255.255.255 1 " + kHost + "\n";
        test::write_all(world->user.data_file("sudatpuk.ktd"),
                        encode_masked(record, setting_message_mask()));
        test::write_all(world->user.data_file("kt.ini"), {0x01, 0x10, 0x02, 0x01});
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    void SetUp() override {
        if (!in_namespace()) GTEST_SKIP() << "run by LiteralSiteRunner in a network namespace";
        set_reply_file(world->reply_file);
        set_list(world->fresh_list);
    }

    static std::string file(const char* name) { return world->user.data_file(name); }
    static void set_reply_file(const std::optional<Bytes>& f) {
        if (f)
            test::write_all(file("sudatprk.ktd"), *f);
        else
            std::remove(file("sudatprk.ktd").c_str());
    }
    static void set_list(const Bytes& list) { test::write_all(file("vt_local.ktd"), list); }
    static Bytes list() { return test::read_all(file("vt_local.ktd")); }
    static SiteList records() {
        ClientKey key;
        SiteList out;
        if (load_client_key(world->user.data_folder(), ClientKeyUse::kAuthentication, key) ==
            ClientKeyStatus::kOk)
            load_site_list(out, *key.key);
        return out;
    }

    struct Outcome {
        int result;
        unsigned code;
    };
    static Outcome authenticate() {
        SetLastError(0);
        const int r = ktapa_authenticate(kUrl.c_str(), nullptr, nullptr);
        return {r, GetLastError()};
    }
    static Outcome register_here() {
        SetLastError(0);
        const int r = ktapa_register(kUrl.c_str(), nullptr, nullptr);
        return {r, GetLastError()};
    }

    // A whole registration with honest messages (wapa/registration.case); the secret as the
    // server reads it.
    static std::string register_literally() {
        const CaseFile f = CaseFile::load("wapa/registration.case");
        const Bytes session = f.bytes("session");
        std::string secret;
        {
            Server server(kRegPort, [&](Conn& c) {
                if (!c.read_frame()) return;
                c.send(frame(oaep_seal(world->client.get(), f.bytes("reply_2"))));
                auto m3 = c.read_frame();
                if (!m3) return;
                secret = secret_of_submission(session, f.bytes("message_3_head"), *m3).value_or("");
                c.send(frame(Blowfish(session).seal(f.bytes("reply_4"))));
            });
            EXPECT_EQ(register_here().result, 0);
        }
        EXPECT_EQ(secret.size(), 32u);
        return secret;
    }
    static Bytes issued_id() { return CaseFile::load("wapa/registration.case").bytes("issued_id"); }

    // Message 3 of a registration taken apart: after head (header, identifier, blank) the
    // Base64 text of the sealed secret; the secret, or nullopt where it breaks.
    static std::optional<std::string> secret_of_submission(const Bytes& session, const Bytes& head,
                                                           const Bytes& m3) {
        auto plain = Blowfish(session).open(m3);
        if (!plain || plain->size() < head.size() ||
            !std::equal(head.begin(), head.end(), plain->begin()))
            return std::nullopt;
        const std::string text(plain->begin() + long(head.size()), plain->end());
        auto sealed = unbase64(text);
        if (!sealed) return std::nullopt;
        auto encrypted = oaep_open(world->site.get(), *sealed);
        if (!encrypted || encrypted->size() != 40) return std::nullopt;
        auto secret = Blowfish(reply_key_of(world->reply_file)).open(*encrypted);
        if (!secret || secret->size() != 33 || secret->back() != 0) return std::nullopt;
        return std::string(secret->begin(), secret->end() - 1);
    }

    // The secret and its zero byte under the reply key of the site's copy of the file.
    static Bytes under_reply_key(const Bytes& plain,
                                 const std::optional<Bytes>& file = world->reply_file) {
        return Blowfish(reply_key_of(file)).seal(plain);
    }
};

// The runner: this program again, inside a network namespace of its own.
TEST(LiteralSiteRunner, RunsTheExchangesInANetworkNamespace) {
    if (in_namespace()) GTEST_SKIP() << "this is the run inside";
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string netns = std::string(VTAPA_SOURCE_DIR) + "/tests/netns.sh";
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(netns.c_str(), netns.c_str(), self, "--gtest_filter=LiteralSite.*", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the exchanges failed inside the namespace";
}

TEST_F(LiteralSite, RegistrationMessagesAndTheRecordKept) {
    const CaseFile f = CaseFile::load("wapa/registration.case");
    const Bytes session = f.bytes("session");
    Bytes request, submission;
    bool shut = false;
    {
        Server server(kRegPort, [&](Conn& c) {
            auto m1 = c.read_frame();
            if (!m1) return;
            request = masked(*m1);
            c.send(frame(oaep_seal(world->client.get(), f.bytes("reply_2"))));
            auto m3 = c.read_frame();
            if (!m3) return;
            submission = *m3;
            c.send(frame(Blowfish(session).seal(f.bytes("reply_4"))));
            shut = c.client_shut();
        });
        EXPECT_EQ(register_here().result, 0);
    }
    // 1: the header, then the public key file as stored, the whole body masked.
    EXPECT_EQ(request, f.bytes("message_1", {{"public_file", world->public_file}}));
    // 3: header, "<id> " and the Base64 text, without a zero byte, under the session key.
    auto plain = Blowfish(session).open(submission);
    ASSERT_TRUE(plain);
    const Bytes head = f.bytes("message_3_head");
    ASSERT_GT(plain->size(), head.size());
    EXPECT_EQ(Bytes(plain->begin(), plain->begin() + long(head.size())), head);
    const std::string encoded(plain->begin() + long(head.size()), plain->end());
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << "no zero byte or other character after the Base64 text";
    // The Base64 text: the 40 bytes of the secret under the reply key, sealed to the site.
    auto sealed = unbase64(encoded);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 256u);
    auto encrypted = oaep_open(world->site.get(), *sealed);
    ASSERT_TRUE(encrypted);
    EXPECT_EQ(encrypted->size(), 40u);
    auto secret = Blowfish(reply_key_of(world->reply_file)).open(*encrypted);
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 33u);
    EXPECT_EQ(secret->back(), 0);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE((*secret)[i] >= 32 && (*secret)[i] <= 126);
    EXPECT_TRUE(shut) << "the client shuts its side after the last reply";
    // The record: site, URL as given, identifier, secret.
    const SiteList list = records();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().site_id, kSiteId);
    EXPECT_EQ(list.back().url, kUrl);
    EXPECT_EQ(list.back().client_id, f.text("issued_id"));
    EXPECT_EQ(list.back().secret, std::string(secret->begin(), secret->end() - 1));
}

TEST_F(LiteralSite, AuthenticationMessagesHandTheSecretBack) {
    const std::string secret = register_literally();
    const CaseFile f = CaseFile::load("wapa/authentication.case");
    const Given given = {{"issued_id", issued_id()},
                         {"url", b(kUrl)},
                         {"answer", under_reply_key(b(secret) + Bytes{0})}};
    const Bytes session = f.bytes("session");
    Bytes request_frame, confirmation;
    bool shut = false;
    {
        Server server(kAuthPort, [&](Conn& c) {
            auto m1 = c.read_frame();
            if (!m1) return;
            request_frame = frame(masked(*m1));
            c.send(frame(oaep_seal(world->client.get(), f.bytes("reply_2"))));
            auto m3 = c.read_frame();
            if (!m3) return;
            confirmation = *m3;
            c.send(frame(Blowfish(session).seal(f.bytes("reply_4", given))));
            shut = c.client_shut();
        });
        const Outcome o = authenticate();
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.code, 0u);
    }
    // 1: "<id> <URL>" and a zero byte after the header, the zero byte counted and masked.
    EXPECT_EQ(request_frame, f.bytes("message_1_frame", given));
    // 3: header, the session key, " <URL>" without a zero byte, sealed into 1000 bytes.
    EXPECT_EQ(confirmation.size() % 256, 0u);
    EXPECT_LE(confirmation.size(), 1000u);
    EXPECT_EQ(oaep_open(world->site.get(), confirmation), f.bytes("message_3", given));
    EXPECT_TRUE(shut) << "the client shuts its side after the last reply";
}

// Whatever form a keyword comes in — in a frame or bare, with or without a zero byte — it
// ends the exchange with its verdict.
TEST_F(LiteralSite, KeywordRepliesInEveryForm) {
    register_literally();
    const Bytes registered = list();
    const CaseFile f = CaseFile::load("wapa/keyword_replies.case");
    ASSERT_EQ(f.cases().size(), 6u);
    for (const CaseFile::Case& k : f.cases()) {
        for (const bool framed : {true, false}) {
            for (const bool zero : {false, true}) {
                SCOPED_TRACE(k.what + (framed ? ", framed" : ", bare") +
                             (zero ? ", zero byte" : ""));
                set_list(registered);
                const Bytes reply = f.bytes(k, "reply_2");
                const Bytes text = zero ? reply + Bytes{0} : reply;
                {
                    Server server(kAuthPort, [&](Conn& c) {
                        if (c.read_frame()) c.send(framed ? frame(text) : text);
                    });
                    const Outcome o = authenticate();
                    EXPECT_EQ(o.result, f.number(k, "returns"));
                    EXPECT_EQ(o.code, 0u);
                }
                EXPECT_EQ(records().size(), f.number(k, "kept") ? 2u : 1u);
            }
        }
    }
}

// The last reply: the status digit alone decides, the separator is any byte, the header is
// not examined, and the secret runs to its first zero byte or the end.
TEST_F(LiteralSite, LastReplyVerdicts) {
    const std::string secret = register_literally();
    const Bytes registered = list();
    const CaseFile f = CaseFile::load("wapa/last_reply.case");
    const Bytes with_zero = b(secret) + Bytes{0};
    const Given given = {{"answer", under_reply_key(with_zero)},
                         {"answer_unended", under_reply_key(b(secret))},
                         {"answer_with_tail", under_reply_key(with_zero + b("tail"))},
                         {"answer_other", under_reply_key(b("not it") + Bytes{0})},
                         {"answer_empty", under_reply_key(Bytes{0})}};
    const Bytes session = f.bytes("session");
    ASSERT_EQ(f.cases().size(), 22u);
    for (const CaseFile::Case& c : f.cases()) {
        SCOPED_TRACE(c.what);
        set_list(registered);
        {
            Server server(kAuthPort, [&](Conn& conn) {
                if (!conn.read_frame()) return;
                conn.send(frame(oaep_seal(world->client.get(), f.bytes(c, "reply_2"))));
                if (!conn.read_frame()) return;
                conn.send(frame(Blowfish(session).seal(f.bytes(c, "reply_4_header") +
                                                       f.bytes(c, "payload", given))));
            });
            const Outcome o = authenticate();
            EXPECT_EQ(o.result, f.number(c, "returns"));
            EXPECT_EQ(o.code, 0u);
        }
        EXPECT_EQ(records().size(), f.number(c, "kept") ? 2u : 1u);
    }
}

// The site encrypts the secret under the key it derives from its copy of "sudatprk.ktd"; the
// client must derive the same one from its own copy, the zero key included.
TEST_F(LiteralSite, ReplyKeyFromTheFileOnBothSides) {
    const std::string secret = register_literally();
    const CaseFile f = CaseFile::load("wapa/reply_key.case");
    const Bytes session = f.bytes("session");
    ASSERT_EQ(f.cases().size(), 5u);
    for (const CaseFile::Case& c : f.cases()) {
        SCOPED_TRACE(c.what);
        std::optional<Bytes> file;
        if (f.has(c, "file_size")) file = reply_key_file(std::size_t(f.number(c, "file_size")));
        set_reply_file(file);
        const Given given = {{"answer", under_reply_key(b(secret) + Bytes{0}, file)}};
        Server server(kAuthPort, [&](Conn& conn) {
            if (!conn.read_frame()) return;
            conn.send(frame(oaep_seal(world->client.get(), f.bytes("reply_2"))));
            if (!conn.read_frame()) return;
            conn.send(frame(Blowfish(session).seal(f.bytes("reply_4", given))));
        });
        EXPECT_EQ(authenticate().result, 1);
    }
}

// The two replies of a registration: which headers and texts are taken.
TEST_F(LiteralSite, RegistrationReplies) {
    const CaseFile f = CaseFile::load("wapa/registration_replies.case");
    const Bytes session = f.bytes("session");
    ASSERT_EQ(f.cases().size(), 16u);
    for (const CaseFile::Case& c : f.cases()) {
        SCOPED_TRACE(c.what);
        set_list(world->fresh_list);
        std::optional<std::string> secret;
        {
            Server server(kRegPort, [&](Conn& conn) {
                if (!conn.read_frame()) return;
                conn.send(frame(oaep_seal(world->client.get(), f.bytes(c, "reply_2"))));
                auto m3 = conn.read_frame();
                if (!m3) return;
                secret = secret_of_submission(session, f.bytes("message_3_head"), *m3);
                conn.send(frame(Blowfish(session).seal(f.bytes(c, "reply_4"))));
            });
            const Outcome o = register_here();
            EXPECT_EQ(o.result, f.number(c, "returns"));
            EXPECT_EQ(o.code, unsigned(f.number(c, "code")));
        }
        const SiteList list = records();
        if (f.number(c, "returns") == 0) {
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list.back().client_id, f.text("issued_id"));
            ASSERT_TRUE(secret) << "message 3 takes apart as the tables say";
            EXPECT_EQ(list.back().secret, *secret);
        } else {
            EXPECT_EQ(list.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace vtapa
