// The server on 127.0.0.1 in the test's own network namespace, spoken to through the
// client's transport over the fixed ports: a registration and an authentication, the same
// after a restart, the connection bound, and a second server that cannot bind.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/site_key.h"
#include "server/site_server.h"
#include "site_test_client.h"
#include "test_support.h"
#include "wapa/transport.h"

namespace vtapa {
namespace {

using test::Bytes;

constexpr std::string_view kUrl = "http://bank.test/";
constexpr std::string_view kSecret = "0123456789abcdefghij ABCDEFGHIJK";

// One connection as the library's exchanges make it: non-blocking, half a second to
// connect, frames each way, and the sending side shut before the close.
class Connection {
  public:
    explicit Connection(std::uint16_t port) : s_(win32::socket(AF_INET, SOCK_STREAM, 0)) {
        unsigned long on = 1;
        win32::ioctlsocket(s_.get(), FIONBIO, &on);
        win32::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = win32::htons(port);
        a.sin_addr.s_addr = win32::inet_addr("127.0.0.1");
        connected_ = connect_with_timeout(s_.get(), a, 0, 500000) == 1;
    }
    ~Connection() {
        win32::shutdown(s_.get(), win32::SD_SEND);
        std::uint8_t sink[1024];
        receive_once(s_.get(), sink, 10, 0);
    }
    bool connected() const { return connected_; }

    // The reply's body; nullopt when the server closed instead.
    std::optional<Bytes> ask(const Bytes& body) {
        std::vector<std::uint8_t> out(8 + body.size());
        std::copy(body.begin(), body.end(), out.begin() + 8);
        if (send_frame(s_.get(), out, body.size()) != 1) return std::nullopt;
        return receive();
    }
    std::optional<Bytes> receive() {
        std::vector<std::uint8_t> in(10000);
        int n = receive_frame(s_.get(), in, 10, 0);
        if (n <= 8) return std::nullopt;
        return Bytes(in.begin() + 8, in.begin() + 8 + n);
    }
    win32::SOCKET get() const { return s_.get(); }

  private:
    UniqueSocket s_;
    bool connected_ = false;
};

class SiteServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = generate_site_key().release();
        ASSERT_TRUE(site_);
        const std::uint8_t seed[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        client_key_ = generate_key_pair(2048, seed).release();
        ASSERT_TRUE(client_key_);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(site_);
        delete client_key_;
    }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(write_site_key(dir_.file("site.pem"), site_, error)) << error;
        Bytes sudatprk(512);
        RAND_bytes(sudatprk.data(), int(sudatprk.size()));
        test::write_all(dir_.file("sudatprk.ktd"), sudatprk);
        options_.key_path = dir_.file("site.pem");
        options_.address = "127.0.0.1";
        options_.sudatprk_path = dir_.file("sudatprk.ktd");
        options_.store_path = dir_.file("site.db");

        site_public_ = rsa_key_from_pkey(site_);
        client_.key = client_key_;
        ASSERT_GT(encode_public_blob(*client_key_, client_.public_blob), 0);
        client_.site_key = site_public_.get();
        client_.reply_key = reply_key(sudatprk);
        client_.mask = setting_message_mask();
    }

    std::string register_client() {
        Connection c(kRegistrationPort);
        EXPECT_TRUE(c.connected());
        auto m2 = c.ask(client_.registration_request());
        if (!m2) return {};
        auto issued = client_.open_registration_reply(*m2);
        EXPECT_TRUE(issued);
        if (!issued) return {};
        auto m4 = c.ask(client_.registration_submission(*issued, kSecret));
        EXPECT_TRUE(m4);
        if (!m4) return {};
        EXPECT_EQ(client_.registration_answer(*issued, *m4), "SUCCESS");
        return issued->client_id;
    }

    // The secret the server hands back, or the bare first answer.
    std::string authenticate(const std::string& id) {
        Connection c(kAuthenticationPort);
        EXPECT_TRUE(c.connected());
        auto m2 = c.ask(client_.authentication_request(id, kUrl));
        if (!m2) return "(closed)";
        auto key = client_.open_authentication_reply(*m2);
        if (!key) return std::string(as_text(*m2));
        auto m4 = c.ask(client_.authentication_confirmation(*key, kUrl));
        if (!m4) return "(closed)";
        auto answer = client_.final_answer(*key, *m4);
        if (!answer) return "(undecryptable)";
        return answer->answer;
    }

    static EVP_PKEY* site_;
    static RsaKey* client_key_;
    test::IsolatedUser user_;  // the message mask comes from this user's settings
    test::TempDir dir_;
    SiteServerOptions options_;
    RsaKeyPtr site_public_;
    test::TestClient client_;
};

EVP_PKEY* SiteServerTest::site_ = nullptr;
RsaKey* SiteServerTest::client_key_ = nullptr;

TEST_F(SiteServerTest, RegistersAndAuthenticatesAlsoAfterARestart) {
    std::string id;
    {
        SiteServer server;
        std::string error;
        ASSERT_TRUE(server.start(options_, error)) << error;
        EXPECT_EQ(server.listening_text(), "listening on 127.0.0.1:7033 and 127.0.0.1:7034");
        id = register_client();
        ASSERT_EQ(id.size(), 38u);
        EXPECT_EQ(authenticate(id), kSecret);
        EXPECT_EQ(authenticate("{00000000-0000-0000-0000-000000000000}"),
                  test::keyword_text(Keyword::kNoRecord));
    }
    SiteServer again;
    std::string error;
    ASSERT_TRUE(again.start(options_, error)) << error;
    EXPECT_EQ(authenticate(id), kSecret);
}

TEST_F(SiteServerTest, ServesConnectionsConcurrently) {
    SiteServer server;
    std::string error;
    ASSERT_TRUE(server.start(options_, error)) << error;
    const std::string id = register_client();
    ASSERT_EQ(id.size(), 38u);
    std::atomic<int> right{0}, registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (authenticate(id) == kSecret) ++right;
            }
            if (t % 2 == 0 && register_client().size() == 38) ++registered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 40);
    EXPECT_EQ(registered.load(), 4);
}

TEST_F(SiteServerTest, ConnectionsBeyondTheBoundAreClosed) {
    options_.limits.max_connections = 1;
    SiteServer server;
    std::string error;
    ASSERT_TRUE(server.start(options_, error)) << error;
    Connection first(kAuthenticationPort);
    ASSERT_TRUE(first.connected());
    Connection second(kAuthenticationPort);
    ASSERT_TRUE(second.connected());
    EXPECT_FALSE(second.receive()) << "the second connection is closed at once";
    // The first is still served.
    auto reply = first.ask(client_.authentication_request("{none}", kUrl));
    ASSERT_TRUE(reply);
    EXPECT_EQ(as_text(*reply), test::keyword_text(Keyword::kNoRecord));
}

TEST_F(SiteServerTest, StartFailsCleanlyWhenThePortsAreTaken) {
    SiteServer one, two;
    std::string error;
    ASSERT_TRUE(one.start(options_, error)) << error;
    EXPECT_FALSE(two.start(options_, error));
    EXPECT_NE(error.find("7033"), std::string::npos) << error;
    // The first one is unharmed.
    EXPECT_EQ(authenticate("{none}"), test::keyword_text(Keyword::kNoRecord));

    SiteServerOptions bad = options_;
    bad.address = "localhost";
    EXPECT_FALSE(two.start(bad, error));
    bad = options_;
    bad.key_path = dir_.file("missing.pem");
    EXPECT_FALSE(two.start(bad, error));
}

}  // namespace
}  // namespace vtapa
