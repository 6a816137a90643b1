// One connection of the server over a socket pair: bad frames end it before anything is
// read past them or answered, a silent peer runs out of time, a stop ends the wait, and a
// good message is answered with a frame and an orderly close.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/file_layer.h"
#include "crypto/message_mask.h"
#include "server/site_key.h"
#include "server/site_server.h"
#include "site_test_client.h"
#include "test_support.h"

namespace vtapa {
namespace {

std::string text(std::span<const std::uint8_t> b) {
    return std::string(as_text(b));
}
// A frame prefix declaring total, whatever follows it.
std::string prefix(std::uint32_t total) {
    // The total counts the 8 bytes of the prefix itself: prefix(8) declares an empty body, and
    // prefix(108) promises 100 bytes after it.
    return text(frame_prefix(total));
}

class SiteConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        connect_pair();
        std::string error;
        store_ = SiteStore::open(dir_.file("store.db"), StoreKey{}, error);
        ASSERT_TRUE(store_) << error;
        PkeyPtr key = generate_site_key(1024);
        ASSERT_TRUE(key);
        ASSERT_TRUE(make_site_context(context_, rsa_key_from_pkey(key.get()), ReplyKey{},
                                      default_message_mask(), {}, store_.get()));
    }

    // Tests that serve several connections call this again for each, because serve() gives up the
    // server's end. A failed ASSERT returns from this helper only, not from the test calling it.
    void connect_pair() {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server_.reset(fds[0]);
        peer_.reset(fds[1]);
    }

    void send(const std::string& bytes) {
        ASSERT_EQ(::write(peer_.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // Everything the server sent until it closed its side.
    std::string received() {
        // Blocks until the server's side is closed or shut down for writing, so it relies on
        // serve() dropping server_. A read error ends the loop just as end of file does.
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(peer_.get(), buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, std::size_t(n));
        }
    }

    // Dropping server_ afterwards lets received() reach end of file. The exchange is local, so
    // only the returned result outlives the call.
    ConnectionResult serve(SiteService service, int stop_fd = -1) {
        SiteExchange exchange(context_, service);
        ConnectionResult r = serve_connection(server_.get(), exchange, limits_, stop_fd);
        server_.reset();
        return r;
    }

    // Members are destroyed in reverse order: context_, which was given a plain pointer to the
    // store, goes before store_, and store_ before the directory holding its file.
    test::TempDir dir_;
    std::unique_ptr<SiteStore> store_;
    SiteContext context_;
    ConnectionLimits limits_;
    UniqueFd server_, peer_;
};

TEST_F(SiteConnectionTest, BadFramesCloseWithoutAnswer) {
    struct Case {
        const char* name;
        std::string bytes;
        bool then_close;  // whether the server can only tell at the peer's close
    };
    // The ceiling row declares 65545 bytes, one more than 8 + 65536. The cut body has 40 of 100
    // promised bytes. The garbage row is a whole frame, so its refusal has to come from the body.
    const std::vector<Case> cases = {
        {"nothing", "", true},
        {"half a prefix", prefix(0x10).substr(0, 5), true},
        {"not a frame", "HTTP/1.1 200 OK\r\n\r\n", false},
        {"4 GiB declared", prefix(0xFFFFFFFFu), false},
        {"just past the ceiling", prefix(8 + 64 * 1024 + 1), false},
        {"no body", prefix(8), false},
        {"shorter than its prefix", prefix(3), false},
        {"body cut short", prefix(108) + std::string(40, 'a'), true},
        {"garbage body", prefix(8 + 70) + std::string(70, '\x7f'), false},
    };
    for (const Case& k : cases) {
        for (SiteService service : {SiteService::kAuthentication, SiteService::kRegistration}) {
            SCOPED_TRACE(k.name);
            connect_pair();
            send(k.bytes);
            // Only the sending half is shut, so the answer, if there were one, could still be read
            // below.
            if (k.then_close) ::shutdown(peer_.get(), SHUT_WR);
            ConnectionResult r = serve(service);
            EXPECT_FALSE(r.outcome.empty());
            EXPECT_EQ(received(), "");
        }
    }
}

TEST_F(SiteConnectionTest, SilentPeerRunsOutOfTime) {
    limits_.read_ms = 50;
    // Four of the prefix's eight bytes arrive and the peer stays open, so only the 50 ms limit can
    // end the read.
    send(prefix(0).substr(0, 4));
    ConnectionResult r = serve(SiteService::kAuthentication);
    EXPECT_NE(r.outcome.find("time-out"), std::string::npos) << r.outcome;
}

TEST_F(SiteConnectionTest, StopEndsTheWait) {
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(stop);
    auto result = std::async(std::launch::async,
                             [&] { return serve(SiteService::kRegistration, stop.get()); });
    const std::uint64_t one = 1;
    // The eventfd counter stays above zero until read, so the stop is seen even if this write
    // comes before the server thread starts waiting.
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), 8);
    ConnectionResult r = result.get();
    EXPECT_NE(r.outcome.find("stopping"), std::string::npos) << r.outcome;
}

TEST_F(SiteConnectionTest, AnswersInAFrameAndClosesInOrder) {
    const std::string id = "{00000000-0000-0000-0000-000000000000}";
    test::TestClient client;
    test::Bytes body = client.authentication_request(id, "http://a.test/");
    const std::string frame = text(framed(body));
    // Split over two writes: the server reads the frame whole either way.
    send(frame.substr(0, 5));
    auto result =
        std::async(std::launch::async, [&] { return serve(SiteService::kAuthentication); });
    send(frame.substr(5));
    // This returns only once the server has ended its sending side, while the peer's side is still
    // open. The peer's shutdown must therefore come after it, or the order of closing would not be
    // tested.
    EXPECT_EQ(received(), text(framed(test::keyword(Keyword::kNoRecord))));
    ::shutdown(peer_.get(), SHUT_WR);
    ConnectionResult r = result.get();
    EXPECT_EQ(r.outcome, "no record");
    EXPECT_EQ(r.client_id, id);
}

}  // namespace
}  // namespace vtapa
