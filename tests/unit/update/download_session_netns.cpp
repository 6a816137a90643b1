// SPDX-License-Identifier: Apache-2.0
// The download session against small servers of our own: what a fetch accepts, what it
// refuses and what it leaves in the file, the waits it gives up after, cancel and progress.
#include "update/download_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "../platform/wininet_test_server.h"
#include "platform/win32.h"
#include "test_support.h"

namespace {

using namespace vtapa;
using test::CannedReply;
using test::CannedServer;
using test::http_reply;

constexpr const char* kHost = "127.0.0.2";
// Whatever proxy the machine names, these servers are reached directly.
const vtapa::test::ScopedEnv kNoProxy("no_proxy", std::string("*"));

struct Fetched {
    int result;
    int bytes;
    std::string file;
};

Fetched fetch(std::uint16_t port, const char* object, int retries = 30,
              TransferControl* control = nullptr) {
    test::TempDir dir;
    const std::string path = dir.file("out");
    auto out = AtomicFile::create(path, FileMode::kOwnerOnly);
    EXPECT_TRUE(out);
    DownloadSession s;
    download_initialise(&s);
    Fetched f{-2, -2, {}};
    if (download_connect(&s, kHost, port) == 0)
        f.result = download_fetch(&s, port, object, 30000, retries, &*out, &f.bytes, control);
    download_disconnect(&s);
    download_close(&s);
    // Kept whatever the result, to see what arrived.
    EXPECT_TRUE(out->commit());
    auto bytes = test::read_all(path);
    f.file.assign(bytes.begin(), bytes.end());
    return f;
}

TEST(DownloadSession, WholeBodyOfItsLengthOnly) {
    struct Case {
        const char* what;
        std::string reply;
        int result;
        std::string written;
    };
    const std::string pad_to_4094 =
        "X-Pad: " + std::string(4094 - std::string("HTTP/1.1 200 OK\r\nX-Pad: \r\n"
                                                   "Content-Length: 5\r\nConnection: close\r\n\r\n")
                                           .size(),
                                'p');
    const Case cases[] = {
        {"200", http_reply("200 OK", {}, "0123456789"), 0, "0123456789"},
        {"404", http_reply("404 Not Found", {}, "missing"), -1, ""},
        {"304", http_reply("304 Not Modified", {}, "", ""), -1, ""},
        {"no length", http_reply("200 OK", {}, "abc", ""), -1, "abc"},
        {"length 0", http_reply("200 OK", {}, "", "0"), -1, ""},
        {"shorter", http_reply("200 OK", {}, "abc", "5"), -1, "abc"},
        {"longer", http_reply("200 OK", {}, "abcdefg", "5"), -1, "abcdefg"},
        {"header of 4094", http_reply("200 OK", {pad_to_4094}, "fits!"), 0, "fits!"},
        {"header of 4095", http_reply("200 OK", {pad_to_4094 + "p"}, "fits!"), -1, ""},
        {"header over 4095", http_reply("200 OK", {"X-Pad: " + std::string(5000, 'p')}, "big"), -1,
         ""},
    };
    for (const auto& c : cases) {
        CannedServer server(kHost, 80, CannedReply{c.reply});
        Fetched f = fetch(80, "/serverlist/ktco.ktd");
        EXPECT_EQ(f.result, c.result) << c.what;
        EXPECT_EQ(f.file, c.written) << c.what;
        EXPECT_EQ(f.bytes, static_cast<int>(c.written.size())) << c.what;
    }
}

TEST(DownloadSession, LargeBodyInChunks) {
    std::string body(20000, 'z');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
    CannedServer server(kHost, 80, CannedReply{http_reply("200 OK", {}, body)});
    Fetched f = fetch(80, "/big");
    EXPECT_EQ(f.result, 0);
    EXPECT_TRUE(f.file == body);
}

TEST(DownloadSession, RequestCarriesAgentAndNoCache) {
    CannedServer server(kHost, 80, CannedReply{http_reply("200 OK", {}, "v")});
    ASSERT_EQ(fetch(80, "/serverlist/sudatlst.ktd").result, 0);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    EXPECT_EQ(r.rfind("GET /serverlist/sudatlst.ktd HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("User-Agent: " + client_agent() + "\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("Pragma: no-cache\r\n"), std::string::npos) << r;
}

// Port 443 speaks TLS; the server here does not, so the fetch fails.
TEST(DownloadSession, Port443UsesTls) {
    CannedServer server(kHost, 443, CannedReply{http_reply("200 OK", {}, "plain")});
    EXPECT_EQ(fetch(443, "/x", 2).result, -1);
    auto first = server.first_bytes();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0], 0x16);
}

TEST(DownloadSession, GivesUpWithinItsWaits) {
    using Clock = std::chrono::steady_clock;
    {
        // Never answers: 150 waits of 30 ms for the send, then the fetch fails.
        CannedServer server(kHost, 80, CannedReply{"", true});
        auto start = Clock::now();
        EXPECT_EQ(fetch(80, "/silent").result, -1);
        auto spent = Clock::now() - start;
        EXPECT_GE(spent, std::chrono::milliseconds(4500));
        EXPECT_LT(spent, std::chrono::seconds(30));
    }
    {
        // Stalls in the body: what came is written, then the wait for more runs out.
        CannedServer server(kHost, 80, CannedReply{http_reply("200 OK", {}, "half", "8"), true});
        Fetched f = fetch(80, "/stall", 2);
        EXPECT_EQ(f.result, -1);
        EXPECT_EQ(f.file, "half");
    }
    {
        // Nobody listens: the failed request is seen only as a time-out.
        Fetched f = fetch(81, "/nobody", 2);
        EXPECT_EQ(f.result, -1);
        // Retries of 0 give no attempt at all.
        CannedServer server(kHost, 80, CannedReply{http_reply("200 OK", {}, "v")});
        EXPECT_EQ(fetch(80, "/none", 0).result, -1);
        EXPECT_TRUE(server.requests().empty());
    }
}

struct Progress {
    std::vector<std::pair<int, int>> calls;
    TransferControl* control = nullptr;
    int cancel_after = -1;  // bytes after which the progress callback cancels
};

void on_progress(std::int32_t done, std::int32_t expected, std::uintptr_t user) {
    auto* p = reinterpret_cast<Progress*>(user);
    p->calls.emplace_back(done, expected);
    if (p->cancel_after >= 0 && done >= p->cancel_after) {
        std::lock_guard<std::mutex> hold(*p->control->lock);
        p->control->cancel = 1;
    }
}

TEST(DownloadSession, ControlRecordCancelsAndReports) {
    const std::string body(10000, 'b');
    CannedServer server(kHost, 80, CannedReply{http_reply("200 OK", {}, body)});
    std::mutex lock;

    Progress p;
    TransferControl control{&lock, 0, 0, on_progress, reinterpret_cast<std::uintptr_t>(&p)};
    p.control = &control;
    Fetched f = fetch(80, "/whole", 30, &control);
    EXPECT_EQ(f.result, 0);
    const std::vector<std::pair<int, int>> expected = {
        {0, 10000}, {4096, 10000}, {8192, 10000}, {10000, 10000}};
    EXPECT_EQ(p.calls, expected);

    // Cancelled after the first chunk: that chunk is written, nothing more.
    Progress q;
    TransferControl cancelling{&lock, 0, 0, on_progress, reinterpret_cast<std::uintptr_t>(&q)};
    q.control = &cancelling;
    q.cancel_after = 1;
    f = fetch(80, "/cancelled", 30, &cancelling);
    EXPECT_EQ(f.result, -1);
    EXPECT_EQ(f.file.size(), 4096u);

    // Cancelled before it starts: no request at all. Without a lock nothing cancels.
    const auto before = server.requests().size();
    TransferControl stopped{&lock, 1, 0, nullptr, 0};
    EXPECT_EQ(fetch(80, "/never", 30, &stopped).result, -1);
    EXPECT_EQ(server.requests().size(), before);
    TransferControl no_lock{nullptr, 1, 0, nullptr, 0};
    EXPECT_EQ(fetch(80, "/anyway", 30, &no_lock).result, 0);
}

TEST(DownloadSession, ConnectRefusesBadHostsAndReconnects) {
    DownloadSession s;
    download_initialise(&s);
    EXPECT_EQ(download_connect(&s, "evil/host?", 80), -1);
    // A second connect replaces what the first left.
    CannedServer server(kHost, 80, CannedReply{http_reply("200 OK", {}, "v")});
    ASSERT_EQ(download_connect(&s, kHost, 80), 0);
    ASSERT_EQ(download_connect(&s, kHost, 80), 0);
    EXPECT_NE(s.completion_event, nullptr);
    EXPECT_EQ(download_disconnect(&s), 0);
    EXPECT_EQ(s.connection, nullptr);
    EXPECT_NE(s.internet, nullptr);
    download_close(&s);
    EXPECT_EQ(s.internet, nullptr);
    EXPECT_EQ(s.completion_event, nullptr);
}

}  // namespace
