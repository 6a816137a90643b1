// SPDX-License-Identifier: Apache-2.0
// The server on 127.0.0.1 in the test's own network namespace, spoken to over the fixed
// ports from several loopback addresses: registration and authentication (also after a
// restart and under concurrency), bad frames, the deadlines, the per-source and global
// limits, idle connections beside a genuine client, reload, drain, metrics, the log, the
// service manager's readiness message, and what makes it refuse to start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_layer.h"
#include "case_file.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "protocol/messages.h"
#include "server/site_key.h"
#include "server/site_server.h"
#include "setting_value.h"
#include "site_peer.h"
#include "site_test_client.h"
#include "test_support.h"

namespace vtapa {
namespace {

using test::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUrl = "http://bank.test/";
constexpr std::string_view kSecret = "0123456789abcdefghij ABCDEFGHIJK";
constexpr const char* kSite = "127.0.0.1";

using test::framed_text;
using test::prefix_text;

// A connection to the site under test.
class Peer : public test::SitePeer {
  public:
    explicit Peer(std::uint16_t port, const std::string& source = "127.0.0.1")
        : SitePeer(kSite, port, source) {}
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
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
        std::string error;
        ASSERT_TRUE(write_site_key(dir_.file("site.pem"), site_, error)) << error;
        ASSERT_EQ(::chmod(dir_.file("site.pem").c_str(), 0600), 0);
        Bytes sudatprk(512);
        RAND_bytes(sudatprk.data(), int(sudatprk.size()));
        test::write_all(dir_.file("sudatprk.ktd"), sudatprk);
        SiteConfig& c = options_.config;
        c.key_path = dir_.file("site.pem");
        c.address = kSite;
        c.sudatprk_path = dir_.file("sudatprk.ktd");
        c.store = dir_.file("site.db");
        c.log_file = dir_.file("site.log");
        c.workers = 2;

        site_public_ = rsa_key_from_pkey(site_);
        client_.key = client_key_;
        ASSERT_GT(encode_public_blob(*client_key_, client_.public_blob), 0);
        client_.site_key = site_public_.get();
        client_.reply_key = reply_key(sudatprk);
        client_.mask = default_message_mask();
    }

    void start(SiteServer& server) {
        std::string error;
        ASSERT_TRUE(server.start(options_, error)) << error;
    }

    std::string register_client(const std::string& source = "127.0.0.1") {
        return test::register_at(client_, kSite, kSecret, source);
    }

    // The secret the server hands back, or the bare first answer, or "(closed)".
    std::string authenticate(const std::string& id, const std::string& source = "127.0.0.1") {
        return test::authenticate_at(client_, kSite, id, kUrl, source);
    }

    std::string log_text() const {
        std::ifstream in(options_.config.log_file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static EVP_PKEY* site_;
    static RsaKey* client_key_;
    test::IsolatedUser user_;  // whose settings the server must not read
    test::TempDir dir_;
    SiteServerOptions options_;
    RsaKeyPtr site_public_;
    test::TestClient client_;
};

EVP_PKEY* SiteServerTest::site_ = nullptr;
RsaKey* SiteServerTest::client_key_ = nullptr;

// A client the store does not know, and the answer it gets: "enabled", which makes it drop
// its stale record.
const std::string kNobody = "{0BADC0DE-0000-4000-8000-000000000000}";
const std::string kUnknown = test::keyword_text(Keyword::kEnabled);

TEST_F(SiteServerTest, RegistersAndAuthenticatesAlsoAfterARestart) {
    std::string id;
    {
        SiteServer server;
        start(server);
        EXPECT_EQ(server.listening_text(), "listening on 127.0.0.1:7033 and 127.0.0.1:7034");
        id = register_client();
        ASSERT_EQ(id.size(), 38u);
        EXPECT_EQ(authenticate(id), kSecret);
        EXPECT_EQ(authenticate(kNobody), kUnknown);
        EXPECT_EQ(authenticate(std::string(kNoClientId)), test::keyword_text(Keyword::kEnabled));
    }
    SiteServer again;
    start(again);
    EXPECT_EQ(authenticate(id), kSecret);
}

// The message mask is the site's own setting (message-mask, the built-in mask by default):
// a mask in the settings of the user who runs the server changes nothing.
TEST_F(SiteServerTest, TakesItsMessageMaskFromItsConfigNeverFromTheUsersSettings) {
    MessageMask other{};
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = std::uint8_t(0xA5 ^ (i * 17));
    test::set_setting("msgmask", REG_BINARY, other);
    std::string id;
    {
        SiteServer server;
        start(server);
        id = register_client();
        ASSERT_EQ(id.size(), 38u) << id;
        EXPECT_EQ(authenticate(id), kSecret);
    }
    std::string error;
    std::vector<std::string> rest;
    ASSERT_TRUE(apply_config_options({"--message-mask",
                                      "a5b48796e1f0c3d2"
                                      "2d3c0f1e69784b5a"},
                                     options_.config, rest, error))
        << error;
    ASSERT_EQ(*options_.config.message_mask, other);
    SiteServer masked;
    start(masked);
    EXPECT_NE(authenticate(id), kSecret) << "a client with the built-in mask is not understood";
    client_.mask = other;
    EXPECT_EQ(authenticate(id), kSecret);
}

TEST_F(SiteServerTest, ServesConnectionsConcurrently) {
    SiteServer server;
    start(server);
    const std::string id = register_client();
    ASSERT_EQ(id.size(), 38u);
    std::atomic<int> right{0}, registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string source = "127.0.1." + std::to_string(t + 1);
            for (int i = 0; i < 5; ++i)
                if (authenticate(id, source) == kSecret) ++right;
            if (t % 2 == 0 && register_client(source).size() == 38) ++registered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 40);
    EXPECT_EQ(registered.load(), 4);
}

TEST_F(SiteServerTest, BadFramesCloseWithoutAnswer) {
    SiteServer server;
    start(server);
    struct Case {
        const char* name;
        std::string bytes;
        bool then_close;  // whether the server can only tell at the peer's close
    };
    const std::vector<Case> cases = {
        {"nothing", "", true},
        {"half a prefix", prefix_text(0x10).substr(0, 5), true},
        {"not a frame", "HTTP/1.1 200 OK\r\n\r\n", false},
        {"4 GiB declared", prefix_text(0xFFFFFFFFu), false},
        {"just past what message 1 may be", prefix_text(8 + 10000 + 1), false},
        {"no body", prefix_text(8), false},
        {"shorter than its prefix", prefix_text(3), false},
        {"body cut short", prefix_text(108) + std::string(40, 'a'), true},
        {"garbage body", prefix_text(8 + 70) + std::string(70, '\x7f'), false},
    };
    for (const Case& k : cases) {
        for (std::uint16_t port : {kAuthenticationPort, kRegistrationPort}) {
            SCOPED_TRACE(testing::Message() << k.name << " on " << port);
            Peer p(port, "127.0.2.1");
            ASSERT_TRUE(p.connected());
            p.send(k.bytes);
            if (k.then_close) p.close_sending();
            EXPECT_EQ(p.received(), "");
        }
    }
}

// On the wire every reply is a frame whose total counts its prefix, so a client that takes the
// body at offset 8 and one that takes a bare keyword from offset 0 both read the keyword;
// then the server closes in order.
TEST_F(SiteServerTest, RepliesGoOutInFramesAndTheConnectionClosesInOrder) {
    const test::CaseFile f = test::CaseFile::load("server/framed_replies.case");
    SiteServer server;
    start(server);
    Peer p(kAuthenticationPort);
    Bytes request =
        f.bytes("request_1", {{"url", test::join({}, std::string_view("http://a.test/"))}});
    message_mask(request, client_.mask);
    const std::string frame = framed_text(request);
    // Split over two writes: the server reads the frame whole either way.
    p.send(frame.substr(0, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.send(frame.substr(5));
    const Bytes want = f.bytes("reply_2_frame");
    EXPECT_EQ(p.received(), std::string(want.begin(), want.end()));
}

TEST_F(SiteServerTest, DeadlinesEndSilentAndSlowPeers) {
    options_.config.limits.first_frame_ms = 300;
    options_.config.limits.frame_wait_ms = 300;
    SiteServer server;
    start(server);
    const std::string id = register_client();

    // Silent after the accept; a byte now and then, never a whole frame; and a client that
    // takes message 2 and never sends message 3.
    Peer silent(kAuthenticationPort, "127.0.3.1");
    Peer slow(kAuthenticationPort, "127.0.3.2");
    Peer stalled(kAuthenticationPort, "127.0.3.3");
    ASSERT_TRUE(stalled.ask(client_.authentication_request(id, kUrl)));
    const std::string frame = framed_text(client_.authentication_request(id, kUrl));
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < 20 && slow.send(frame.substr(i, 1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (Peer* p : {&silent, &slow, &stalled}) EXPECT_EQ(p->received(), "");
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "cut by the deadlines, not the peers";
    server.stop();
    const std::string log = log_text();
    // The two that sent no whole message are tallied in one line; the client that was
    // answered gets a line of its own.
    EXPECT_NE(
        log.find("exchanges-tally service=authentication result=unfinished "
                 "outcome=\"time-out (after: no message)\" count=2 sources=2 busiest=127.0.3."),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("exchange peer=127.0.3.3:"), std::string::npos) << log;
    EXPECT_NE(log.find("outcome=\"time-out (after: session key sent)\""), std::string::npos) << log;
}

TEST_F(SiteServerTest, LimitsRefuseBySourceAndInAll) {
    SiteLimits& l = options_.config.limits;
    l.max_connections = 6;
    l.max_connections_per_source = 2;
    l.connection_burst_per_source = 4;
    l.connection_rate_per_source = 1;
    l.registration_burst_per_source = 1;
    l.registration_rate_per_source = 1;
    SiteServer server;
    start(server);

    // Two open from one source; a third is closed unanswered (whichever of the three the
    // server takes last: the loops take connections in parallel), another source is served.
    const SiteMetrics& m = *server.metrics();
    Peer a1(kAuthenticationPort, "127.0.4.1"), a2(kAuthenticationPort, "127.0.4.1");
    Peer a3(kAuthenticationPort, "127.0.4.1");
    for (int tries = 0; tries < 200 && m.refusals(Refusal::kSourceConnections) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m.refusals(Refusal::kSourceConnections), 1u);
    // A client has its answer before the server has seen it go: waiting for that keeps the
    // per-source cap out of the way of the bucket below.
    auto only_a1_a2_open = [&] {
        for (int tries = 0; tries < 200 && m.open_connections() != 2; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    only_a1_a2_open();
    EXPECT_EQ(authenticate(kNobody, "127.0.4.2"), kUnknown);
    // The per-source bucket: four connections in a burst from a source, then no more.
    for (int i = 0; i < 4; ++i) {
        only_a1_a2_open();
        EXPECT_EQ(authenticate(kNobody, "127.0.4.3"), kUnknown);
    }
    only_a1_a2_open();
    EXPECT_EQ(authenticate(kNobody, "127.0.4.3"), "(closed)");
    // One registration from a source, then its bucket is empty.
    EXPECT_EQ(register_client("127.0.4.4").size(), 38u);
    Peer again(kRegistrationPort, "127.0.4.4");
    EXPECT_EQ(again.received(), "");
    // The global cap: six open in all (two of them a1 and a2).
    only_a1_a2_open();
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(
            std::make_unique<Peer>(kAuthenticationPort, "127.0.5." + std::to_string(i + 1)));
    Peer over(kAuthenticationPort, "127.0.5.9");
    for (int tries = 0; tries < 200 && m.refusals(Refusal::kConnections) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_EQ(m.refusals(Refusal::kSourceConnections), 1u);
    EXPECT_EQ(m.refusals(Refusal::kSourceRate), 1u);
    EXPECT_EQ(m.refusals(Refusal::kSourceRegistrations), 1u);
    EXPECT_EQ(m.refusals(Refusal::kConnections), 1u);
    // The log counts them, a line for each limit, instead of a line each.
    server.stop();
    const std::string log = log_text();
    for (const char* want :
         {"refused-tally service=authentication reason=source_connections count=1 sources=1 "
          "busiest=127.0.4.1 busiest-count=1 seconds=",
          "refused-tally service=authentication reason=source_rate count=1 sources=1 "
          "busiest=127.0.4.3 busiest-count=1",
          "refused-tally service=registration reason=source_registrations count=1",
          "refused-tally service=authentication reason=connections count=1"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
}

TEST_F(SiteServerTest, IdleConnectionsDoNotBlockAGenuineClient) {
    options_.config.limits.first_frame_ms = 60000;
    SiteServer server;
    start(server);
    const std::string id = register_client();
    constexpr int kIdle = 300;
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(
            std::make_unique<Peer>(kAuthenticationPort, "127.0.6." + std::to_string(1 + i / 25)));
        ASSERT_TRUE(idle.back()->connected());
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(authenticate(id), kSecret);
    // Every idle connection is still held.
    for (int tries = 0; tries < 100 && server.metrics()->open_connections() != kIdle; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.metrics()->open_connections(), std::uint64_t(kIdle));
}

TEST_F(SiteServerTest, ReloadTakesNewLimitsAndKeepsOpenExchanges) {
    SiteServer server;
    start(server);
    const std::string id = register_client();
    Peer open(kAuthenticationPort, "127.0.7.1");
    const auto key = test::begin_authentication(open, client_, id, kUrl);
    ASSERT_TRUE(key);

    SiteConfig next = options_.config;
    next.limits.max_connections_per_source = 1;
    next.address = "127.0.0.9";  // only a restart changes this
    server.reload(next);
    // The exchange that was open goes on to its end.
    EXPECT_EQ(test::end_authentication(open, client_, *key, kUrl), kSecret);
    // The new per-source cap is in force: one open from a source, the second is refused.
    Peer first(kAuthenticationPort, "127.0.7.2");
    Peer second(kAuthenticationPort, "127.0.7.2");
    EXPECT_EQ(second.received(), "");
    server.stop();
    EXPECT_NE(log_text().find("restart-needed-for=address"), std::string::npos) << log_text();
}

TEST_F(SiteServerTest, DrainStopsAcceptingAndLetsOpenExchangesEnd) {
    SiteServer server;
    start(server);
    const std::string id = register_client();
    Peer open(kAuthenticationPort, "127.0.8.1");
    const auto key = test::begin_authentication(open, client_, id, kUrl);
    ASSERT_TRUE(key);
    std::thread draining([&] { server.drain(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Peer(kAuthenticationPort, "127.0.8.2").connected()) << "no longer accepting";
    EXPECT_EQ(test::end_authentication(open, client_, *key, kUrl), kSecret);
    open.close_sending();
    draining.join();
    EXPECT_NE(log_text().find("drained cut=0"), std::string::npos) << log_text();
}

TEST_F(SiteServerTest, MetricsServePrometheusText) {
    options_.config.metrics = {"127.0.0.1", 0};
    SiteServer server;
    start(server);
    const std::string id = register_client();
    EXPECT_EQ(authenticate(id), kSecret);
    EXPECT_EQ(authenticate(kNobody), kUnknown);
    ASSERT_NE(server.metrics_port(), 0);
    // An exchange is counted when the server sees its connection end, which may come just
    // after the client has its answer: the metrics are read again until both are in, in the
    // outcomes and in the durations (a text may be made while the second is being counted).
    auto metrics = [&] {
        Peer http(server.metrics_port());
        http.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        return http.received();
    };
    auto both_counted = [](const std::string& t) {
        return t.find("vtapa_site_exchange_duration_seconds_count{service=\"authentication\"} 2") !=
                   std::string::npos &&
               t.find(
                   "vtapa_site_exchanges_total{service=\"authentication\",outcome=\"answered\"} "
                   "1") != std::string::npos &&
               t.find(
                   "vtapa_site_exchanges_total{service=\"authentication\",outcome=\"unknown_"
                   "client\"} 1") != std::string::npos;
    };
    std::string text = metrics();
    for (int i = 0; i < 200 && !both_counted(text); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = metrics();
    }
    EXPECT_EQ(text.find("HTTP/1.1 200 OK\r\n"), 0u) << text;
    for (const char* want :
         {"Content-Type: text/plain; version=0.0.4", "# TYPE vtapa_site_connections_open gauge",
          "vtapa_site_connections_accepted_total{service=\"registration\"} 1",
          "vtapa_site_exchanges_total{service=\"authentication\",outcome=\"answered\"} 1",
          "vtapa_site_exchanges_total{service=\"authentication\",outcome=\"unknown_client\"} 1",
          "vtapa_site_exchanges_total{service=\"registration\",outcome=\"registered\"} 1",
          "vtapa_site_connections_refused_total{service=\"authentication\",reason=\"source_rate\"} "
          "0",
          "vtapa_site_exchange_duration_seconds_count{service=\"authentication\"} 2",
          "vtapa_site_exchange_duration_seconds_bucket{service=\"authentication\",le=\"+Inf\"} 2",
          "vtapa_site_store_errors_total{reason=\"unavailable\"} 0",
          "vtapa_site_store_errors_total{reason=\"unreadable_row\"} 0", "vtapa_site_store_up 1",
          "vtapa_site_reloads_refused_total 0", "vtapa_site_build_info{version=\"",
          "# TYPE process_cpu_seconds_total counter", "process_resident_memory_bytes ",
          "process_open_fds ", "process_start_time_seconds "})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    const struct {
        const char* request;
        const char* status;
    } paths[] = {
        {"GET /secret HTTP/1.1\r\n\r\n", "HTTP/1.1 404"},
        {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
        {"GET /ready HTTP/1.1\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto& p : paths) {
        Peer other(server.metrics_port());
        other.send(p.request);
        EXPECT_EQ(other.received().find(p.status), 0u) << p.request;
    }
}

TEST_F(SiteServerTest, LogLinesAreStampedAndASlowSinkDropsInsteadOfBlocking) {
    const std::string fifo = dir_.file("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    options_.config.log_file = fifo;
    options_.config.log_queue = 16;
    SiteServer server;
    start(server);
    // Nobody reads the log: the pipe fills, then the queue, then lines are dropped, and the
    // site still answers. Each of these exchanges is a line of about 200 bytes.
    const std::string id = register_client();
    for (int i = 0; i < 600; ++i) authenticate(kNobody, "127.0.9." + std::to_string(1 + i / 30));
    EXPECT_EQ(authenticate(id), kSecret);
    std::string text;
    char buf[65536];
    for (;;) {
        for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;)
            text.append(buf, std::size_t(n));
        if (text.find("log-lines-dropped") != std::string::npos) break;
        // The writer reports what it dropped with its next batch: one more line makes one.
        authenticate(kNobody);
        if (text.size() > 50 * 1024 * 1024) break;
    }
    EXPECT_NE(text.find("log-lines-dropped count="), std::string::npos);
    // Every line starts with its UTC time: 2026-01-02T03:04:05.678Z.
    const std::string first = text.substr(0, text.find('\n'));
    ASSERT_GE(first.size(), 25u);
    EXPECT_EQ(first[4], '-');
    EXPECT_EQ(first[10], 'T');
    EXPECT_EQ(first[19], '.');
    EXPECT_EQ(first[23], 'Z');
}

TEST_F(SiteServerTest, TellsTheServiceManagerWhenReady) {
    const std::string path = dir_.file("notify");
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    test::ScopedEnv notify("NOTIFY_SOCKET", path);
    SiteServer server;
    start(server);
    char buf[512] = {};
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, std::size_t(n)).substr(0, 8), "READY=1\n");
    // Only once ready does the site answer: the ports are bound by then.
    EXPECT_EQ(authenticate(kNobody), kUnknown);
}

TEST_F(SiteServerTest, RefusesToStartWithoutWhatItNeeds) {
    SiteServer one, two;
    start(one);
    std::string error;
    EXPECT_FALSE(two.start(options_, error));
    EXPECT_NE(error.find("7033"), std::string::npos) << error;
    EXPECT_EQ(authenticate(kNobody), kUnknown) << "the first one is unharmed";
    one.stop();

    struct Case {
        const char* name;
        std::function<void(SiteServerOptions&)> change;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"missing key", [&](auto& o) { o.config.key_path = dir_.file("missing.pem"); }, "missing"},
        {"key readable by others", [&](auto&) { ::chmod(dir_.file("site.pem").c_str(), 0644); },
         "chmod 600"},
        {"another site key's store",
         [&](auto& o) {
             PkeyPtr other = generate_site_key();
             std::string e;
             write_site_key(dir_.file("other.pem"), other.get(), e);
             o.config.key_path = dir_.file("other.pem");
         },
         "belongs to another site key"},
        {"unreadable log folder", [&](auto& o) { o.config.log_file = dir_.file("no/site.log"); },
         "log file"},
        {"no store", [&](auto& o) { o.config.store.clear(); }, "store"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SiteServerOptions o = options_;
        k.change(o);
        SiteServer s;
        EXPECT_FALSE(s.start(o, error));
        EXPECT_NE(error.find(k.says), std::string::npos) << error;
        ::chmod(dir_.file("site.pem").c_str(), 0600);
    }
    // A loose key is served when the operator says so.
    ::chmod(dir_.file("site.pem").c_str(), 0640);
    options_.config.allow_loose_key = true;
    SiteServer loose;
    start(loose);
}

}  // namespace
}  // namespace vtapa
