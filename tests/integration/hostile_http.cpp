// SPDX-License-Identifier: Apache-2.0
// Web servers that misbehave, against the update and the page check: a length of 4 GiB, a
// byte a second, 100 MiB, a close in the middle, garbage, silence. Each run must end within
// the waits the library bounds, with memory bounded, failing the way it should: the update
// with -1 and nothing in the data folder, the page check with 0. Runs in a network namespace
// of its own (tests/netns.sh), the test names resolved through its hosts file.
//
// The update makes ten attempts, and a request that fails is seen by its waits only as a
// time-out: a misbehaviour that costs a full wait costs it ten times (about 45 s). By
// default such cases misbehave in the first attempt only, and answer 404 at once later;
// VTAPA_HOSTILE_LONG=1 makes them misbehave in all ten.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listening_socket.h"
#include "p2g/check_names.h"
#include "p2g/p2g_check.h"
#include "producer/check_table_pack.h"
#include "producer/pack.h"
#include "protocol/shared_keys.h"
#include "settings/data_folder.h"
#include "test_support.h"
#include "update/server_list.h"
#include "update/update_run.h"

namespace vtapa {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kUpdateHost = "updates.hostile.test";
constexpr const char* kUpdateAddress = "127.0.0.2";
constexpr const char* kFallbackHost = "fallback.hostile.test";  // nobody listens there
constexpr const char* kFallbackAddress = "127.0.0.3";
constexpr const char* kSiteHost = "site.hostile.test";
constexpr const char* kSiteAddress = "127.0.0.4";
constexpr const char* kSiteId = "{5a17e000-1111-4222-8333-444444444444}";
constexpr const char* kPrefix = "pfx";
constexpr const char* kDate = "Sat, 07 Mar 2009 13:46:00 GMT";
constexpr CheckDate kServerDate{2009, 3, 7, 13, 46};
constexpr std::uint64_t kMiB = 1024 * 1024;

// ---- a web server that plays a script ----

// What the server does with one request, in this order: sends at_once as fast as the client
// takes it, then trickled in pieces of piece bytes a second apart, then flood filler bytes as
// fast as the client takes them, then, with hold, stays open and silent until the client
// goes; then it closes.
struct Play {
    Play(std::string a = {}, std::string t = {}, std::uint64_t f = 0, bool h = false,
         std::size_t p = 1)
        : at_once(std::move(a)), trickled(std::move(t)), flood(f), hold(h), piece(p) {}
    std::string at_once;
    std::string trickled;
    std::uint64_t flood;
    bool hold;
    std::size_t piece;
};

std::string answer(const std::string& body, const std::vector<std::string>& headers = {}) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

const Play kNotFound{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};

class ScriptedServer {
  public:
    using Script = std::function<Play(const std::string& path)>;

    ScriptedServer(const char* address, Script script) : script_(std::move(script)) {
        fd_ = test::listen_on(address, 80, 64);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (fd_ < 0 || stop_ < 0)
            throw std::runtime_error(std::string("cannot listen on ") + address + ":80");
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ScriptedServer() {
        const std::uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
        acceptor_.join();
        for (auto& t : workers_) t.join();
        ::close(fd_);
        ::close(stop_);
    }

    std::size_t count(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::size_t(std::count(paths_.begin(), paths_.end(), path));
    }
    // The most one connection was sent: a flood is judged per request, since each of the
    // update's ten attempts may fill the kernel's socket buffers before the client hangs up.
    std::uint64_t most_sent_on_one_connection() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_sent_;
    }

  private:
    // True when fd shows one of the events; false on time-out or once the server stops.
    bool wait(int fd, short events, int timeout_ms) const {
        pollfd p[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
        int n = ::poll(p, 2, timeout_ms);
        return n > 0 && !(p[1].revents & POLLIN) && p[0].revents != 0;
    }

    // False once the client has closed or the server stops.
    bool client_there(int fd) const {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, 0) < 0 || (p[1].revents & POLLIN)) return false;
        return !(p[0].revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    bool send_all(int fd, const char* data, std::size_t size, std::uint64_t& sent) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += std::size_t(n);
                sent += std::uint64_t(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!wait(fd, POLLOUT, 60000)) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    void accept_loop() {
        for (;;) {
            if (!wait(fd_, POLLIN, -1)) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            workers_.emplace_back([this, c] {
                serve(c);
                ::close(c);
            });
        }
    }

    void serve(int c) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            if (!wait(c, POLLIN, 5000)) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, std::size_t(n));
        }
        // "GET /path HTTP/1.1"
        std::size_t sp1 = request.find(' ');
        std::size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
        if (sp2 == std::string::npos) return;
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paths_.push_back(path);
        }
        std::uint64_t sent = 0;
        play(c, script_(path), sent);
        ::shutdown(c, SHUT_WR);
        std::lock_guard<std::mutex> lock(mutex_);
        most_sent_ = std::max(most_sent_, sent);
    }

    void play(int c, const Play& p, std::uint64_t& sent) {
        if (!send_all(c, p.at_once.data(), p.at_once.size(), sent)) return;
        for (std::size_t at = 0; at < p.trickled.size(); at += p.piece) {
            const std::size_t n = std::min(p.piece, p.trickled.size() - at);
            if (!client_there(c) || !send_all(c, p.trickled.data() + at, n, sent)) return;
            if (wait(c, POLLRDHUP, 1000)) return;  // the client went
        }
        static const std::string filler(64 * 1024, 'x');
        for (std::uint64_t left = p.flood; left > 0;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(left, filler.size()));
            if (!send_all(c, filler.data(), n, sent)) return;
            left -= n;
        }
        char sink[4096];
        while (p.hold && wait(c, POLLIN | POLLRDHUP, -1)) {
            ssize_t n = ::recv(c, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
    }

    Script script_;
    int fd_ = -1;
    int stop_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched by the acceptor only, until it ends
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::uint64_t most_sent_ = 0;
};

// ---- the misbehaviours ----

// A misbehaving answer, and how many of the waits each caller bounds it may use up.
// update_waits: pending-phase budgets of the update's download (150 slices of 30 ms, 4.5 s).
// file_waits: 3-second time-outs of the page check's fetch, as the answer for the check
// file. As the answer for "index.html" it costs the date fetch one time-out at most, and
// none when its head is whole: then the date is read and the check goes on to its file.
struct Misbehaviour {
    const char* name;
    Play play;
    int update_waits;
    int file_waits;
    bool date_readable;
};

std::string head(const std::string& length) {
    return "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: " + length +
           "\r\nConnection: close\r\n\r\n";
}

std::vector<Misbehaviour> misbehaviours() {
    std::string slow_lines;
    for (int i = 0; i < 4096; ++i) slow_lines += "X-Slow: 1\r\n";
    const std::string garbage("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n\xff\xfe", 17);
    return {
        {"declares 4 GiB and sends it", {head("4294967296"), "", 4096 * kMiB}, 0, 0, true},
        {"trickles a byte a second", {"", head("4096") + std::string(4096, 'a')}, 1, 1, false},
        // Each piece comes well within the time-out of a wait.
        {"trickles header lines", {"HTTP/1.1 200 OK\r\n", slow_lines, 0, false, 11}, 1, 1, false},
        {"trickles its body", {head("4096"), std::string(4096, 'a')}, 2, 9, true},
        {"sends 100 MiB", {head(std::to_string(100 * kMiB)), "", 100 * kMiB}, 0, 0, true},
        {"sends 100 MiB past a length of 16", {head("16"), "", 100 * kMiB}, 0, 0, true},
        {"closes inside the head",
         {"HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nCon"},
         1,
         0,
         false},
        {"closes inside the body", {head("1000") + "0123456789"}, 0, 0, true},
        {"answers garbage", {garbage + "<html>garbage</html>\r\n\r\n"}, 1, 0, false},
        {"never answers", {"", "", 0, true}, 1, 1, false},
    };
}

// ---- bounded runs ----

// Ends the process when a run outlives its limit: a hang is a failure, not a stuck job.
class Watchdog {
  public:
    Watchdog(std::string what, Seconds limit) : what_(std::move(what)) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "%s: still running after %.0f s; it hangs\n", what_.c_str(),
                             limit.count());
                std::fflush(nullptr);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

  private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

struct Outcome {
    int result;
    double seconds;
    long peak_growth_kib;  // growth of the process's peak resident size
};

template <class F>
Outcome bounded(const std::string& what, Seconds limit, F call) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    int result;
    {
        Watchdog dog(what, limit);
        result = call();
    }
    const double seconds = Seconds(Clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    return {result, seconds, after.ru_maxrss - before.ru_maxrss};
}

bool long_run() {
    const char* v = std::getenv("VTAPA_HOSTILE_LONG");
    return v && std::string(v) == "1";
}

// ---- the fixture ----

class HostileHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!std::getenv("VTAPA_IN_NETNS")) return;
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << kUpdateAddress << ' ' << kUpdateHost << '\n'
              << kFallbackAddress << ' ' << kFallbackHost << '\n'
              << kSiteAddress << ' ' << kSiteHost << '\n';
        ASSERT_TRUE(hosts) << "cannot append to /etc/hosts";
        // Other tests of the build keep their own server list in this executable's folder,
        // perhaps at the same time: a folder of our own mounted over it, in this test's own
        // mount namespace, keeps the runs apart.
        own_folder_ = new test::TempDir;
        std::string folder = library_folder();
        folder.pop_back();
        ASSERT_EQ(::mount(own_folder_->path().c_str(), folder.c_str(), nullptr, MS_BIND, nullptr),
                  0)
            << "cannot mount over " << folder << ": " << std::strerror(errno);
    }

    // The folder goes with the suite: the mount first, then its files.
    static void TearDownTestSuite() {
        if (!own_folder_) return;
        std::string folder = library_folder();
        folder.pop_back();
        ::umount(folder.c_str());
        delete own_folder_;
        own_folder_ = nullptr;
    }

    void SetUp() override {
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
        // The update reads its servers from the library's folder: this executable's.
        site::PackError error;
        auto list = site::pack_server_config(kUpdateHost, kFallbackHost, std::nullopt, std::nullopt,
                                             default_message_mask(), error);
        ASSERT_TRUE(list) << error.message;
        server_list_ = library_folder() + kServerListFile;
        test::write_all(server_list_, *list);
    }
    void TearDown() override {
        if (!server_list_.empty()) std::remove(server_list_.c_str());
    }

    // The P2G files of user's data folder, made by the producers: the site listed for its
    // host, one quarter-hour check entry under http://site.hostile.test/p2g/.
    static void write_p2g_files(const test::IsolatedUser& user) {
        const std::string record = std::string(kSiteId) + " F Hostile-Site 1 127.0.0.0 " +
                                   "255.0.0.0 1 http://" + kSiteHost + "/\n";
        site::PackError error;
        auto list =
            site::pack_records(site::RecordKind::kP2gList, record, site::PackForm::kEncrypted,
                               default_message_mask(), default_data_file_key(), error);
        ASSERT_TRUE(list) << error.message;
        test::write_all(user.data_file("sudatp2g.ktd"), *list);

        test::TempDir dir;
        test::write_text(dir.file("entries.txt"), std::string(kSiteId) + " " + kPrefix +
                                                      " http://" + kSiteHost + "/p2g 0 0\n");
        std::string table_error;
        ASSERT_EQ(pack_check_table(dir.file("entries.txt"), user.data_file(kCheckTableFile),
                                   default_data_file_key(), table_error),
                  1)
            << table_error;
    }

    // The version files of an update server with a newer server directory, and script for
    // the directory itself.
    static ScriptedServer::Script update_server(std::function<Play()> directory) {
        return [directory](const std::string& path) -> Play {
            if (path == "/serverlist/sudatlst.ktd") return {answer("version_5\r\n")};
            if (path == "/serverlist/ktco.ver" || path == "/serverlist/sudatp2g.ver")
                return {answer("version_0\r\n")};
            if (path == "/serverlist/sudatpuk.v02") return directory();
            return kNotFound;
        };
    }

    // A site whose "index.html" and check file are played by the two scripts.
    static ScriptedServer::Script site_server(std::function<Play()> index,
                                              std::function<Play()> file) {
        const std::string due = "/p2g/" + quarter_hour_file(kPrefix, kServerDate).page_name;
        return [=](const std::string& path) -> Play {
            if (path == "/p2g/index.html") return index();
            if (path == due) return file();
            return kNotFound;
        };
    }
    static Play good_index() { return {answer("<html></html>", {"Date: " + std::string(kDate)})}; }
    static Play good_file() { return {answer(quarter_hour_file(kPrefix, kServerDate).body)}; }

    static void expect_nothing_installed(const test::IsolatedUser& user) {
        for (const char* name : {"sudatpuk.ktd", "ktco.ktd", "sudatp2g.ktd", "sudatp2gb.ktd",
                                 "kt.ini", "ktco.ini", "ktp2g.ini", "md5.ktd"})
            EXPECT_FALSE(test::file_exists(user.data_file(name))) << name;
        const std::string staging = user.data_folder() + kStagingFolder;
        if (std::filesystem::exists(staging)) {
            EXPECT_TRUE(std::filesystem::is_empty(staging)) << "files left in the staging folder";
        }
    }

    std::string server_list_;
    static inline test::TempDir* own_folder_ = nullptr;  // lives as long as the suite
};

int check_page() {
    return ktp2g_authenticate((std::string("http://") + kSiteHost + "/login").c_str(), nullptr,
                              nullptr);
}

// The fixture reaches what the hostile cases attack: a well-behaved server is installed from
// and a well-behaved site passes.
TEST_F(HostileHttp, WellBehavedServersSucceed) {
    {
        test::IsolatedUser user;
        ScriptedServer server(kUpdateAddress,
                              update_server([] { return Play{answer("the directory")}; }));
        EXPECT_EQ(ktapa_update(), 0);
        EXPECT_EQ(test::read_all(user.data_file("sudatpuk.ktd")),
                  std::vector<std::uint8_t>(
                      {'t', 'h', 'e', ' ', 'd', 'i', 'r', 'e', 'c', 't', 'o', 'r', 'y'}));
    }
    {
        test::IsolatedUser user;
        write_p2g_files(user);
        ScriptedServer server(kSiteAddress, site_server(good_index, good_file));
        EXPECT_EQ(check_page(), 1);
    }
}

TEST_F(HostileHttp, UpdateEndsInItsWaitsAndInstallsNothing) {
    for (const Misbehaviour& m : misbehaviours()) {
        SCOPED_TRACE(m.name);
        test::IsolatedUser user;
        // A misbehaviour that uses up a wait does so in the first attempt only, unless the
        // long run is asked for; later attempts get a 404 at once.
        const int hostile = m.update_waits > 0 && !long_run() ? 1 : 10;
        int served = 0;
        std::mutex lock;
        ScriptedServer server(kUpdateAddress, update_server([&] {
                                  std::lock_guard<std::mutex> hold(lock);
                                  return served++ < hostile ? m.play : kNotFound;
                              }));
        // Ten attempts of four small requests each, plus the waits the answers use up.
        const double bound = hostile * m.update_waits * 4.5 + 10 * 0.5 + 5;
        Outcome r = bounded(std::string("KTApaUpdate against a server that ") + m.name,
                            Seconds(2 * bound + 30), [] { return ktapa_update(); });
        EXPECT_EQ(r.result, -1);
        EXPECT_LT(r.seconds, bound);
        EXPECT_LT(r.peak_growth_kib, 64 * 1024);
        // Every attempt got as far as the directory, and failed there.
        EXPECT_EQ(server.count("/serverlist/sudatpuk.v02"), 10u);
        expect_nothing_installed(user);
        // A flood is cut off: the client hangs up long before the end.
        if (m.play.flood > 0) {
            EXPECT_LT(server.most_sent_on_one_connection(), 32 * kMiB);
        }
        std::printf("  KTApaUpdate, server %s: %.1f s (bound %.1f s), peak +%ld KiB\n", m.name,
                    r.seconds, bound, r.peak_growth_kib);
    }
}

TEST_F(HostileHttp, PageCheckEndsInItsWaitsAndFails) {
    test::IsolatedUser user;
    write_p2g_files(user);
    for (bool at_index : {true, false}) {
        for (const Misbehaviour& m : misbehaviours()) {
            const std::string what =
                std::string(at_index ? "index.html" : "check file") + " " + m.name;
            SCOPED_TRACE(what);
            auto hostile = [&m] { return m.play; };
            ScriptedServer server(kSiteAddress, at_index ? site_server(hostile, good_file)
                                                         : site_server(good_index, hostile));
            // Whole headers with a Date make a date fetch like any other, and the check
            // passes on the good check file.
            const int expected = at_index && m.date_readable ? 1 : 0;
            const int waits = at_index ? (m.date_readable ? 0 : 1) : m.file_waits;
            const double bound = waits * 3.0 + 3;
            Outcome r = bounded("KTP2GAuthenticate against a site whose " + what,
                                Seconds(2 * bound + 30), check_page);
            EXPECT_EQ(r.result, expected);
            EXPECT_LT(r.seconds, bound);
            EXPECT_LT(r.peak_growth_kib, 64 * 1024);
            if (m.play.flood > 0) {
                EXPECT_LT(server.most_sent_on_one_connection(), 32 * kMiB);
            }
            std::printf("  KTP2GAuthenticate, %s: %.1f s (bound %.1f s), peak +%ld KiB\n",
                        what.c_str(), r.seconds, bound, r.peak_growth_kib);
        }
    }
}

}  // namespace
}  // namespace vtapa
