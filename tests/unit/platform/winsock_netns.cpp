// SPDX-License-Identifier: Apache-2.0
// The WinSock stand-in over loopback, inside the test's own network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_layer.h"
#include "platform/winsock.h"

namespace {

// The WinSock names hide the C library's within this file.
using win32::closesocket;
using win32::fd_set;
using win32::fd_set_one;
using win32::FIONBIO_WINDOWS;
using win32::gethostbyname;
using win32::hostent;
using win32::in_addr;
using win32::inet_ntoa;
using win32::INVALID_SOCKET;
using win32::ioctlsocket;
using win32::SOCKET;
using win32::SOCKET_ERROR;
using win32::timeval;
using win32::WSAECONNREFUSED;
using win32::WSAECONNRESET;
using win32::WSAEINVAL;
using win32::WSAENOTSOCK;
using win32::WSAESHUTDOWN;
using win32::WSAEWOULDBLOCK;
using win32::WSAGetLastError;
using win32::WSAHOST_NOT_FOUND;
using win32::WSANO_DATA;
using win32::WSASetLastError;
using win32::WSATRY_AGAIN;

// Bind only inside the namespace, where loopback is the test's own.
class Winsock : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the variable's presence counts, not its value. The skip returns from SetUp at once
        // and keeps the test body from running, so nothing is bound outside the namespace.
        if (std::getenv("VTAPA_IN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/netns.sh";
        std::signal(SIGPIPE, SIG_DFL);  // a send that raised it would end the test binary
    }
};

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
struct Listener {
    // Initialised before the constructor body runs, which can therefore bind it straight away;
    // UniqueFd closes it when the Listener goes.
    vtapa::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    win32::sockaddr_in address{};

    // The port is left at zero for bind, which makes the kernel pick a free one, and getsockname
    // then reads it back into a. Port and address are already in network byte order there, so they
    // are copied to the WinSock structure without conversion.
    Listener() {
        ::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<::sockaddr*>(&a), len), 0);
        // The kernel completes handshakes for queued connections by itself, so a test can connect
        // and then accept on the same thread without deadlock.
        EXPECT_EQ(::listen(fd.get(), 8), 0);
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<::sockaddr*>(&a), &len), 0);
        address.sin_family = AF_INET;
        address.sin_port = a.sin_port;
        address.sin_addr.s_addr = a.sin_addr.s_addr;
    }
    vtapa::UniqueFd accept() { return vtapa::UniqueFd(::accept(fd.get(), nullptr, nullptr)); }
};

// The port comes in host order and is swapped here, while inet_addr already returns network order
// and must not be swapped again.
win32::sockaddr_in loopback(const char* dotted, std::uint16_t port) {
    win32::sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = win32::htons(port);
    a.sin_addr.s_addr = win32::inet_addr(dotted);
    return a;
}

struct Socket {
    SOCKET s = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ~Socket() {
        if (s != INVALID_SOCKET) closesocket(s);
    }
    // A SOCKET here carries the plain descriptor number, which lets the tests check its state with
    // fcntl and dup2 behind the WinSock calls.
    int fd() const { return int(s); }
};

// The argument is taken by value so that its address can be handed to ioctlsocket. A failed ASSERT
// leaves this helper but not the calling test, which goes on with the failure recorded.
void set_nonblocking(SOCKET s, unsigned long on, long cmd = FIONBIO) {
    ASSERT_EQ(ioctlsocket(s, cmd, &on), 0);
}

// Puts s in three sets but passes select just the ones asked for, waiting at most usec
// microseconds. When given, out must point at three sets, filled in the order read, write, except.
// A set that was not asked for still holds s afterwards, so its count says nothing about
// readiness.
int select_one(SOCKET s, bool read, bool write, bool except, long usec, fd_set* out = nullptr) {
    fd_set r, w, e;
    fd_set_one(r, s);
    fd_set_one(w, s);
    fd_set_one(e, s);
    timeval tv{0, usec};
    int n = win32::select(0, read ? &r : nullptr, write ? &w : nullptr, except ? &e : nullptr, &tv);
    if (out != nullptr) {
        out[0] = r;
        out[1] = w;
        out[2] = e;
    }
    return n;
}

TEST_F(Winsock, SocketsAreCloseOnExecAndIoctlSwitchesBlockingInEitherCommandValue) {
    Socket sock;
    ASSERT_NE(sock.s, INVALID_SOCKET);
    EXPECT_TRUE(::fcntl(sock.fd(), F_GETFD) & FD_CLOEXEC);
    // The command is tried as the platform's own FIONBIO, as the Windows value, and as the Windows
    // value passed through a signed 32-bit integer, which becomes negative when widened to a
    // 64-bit long if its top bit is set. Switching on and off again in each round shows that each
    // form works in both directions.
    for (long cmd : {long(FIONBIO), FIONBIO_WINDOWS, long(std::int32_t(FIONBIO_WINDOWS))}) {
        set_nonblocking(sock.s, 1, cmd);
        EXPECT_TRUE(::fcntl(sock.fd(), F_GETFL) & O_NONBLOCK);
        set_nonblocking(sock.s, 0, cmd);
        EXPECT_FALSE(::fcntl(sock.fd(), F_GETFL) & O_NONBLOCK);
    }
    unsigned long arg = 1;
    EXPECT_EQ(ioctlsocket(sock.s, 0x1234, &arg), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(Winsock, NonBlockingConnectWouldBlockThenSelectReportsTheConnection) {
    Listener listener;
    Socket sock;
    set_nonblocking(sock.s, 1);
    ASSERT_EQ(win32::connect(sock.s, &listener.address, sizeof listener.address), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(select_one(sock.s, false, true, false, 1000000), 1);

    // Connected but idle: nothing to read yet, and recv says so the WinSock way.
    vtapa::UniqueFd peer = listener.accept();
    char byte;
    EXPECT_EQ(win32::recv(sock.s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    fd_set sets[3];
    // A timeout returns 0 and must also empty the set: callers test membership after select, and a
    // socket left in would look readable.
    EXPECT_EQ(select_one(sock.s, true, false, false, 50000, sets), 0);
    EXPECT_EQ(sets[0].fd_count, 0u);

    ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
    EXPECT_EQ(select_one(sock.s, true, false, false, 1000000, sets), 1);
    EXPECT_EQ(sets[0].fd_count, 1u);
    EXPECT_EQ(win32::recv(sock.s, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
}

TEST_F(Winsock, RefusedConnectIsExceptionalNotWritableAndKeepsItsError) {
    Socket sock;
    set_nonblocking(sock.s, 1);
    win32::sockaddr_in nobody = loopback("127.0.0.2", 7033);
    int rc = win32::connect(sock.s, &nobody, sizeof nobody);
    ASSERT_EQ(rc, SOCKET_ERROR);
    int err = WSAGetLastError();
    // Loopback may deliver the refusal during connect itself or just after it, so both codes are
    // accepted and select has to settle the outcome.
    ASSERT_TRUE(err == WSAEWOULDBLOCK || err == WSAECONNREFUSED) << err;

    fd_set sets[3];
    EXPECT_EQ(select_one(sock.s, false, true, true, 1000000, sets), 1);
    EXPECT_EQ(sets[1].fd_count, 0u);  // never writable
    EXPECT_EQ(sets[2].fd_count, 1u);
    // Asking select did not swallow the reason.
    char byte;
    // Reading SO_ERROR on Linux clears it, so a select that looked there without keeping the value
    // would leave recv with no reason to report.
    EXPECT_EQ(win32::recv(sock.s, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(Winsock, SendToAPeerThatWentAwayFailsWithoutSigpipe) {
    Listener listener;
    Socket sock;
    ASSERT_EQ(win32::connect(sock.s, &listener.address, sizeof listener.address), 0);
    {
        // Scoped so that the peer closes before the sends begin; linger on with zero seconds turns
        // that close into a reset instead of an orderly end.
        vtapa::UniqueFd peer = listener.accept();
        ::linger hard{1, 0};  // close with a reset
        ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    std::vector<char> block(65536, 'a');
    int rc = 0;
    for (int i = 0; i < 100 && rc != SOCKET_ERROR; ++i) {
        rc = win32::send(sock.s, block.data(), int(block.size()), 0);
    }
    ASSERT_EQ(rc, SOCKET_ERROR);
    int err = WSAGetLastError();
    // The first send after a reset gets the reset itself, and later ones a broken pipe, which
    // WinSock code sees as WSAESHUTDOWN. Which of them ends the loop depends on timing.
    EXPECT_TRUE(err == WSAECONNRESET || err == WSAESHUTDOWN) << err;
}

TEST_F(Winsock, SelectWorksForDescriptorNumbersBeyondFdSetSize) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Above the C library's FD_SETSIZE of 1024, where a native fd_set bitmap would be written out
    // of bounds.
    const rlim_t high = 1500;
    if (lim.rlim_cur <= high) {
        if (lim.rlim_max <= high) GTEST_SKIP() << "descriptor limit too low";
        // The limit is one more than the highest usable number, so descriptor 1500 needs 1501. The
        // soft limit can be raised without privilege up to the hard one, and the change lasts for
        // the rest of the process.
        lim.rlim_cur = high + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    Listener listener;
    Socket sock;
    ASSERT_EQ(win32::connect(sock.s, &listener.address, sizeof listener.address), 0);
    // A second descriptor for the same connection, so data sent by the peer is readable through
    // either number. No Socket owns this one, hence the explicit closesocket at the end.
    ASSERT_EQ(::dup2(sock.fd(), int(high)), int(high));
    vtapa::UniqueFd peer = listener.accept();
    ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
    EXPECT_EQ(select_one(SOCKET(high), true, false, false, 1000000), 1);
    EXPECT_EQ(closesocket(SOCKET(high)), 0);
}

TEST_F(Winsock, SelectRefusesEmptySetsAndClosedDescriptors) {
    timeval tv{0, 0};
    EXPECT_EQ(win32::select(0, nullptr, nullptr, nullptr, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    SOCKET gone;
    {
        Socket sock;
        // Keeps the number past the Socket's destructor. Nothing may open a descriptor between
        // that close and the select below, or the number would be reused and name a live file.
        gone = sock.s;
    }
    EXPECT_EQ(select_one(gone, true, false, false, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, ClosesocketLeavesOtherDescriptorsAlone) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    vtapa::UniqueFd r(p[0]), w(p[1]);
    // The read end of a pipe is a valid descriptor but not a socket. It has to survive the
    // refusal, because r still owns it and will close it.
    EXPECT_EQ(closesocket(SOCKET(r.get())), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_NE(::fcntl(r.get(), F_GETFD), -1);
}

TEST_F(Winsock, NeverHandsOutSocketZero) {
    // Keeps standard input on a number of 3 or more while descriptor 0 is freed. The kernel hands
    // out the lowest free number, so a plain socket call would now return 0.
    vtapa::UniqueFd saved(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(saved);
    ::close(0);
    SOCKET s = win32::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Checks that 0 was left unused, not occupied by a leftover descriptor. It is read before
    // dup2, which fills 0 again.
    bool zero_free = ::fcntl(0, F_GETFD) == -1;
    // Standard input is restored before the checks on s, since a failing ASSERT returns at once
    // and would leave the later tests without it.
    ASSERT_EQ(::dup2(saved.get(), 0), 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_NE(s, SOCKET(0));
    EXPECT_TRUE(zero_free);
    closesocket(s);
}

TEST_F(Winsock, LastErrorBelongsToItsThread) {
    WSASetLastError(1234);
    int seen = -1;
    // The new thread must start from 0 rather than inherit 1234, and its 99 must not reach this
    // thread. Joining at once makes seen readable without a lock.
    std::thread([&] {
        seen = WSAGetLastError();
        WSASetLastError(99);
    }).join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(WSAGetLastError(), 1234);
}

// Walks the null-terminated list of pointers to four raw address bytes. They are copied out with
// memcpy because a char pointer promises no alignment, and each inet_ntoa text becomes a string
// before the next call can overwrite it. The set makes comparison independent of the resolver's
// order.
std::set<std::string> addresses_of(const hostent* h) {
    std::set<std::string> out;
    for (char** a = h->h_addr_list; *a != nullptr; ++a) {
        in_addr ia;
        std::memcpy(&ia.s_addr, *a, 4);
        out.insert(inet_ntoa(ia));
    }
    return out;
}

TEST_F(Winsock, GethostbynameResolvesThroughTheHostsFileOnEveryThread) {
    {
        // The inner scope closes the stream, and so flushes the lines, before the first lookup
        // reads the file.
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "127.0.0.5 vt-multi.test\n127.0.0.6 vt-multi.test\n127.0.0.7 vt-one.test\n";
    }
    hostent* h = gethostbyname("vt-multi.test");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_STREQ(h->h_name, "vt-multi.test");
    EXPECT_EQ(h->h_aliases[0], nullptr);
    EXPECT_EQ(addresses_of(h), (std::set<std::string>{"127.0.0.5", "127.0.0.6"}));

    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    int err = WSAGetLastError();
    // The .invalid domain is reserved and has no hosts, but the error depends on whether a name
    // server answers, so three codes are allowed.
    EXPECT_TRUE(err == WSAHOST_NOT_FOUND || err == WSATRY_AGAIN || err == WSANO_DATA) << err;

    // Each thread has its own record: another thread's lookups never change it.
    auto hammer = [](const char* name, std::set<std::string> want, bool* ok) {
        for (int i = 0; i < 300 && *ok; ++i) {
            hostent* r = gethostbyname(name);
            *ok = r != nullptr && addresses_of(r) == want && std::strcmp(r->h_name, name) == 0;
        }
    };
    bool ok1 = true, ok2 = true;
    std::thread t1(hammer, "vt-multi.test", std::set<std::string>{"127.0.0.5", "127.0.0.6"}, &ok1);
    std::thread t2(hammer, "vt-one.test", std::set<std::string>{"127.0.0.7"}, &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

TEST(WinsockText, InetAddrAcceptsTheDottedFormsOnly) {
    struct Case {
        const char* text;
        std::uint32_t host;  // host byte order; INADDR_NONE for refused texts
    } cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"10.1.2.3", 0x0A010203},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"10.1", 0x0A000001},       // last part fills the rest
        {"10.1.515", 0x0A010203},   // 16-bit last part
        {"167772161", 0x0A000001},  // one 32-bit number
        {"0x7f.1", 0x7F000001},     // hexadecimal
        {"012.0.0.1", 0x0A000001},  // octal
        {"1.2.3.4 trailing", 0x01020304},
        {"", INADDR_NONE},
        {"abc", INADDR_NONE},
        {"1.2.3.256", INADDR_NONE},
        {"1.2.3.4.5", INADDR_NONE},
        {"1.2.3.", INADDR_NONE},
        {".1.2.3", INADDR_NONE},
        {"1..2", INADDR_NONE},
        {"1.2.3.4x", INADDR_NONE},
        {"08", INADDR_NONE},
        {"0x", INADDR_NONE},
        {"4294967296", INADDR_NONE},
        {"256.1", INADDR_NONE},
        {"1.16777216", INADDR_NONE},
        {"1.2.65536", INADDR_NONE},
        {"-1.2.3.4", INADDR_NONE},
        {"example.com", INADDR_NONE},
    };
    for (const Case& c : cases) {
        std::uint32_t want = c.host == INADDR_NONE ? INADDR_NONE : ::htonl(c.host);
        EXPECT_EQ(win32::inet_addr(c.text), want) << '"' << c.text << '"';
    }
    EXPECT_EQ(win32::inet_addr(nullptr), INADDR_NONE);
}

TEST(WinsockText, InetNtoaWritesDottedTextIntoTheThreadsOwnBuffer) {
    in_addr a{win32::inet_addr("192.168.10.254")};
    char* text = inet_ntoa(a);
    EXPECT_STREQ(text, "192.168.10.254");
    std::string other;
    std::thread([&] { other = inet_ntoa(in_addr{win32::inet_addr("1.2.3.4")}); }).join();
    EXPECT_EQ(other, "1.2.3.4");
    // The pointer taken earlier must still show this thread's text after the other thread's call.
    // A further call on this thread may overwrite it, so it is checked before the next one.
    EXPECT_STREQ(text, "192.168.10.254");
    EXPECT_STREQ(inet_ntoa(in_addr{0xFFFFFFFF}), "255.255.255.255");
    // Compared with the C library's results instead of fixed numbers, so the checks hold on either
    // byte order; on a little-endian machine 0x1B79 becomes 0x791B.
    EXPECT_EQ(win32::htons(0x1B79), ::htons(0x1B79));
    EXPECT_EQ(win32::htonl(0x0A000001), ::htonl(0x0A000001));
}

}  // namespace
