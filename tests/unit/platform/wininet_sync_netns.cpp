// SPDX-License-Identifier: Apache-2.0
// The synchronous URL fetch against small servers on loopback: headers, the Date as a
// SYSTEMTIME, the body, redirects, TLS on https, the time-outs and refused input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "test_support.h"
#include "wininet_test_server.h"

namespace {

using namespace win32;
using vtapa::test::CannedReply;
using vtapa::test::CannedServer;
using vtapa::test::http_reply;

// Fetches URLs through the blocking calls and checks both what the caller gets and what the server
// received. Most tests start a canned server on loopback, open a Session with short time-outs,
// call InternetOpenUrlA, query the headers and then drain the body with read_body. Failures show
// as a null handle or a false result, with the reason in GetLastError, which has to be read before
// another call replaces it. The server is created before the URL is opened, because the open
// itself connects and waits for the answer's head.
constexpr DWORD kPageCheckFlags = 0x8408C300;
// Whatever proxy the machine names, these servers are reached directly.
const vtapa::test::ScopedEnv kNoProxy("no_proxy", std::string("*"));

// Owns one session handle. The same time-out goes to the connect, send and receive options, so a
// test of a silent server passes 300 ms while the others keep the default of 3 seconds.
struct Session {
    explicit Session(DWORD timeout_ms = 3000) {
        h = InternetOpenA("iexplore.exe", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_DATA_RECEIVE_TIMEOUT,
                             INTERNET_OPTION_DATA_SEND_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                             INTERNET_OPTION_RECEIVE_TIMEOUT})
            InternetSetOptionA(h, option, &timeout_ms, sizeof timeout_ms);
        DWORD retries = 4;
        InternetSetOptionA(h, INTERNET_OPTION_CONNECT_RETRIES, &retries, sizeof retries);
    }
    ~Session() { InternetCloseHandle(h); }
    HINTERNET h;
};

// The whole body, read in pieces of at most 4096 bytes; false when a read fails.
bool read_body(HINTERNET request, std::string* body) {
    // Success with zero bytes is the end of the body. Pieces are appended as they come, so after a
    // failed read body still holds what arrived before it, and the last error is still that of the
    // read.
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(request, buf, sizeof buf, &got)) return false;
        if (got == 0) return true;
        body->append(buf, got);
    }
}

TEST(WininetSync, FetchGivesHeadersDateAndBody) {
    const std::string reply =
        http_reply("200 OK", {"Date: Sat, 07 Mar 2009 13:46:05 GMT", "Server: test"}, "0123abcd");
    CannedServer server("127.0.0.1", 8080, CannedReply{reply});
    Session s;
    HINTERNET r = InternetOpenUrlA(s.h, "http://127.0.0.1:8080/base/index.html", nullptr, 0,
                                   kPageCheckFlags, 0);
    ASSERT_NE(r, nullptr) << GetLastError();

    SYSTEMTIME st{};
    // The length is both input and output: the buffer's size going in, the size written or needed
    // coming out. It is therefore set again before each query of another kind.
    DWORD len = sizeof st;
    ASSERT_TRUE(
        HttpQueryInfoA(r, HTTP_QUERY_DATE | HTTP_QUERY_FLAG_SYSTEMTIME, &st, &len, nullptr));
    EXPECT_EQ(st.wYear, 2009);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 7);
    // Days count from Sunday as 0, so Saturday is 6.
    EXPECT_EQ(st.wDayOfWeek, 6);
    EXPECT_EQ(st.wHour, 13);
    EXPECT_EQ(st.wMinute, 46);
    EXPECT_EQ(st.wSecond, 5);
    // An HTTP date has no fraction of a second.
    EXPECT_EQ(st.wMilliseconds, 0);

    // The raw block is the answer's head as sent; a buffer one byte short of it and its NUL
    // fails and tells the size needed.
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
    char raw[4096] = {};
    // With a head of N bytes, len goes in as N and fails, comes back as N + 1 to count the NUL, is
    // passed on unchanged to the second call, and ends as N, the length without the NUL.
    len = static_cast<DWORD>(head.size());
    EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, raw, &len, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, head.size() + 1);
    ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_RAW_HEADERS_CRLF, raw, &len, nullptr));
    EXPECT_EQ(std::string(raw), head);
    EXPECT_EQ(len, head.size());

    DWORD status = 0;
    len = sizeof status;
    ASSERT_TRUE(
        HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr));
    EXPECT_EQ(status, 200u);

    std::string body;
    EXPECT_TRUE(read_body(r, &body));
    EXPECT_EQ(body, "0123abcd");
    EXPECT_TRUE(InternetCloseHandle(r));

    // What the server saw: the path, the agent and no cache.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(requests[0].rfind("GET /base/index.html HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("User-Agent: iexplore.exe\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("Pragma: no-cache\r\n"), std::string::npos);
    // The fetch must not send cookies of its own.
    EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);
}

TEST(WininetSync, MissingOrBrokenDateFails) {
    struct Case {
        std::vector<std::string> headers;
        DWORD error;
    };
    // The two failures are told apart: an absent Date is reported as not found, while one that
    // cannot be parsed is reported as invalid.
    const Case cases[] = {
        {{}, ERROR_HTTP_HEADER_NOT_FOUND},
        {{"Date: yesterday"}, ERROR_HTTP_INVALID_HEADER},
    };
    for (const auto& c : cases) {
        CannedServer server("127.0.0.1", 8080,
                            CannedReply{http_reply("404 Not Found", c.headers, "")});
        Session s;
        HINTERNET r =
            InternetOpenUrlA(s.h, "http://127.0.0.1:8080/", nullptr, 0, kPageCheckFlags, 0);
        // An error status such as 404 is still an answer, so the open succeeds and the headers can
        // be queried.
        ASSERT_NE(r, nullptr);
        SYSTEMTIME st;
        DWORD len = sizeof st;
        EXPECT_FALSE(
            HttpQueryInfoA(r, HTTP_QUERY_DATE | HTTP_QUERY_FLAG_SYSTEMTIME, &st, &len, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        InternetCloseHandle(r);
    }
}

TEST(WininetSync, BodyIsStreamedWhole) {
    // One mebibyte takes at least 256 reads of 4096 bytes, so the body cannot pass in a single
    // piece.
    std::string big(1 << 20, '\0');
    // The letters run a, h, o, v, c and repeat every 26 bytes. As 4096 is not a multiple of 26,
    // neighbouring blocks differ, and swapped or repeated pieces show up.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    CannedServer server("127.0.0.1", 8080, CannedReply{http_reply("200 OK", {}, big)});
    Session s;
    HINTERNET r =
        InternetOpenUrlA(s.h, "http://127.0.0.1:8080/big", nullptr, 0, kPageCheckFlags, 0);
    ASSERT_NE(r, nullptr);
    std::string body;
    EXPECT_TRUE(read_body(r, &body));
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not both megabyte
    // strings.
    EXPECT_TRUE(body == big) << body.size();
    InternetCloseHandle(r);
}

// The body runs to the end of the connection: bytes past a Content-Length reach the reader.
TEST(WininetSync, BodyLongerThanItsLengthIsSeen) {
    // The header announces 4 bytes while 10 are sent; all 10 are expected back.
    CannedServer server("127.0.0.1", 8080,
                        CannedReply{http_reply("200 OK", {}, "0123456789", "4")});
    Session s;
    HINTERNET r = InternetOpenUrlA(s.h, "http://127.0.0.1:8080/", nullptr, 0, kPageCheckFlags, 0);
    ASSERT_NE(r, nullptr);
    std::string body;
    EXPECT_TRUE(read_body(r, &body));
    EXPECT_EQ(body, "0123456789");
    InternetCloseHandle(r);
}

TEST(WininetSync, RedirectsFollowTheFlags) {
    // The answer depends on the request line. The space after the path makes the match exact, and
    // /new falls through to the final 200 answer.
    CannedServer server("127.0.0.1", 8080, [](const std::string& req) {
        if (req.rfind("GET /old ", 0) == 0)
            return CannedReply{http_reply("302 Found", {"Location: /new"}, "moved")};
        if (req.rfind("GET /tls ", 0) == 0)
            return CannedReply{http_reply("301 Moved", {"Location: https://127.0.0.1:8443/"}, "")};
        return CannedReply{http_reply("200 OK", {"Date: Sun, 06 Nov 1994 08:49:37 GMT"}, "here")};
    });
    Session s;
    // Same scheme: followed; the final answer is the one seen.
    HINTERNET r =
        InternetOpenUrlA(s.h, "http://127.0.0.1:8080/old", nullptr, 0, kPageCheckFlags, 0);
    ASSERT_NE(r, nullptr);
    DWORD status = 0, len = sizeof status;
    ASSERT_TRUE(
        HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr));
    EXPECT_EQ(status, 200u);
    std::string body;
    EXPECT_TRUE(read_body(r, &body));
    EXPECT_EQ(body, "here");
    InternetCloseHandle(r);

    // Not followed when asked so: the redirect itself is the answer.
    r = InternetOpenUrlA(s.h, "http://127.0.0.1:8080/old", nullptr, 0,
                         INTERNET_FLAG_NO_AUTO_REDIRECT, 0);
    ASSERT_NE(r, nullptr);
    // Set again because the earlier query may have changed it.
    len = sizeof status;
    ASSERT_TRUE(
        HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr));
    EXPECT_EQ(status, 302u);
    body.clear();
    EXPECT_TRUE(read_body(r, &body));
    EXPECT_EQ(body, "moved");
    InternetCloseHandle(r);

    // Across schemes only when the flags allow it.
    EXPECT_EQ(InternetOpenUrlA(s.h, "http://127.0.0.1:8080/tls", nullptr, 0, 0, 0), nullptr);
    // The call passed no flags, so the step from http to https is refused with an error of its own
    // rather than followed to port 8443.
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR);
}

// https speaks TLS: the server sees a handshake, not a request, and the fetch fails.
TEST(WininetSync, HttpsUsesTls) {
    CannedServer server("127.0.0.1", 443, CannedReply{http_reply("200 OK", {}, "plain")});
    // The server does not answer the handshake, so the short time-out is what ends the open.
    Session s(300);
    EXPECT_EQ(InternetOpenUrlA(s.h, "https://127.0.0.1/", nullptr, 0, kPageCheckFlags, 0), nullptr);
    auto first = server.first_bytes();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], 0x16);
}

// The preconfigured session takes its proxy from the environment; a direct one never does.
TEST(WininetSync, ProxyFromTheEnvironment) {
    CannedServer proxy("127.0.0.1", 3128, CannedReply{http_reply("200 OK", {}, "via proxy")});
    // The file-wide no_proxy value of "*" would bypass the proxy, so both spellings are removed
    // for this test before the session is opened.
    vtapa::test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    vtapa::test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    vtapa::test::ScopedEnv http_proxy("http_proxy", std::string("http://127.0.0.1:3128"));
    Session s(300);
    // Names under .invalid are reserved and do not resolve, so an answer can come only through the
    // proxy.
    HINTERNET r = InternetOpenUrlA(s.h, "http://site.invalid/page", nullptr, 0, kPageCheckFlags, 0);
    ASSERT_NE(r, nullptr) << GetLastError();
    std::string body;
    EXPECT_TRUE(read_body(r, &body));
    EXPECT_EQ(body, "via proxy");
    InternetCloseHandle(r);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy is sent the full URL in the request line, where a server reached directly gets only
    // the path.
    EXPECT_EQ(requests[0].rfind("GET http://site.invalid/page HTTP/1.1\r\n", 0), 0u) << requests[0];

    HINTERNET direct = InternetOpenA("a", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    EXPECT_EQ(InternetOpenUrlA(direct, "http://site.invalid/page", nullptr, 0, kPageCheckFlags, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_NAME_NOT_RESOLVED);
    InternetCloseHandle(direct);
    // Still the one request from before, which shows that the direct session did not turn to the
    // proxy before failing.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(WininetSync, SilentServersTimeOut) {
    using Clock = std::chrono::steady_clock;
    {
        // Never answers: the open gives up after the receive time-out.
        CannedServer server("127.0.0.1", 8080, CannedReply{"", true});
        Session s(300);
        auto start = Clock::now();
        EXPECT_EQ(InternetOpenUrlA(s.h, "http://127.0.0.1:8080/", nullptr, 0, kPageCheckFlags, 0),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        // A loose bound: it proves that the open ends by itself, without tying the test to the
        // exact 300 ms on a slow machine.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
    {
        // Stalls in the body: what came is read, then the read fails.
        CannedServer server("127.0.0.1", 8080,
                            CannedReply{http_reply("200 OK", {}, "half", "8"), true});
        // The head announces 8 bytes but only the 4 of "half" are sent before the stall, so the
        // open succeeds and the time-out strikes during the read.
        Session s(300);
        HINTERNET r =
            InternetOpenUrlA(s.h, "http://127.0.0.1:8080/", nullptr, 0, kPageCheckFlags, 0);
        ASSERT_NE(r, nullptr);
        std::string body;
        EXPECT_FALSE(read_body(r, &body));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        EXPECT_EQ(body, "half");
        InternetCloseHandle(r);
    }
    {
        // Nobody listens.
        Session s(300);
        // A refused connection is reported as such and not as a time-out.
        EXPECT_EQ(InternetOpenUrlA(s.h, "http://127.0.0.1:8081/", nullptr, 0, kPageCheckFlags, 0),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);
    }
}

TEST(WininetSync, RefusesBadInput) {
    Session s;
    struct Case {
        const char* url;
        DWORD error;
    };
    // An unknown scheme has its own error; a missing scheme, a space, a line break or an empty
    // text makes the URL invalid. The line break matters because it would otherwise add a header
    // line to the request.
    const Case cases[] = {
        {"ftp://127.0.0.1/file", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"127.0.0.1/index.html", ERROR_INTERNET_INVALID_URL},
        {"http://127.0.0.1/a b", ERROR_INTERNET_INVALID_URL},
        {"http://127.0.0.1/a\r\nX-Injected: 1", ERROR_INTERNET_INVALID_URL},
        {"", ERROR_INTERNET_INVALID_URL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InternetOpenUrlA(s.h, c.url, nullptr, 0, 0, 0), nullptr) << c.url;
        EXPECT_EQ(GetLastError(), c.error) << c.url;
    }

    int dummy = 0;
    // The address of a plain int is not a handle the library gave out, so both calls must turn it
    // away instead of using what lies behind it.
    EXPECT_EQ(InternetOpenUrlA(&dummy, "http://127.0.0.1/", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(InternetCloseHandle(&dummy));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    DWORD v = 1;
    // The option takes a whole DWORD of 4 bytes, so a length of 2 is refused.
    EXPECT_FALSE(InternetSetOptionA(s.h, INTERNET_OPTION_CONNECT_TIMEOUT, &v, 2));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_BAD_OPTION_LENGTH);
    EXPECT_FALSE(InternetSetOptionA(s.h, 9999, &v, sizeof v));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);

    // A session is not a request.
    char buf[64];
    DWORD len = sizeof buf;
    EXPECT_FALSE(HttpQueryInfoA(s.h, HTTP_QUERY_RAW_HEADERS_CRLF, buf, &len, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

}  // namespace
