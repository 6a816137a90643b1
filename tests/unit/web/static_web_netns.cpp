// SPDX-License-Identifier: Apache-2.0
// The static web server on 127.0.0.7 in the test's own network namespace: files with their
// headers, HEAD, what is refused (missing, outside the root, malformed, other methods), the
// request and connection bounds, and the library's own synchronous fetch reading a file and
// the server's clock from it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "listening_socket.h"
#include "platform/win32.h"
#include "test_support.h"
#include "web/static_web.h"

namespace vtapa {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a real StaticWebServer over a scratch folder and checks the bytes it sends back. The
// fixture builds a www tree with a sibling folder outside it, and start() binds a free port and
// returns it. From there a test sends raw request text with ask(), which reads until the server
// closes, and parse() turns that text into an Answer. Limits go into StaticWebOptions before
// start(), while idle or slow clients are played with plain sockets. The tests skip unless
// VTAPA_IN_NETNS is set.
constexpr const char* kAddress = "127.0.0.7";
// Written into a fixed mtime of every served file, so Last-Modified has a known text.
constexpr std::time_t kModified = 784111777;
// The same instant as kModified, in HTTP date form; the two must change together or the
// last-modified checks fail.
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
// Searched for in the raw answers to refused requests, so it must not be text that an error page
// could contain by itself.
constexpr const char* kOutside = "the outside file";

// Gives a connected blocking socket that the caller must close, or -1. A socket whose connect
// fails is closed here, so -1 leaves nothing to release.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, kAddress, &a.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Everything the server sends until it closes (at most 10 s).
std::string read_to_end(int fd) {
    std::string got;
    char buf[65536];
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The deadline ends the wait without reporting it: a server that keeps the connection open
    // yields whatever arrived, and callers that care about promptness measure the time themselves.
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 100 ms slices brings the loop back to its deadline check when the server is
        // silent; a blocking recv alone could hang the test.
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An orderly close (0) and an error such as a reset (-1) both end the answer, and the
        // bytes received before it are kept.
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

std::string ask(std::uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    // This text does not begin with "HTTP/1.1 ", so parse() makes it status 0 and the caller's
    // status check fails.
    if (fd < 0) return "(no connection)";
    std::size_t sent = 0;
    while (sent < request.size()) {
        // The server may refuse and close while a long request is still being sent. MSG_NOSIGNAL
        // turns the resulting SIGPIPE, which would kill the test program, into an error return;
        // the loop then stops and the answer is still read.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += std::size_t(n);
    }
    std::string answer = read_to_end(fd);
    ::close(fd);
    return answer;
}

// One parsed response. Status 0 means that the text was not a complete HTTP/1.1 response head.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Splits at the first blank line: the status and headers come from before it, the body is
// everything after it, unchecked against Content-Length.
Answer parse(const std::string& raw) {
    Answer a;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
    // "HTTP/1.1 " is 9 characters long and atoi stops at the first non-digit, so "HTTP/1.1 404 Not
    // Found" gives 404.
    a.status = std::atoi(raw.c_str() + 9);
    std::size_t pos = raw.find("\r\n") + 2;
    // The last header's line end is the one at end, which puts pos at end + 2 and stops the loop.
    // A head without headers starts there already.
    while (pos < end) {
        std::size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        std::size_t colon = line.find(": ");
        std::string name = line.substr(0, colon);
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        // A line without ": " is stored whole as a name with an empty value. When a name repeats,
        // the last value wins.
        a.headers[name] = colon == std::string::npos ? "" : line.substr(colon + 2);
        pos = eol + 2;
    }
    a.body = raw.substr(end + 4);
    return a;
}

// The target goes in exactly as given, with no escaping, so that a case can send a broken or
// hostile path.
std::string get(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: web.test\r\nUser-Agent: test\r\n\r\n";
}

// Seconds since 1970 of an HTTP date; -1 when it does not read.
long long seconds_of(const std::string& date) {
    std::tm tm{};
    // strptime returns where it stopped reading; anything left over after "GMT" makes the date
    // invalid.
    const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return -1;
    // timegm takes the fields as UTC. mktime would shift them by the machine's time zone.
    return (long long)::timegm(&tm);
}

// Builds the served tree afresh for each test. The server is not started here, because tests set
// their own limits and may add files first.
class StaticWeb : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no server is started outside
        // the namespace.
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
        namespace fs = std::filesystem;
        fs::create_directories(root() + "/d/e");
        fs::create_directories(root() + "/empty");
        // A sibling of www, hence exactly what "../outside" reaches from the root.
        fs::create_directories(dir_.file("outside"));
        add("a.txt", "plain text\n");
        add("index.html", "<p>root</p>");
        add("page.HTM", "<p>page</p>");
        // The explicit length is needed: the content begins with a NUL, which would end a plain C
        // string at length 0.
        add("blob.bin", std::string("\0\1\2\3", 4));
        add("noext", "x");
        add("d/index.html", "<p>d</p>");
        add("d/e/deep file.txt", "deep");
        test::write_text(dir_.file("outside/secret.txt"), kOutside);
        // A relative link is resolved from the folder that holds it, so this one leads from www to
        // the sibling folder.
        fs::create_symlink("../outside/secret.txt", root() + "/escape");
        fs::create_symlink(dir_.file("outside/secret.txt"), root() + "/escape-absolute");
        fs::create_symlink("../outside", root() + "/escape-dir");
        fs::create_symlink("d/e/deep file.txt", root() + "/inside");
        // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
        // here; the server has to answer 404 instead of hanging on it.
        ASSERT_EQ(::mkfifo((root() + "/fifo").c_str(), 0600), 0);
    }

    std::string root() const { return dir_.file("www"); }

    void add(const std::string& name, const std::string& content) {
        const std::string path = root() + "/" + name;
        test::write_text(path, content);
        const timespec times[2] = {{kModified, 0}, {kModified, 0}};
        // A failed ASSERT leaves only add(), not the calling test, which goes on with the failure
        // recorded.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Root, address and port are overwritten whatever the caller set; the limits in o are kept.
    // Port 0 asks for a free port, so the real number has to come from the server.
    std::uint16_t start(StaticWebOptions o = {}) {
        o.root = root();
        o.address = kAddress;
        o.port = 0;
        std::string error;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(server_.start(o, error)) << error;
        return server_.port();
    }

    // Declared before server_ and so destroyed after it: the served folder outlives the server.
    test::TempDir dir_;
    StaticWebServer server_;
};

TEST_F(StaticWeb, ServesFilesWithTheirHeaders) {
    const std::uint16_t port = start();
    EXPECT_EQ(server_.serving_text(),
              "serving " + root() + " on http://127.0.0.7:" + std::to_string(port) + "/");
    struct Case {
        const char* target;
        std::string body;
        const char* type;
    };
    // These targets fix how a path is read: an extension counts in either case, a folder gives its
    // index.html, empty and "." segments vanish, escapes are decoded and the query is dropped. The
    // type follows the requested name, so "/inside" is octet-stream although the link leads to a
    // .txt file.
    const Case cases[] = {
        {"/a.txt", "plain text\n", "text/plain"},
        {"/page.HTM", "<p>page</p>", "text/html"},
        {"/blob.bin", std::string("\0\1\2\3", 4), "application/octet-stream"},
        {"/noext", "x", "application/octet-stream"},
        {"/", "<p>root</p>", "text/html"},
        {"/d", "<p>d</p>", "text/html"},
        {"//d/./", "<p>d</p>", "text/html"},
        {"/d/e/deep%20file%2Etxt?query=1", "deep", "text/plain"},
        {"/inside", "deep", "application/octet-stream"},  // a link that stays inside
        {"http://web.test/a.txt", "plain text\n", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Taken before the request. The checks below allow 1 s under it for rounding and 5 s over
        // it for a slow run; an unreadable date is -1 and fails the lower one.
        const long long now = (long long)std::time(nullptr);
        Answer a = parse(ask(port, get(c.target)));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.headers["content-length"], std::to_string(c.body.size()));
        EXPECT_EQ(a.headers["content-type"], c.type);
        EXPECT_EQ(a.headers["last-modified"], kModifiedText);
        EXPECT_EQ(a.headers["connection"], "close");
        const long long date = seconds_of(a.headers["date"]);
        EXPECT_GE(date, now - 1) << a.headers["date"];
        EXPECT_LE(date, now + 5) << a.headers["date"];
    }
}

TEST_F(StaticWeb, HeadGivesTheHeadersAlone) {
    const std::uint16_t port = start();
    const std::string raw = ask(port, get("/a.txt", "HEAD"));
    Answer a = parse(raw);
    EXPECT_EQ(a.status, 200);
    // The length of the body a GET would bring: "plain text" is 10 bytes and the newline makes 11.
    EXPECT_EQ(a.headers["content-length"], "11");
    EXPECT_EQ(a.headers["content-type"], "text/plain");
    EXPECT_EQ(a.body, "");
    // The raw text must end right at the blank line, 4 bytes after its start.
    EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4);
    // A refusal of a HEAD carries no body either.
    Answer missing = parse(ask(port, get("/nothing", "HEAD")));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");
}

TEST_F(StaticWeb, RefusesWhatItMustNotServe) {
    const std::uint16_t port = start();
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // A request that breaks the syntax or whose decoded path contains ".." or a NUL gets 400. A
    // well-formed path with nothing to serve gets 404, and links leading out of the root answer
    // just like a missing file. The escaped cases matter because the check has to see the decoded
    // path: "/d%2f..%2f..%2foutside" becomes "/d/../../outside", one level above the root.
    const Case cases[] = {
        {"missing file", get("/nothing.txt"), 404},
        {"folder without index", get("/empty/"), 404},
        {"below a file", get("/a.txt/x"), 404},
        {"fifo", get("/fifo"), 404},
        {"dot-dot", get("/../outside/secret.txt"), 400},
        {"escaped dot-dot", get("/%2e%2E/outside/secret.txt"), 400},
        {"dot-dot deeper down", get("/d/e/%2e%2e/%2e%2e/%2e%2e/outside/secret.txt"), 400},
        {"escaped slash and dot-dot", get("/d%2f..%2f..%2foutside/secret.txt"), 400},
        {"relative link out", get("/escape"), 404},
        {"absolute link out", get("/escape-absolute"), 404},
        {"through a folder link out", get("/escape-dir/secret.txt"), 404},
        {"NUL", get("/a.txt%00.html"), 400},
        {"broken escape", get("/a%2"), 400},
        {"not hexadecimal", get("/a%zz"), 400},
        {"no slash", get("a.txt"), 400},
        {"garbage", "garbage\r\n\r\n", 400},
        {"no version", "GET /a.txt\r\n\r\n", 400},
        {"other version", "GET /a.txt HTTP/2.0\r\n\r\n", 400},
        {"two blanks", "GET  /a.txt HTTP/1.1\r\n\r\n", 400},
        {"header without colon", "GET /a.txt HTTP/1.1\r\nHost web.test\r\n\r\n", 400},
        {"blank before colon", "GET /a.txt HTTP/1.1\r\nHost : web.test\r\n\r\n", 400},
        {"control byte in target", "GET /a\x01.txt HTTP/1.1\r\n\r\n", 400},
        {"POST", get("/a.txt", "POST"), 405},
        {"DELETE", get("/a.txt", "DELETE"), 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string raw = ask(port, c.request);
        Answer a = parse(raw);
        EXPECT_EQ(a.status, c.status) << raw;
        EXPECT_EQ(a.headers["connection"], "close");
        // Looks through the whole raw answer, so the outside file's text is caught even under the
        // right status.
        EXPECT_EQ(raw.find(kOutside), std::string::npos);
        if (c.status == 405) {
            EXPECT_EQ(a.headers["allow"], "GET, HEAD");
        }
    }
    // Bare LF line ends are a request like any other.
    EXPECT_EQ(parse(ask(port, "GET /a.txt HTTP/1.0\nHost: web.test\n\n")).status, 200);
}

TEST_F(StaticWeb, BoundsTheRequestHeadAndItsTime) {
    StaticWebOptions o;
    // Short, to keep the 408 part quick, yet each padded head below must also arrive within it.
    o.timeout_ms = 300;
    const std::uint16_t port = start(o);
    // A head of exactly 8 KiB is served; one byte more is refused.
    const std::string start_line = "GET /a.txt HTTP/1.1\r\n";
    auto head_of = [&](std::size_t size) {
        // The frame is 32 bytes, 21 of request line and 11 around the padding, so a head of 8192
        // has 8160 times 'p'. A size below 32 would wrap around.
        const std::string frame = start_line + "X-Pad: \r\n\r\n";
        return start_line + "X-Pad: " + std::string(size - frame.size(), 'p') + "\r\n\r\n";
    };
    ASSERT_EQ(head_of(8192).size(), 8192u);
    EXPECT_EQ(parse(ask(port, head_of(8192))).status, 200);
    EXPECT_EQ(parse(ask(port, head_of(8193))).status, 431);
    EXPECT_EQ(parse(ask(port, head_of(100000))).status, 431);

    // A client that never finishes its request is answered 408 after the time-out.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET /a.txt HTTP/1.1\r\n", 21, MSG_NOSIGNAL), 21);
    const auto begin = Clock::now();
    Answer a = parse(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(a.status, 408);
    // Well under the 10 s after which read_to_end gives up, so a server that does not time out
    // cannot pass.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
}

TEST_F(StaticWeb, BoundsTheConnectionsAndStopsPromptly) {
    StaticWebOptions o;
    o.max_connections = 2;
    const std::uint16_t port = start(o);
    // Two clients that say nothing hold both places; the third is turned away at once.
    int idle[2];
    for (int& fd : idle) {
        fd = connect_to(port);
        ASSERT_GE(fd, 0);
        // An unfinished request keeps the connection waiting for the rest of its head, and so
        // keeps its place taken.
        ASSERT_EQ(::send(fd, "GET", 3, MSG_NOSIGNAL), 3);
    }
    EXPECT_EQ(parse(ask(port, get("/a.txt"))).status, 503);
    for (int fd : idle) ::close(fd);
    int status = 0;
    // The server notices the closed clients in its own time, so the request is repeated, up to 40
    // times with 50 ms before each, about 2 s in all.
    for (int i = 0; i < 40 && status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = parse(ask(port, get("/a.txt"))).status;
    }
    EXPECT_EQ(status, 200);

    // Stopping ends a connection that waits for its request, without its 10 s time-out.
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Gives the server time to accept the connection, so that stop() meets one already being
    // waited on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto begin = Clock::now();
    server_.stop();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
    ::close(fd);
}

// Per source: a host that holds its share of places gets 503, another host is served. A
// client that dribbles its head, or takes the answer too slowly, is cut at the minimum
// rate, long before the head's time-out or the request's deadline.
TEST_F(StaticWeb, BoundsEachSourceAndTheTransferRate) {
    StaticWebOptions o;
    o.max_per_source = 2;
    // Both time limits are set far beyond the test's length, which leaves the minimum rate as the
    // reason for a cut.
    o.timeout_ms = 60000;
    o.request_ms = 60000;
    o.min_rate = 16 * 1024 * 1024;  // more than the socket buffers take in the grace
    // The file has to exceed what the socket buffers can hold, or the server could hand over
    // everything to a client that reads nothing.
    add("large.bin", std::string(32 * 1024 * 1024, 'L'));
    const std::uint16_t port = start(o);
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(test::connect_from("127.0.0.70", kAddress, port));
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(::send(held.back(), "G", 1, MSG_NOSIGNAL), 1);
    }
    // Sends nothing at all: the 503 depends on the source address and does not wait for a request.
    const int third = test::connect_from("127.0.0.70", kAddress, port);
    ASSERT_GE(third, 0);
    EXPECT_EQ(parse(read_to_end(third)).status, 503);
    ::close(third);
    EXPECT_EQ(parse(ask(port, get("/a.txt"))).status, 200) << "another source is served";

    // The two held connections sent one byte: cut with 408 after the grace.
    const auto begin = Clock::now();
    // Both connections run out their grace at the same time, so reading them one after the other
    // does not double the wait.
    for (int fd : held) {
        EXPECT_EQ(parse(read_to_end(fd)).status, 408);
        ::close(fd);
    }
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(8));

    // A reader that takes nothing of a large answer is cut too.
    const int reader = connect_to(port);
    ASSERT_GE(reader, 0);
    const std::string request = get("/large.bin");
    ASSERT_EQ(::send(reader, request.data(), request.size(), MSG_NOSIGNAL),
              ssize_t(request.size()));
    // Nothing is read during these seconds, so the buffers fill and the server's sending stalls
    // below the minimum rate.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::size_t got = 0;
    char buf[65536];
    for (ssize_t n; (n = ::recv(reader, buf, sizeof buf, 0)) > 0;) got += std::size_t(n);
    ::close(reader);
    // A complete answer would be the 32 MiB body plus its headers, so any count under 32 MiB shows
    // a cut.
    EXPECT_LT(got, 32u * 1024 * 1024) << "the answer was cut short";
}

// The page check's fetch: the Date header as a SYSTEMTIME and a body of several pieces.
TEST_F(StaticWeb, LibraryFetchReadsTheFileAndTheDate) {
    std::string big(300000, '\0');
    // The pattern repeats every 251 bytes, which does not divide the 4096-byte pieces read below:
    // each piece starts 80 places further on, so a lost, doubled or swapped piece changes the
    // result.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
    add("d/e/big.bin", big);
    const std::uint16_t port = start();

    using namespace win32;
    HINTERNET session =
        InternetOpenA("iexplore.exe", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    const std::string url = "http://127.0.0.7:" + std::to_string(port) + "/d/e/big.bin";
    const std::time_t before = std::time(nullptr);
    HINTERNET request = InternetOpenUrlA(session, url.c_str(), nullptr, 0, 0x8408C300, 0);
    ASSERT_NE(request, nullptr) << GetLastError();

    SYSTEMTIME st{};
    DWORD len = sizeof st;
    ASSERT_TRUE(
        HttpQueryInfoA(request, HTTP_QUERY_DATE | HTTP_QUERY_FLAG_SYSTEMTIME, &st, &len, nullptr));
    std::tm tm{};
    // SYSTEMTIME holds the full year and months from 1, while tm counts years from 1900 and months
    // from 0: November 1994 becomes 94 and 10.
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    const std::time_t date = ::timegm(&tm);
    EXPECT_GE(date, before - 1);
    EXPECT_LE(date, std::time(nullptr) + 1);

    std::string body;
    char piece[4096];
    for (;;) {
        DWORD got = 0;
        ASSERT_TRUE(InternetReadFile(request, piece, sizeof piece, &got)) << GetLastError();
        // Success with 0 bytes marks the end of the body; a failure returns FALSE and is caught by
        // the assertion above.
        if (got == 0) break;
        body.append(piece, got);
    }
    // A plain comparison, so that a mismatch prints the size and not 300000 bytes of content.
    EXPECT_TRUE(body == big) << body.size();
    // The request was opened from the session, so it is closed first.
    InternetCloseHandle(request);
    InternetCloseHandle(session);
}

}  // namespace
}  // namespace vtapa
