// SPDX-License-Identifier: Apache-2.0
// Framing and transport against scripted peers over loopback, inside the test's own network
// namespace: each peer plays its bytes with pauses between them, then closes or holds the
// connection open until the client goes away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "wapa/transport.h"

namespace {

using vtapa::UniqueFd;
using vtapa::UniqueSocket;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A frame with the given declared total length.
std::string frame_declaring(std::uint32_t total, const std::string& body) {
    // The total is not compared with the body, so a test can declare a length that does not fit:
    // 20 with the body "abcd" puts only 12 bytes on the wire.
    const auto prefix = vtapa::frame_prefix(total);
    return std::string(prefix.begin(), prefix.end()) + body;
}
// A reply that is no frame.
const std::string kKeyword(vtapa::as_text(vtapa::keyword_bytes(vtapa::Keyword::kNoRecord)));
// The declared length includes the 8 bytes of the prefix, so "hello" is declared as 13.
std::string frame(const std::string& body) {
    return frame_declaring(std::uint32_t(body.size() + 8), body);
}

// Reads back the port the kernel chose and moves the address into the library's own socket type.
// Port and address are in network byte order on both sides and are copied unchanged.
win32::sockaddr_in address_of(int fd) {
    ::sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<::sockaddr*>(&a), &len), 0);
    win32::sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = a.sin_port;
    out.sin_addr.s_addr = a.sin_addr.s_addr;
    return out;
}

// The port stays 0, so the kernel picks a free one and address_of has to be asked for it.
UniqueFd listen_on(const char* dotted, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = win32::inet_addr(dotted);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<::sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

// For a listener, readable means that a connection is waiting to be accepted. A time-out and a
// failed poll both give false.
bool wait_readable(int fd, int ms) {
    ::pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

struct Step {
    int pause_ms = 0;
    std::string bytes;
    bool wait_for_gate = false;  // hold this step until the test opens the gate
};

// Accepts one connection and plays its script over it.
class ScriptedPeer {
  public:
    // The listener is open before the thread starts, so a client can connect as soon as the
    // constructor returns, even if the thread has not reached accept yet.
    explicit ScriptedPeer(std::vector<Step> script, bool close_after = true)
        : listener_(listen_on("127.0.0.1", 1)), address_(address_of(listener_.get())) {
        thread_ = std::thread([this, script = std::move(script), close_after] {
            // Gives up after 5 s without a client, so that the join in the destructor comes to an
            // end.
            if (!wait_readable(listener_.get(), 5000)) return;
            UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
            // Without TCP_NODELAY the kernel could hold back a small step and join it to the next
            // one, and the client would not see the intended pieces.
            int one = 1;
            ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            for (const Step& step : script) {
                // A future can be taken from a promise once, so a script may have one gated step
                // at most, and the gate may be opened once.
                if (step.wait_for_gate) gate_.get_future().wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
                // A client that has gone away ends the script; MSG_NOSIGNAL turns what would be a
                // SIGPIPE for the whole test into an error result.
                if (::send(conn.get(), step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
                    ssize_t(step.bytes.size())) {
                    return;
                }
            }
            // Leaving the thread function destroys conn, and that closes the connection.
            if (close_after) return;
            // Holds the connection open and collects what arrives until the client closes its end
            // or the connection fails.
            char chunk[4096];
            ssize_t n;
            while ((n = ::recv(conn.get(), chunk, sizeof chunk, 0)) > 0) received_.append(chunk, n);
        });
    }
    // Waits for the script to finish. With close_after false that takes a closed client socket, so
    // tests declare the socket after the peer and it is destroyed first. A gate that is still shut
    // would block here for good.
    ~ScriptedPeer() {
        if (thread_.joinable()) thread_.join();
    }

    const win32::sockaddr_in& address() const { return address_; }
    void open_gate() { gate_.set_value(); }
    // What the client sent, once it has closed its end.
    const std::string& received() {
        // The join also makes received_ fit to read, since the thread writes it without a lock.
        // The client socket must be closed before this call, or it does not return.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    // Has to stay ahead of address_: members are built in the order of their declaration, and the
    // address is read from this socket.
    UniqueFd listener_;
    win32::sockaddr_in address_;
    std::promise<void> gate_;
    std::string received_;
    std::thread thread_;
};

// An address that never answers: a listener whose one-place queue is already taken, so the
// kernel drops every further SYN.
struct SilentAddress {
    UniqueFd listener = listen_on("127.0.0.3", 0);
    win32::sockaddr_in address = address_of(listener.get());
    // Holds the single place in the queue by being connected and not accepted, so it must live as
    // long as the address is in use.
    UniqueFd filler{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};

    SilentAddress() {
        ::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = address.sin_port;
        a.sin_addr.s_addr = address.sin_addr.s_addr;
        EXPECT_EQ(::connect(filler.get(), reinterpret_cast<::sockaddr*>(&a), sizeof a), 0);
        EXPECT_TRUE(wait_readable(listener.get(), 2000));  // the queue is full now
    }
};

// A non-blocking socket leaves the waiting to the timeouts of the calls under test instead of to
// the kernel.
UniqueSocket nonblocking_socket() {
    UniqueSocket s(win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    unsigned long on = 1;
    EXPECT_EQ(win32::ioctlsocket(s.get(), FIONBIO, &on), 0);
    return s;
}

// The last two arguments of the connect are seconds and microseconds, so this allows 2 s.
UniqueSocket connect_to(const win32::sockaddr_in& address) {
    UniqueSocket s = nonblocking_socket();
    EXPECT_EQ(vtapa::connect_with_timeout(s.get(), address, 2, 0), 1);
    return s;
}

class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("VTAPA_IN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/netns.sh";
    }
};

TEST_F(Transport, ConnectWithTimeout) {
    ScriptedPeer peer({});
    UniqueSocket ok = nonblocking_socket();
    EXPECT_EQ(vtapa::connect_with_timeout(ok.get(), peer.address(), 0, 500000), 1);

    // Nothing listens: refused, and no connection is reported.
    win32::sockaddr_in nobody{};
    // The refusal depends on no listener at this address and port, which the separate network
    // namespace provides.
    nobody.sin_family = AF_INET;
    nobody.sin_port = win32::htons(7033);
    nobody.sin_addr.s_addr = win32::inet_addr("127.0.0.2");
    UniqueSocket refused = nonblocking_socket();
    EXPECT_EQ(vtapa::connect_with_timeout(refused.get(), nobody, 0, 500000), 0);

    SilentAddress silent;
    UniqueSocket pending = nonblocking_socket();
    auto t0 = Clock::now();
    EXPECT_EQ(vtapa::connect_with_timeout(pending.get(), silent.address, 0, 500000), 0);
    double waited = seconds_since(t0);
    // The wait asked for is 0.5 s. The lower bound leaves a little for timer rounding, the upper
    // one a lot for a busy machine.
    EXPECT_GE(waited, 0.45);
    EXPECT_LT(waited, 2.0);

    // With no time to wait, a connect in progress counts as failed.
    UniqueSocket no_wait = nonblocking_socket();
    // The silent address is needed here as well: it keeps the connect in progress instead of
    // letting it finish or be refused at once.
    EXPECT_EQ(vtapa::connect_with_timeout(no_wait.get(), silent.address, 0, 0), 0);
}

struct ReceiveCase {
    const char* what;
    std::vector<Step> script;
    bool close_after;
    std::size_t capacity;
    int result;
    // As many bytes as this text has are compared, so an empty text leaves the content of the
    // buffer unchecked.
    std::string buffer;  // expected start of the buffer
};

TEST_F(Transport, ReceiveFrameTable) {
    const std::string body300(300, 'b');
    const std::string whole300 = frame(body300);
    // A whole frame gives the length of its body: 13 bytes for "hello" give 5. Where the bytes
    // read are not one frame with a body, their raw count comes back: 14 for the keyword, 8 for a
    // bare prefix, 12 for a declared 0 with four bytes behind it, and 11 + 3 = 14 for a frame with
    // surplus. A declared length of 1 to 7, one beyond the capacity, or a close before the frame
    // is complete gives 0, as 100 declared bytes do for a capacity of 50.
    const ReceiveCase cases[] = {
        {"one segment", {{0, frame("hello")}}, true, 100, 5, frame("hello")},
        {"split over segments",
         {{0, whole300.substr(0, 20)}, {30, whole300.substr(20, 100)}, {30, whole300.substr(120)}},
         false,
         400,
         300,
         whole300},
        {"capacity exactly the frame", {{0, whole300}}, true, whole300.size(), 300, whole300},
        {"unframed reply", {{0, kKeyword}}, true, 100, 14, kKeyword},
        {"frame of 8 bytes", {{0, frame("")}}, true, 100, 8, frame("")},
        {"first read only the prefix", {{0, frame_declaring(16, "")}}, false, 100, 8, ""},
        {"declared length 0", {{0, frame_declaring(0, "abcd")}}, true, 100, 12, ""},
        {"declared length below 8", {{0, frame_declaring(5, "abcd")}}, true, 100, 0, ""},
        {"surplus after the frame",
         {{0, frame("abc") + "XYZ"}},
         true,
         100,
         14,
         frame("abc") + "XYZ"},
        {"peer closes mid-frame", {{0, frame_declaring(20, "abcd")}}, true, 100, 0, ""},
        {"peer closes at once", {}, true, 100, 0, ""},
        {"declared beyond capacity", {{0, frame(std::string(92, 'x'))}}, true, 50, 0, ""},
        {"declared 4 GiB", {{0, frame_declaring(0xFFFFFFFF, "abcd")}}, true, 100, 0, ""},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(c.script, c.close_after);
        UniqueSocket s = connect_to(peer.address());
        // The 64 bytes behind the capacity are a guard: the call is given only the first part, so
        // a changed 0xAA there means a write out of bounds.
        std::vector<std::uint8_t> backing(c.capacity + 64, 0xAA);
        int n = vtapa::receive_frame(s.get(), std::span(backing).first(c.capacity), 10, 0);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(std::string(backing.begin(), backing.begin() + c.buffer.size()), c.buffer);
        EXPECT_TRUE(std::all_of(backing.begin() + c.capacity, backing.end(), [](std::uint8_t b) {
            return b == 0xAA;
        })) << "wrote past the capacity";
    }
}

TEST_F(Transport, FirstReadWaitsOnlyWhenAWaitFlagIsSet) {
    // The gate keeps the frame back until both calls without a wait have been made, so neither can
    // find bytes that came early.
    ScriptedPeer peer({{0, frame("late"), true}}, false);
    UniqueSocket s = connect_to(peer.address());
    std::array<std::uint8_t, 64> buf{};
    // Not waiting is reported as a negative result with WSAEWOULDBLOCK, which differs from the 0
    // given for a closed or broken transfer.
    EXPECT_LT(vtapa::receive_frame(s.get(), buf, 0, 0), 0);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEWOULDBLOCK);
    EXPECT_LT(vtapa::receive_once(s.get(), buf, 0, 0), 0);
    peer.open_gate();
    // One non-zero wait argument, here the second, is enough to make the first read wait for the
    // frame.
    EXPECT_EQ(vtapa::receive_frame(s.get(), buf, 0, 1), 4);
    EXPECT_EQ(std::string(buf.begin() + 8, buf.begin() + 12), "late");
}

TEST_F(Transport, SegmentLateByLessThanTheWaitIsAwaited) {
    const std::string whole = frame(std::string(40, 'q'));
    // The first 12 of 48 bytes hold the prefix and four body bytes, so the length is known and 36
    // bytes are still due when the pause of 1.5 s begins.
    ScriptedPeer peer({{0, whole.substr(0, 12)}, {1500, whole.substr(12)}}, false);
    UniqueSocket s = connect_to(peer.address());
    std::array<std::uint8_t, 100> buf{};
    EXPECT_EQ(vtapa::receive_frame(s.get(), buf, 10, 0), 40);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + whole.size()), whole);
}

TEST_F(Transport, SegmentLaterThanTheWaitEndsTheReceiveWithZero) {
    // Declares 40 bytes and sends 17. The peer keeps the connection open, so it is the elapsed
    // time and not a close that ends the receive.
    ScriptedPeer peer({{0, frame_declaring(40, "only part")}}, false);
    UniqueSocket s = connect_to(peer.address());
    std::array<std::uint8_t, 100> buf{};
    auto t0 = Clock::now();
    EXPECT_EQ(vtapa::receive_frame(s.get(), buf, 10, 0), 0);
    EXPECT_GE(seconds_since(t0), 9.9);
}

TEST_F(Transport, SendFrameWritesThePrefixAndSendsTheWholeFrame) {
    ScriptedPeer peer({}, false);
    std::string sent;
    {
        // This block ends the socket's life before received() is called below, which otherwise
        // would wait without end.
        UniqueSocket s = connect_to(peer.address());
        // The first 8 of the 13 bytes are room for the prefix, which send_frame writes into the
        // caller's buffer; the body has to be at offset 8 already.
        std::array<std::uint8_t, 13> buf{};
        std::memcpy(buf.data() + 8, "hello", 5);
        EXPECT_EQ(vtapa::send_frame(s.get(), buf, 5), 1);
        sent.assign(buf.begin(), buf.end());
        EXPECT_EQ(sent, frame("hello"));

        // A body that does not fit the buffer is neither framed nor sent.
        std::array<std::uint8_t, 13> small;
        small.fill(0x11);
        // A body of 6 needs 14 bytes and the buffer has 13. The refusal must come before the
        // prefix is written, which the unchanged 0x11 bytes show.
        EXPECT_EQ(vtapa::send_frame(s.get(), small, 6), 0);
        EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0x11; }));

        std::array<std::uint8_t, 8> empty{};
        EXPECT_EQ(vtapa::send_frame(s.get(), empty, 0), 1);
        sent += frame("");
        EXPECT_EQ(vtapa::send_frame(0, buf, 5), 0);
    }
    // Equality also proves that the refused calls put nothing on the wire between the two frames.
    EXPECT_EQ(peer.received(), sent);
}

TEST_F(Transport, SendFrameDoesNotWaitForAPeerThatStopsReading) {
    ScriptedPeer peer({{0, "", true}}, true);
    UniqueSocket s = connect_to(peer.address());
    // 16 MiB is meant to be more than the socket buffers take while the peer reads nothing, so the
    // frame cannot go out whole.
    std::vector<std::uint8_t> huge(16u << 20);
    EXPECT_EQ(vtapa::send_frame(s.get(), huge, huge.size() - 8), 0);
    // Without this the peer's thread would stay at the gate and the peer's destructor would not
    // return.
    peer.open_gate();
}

TEST_F(Transport, FrameRoundTripsBetweenTwoEnds) {
    UniqueFd listener = listen_on("127.0.0.4", 1);
    UniqueSocket client = connect_to(address_of(listener.get()));
    UniqueSocket server(win32::SOCKET(::accept(listener.get(), nullptr, nullptr)));
    // On Linux an accepted socket does not inherit the non-blocking mode, so the server end is
    // switched separately.
    unsigned long on = 1;
    ASSERT_EQ(win32::ioctlsocket(server.get(), FIONBIO, &on), 0);

    std::vector<std::uint8_t> out(8 + 9000);
    // Since 7 is odd, the values repeat only after 256 bytes, so a shifted or missing piece shows
    // up in the comparison.
    for (std::size_t i = 8; i < out.size(); ++i) out[i] = std::uint8_t(i * 7);
    ASSERT_EQ(vtapa::send_frame(client.get(), out, 9000), 1);
    std::vector<std::uint8_t> in(10000);
    ASSERT_EQ(vtapa::receive_frame(server.get(), in, 10, 0), 9000);
    // Compares 9008 bytes: send_frame has written the prefix into out, and the receiver keeps it
    // in front of the body.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

}  // namespace
