// Our client against a site server written from the message tables alone (literal_peer.h):
// every message the scripted server sends is laid out byte by byte, and every message of the
// client is taken apart the same way.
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
const std::string kIssuedId = "{C0FFEE00-1234-4567-89AB-CDEF01234567}";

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
    // A frame's body; the prefix must be "KTVT" and the total that counts itself.
    std::optional<Bytes> read_frame() {
        auto prefix = read(8);
        if (!prefix) return std::nullopt;
        EXPECT_EQ(Bytes(prefix->begin(), prefix->begin() + 4), b("KTVT"));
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

    // A whole registration with honest messages; the secret as the server reads it.
    static std::string register_literally() {
        const Bytes session(56, 0x3C);
        std::string secret;
        {
            Server server(kRegPort, [&](Conn& c) {
                if (!c.read_frame()) return;
                c.send(frame(oaep_seal(world->client.get(),
                                       header(2, 2) + b(kIssuedId) + b(" ") + session)));
                auto m3 = c.read_frame();
                if (!m3) return;
                secret = secret_of_submission(session, *m3).value_or("");
                c.send(frame(Blowfish(session).seal(header(2, 6) + b("SUCCESS"))));
            });
            EXPECT_EQ(register_here().result, 0);
        }
        EXPECT_EQ(secret.size(), 32u);
        return secret;
    }

    // Message 3 of a registration taken apart: the secret, or nullopt where it breaks.
    static std::optional<std::string> secret_of_submission(const Bytes& session, const Bytes& m3) {
        auto plain = Blowfish(session).open(m3);
        if (!plain || plain->size() < 64 + 39) return std::nullopt;
        const std::string text(plain->begin() + 64, plain->end());
        if (text.compare(0, 39, kIssuedId + " ") != 0) return std::nullopt;
        auto sealed = unbase64(std::string_view(text).substr(39));
        if (!sealed) return std::nullopt;
        auto encrypted = oaep_open(world->site.get(), *sealed);
        if (!encrypted || encrypted->size() != 40) return std::nullopt;
        auto secret = Blowfish(reply_key_of(world->reply_file)).open(*encrypted);
        if (!secret || secret->size() != 33 || secret->back() != 0) return std::nullopt;
        return std::string(secret->begin(), secret->end() - 1);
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
    const Bytes session(56, 0x5E);
    Bytes request, submission;
    bool shut = false;
    {
        Server server(kRegPort, [&](Conn& c) {
            auto m1 = c.read_frame();
            if (!m1) return;
            request = masked(*m1);
            c.send(frame(
                oaep_seal(world->client.get(), header(2, 2) + b(kIssuedId) + b(" ") + session)));
            auto m3 = c.read_frame();
            if (!m3) return;
            submission = *m3;
            c.send(frame(Blowfish(session).seal(header(2, 6) + b("SUCCESS"))));
            shut = c.client_shut();
        });
        EXPECT_EQ(register_here().result, 0);
    }
    // 1: the header, then the public key file as stored, the whole body masked.
    EXPECT_EQ(request, header(2, 1) + world->public_file);
    // 3: header, "<id> " and the Base64 text, without a zero byte, under the session key.
    auto plain = Blowfish(session).open(submission);
    ASSERT_TRUE(plain);
    ASSERT_GT(plain->size(), 64u + 39u);
    EXPECT_EQ(Bytes(plain->begin(), plain->begin() + 64), header(2, 5));
    const std::string text(plain->begin() + 64, plain->end());
    EXPECT_EQ(text.substr(0, 39), kIssuedId + " ");
    const std::string encoded = text.substr(39);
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
    EXPECT_EQ(list.back().client_id, kIssuedId);
    EXPECT_EQ(list.back().secret, std::string(secret->begin(), secret->end() - 1));
}

TEST_F(LiteralSite, AuthenticationMessagesHandTheSecretBack) {
    const std::string secret = register_literally();
    const Bytes session(56, 0xA7);
    Bytes request_frame, confirmation;
    bool shut = false;
    {
        Server server(kAuthPort, [&](Conn& c) {
            auto m1 = c.read_frame();
            if (!m1) return;
            request_frame = frame(masked(*m1));
            c.send(frame(oaep_seal(world->client.get(), header(1, 2) + session)));
            auto m3 = c.read_frame();
            if (!m3) return;
            confirmation = *m3;
            c.send(frame(Blowfish(session).seal(
                header(1, 4) + b("1 ") +
                Blowfish(reply_key_of(world->reply_file)).seal(b(secret) + Bytes{0}))));
            shut = c.client_shut();
        });
        const Outcome o = authenticate();
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.code, 0u);
    }
    // 1: "<id> <URL>" and a zero byte after the header, the zero byte counted and masked.
    EXPECT_EQ(request_frame, frame(header(1, 1) + b(kIssuedId + " " + kUrl) + Bytes{0}));
    // 3: header, the session key, " <URL>" without a zero byte, sealed into 1000 bytes.
    EXPECT_EQ(confirmation.size() % 256, 0u);
    EXPECT_LE(confirmation.size(), 1000u);
    EXPECT_EQ(oaep_open(world->site.get(), confirmation), header(1, 3) + session + b(" " + kUrl));
    EXPECT_TRUE(shut) << "the client shuts its side after the last reply";
}

// Whatever form a keyword comes in — in a frame or bare, with or without a zero byte — it
// ends the exchange with its verdict.
TEST_F(LiteralSite, KeywordRepliesInEveryForm) {
    register_literally();
    const Bytes registered = list();
    const Bytes notice = header(4, 2) + b("WAPA_UNDER_MAINTENANCE") + Bytes{0};
    struct Keyword {
        const char* what;
        Bytes text;
        int result;
        bool record_kept;
    } keywords[] = {
        {"unsupported", b("WAPA_CLIENT_UNSUPPORTED"), 0, true},
        {"no record", b("WAPA_NO_RECORD"), 0, true},
        {"enabled: the stale record goes", b("WAPA_ENABLED"), 2, false},
        {"maintenance notice", notice, 0, true},
        {"maintenance notice, fourth field 4",
         header(4, 2, 4, 4) + b("WAPA_UNDER_MAINTENANCE") + Bytes{0}, 0, true},
        {"maintenance notice, third field 0",
         header(4, 2, 0, 0) + b("WAPA_UNDER_MAINTENANCE") + Bytes{0}, 0, true},
    };
    for (const Keyword& k : keywords) {
        for (const bool framed : {true, false}) {
            for (const bool zero : {false, true}) {
                SCOPED_TRACE(std::string(k.what) + (framed ? ", framed" : ", bare") +
                             (zero ? ", zero byte" : ""));
                set_list(registered);
                const Bytes text = zero ? k.text + Bytes{0} : k.text;
                {
                    Server server(kAuthPort, [&](Conn& c) {
                        if (c.read_frame()) c.send(framed ? frame(text) : text);
                    });
                    const Outcome o = authenticate();
                    EXPECT_EQ(o.result, k.result);
                    EXPECT_EQ(o.code, 0u);
                }
                EXPECT_EQ(records().size(), k.record_kept ? 2u : 1u);
            }
        }
    }
}

// The last reply: the status digit alone decides, the separator is any byte, the header is
// not examined, and the secret runs to its first zero byte or the end.
TEST_F(LiteralSite, LastReplyVerdicts) {
    const std::string secret = register_literally();
    const Bytes registered = list();
    const Bytes session(56, 0x11);
    auto under_reply_key = [](const Bytes& plain, const std::optional<Bytes>& file) {
        return Blowfish(reply_key_of(file)).seal(plain);
    };
    const std::optional<Bytes> file = world->reply_file;
    const Bytes with_zero = b(secret) + Bytes{0};
    const Bytes answer = under_reply_key(with_zero, file);
    const Bytes second = header(1, 2) + session;
    struct Case {
        const char* what;
        Bytes payload;
        int result;
        bool record_kept = true;
        Bytes final_header = header(1, 4);
        Bytes second_plain = {};
    } cases[] = {
        {"the secret and its zero byte", b("1 ") + answer, 1},
        {"the secret without a zero byte", b("1 ") + under_reply_key(b(secret), file), 1},
        {"bytes after the secret's zero byte",
         b("1 ") + under_reply_key(with_zero + b("tail"), file), 1},
        {"separator ':'", b("1:") + answer, 1},
        {"separator zero byte", Bytes{'1', 0} + answer, 1},
        {"status 0", b("0 ") + answer, 0},
        {"status 2", b("2 ") + answer, 0},
        {"status not a digit", b("x ") + answer, 0},
        {"null", b("1 null"), 2},
        {"null after status 0", b("0 null"), 2},
        {"null and a zero byte", b("1 null") + Bytes{0}, 2},
        {"badpassword", b("1 badpassword"), 3},
        {"badpassword and a zero byte", b("1 badpassword") + Bytes{0}, 3},
        {"badpassword after status 0", b("0 badpassword"), 0},
        {"another secret", b("1 ") + under_reply_key(b("not it") + Bytes{0}, file), 3},
        {"an empty secret: the record goes", b("1 ") + under_reply_key(Bytes{0}, file), 2, false},
        {"last header of another kind", b("1 ") + answer, 1, true, header(7, 9, 0, 99)},
        {"last header all zero", b("1 ") + answer, 1, true, Bytes(64, 0)},
        {"message 2 with fourth field 4", b("1 ") + answer, 1, true, header(1, 4),
         header(1, 2, 4, 4) + session},
        {"message 2 with fourth field 5", b("1 ") + answer, 1, true, header(1, 4),
         header(1, 2, 4, 5) + session},
        {"message 2 with third field 0", b("1 ") + answer, 1, true, header(1, 4),
         header(1, 2, 0, 0) + session},
        {"message 2 with bytes after the key", b("1 ") + answer, 1, true, header(1, 4),
         second + b("trailing")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_list(registered);
        const Bytes m2 = c.second_plain.empty() ? second : c.second_plain;
        {
            Server server(kAuthPort, [&](Conn& conn) {
                if (!conn.read_frame()) return;
                conn.send(frame(oaep_seal(world->client.get(), m2)));
                if (!conn.read_frame()) return;
                conn.send(frame(Blowfish(session).seal(c.final_header + c.payload)));
            });
            const Outcome o = authenticate();
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.code, 0u);
        }
        EXPECT_EQ(records().size(), c.record_kept ? 2u : 1u);
    }
}

// The site encrypts the secret under the key it derives from its copy of "sudatprk.ktd"; the
// client must derive the same one from its own copy, the zero key included.
TEST_F(LiteralSite, ReplyKeyFromTheFileOnBothSides) {
    const std::string secret = register_literally();
    const Bytes session(56, 0x42);
    const std::pair<const char*, std::optional<Bytes>> files[] = {
        {"no file", std::nullopt},
        {"255 bytes: the zero key", reply_key_file(255)},
        {"256 bytes", reply_key_file(256)},
        {"8191 bytes", reply_key_file(8191)},
        {"8192 bytes: the zero key", reply_key_file(8192)},
    };
    for (const auto& [what, f] : files) {
        SCOPED_TRACE(what);
        set_reply_file(f);
        Server server(kAuthPort, [&, f = f](Conn& c) {
            if (!c.read_frame()) return;
            c.send(frame(oaep_seal(world->client.get(), header(1, 2) + session)));
            if (!c.read_frame()) return;
            c.send(frame(Blowfish(session).seal(
                header(1, 4) + b("1 ") + Blowfish(reply_key_of(f)).seal(b(secret) + Bytes{0}))));
        });
        EXPECT_EQ(authenticate().result, 1);
    }
}

// The two replies of a registration: which headers and texts are taken.
TEST_F(LiteralSite, RegistrationReplies) {
    const Bytes session(56, 0x77);
    const Bytes id_and_key = b(kIssuedId) + b(" ") + session;
    struct Case {
        const char* what;
        Bytes second;  // plain, sealed to the client's key
        Bytes last;    // plain, under the session key
        int result;
        unsigned code;
    } cases[] = {
        {"honest", header(2, 2) + id_and_key, header(2, 6) + b("SUCCESS"), 0, 0},
        {"SUCCESS and a zero byte", header(2, 2) + id_and_key,
         header(2, 6) + b("SUCCESS") + Bytes{0}, 0, 0},
        {"SUCCESS and more text", header(2, 2) + id_and_key, header(2, 6) + b("SUCCESSFUL"), 0, 0},
        {"message 2: separator zero byte", header(2, 2) + b(kIssuedId) + Bytes{0} + session,
         header(2, 6) + b("SUCCESS"), 0, 0},
        {"message 2: bytes after the key", header(2, 2) + id_and_key + b("tail"),
         header(2, 6) + b("SUCCESS"), 0, 0},
        {"message 2: third field 0", header(2, 2, 0, 0) + id_and_key, header(2, 6) + b("SUCCESS"),
         0, 0},
        {"message 2: fourth field 4", header(2, 2, 4, 4) + id_and_key, header(2, 6) + b("SUCCESS"),
         0, 0},
        {"message 2: fourth field 5", header(2, 2, 4, 5) + id_and_key, header(2, 6) + b("SUCCESS"),
         -1, 0xC0020262},
        {"message 2 of authentication", header(1, 2) + id_and_key, header(2, 6) + b("SUCCESS"), -1,
         0xC0020262},
        {"message 2 under kind 6", header(2, 6) + id_and_key, header(2, 6) + b("SUCCESS"), -1,
         0xC0020262},
        {"last: fourth field 4", header(2, 2) + id_and_key, header(2, 6, 4, 4) + b("SUCCESS"), 0,
         0},
        {"last: fourth field 5", header(2, 2) + id_and_key, header(2, 6, 4, 5) + b("SUCCESS"), -1,
         0xC002026A},
        {"last: kind 5", header(2, 2) + id_and_key, header(2, 5) + b("SUCCESS"), -1, 0xC002026A},
        {"last: service 1", header(2, 2) + id_and_key, header(1, 6) + b("SUCCESS"), -1, 0xC002026A},
        {"last: success in small letters", header(2, 2) + id_and_key, header(2, 6) + b("success"),
         -1, 0xC002026B},
        {"last: the header alone", header(2, 2) + id_and_key, header(2, 6), -1, 0xC002026B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_list(world->fresh_list);
        std::optional<std::string> secret;
        {
            Server server(kRegPort, [&](Conn& conn) {
                if (!conn.read_frame()) return;
                conn.send(frame(oaep_seal(world->client.get(), c.second)));
                auto m3 = conn.read_frame();
                if (!m3) return;
                secret = secret_of_submission(session, *m3);
                conn.send(frame(Blowfish(session).seal(c.last)));
            });
            const Outcome o = register_here();
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.code, c.code);
        }
        const SiteList list = records();
        if (c.result == 0) {
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list.back().client_id, kIssuedId);
            ASSERT_TRUE(secret) << "message 3 takes apart as the tables say";
            EXPECT_EQ(list.back().secret, *secret);
        } else {
            EXPECT_EQ(list.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace vtapa
