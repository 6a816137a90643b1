// SPDX-License-Identifier: Apache-2.0
// Authentication and registration servers that misbehave — frames that declare 4 GiB, a byte a
// second, 100 MiB, a close in the middle of a message, garbage, silence, a connection never
// taken — against the library's own authentication and registration (linked statically).
// Each call must end within the waits the exchanges bound (half a second to connect, one wait
// of 10 s for a reply's first bytes and one more for the rest of it, one more for the close
// after the last reply), with the failure code of the step that broke, and with memory that
// does not grow with what the server sends. A server misbehaves either at once (the reply to
// message 1) or after an honest first reply (the reply to message 3).
//
// Also here: an update server that keeps its connections open after the response, whatever
// "Connection: close" asked, must still give a whole body at its Content-Length.
//
// Runs in a network namespace of its own (tests/netns.sh): every server has a loopback
// address of its own on the fixed ports, named in the namespace's hosts file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "crypto/base64.h"
#include "crypto/blowfish.h"
#include "crypto/key_blob.h"
#include "crypto/rsa_envelope.h"
#include "identity/key_generation.h"
#include "listening_socket.h"
#include "platform/win32.h"
#include "producer/pack.h"
#include "sealed_bytes.h"
#include "settings/built_in_values.h"
#include "settings/data_folder.h"
#include "test_support.h"
#include "update/download_session.h"
#include "wapa/authentication.h"
#include "wapa/registration.h"

namespace vtapa {
namespace {

using Clock = std::chrono::steady_clock;
using test::blowfish_encrypt;
using test::Bytes;
using test::bytes;
using test::header;
using test::join;
using test::seal_to;

constexpr std::uint16_t kAuthPort = 7033;
constexpr std::uint16_t kRegPort = 7034;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kHosts = 16;  // h0.hostile.test .. at 127.0.0.10 ..
// What a call may take beyond the waits of its exchange: key work, scheduling, a slow build.
constexpr double kSlack = 4.0;

std::string host_name(int i) {
    return "h" + std::to_string(i) + ".hostile.test";
}
std::string host_address(int i) {
    return "127.0.0." + std::to_string(10 + i);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

long max_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// ---- frames, as protocol/messages lays them out ----

// A prefix declaring total, whatever follows.
Bytes prefix_declaring(std::uint32_t total) {
    const auto p = frame_prefix(total);
    return Bytes(p.begin(), p.end());
}
// ---- the client's world: one identity, a site key, a directory naming every test host ----

struct World {
    test::IsolatedUser user;
    RsaKeyPtr client_public;
    RsaKeyPtr site_key;
    MessageMask mask{};

    World() {
        std::ofstream hosts("/etc/hosts", std::ios::app);
        for (int i = 0; i < kHosts; ++i) hosts << host_address(i) << " " << host_name(i) << "\n";
        hosts.close();

        EXPECT_EQ(ktapa_generate(), 0);
        EXPECT_EQ(decode_public_blob(test::read_all(user.data_file("edatpuk.ktd")), client_public),
                  1);
        const std::uint8_t seed[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        site_key = generate_key_pair(2048, seed);
        EXPECT_TRUE(site_key);
        Bytes blob;
        EXPECT_GT(encode_public_blob(*site_key, blob), 0);
        std::string key_text(base64_encoded_size(blob.size()), '\0');
        base64_encode(blob, key_text);
        test::write_all(user.data_file("sudatprk.ktd"), site::pack_reply_key_file());
        mask = setting_message_mask();

        std::string records;
        for (int i = 0; i < kHosts; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "{5A17E000-0000-4000-8000-0000000000%02X}", i);
            records += std::string(id) + " " + key_text + " hostile-" + std::to_string(i) + " 1 " +
                       host_address(i) + " 255.255.255.255 1 " + host_name(i) + "\n";
        }
        site::PackError error;
        auto file =
            site::pack_records(site::RecordKind::kDirectory, records, site::PackForm::kMasked, mask,
                               setting_data_file_key(), error);
        EXPECT_TRUE(file) << error.message;
        if (file) test::write_all(user.data_file("sudatpuk.ktd"), *file);
        test::write_all(user.data_file("kt.ini"), site::pack_version(0x01021001));
    }
};

World& world() {
    // Whatever happens, the program ends: a call that hangs fails the run.
    static const unsigned alarm_set = ::alarm(85);
    (void)alarm_set;
    static World w;
    return w;
}

// ---- a server that plays one misbehaviour on the one connection it takes ----

enum class Service { kAuthentication, kRegistration };
enum class Stage { kFirstReply, kLastReply };
enum class Misbehaviour {
    kHugeFrame,           // declares 4 GiB, then holds
    kTrickle,             // the frame prefix at once, then the rest a byte a second
    kTrickleFromStart,    // the frame a byte a second from its first byte
    kFlood,               // declares 100 MiB and sends them
    kFloodUnframed,       // 100 MiB of bytes without a frame
    kCloseMidMessage,     // part of a frame, then the close
    kGarbage,             // an answer of another protocol
    kSilence,             // reads, never answers, never closes
    kNeverAccepts,        // the connection is never taken
    kHoldAfterLastReply,  // answers honestly, then neither sends nor closes
};

class HostileServer {
  public:
    HostileServer(int host, Service service, Stage stage, Misbehaviour m)
        : service_(service), stage_(stage), m_(m) {
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        const bool never = m == Misbehaviour::kNeverAccepts;
        // A queue of one place, taken at once: the kernel drops every further SYN.
        listener_ = test::listen_on(host_address(host),
                                    service == Service::kAuthentication ? kAuthPort : kRegPort,
                                    never ? 0 : 4);
        EXPECT_GE(listener_, 0);
        if (never) {
            sockaddr_in a{};
            socklen_t length = sizeof a;
            EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length), 0);
            filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~HostileServer() {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stop_, &one, sizeof one), ssize_t(sizeof one));
        if (thread_.joinable()) thread_.join();
        if (filler_ >= 0) ::close(filler_);
        ::close(listener_);
        ::close(stop_);
    }
    std::uint64_t sent() const { return sent_.load(); }

  private:
    // True when fd shows one of events in time; false on time-out or once the server stops.
    bool wait(short events, int timeout_ms, int fd = -1) {
        pollfd p[2] = {{fd < 0 ? conn_ : fd, events, 0}, {stop_, POLLIN, 0}};
        const int n = ::poll(p, 2, timeout_ms);
        return n > 0 && !(p[1].revents & POLLIN) && p[0].revents != 0;
    }
    bool client_there() {
        pollfd p[2] = {{conn_, POLLRDHUP, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, 0) < 0 || (p[1].revents & POLLIN)) return false;
        return !(p[0].revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
    bool send_all(const std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(conn_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += std::size_t(n);
                sent_ += std::uint64_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait(POLLOUT, 30000)) return false;
            } else {
                return false;
            }
        }
        return true;
    }
    bool send_all(const Bytes& b) { return send_all(b.data(), b.size()); }
    std::optional<Bytes> read_exact(std::size_t n) {
        Bytes out(n);
        std::size_t have = 0;
        while (have < n) {
            if (!wait(POLLIN, 5000)) return std::nullopt;
            const ssize_t got = ::recv(conn_, out.data() + have, n - have, 0);
            if (got <= 0) return std::nullopt;
            have += std::size_t(got);
        }
        return out;
    }
    std::optional<Bytes> read_frame() {
        auto prefix = read_exact(8);
        const auto total = prefix ? frame_total(*prefix) : std::nullopt;
        if (!total || *total <= 8 || *total > 65536) return std::nullopt;
        return read_exact(*total - 8);
    }
    // Until the client closes its end or the server stops.
    void hold() {
        std::uint8_t sink[4096];
        while (wait(POLLIN, 60000)) {
            if (::recv(conn_, sink, sizeof sink, 0) <= 0) return;
        }
    }
    void trickle(const Bytes& b) {
        for (std::uint8_t byte : b) {
            if (!client_there() || !send_all(&byte, 1)) return;
            if (wait(POLLRDHUP, 1000)) return;  // the client went
        }
        hold();
    }
    // n filler bytes after prefix, the prefix sent with the first of them.
    void flood(const Bytes& prefix, std::uint64_t n) {
        static const Bytes filler(64 * 1024, 0x5A);
        Bytes first = prefix;
        first.insert(first.end(), filler.begin(), filler.end());
        if (!send_all(first)) return;
        for (n -= filler.size(); n > 0;) {
            const std::size_t k = std::size_t(std::min<std::uint64_t>(n, filler.size()));
            if (!send_all(filler.data(), k)) return;
            n -= k;
        }
        hold();
    }

    // The honest reply to message 1: the session key, and for a registration the client
    // identifier, sealed to the client's key.
    Bytes honest_second(const Bytes& request) {
        if (service_ == Service::kAuthentication)
            return seal_to(*world().client_public,
                           join(header(1, 2), Bytes(session_.begin(), session_.end())));
        Bytes body = request;
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= world().mask[i & 15];
        RsaKeyPtr client;
        if (body.size() <= 64 || decode_public_blob(std::span(body).subspan(64), client) != 1)
            return {};
        Bytes plain = join(header(2, 2), bytes("{C11E0000-0000-4000-8000-000000000001} "));
        plain.insert(plain.end(), session_.begin(), session_.end());
        return seal_to(*client, plain);
    }
    Bytes honest_last() {
        if (service_ == Service::kAuthentication)
            return blowfish_encrypt(session_, join(header(1, 4), bytes("1 null")));
        return blowfish_encrypt(session_, join(header(2, 6), bytes("SUCCESS")));
    }

    void misbehave() {
        const Bytes garbage = bytes("HTTP/1.1 400 Bad Request\r\n\r\n");
        switch (m_) {
            case Misbehaviour::kHugeFrame:
                send_all(join(prefix_declaring(0xFFFFFFFFu), Bytes(56, 'x')));
                return hold();
            case Misbehaviour::kTrickle:
                // With one byte of the body, so that the first read is taken for a frame.
                send_all(join(prefix_declaring(8 + 400), Bytes(1, 't')));
                return trickle(Bytes(399, 't'));
            case Misbehaviour::kTrickleFromStart:
                return trickle(framed(Bytes(400, 't')));
            case Misbehaviour::kFlood:
                return flood(prefix_declaring(std::uint32_t(100 * kMiB + 8)), 100 * kMiB);
            case Misbehaviour::kFloodUnframed:
                return flood({}, 100 * kMiB);
            case Misbehaviour::kCloseMidMessage:
                send_all(join(prefix_declaring(8 + 300), Bytes(100, 'c')));
                return;
            case Misbehaviour::kGarbage:
                // At once the answer of a web server; later a frame that no key decrypts.
                send_all(stage_ == Stage::kFirstReply ? garbage : framed(garbage));
                return hold();
            case Misbehaviour::kSilence:
                return hold();
            case Misbehaviour::kHoldAfterLastReply:
                // Open even after the client has shut its side.
                send_all(framed(honest_last()));
                wait(POLLIN, 60000, stop_);
                return;
            case Misbehaviour::kNeverAccepts:
                return;
        }
    }

    void run() {
        if (!wait(POLLIN, 30000, listener_)) return;
        conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_ < 0) return;
        for (std::size_t i = 0; i < session_.size(); ++i) session_[i] = std::uint8_t(i * 7 + 1);
        auto request = read_frame();
        if (request) {
            if (stage_ == Stage::kFirstReply) {
                misbehave();
            } else if (send_all(framed(honest_second(*request))) && read_frame()) {
                misbehave();
            }
        }
        ::close(conn_);
    }

    Service service_;
    Stage stage_;
    Misbehaviour m_;
    std::array<std::uint8_t, 56> session_{};
    int listener_ = -1, stop_ = -1, filler_ = -1, conn_ = -1;
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

struct Case {
    const char* what;
    Service service;
    Stage stage;
    Misbehaviour misbehaviour;
    int result;
    unsigned code;
    double waits;  // the seconds the exchange may wait in all
};

struct Outcome {
    int result;
    unsigned code;
    double seconds;
};

Outcome call(const Case& c, int host) {
    const std::string url = "http://" + host_name(host) + "/login";
    SetLastError(0);
    const auto t0 = Clock::now();
    const int r = c.service == Service::kAuthentication
                      ? ktapa_authenticate(url.c_str(), nullptr, nullptr)
                      : ktapa_register(url.c_str(), nullptr, nullptr);
    return {r, GetLastError(), seconds_since(t0)};
}

void check(const Case& c, const Outcome& o) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.code, c.code) << std::hex << o.code;
    EXPECT_LT(o.seconds, c.waits + kSlack);
}

class HostileSite : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("VTAPA_IN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/netns.sh";
        (void)world();
    }
};

constexpr Service kA = Service::kAuthentication;
constexpr Service kR = Service::kRegistration;
constexpr Stage kFirst = Stage::kFirstReply;
constexpr Stage kLast = Stage::kLastReply;
using M = Misbehaviour;

// The misbehaviours that end a call without a wait, one after the other, so that the growth of
// the process's peak memory tells what the calls kept of what the servers sent.
TEST_F(HostileSite, QuickFailuresKeepMemoryBounded) {
    const Case cases[] = {
        {"auth: 4 GiB frame", kA, kFirst, M::kHugeFrame, -1, 0xC00201F9, 0},
        {"auth: 4 GiB frame last", kA, kLast, M::kHugeFrame, -1, 0xC00201FF, 0},
        {"auth: 100 MiB frame", kA, kFirst, M::kFlood, -1, 0xC00201F9, 0},
        {"auth: 100 MiB frame last", kA, kLast, M::kFlood, -1, 0xC00201FF, 0},
        {"auth: 100 MiB unframed", kA, kFirst, M::kFloodUnframed, -1, 0xC00201FA, 0},
        {"auth: close mid-message", kA, kFirst, M::kCloseMidMessage, -1, 0xC00201F9, 0},
        {"auth: close mid-message last", kA, kLast, M::kCloseMidMessage, -1, 0xC00201FF, 0},
        {"auth: garbage", kA, kFirst, M::kGarbage, -1, 0xC00201FA, 0},
        {"auth: garbage last", kA, kLast, M::kGarbage, -1, 0xC0020200, 0},
        {"auth: first byte alone", kA, kFirst, M::kTrickleFromStart, -1, 0xC00201FA, 0},
        {"auth: first byte alone last", kA, kLast, M::kTrickleFromStart, -1, 0xC0020200, 0},
        {"auth: never accepts", kA, kFirst, M::kNeverAccepts, -1, 0xC0020203, 0.5},
        {"reg: 4 GiB frame", kR, kFirst, M::kHugeFrame, -1, 0xC0020261, 0},
        {"reg: 4 GiB frame last", kR, kLast, M::kHugeFrame, -1, 0xC0020269, 0},
        {"reg: 100 MiB frame", kR, kFirst, M::kFlood, -1, 0xC0020261, 0},
        {"reg: 100 MiB frame last", kR, kLast, M::kFlood, -1, 0xC0020269, 0},
        {"reg: 100 MiB unframed", kR, kFirst, M::kFloodUnframed, -1, 0xC0020262, 0},
        {"reg: close mid-message", kR, kFirst, M::kCloseMidMessage, -1, 0xC0020261, 0},
        {"reg: close mid-message last", kR, kLast, M::kCloseMidMessage, -1, 0xC0020269, 0},
        {"reg: garbage", kR, kFirst, M::kGarbage, -1, 0xC0020262, 0},
        {"reg: garbage last", kR, kLast, M::kGarbage, -1, 0xC002026A, 0},
        {"reg: first byte alone", kR, kFirst, M::kTrickleFromStart, -1, 0xC0020262, 0},
        {"reg: first byte alone last", kR, kLast, M::kTrickleFromStart, -1, 0xC002026A, 0},
        {"reg: never accepts", kR, kFirst, M::kNeverAccepts, -1, 0xC002025F, 0.5},
    };
    // One call of each kind first, so the peak below counts no first-use allocations.
    for (const Case* c : {&cases[0], &cases[12]}) {
        HostileServer server(0, c->service, c->stage, c->misbehaviour);
        check(*c, call(*c, 0));
    }
    const long before = max_rss_kib();
    std::uint64_t sent = 0;
    for (const Case& c : cases) {
        HostileServer server(1, c.service, c.stage, c.misbehaviour);
        check(c, call(c, 1));
        sent += server.sent();
    }
    const long grown_kib = max_rss_kib() - before;
    EXPECT_LT(grown_kib, 32 * 1024) << "peak memory grew by " << grown_kib << " KiB";
    // The floods did reach the client: it read what it needed and no more.
    EXPECT_GT(sent, 8u * 1024);
}

// The misbehaviours that cost a wait, all at once on servers of their own.
TEST_F(HostileSite, WaitsEndWithinTheirBounds) {
    const Case cases[] = {
        {"auth: a byte a second", kA, kFirst, M::kTrickle, -1, 0xC00201F9, 10},
        {"auth: a byte a second last", kA, kLast, M::kTrickle, -1, 0xC00201FF, 10},
        {"auth: silence", kA, kFirst, M::kSilence, -1, 0xC00201F9, 10},
        {"auth: silence last", kA, kLast, M::kSilence, -1, 0xC00201FF, 10},
        // "null": no record kept for the site, so nothing is removed.
        {"auth: no close after the last reply", kA, kLast, M::kHoldAfterLastReply, 2, 0, 10},
        {"reg: a byte a second", kR, kFirst, M::kTrickle, -1, 0xC0020261, 10},
        {"reg: a byte a second last", kR, kLast, M::kTrickle, -1, 0xC0020269, 10},
        {"reg: silence", kR, kFirst, M::kSilence, -1, 0xC0020261, 10},
        {"reg: silence last", kR, kLast, M::kSilence, -1, 0xC0020269, 10},
        {"reg: no close after the last reply", kR, kLast, M::kHoldAfterLastReply, 0, 0, 10},
    };
    constexpr std::size_t n = sizeof cases / sizeof cases[0];
    static_assert(n + 2 <= kHosts);
    std::vector<Outcome> outcomes(n);
    {
        std::vector<std::unique_ptr<HostileServer>> servers;
        for (std::size_t i = 0; i < n; ++i)
            servers.push_back(std::make_unique<HostileServer>(
                int(i + 2), cases[i].service, cases[i].stage, cases[i].misbehaviour));
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < n; ++i)
            callers.emplace_back([&, i] { outcomes[i] = call(cases[i], int(i + 2)); });
        for (auto& t : callers) t.join();
    }
    for (std::size_t i = 0; i < n; ++i) {
        check(cases[i], outcomes[i]);
        // A late reply is waited for as long as the exchange says, not given up early.
        EXPECT_GE(outcomes[i].seconds, 9.5) << cases[i].what;
    }
}

// ---- an update server that keeps its connections alive ----

// Answers every request with reply (in two writes with a pause when split is given), then
// keeps the connection open until the client goes.
class KeepAliveServer {
  public:
    KeepAliveServer(const char* address, std::string reply, std::size_t split = 0)
        : reply_(std::move(reply)), split_(split) {
        listener_ = test::listen_on(address, 80, 4);
        EXPECT_GE(listener_, 0) << address;
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~KeepAliveServer() {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stop_, &one, sizeof one), ssize_t(sizeof one));
        thread_.join();
        ::close(listener_);
        ::close(stop_);
    }

  private:
    bool wait(int fd, int ms) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        return ::poll(p, 2, ms) > 0 && !(p[1].revents & POLLIN);
    }
    void run() {
        if (!wait(listener_, 20000)) return;
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && wait(c, 5000)) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, std::size_t(n));
        }
        const std::size_t first = split_ ? split_ : reply_.size();
        ::send(c, reply_.data(), first, MSG_NOSIGNAL);
        if (first < reply_.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::send(c, reply_.data() + first, reply_.size() - first, MSG_NOSIGNAL);
        }
        // Open, as for the next request, until the client closes.
        while (wait(c, 30000) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
    }

    std::string reply_;
    std::size_t split_;
    int listener_ = -1, stop_ = -1;
    std::thread thread_;
};

TEST(KeepAliveUpdateServer, BodyIsCompleteAtItsContentLength) {
    if (std::getenv("VTAPA_IN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/netns.sh";
    test::IsolatedUser user;
    const test::ScopedEnv no_proxy("no_proxy", std::string("*"));
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: ";
    struct KeepAliveCase {
        const char* what;
        std::string reply;
        std::size_t split;
        int result;
        std::string written;
    } cases[] = {
        {"whole body", head + "10\r\n\r\n0123456789", 0, 0, "0123456789"},
        {"body in two pieces", head + "10\r\n\r\n0123456789", 45, 0, "0123456789"},
        {"longer body in the same piece", head + "4\r\n\r\n0123456789", 0, -1, "0123456789"},
        {"length 0", head + "0\r\n\r\n", 0, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeepAliveServer server("127.0.0.3", c.reply, c.split);
        test::TempDir dir;
        auto out = AtomicFile::create(dir.file("out"), FileMode::kOwnerOnly);
        ASSERT_TRUE(out);
        DownloadSession s;
        download_initialise(&s);
        ASSERT_EQ(download_connect(&s, "127.0.0.3", 80), 0);
        int bytes = 0;
        const auto t0 = Clock::now();
        const int r =
            download_fetch(&s, 80, "/serverlist/sudatlst.ktd", 30000, 30, &*out, &bytes, nullptr);
        // Well within the 4.5 s the fetch waits for bytes that do not come.
        EXPECT_LT(seconds_since(t0), 3.0);
        download_disconnect(&s);
        download_close(&s);
        ASSERT_TRUE(out->commit());
        EXPECT_EQ(r, c.result);
        const Bytes written = test::read_all(dir.file("out"));
        EXPECT_EQ(std::string(written.begin(), written.end()), c.written);
    }
}

}  // namespace
}  // namespace vtapa
