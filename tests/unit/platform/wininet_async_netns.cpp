// SPDX-License-Identifier: Apache-2.0
// The asynchronous session: pending calls, completions through the status callback from the
// worker, failures that complete with a zero result, closing while a call is pending.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "test_support.h"
#include "wininet_test_server.h"

namespace {

using namespace win32;
using namespace std::chrono_literals;
using vtapa::test::CannedReply;
using vtapa::test::CannedServer;
using vtapa::test::http_reply;

// Drives the asynchronous session the way a client does: a call returns at once with
// ERROR_IO_PENDING, and its outcome arrives later through on_status on another thread.
// AsyncSession passes the address of its Completions as the context value, on_status queues each
// result there, and the test takes them out with next(). Every pending call has to be matched by
// one next() before the following call, or results would be credited to the wrong call.
constexpr DWORD kFetchFlags = 0x84000100;
// Whatever proxy the machine names, these servers are reached directly.
const vtapa::test::ScopedEnv kNoProxy("no_proxy", std::string("*"));

// Collects the completions the callback reports; the context value points at it.
struct Completions {
    // Guards the three lists, which the callback fills on its own thread while the test waits in
    // next().
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<INTERNET_ASYNC_RESULT> results;
    // Unlike results, handles and threads are never shortened, so index 0 still describes the
    // first completion after next() has taken its result.
    std::vector<HINTERNET> handles;
    std::vector<std::thread::id> threads;

    // Takes the oldest result, or gives nullopt when none comes within the wait. The predicate
    // looks at the list first, so a completion that arrived before the call is not missed.
    std::optional<INTERNET_ASYNC_RESULT> next(std::chrono::milliseconds wait = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, wait, [this] { return !results.empty(); })) return std::nullopt;
        auto r = results.front();
        results.erase(results.begin());
        return r;
    }
};

void on_status(HINTERNET handle, std::uintptr_t context, DWORD status, LPVOID info, DWORD length) {
    // Other notifications carry different data behind info; checking both the status and the
    // length keeps the cast below to the one structure it fits.
    if (status != INTERNET_STATUS_REQUEST_COMPLETE || length != sizeof(INTERNET_ASYNC_RESULT))
        return;
    auto* c = reinterpret_cast<Completions*>(context);
    std::lock_guard<std::mutex> lock(c->mutex);
    // The result is stored by value, so the test can read it after the callback has returned.
    c->results.push_back(*static_cast<INTERNET_ASYNC_RESULT*>(info));
    c->handles.push_back(handle);
    c->threads.push_back(std::this_thread::get_id());
    c->cv.notify_all();
}

// Owns the three handles and the completions they report to. The destructor closes the handles in
// its body, before the member done is destroyed, so the context pointer outlives them.
struct AsyncSession {
    AsyncSession() {
        internet = InternetOpenA("agent/1", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr,
                                 INTERNET_FLAG_ASYNC);
        EXPECT_EQ(InternetSetStatusCallback(internet, on_status), nullptr);
    }
    ~AsyncSession() {
        // Closed from the innermost outwards: request, connection, session. A test that closes the
        // request itself must set it to nullptr to keep it from being closed twice here.
        if (request) InternetCloseHandle(request);
        if (connection) InternetCloseHandle(connection);
        InternetCloseHandle(internet);
    }
    // Connects, opens and sends; true when the send is pending as it must be.
    bool send(const char* host, INTERNET_PORT port, const char* object, DWORD flags = kFetchFlags) {
        auto ctx = reinterpret_cast<std::uintptr_t>(&done);
        connection =
            InternetConnectA(internet, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, ctx);
        if (!connection) return false;
        request =
            HttpOpenRequestA(connection, "GET", object, nullptr, nullptr, nullptr, flags, ctx);
        if (!request) return false;
        // The last error is read straight after the send, before another call can change it. A
        // send that succeeds at once also makes this return false, as no completion would then be
        // due.
        return !HttpSendRequestA(request, nullptr, 0, nullptr, 0) &&
               GetLastError() == ERROR_IO_PENDING;
    }
    // Reads the body as the download session does: query, wait when pending, read.
    bool read_body(std::string* body) {
        for (;;) {
            DWORD available = 0;
            // When the query is pending, available is filled in by the time its completion
            // arrives, so it is looked at only after next() has given a non-zero result. A count
            // of zero marks the end of the body.
            if (!InternetQueryDataAvailable(request, &available, 0, 0)) {
                if (GetLastError() != ERROR_IO_PENDING) return false;
                auto r = done.next();
                if (!r || r->dwResult == 0) return false;
            }
            if (available == 0) return true;
            char buf[4096];
            DWORD got = 0;
            // The request is capped at the buffer size; with 10000 bytes available the first read
            // asks for 4096 and the loop queries again for the rest.
            if (!InternetReadFile(request, buf, std::min<DWORD>(available, sizeof buf), &got)) {
                if (GetLastError() != ERROR_IO_PENDING) return false;
                auto r = done.next();
                if (!r || r->dwResult == 0) return false;
            }
            body->append(buf, got);
        }
    }
    Completions done;
    HINTERNET internet = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
};

TEST(WininetAsync, SendQueryReadCompleteThroughTheCallback) {
    // The announced length of 12 covers both parts: 6 bytes of "first-" and 6 of "second".
    CannedReply reply{http_reply("200 OK", {}, "first-", "12"), false, "second"};
    CannedServer server("127.0.0.1", 8080, reply);
    AsyncSession s;
    ASSERT_TRUE(s.send("127.0.0.1", 8080, "/serverlist/ktco.ver"));
    auto sent = s.done.next();
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->dwResult, 0u);
    EXPECT_EQ(s.done.handles.at(0), s.request);
    EXPECT_NE(s.done.threads.at(0), std::this_thread::get_id());

    char raw[4096] = {};
    // One byte less than the zeroed buffer, so raw stays terminated whatever is written.
    DWORD len = 4095;
    ASSERT_TRUE(HttpQueryInfoA(s.request, HTTP_QUERY_RAW_HEADERS_CRLF, raw, &len, nullptr));
    EXPECT_EQ(std::string(raw), reply.bytes.substr(0, reply.bytes.find("\r\n\r\n") + 4));

    // The second half comes later: the query for it is left pending and completes.
    std::string body;
    EXPECT_TRUE(s.read_body(&body));
    EXPECT_EQ(body, "first-second");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /serverlist/ktco.ver HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", 0),
              0u)
        << requests[0];
    EXPECT_NE(requests[0].find("User-Agent: agent/1\r\n"), std::string::npos);
}

// A request that fails completes with a zero result and the error.
TEST(WininetAsync, FailureCompletesWithZero) {
    // No server is started on port 8081, yet the send must still be pending first; the refusal
    // shows only in the completion.
    AsyncSession s;
    ASSERT_TRUE(s.send("127.0.0.1", 8081, "/nothing"));
    auto r = s.done.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dwResult, 0u);
    EXPECT_EQ(r->dwError, ERROR_INTERNET_CANNOT_CONNECT);
}

// Closing a request whose send is pending returns at once, and its completion never comes.
TEST(WininetAsync, CloseEndsAPendingCall) {
    CannedServer server("127.0.0.1", 8080, CannedReply{"", true});
    AsyncSession s;
    ASSERT_TRUE(s.send("127.0.0.1", 8080, "/silent"));
    // No result within 300 ms shows that the send is still pending when the handle is closed.
    EXPECT_FALSE(s.done.next(300ms));
    EXPECT_TRUE(InternetCloseHandle(s.request));
    s.request = nullptr;
    EXPECT_FALSE(s.done.next(300ms));
}

TEST(WininetAsync, SecureFlagSpeaksTls) {
    CannedServer server("127.0.0.1", 443, CannedReply{http_reply("200 OK", {}, "plain")});
    AsyncSession s;
    // The server never answers the handshake; the time-out ends it.
    DWORD timeout = 300;
    ASSERT_TRUE(
        InternetSetOptionA(s.internet, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout));
    ASSERT_TRUE(s.send("127.0.0.1", 443, "/x", kFetchFlags | INTERNET_FLAG_SECURE));
    auto r = s.done.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dwResult, 0u);
    auto first = server.first_bytes();
    ASSERT_FALSE(first.empty());
    // A TLS client opens with a handshake record, whose first byte is 0x16; a plain request would
    // begin with the "G" of GET.
    EXPECT_EQ(first[0], 0x16);
}

TEST(WininetAsync, RefusesBadHandlesAndInput) {
    AsyncSession s;
    // Host texts that would change what the URL names.
    for (const char* host : {"", "evil.example/x?", "user@host", "host:80", "a b", "h\r\nX: 1"}) {
        // The context 1 is not the address of a Completions, so these calls must fail without
        // reporting a completion to on_status.
        EXPECT_EQ(
            InternetConnectA(s.internet, host, 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 1),
            nullptr)
            << host;
    }
    // The session handle is valid but of the wrong kind, since a request can be opened only on a
    // connection.
    EXPECT_EQ(HttpOpenRequestA(s.internet, "GET", "/", nullptr, nullptr, nullptr, 0, 1), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);

    HINTERNET c = InternetConnectA(s.internet, "127.0.0.1", 8081, nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(HttpOpenRequestA(c, "GET", "/a b", nullptr, nullptr, nullptr, 0, 1), nullptr);
    // Context 0 asks for no callbacks in WinINet; on_status would otherwise use it as a pointer.
    HINTERNET r = HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(r, nullptr);
    DWORD n = 0;
    // There is no answer to query before the request has been sent.
    EXPECT_FALSE(InternetQueryDataAvailable(r, &n, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    // A request can be sent only once, so the second attempt is refused for its state, whatever
    // becomes of the first.
    EXPECT_FALSE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    EXPECT_TRUE(InternetCloseHandle(r));
    EXPECT_TRUE(InternetCloseHandle(c));
    // The connection was closed just above, so its old handle value must no longer be accepted.
    EXPECT_EQ(InternetSetStatusCallback(c, on_status), INTERNET_INVALID_STATUS_CALLBACK);
}

}  // namespace
