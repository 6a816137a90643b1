// SPDX-License-Identifier: Apache-2.0
// The page check against a real web server: nginx, started inside the test's network
// namespace, serves the check files written by `vtapa site p2g-publish`, the check table
// comes from `vtapa pack check-table`, and `vtapa p2g` reports the result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "p2g/check_names.h"
#include "p2g/p2g_check.h"
#include "p2g_test_site.h"
#include "platform/win32.h"
#include "setting_value.h"
#include "tool_run.h"

namespace vtapa {
namespace {

// Runs the command-line tool as producer and as checker, so the files it publishes and packs are
// the ones the page check later reads. Each checking test publishes a tree, writes the site list,
// packs the check table, starts a server and only then asks for a result. One test serves the tree
// through nginx on the real clock, the other through the fixed-date server, each on its own
// loopback address. The last test needs no server and covers refused input.
constexpr const char* kNginxAddress = "127.0.0.3";
constexpr const char* kSiteId = "{0badc0de-1111-2222-3333-444444444444}";

using test::run_tool;
using test::ToolRun;

// nginx in the foreground as a child of the test, with its configuration, logs and
// temporary folders in a folder of its own.
class Nginx {
  public:
    Nginx(const std::string& dir, const std::string& root) {
        std::string conf = dir + "/nginx.conf";
        // Without daemon and master process, the forked child is itself the server, so the stored
        // pid is the one to signal and wait for.
        std::string text =
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "error_log " +
            dir + "/error.log notice;\npid " + dir +
            "/nginx.pid;\n"
            "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
            "  client_body_temp_path " +
            dir + "/body;\n";
        // Only the modules this build has take a temporary folder.
        std::string built = version_text();
        // A module left out of the build shows up as a "without-http_..." option. Its temp_path
        // directive would then be unknown and nginx would reject the whole configuration.
        for (const char* m : {"proxy", "fastcgi", "uwsgi", "scgi"})
            if (built.find(std::string("without-http_") + m + "_module") == std::string::npos)
                text += std::string("  ") + m + "_temp_path " + dir + "/" + m + ";\n";
        text +=
            "  server { listen " + std::string(kNginxAddress) + ":80; root " + root + "; }\n}\n";
        test::write_text(conf, text);
        pid_ = ::fork();
        // If exec fails, the child must leave through _exit; returning would let a second copy of
        // the test run on.
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e",
                    (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Nginx() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the test may
        // signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits (bounded) until it accepts connections.
    bool ready() const {
        // At most 100 tries with 50 ms pauses, so about five seconds of waiting. Each try takes a
        // fresh socket, closed whether or not it connected.
        for (int i = 0; i < 100; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(80);
            ::inet_pton(AF_INET, kNginxAddress, &sa.sin_addr);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    static std::string version_text() {
        std::string out;
        // nginx prints its build options on stderr, hence the redirection into the pipe.
        FILE* p = ::popen("/usr/sbin/nginx -V 2>&1", "r");
        if (!p) return out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
        return out;
    }
    pid_t pid_ = -1;
};

class P2gTool : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // This runs before SetUp can skip, so it needs its own guard; otherwise the host names
        // would be appended to the hosts file outside the namespace.
        if (!std::getenv("VTAPA_IN_NETNS")) return;
        test::add_hosts({{kNginxAddress, "nginx.p2g.test"}, {"127.0.0.4", "fixed.p2g.test"}});
    }
    void SetUp() override {
        if (!std::getenv("VTAPA_IN_NETNS")) GTEST_SKIP() << "needs tests/netns.sh";
        ASSERT_TRUE(test::file_exists(VTAPA_TOOL_FILE)) << "build vtapa_tool first";
    }

    // The check table from an entries file, through the producer.
    void pack(const std::string& entries) {
        test::write_text(dir_.file("entries.txt"), entries);
        ToolRun r = run_tool("pack check-table " + dir_.file("entries.txt") + " -o " +
                             user_.data_file(kCheckTableFile));
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_EQ(r.status, 0) << r.out;
    }

    test::IsolatedUser user_;
    test::TempDir dir_;
};

// The half-day file due now for this install (day offset 10), from the system clock that
// nginx's Date also reads.
CheckFile due_now(const std::string& prefix) {
    using namespace std::chrono;
    // The ten days match the mask 1, 2, 3, 4 that the nginx test stores in "cache". At 2009-03-07
    // 13:46 UTC this gives 2009-03-17, hour 13. Change the two together.
    auto now = system_clock::now() + days{10};
    auto day = floor<days>(now);
    year_month_day ymd{day};
    auto hour = duration_cast<hours>(now - day).count();
    return half_day_file(prefix, {int(ymd.year()), int(unsigned(ymd.month())),
                                  int(unsigned(ymd.day())), int(hour), 0});
}

TEST_F(P2gTool, HalfDayTreeServedByNginx) {
    const std::string site = dir_.path() + "/www";
    ToolRun published = run_tool("site p2g-publish --prefix nx --scheme half --out " + site + "/c");
    ASSERT_EQ(published.status, 0) << published.out;
    EXPECT_TRUE(test::file_exists(site + "/c/index.html"));
    std::size_t files = 0;
    // Matches ".htm" exactly, so index.html is not counted.
    for (const auto& e : std::filesystem::recursive_directory_iterator(site + "/c"))
        if (e.path().extension() == ".htm") ++files;
    EXPECT_EQ(files, 372u);

    test::write_site_list(user_, {{kSiteId, "nginx-site", {"http://nginx.p2g.test/"}}});
    // Remember is 0, so a pass is not kept and the altered file further down is really fetched.
    pack("# site prefix base scheme remember\n" + std::string(kSiteId) +
         " nx http://nginx.p2g.test/c 1 0\n");
    test::set_setting("cache", REG_BINARY,
                      test::from_hex("01000000 02000000 03000000 04000000"));  // 10 days ahead

    const std::string nginx_dir = dir_.path() + "/nginx";
    std::filesystem::create_directories(nginx_dir);
    // Declared in the test body, so nginx is stopped before the fixture's temporary folder goes
    // away.
    Nginx nginx(nginx_dir, site);
    ASSERT_TRUE(nginx.ready()) << "nginx did not start; see " << nginx_dir << "/error.log";

    EXPECT_EQ(ktp2g_authenticate("http://nginx.p2g.test/account", nullptr, nullptr), 1);
    ToolRun passes = run_tool("p2g http://nginx.p2g.test/account");
    EXPECT_EQ(passes.status, 0);
    EXPECT_EQ(passes.out, "passes\nsite identifier: " + std::string(kSiteId) +
                              "\nsite information: nginx-site\n");

    // Alter the one file due now; a half-day turn between the two readings of the clock
    // makes a second attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CheckFile due = due_now("nx");
        test::write_text(site + "/c/" + due.page_name, "00000000");
        ToolRun fails = run_tool("p2g http://nginx.p2g.test/account");
        // If the due name changed while the tool ran, it may have asked for a file that was not
        // altered, so this result is dropped and the new file is altered instead.
        if (due_now("nx").page_name != due.page_name) continue;
        EXPECT_EQ(fails.status, 1);
        EXPECT_EQ(fails.out.substr(0, fails.out.find('\n')), "does not pass");
        break;
    }
    // The host resolves but is not in this test's site list. The exit status is 1 as for a failed
    // page, so only the text tells the two apart.
    ToolRun unlisted = run_tool("p2g http://fixed.p2g.test/");
    EXPECT_EQ(unlisted.status, 1);
    EXPECT_EQ(unlisted.out, "not applicable\n");
}

TEST_F(P2gTool, QuarterHourWindowFromADate) {
    const std::string site = dir_.path() + "/q";
    ToolRun published = run_tool(
        "site p2g-publish --prefix qx --scheme quarter --from 2009-03-07 "
        "--days 2 --out " +
        site);
    ASSERT_EQ(published.status, 0) << published.out;
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(site))
        if (e.path().extension() == ".txt") ++files;
    // Two days of 96 quarter-hours, 7 and 8 March, make 192 files.
    EXPECT_EQ(files, 2u * 96u);

    test::write_site_list(user_, {{kSiteId, "fixed-site", {"http://fixed.p2g.test/"}}});
    // Unlike the other entry, this one uses tabs, a hexadecimal scheme and a base ending in a
    // slash, so the packer must take these forms too.
    pack(std::string(kSiteId) + "\tqx\thttp://fixed.p2g.test/\t0x0\t0\n");
    // The last second of the second day needs the last quarter-hour published. No "cache" is set
    // here; a day offset would move the date out of the window.
    test::FixedDateServer server("127.0.0.4", "Sun, 08 Mar 2009 23:59:59 GMT",
                                 [&](const std::string& path) -> std::optional<std::string> {
                                     auto data = test::read_all(site + path);
                                     // A path that yields no bytes is answered with 404.
                                     if (data.empty()) return std::nullopt;
                                     return std::string(data.begin(), data.end());
                                 });
    ToolRun passes = run_tool("p2g http://fixed.p2g.test/");
    EXPECT_EQ(passes.status, 0) << passes.out;
}

TEST_F(P2gTool, ProducersRefuseBadInput) {
    const std::string d = dir_.file("D"), e = dir_.file("E"), f = dir_.file("F");
    test::write_text(e, "{x} p http://h/ 1 1\n{y} p http://h/ one 1\n");
    // Status 2 goes with options that are unknown or do not fit together, 1 with values or file
    // contents that are refused, such as 30 February or 732 days where 731 is the limit.
    struct Case {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"site p2g-publish --prefix p --scheme weekly --out " + d, 2, "--scheme"},
        {"site p2g-publish --prefix p --scheme half --days 3 --out " + d, 2, "quarter"},
        {"site p2g-publish --prefix p --scheme quarter --from 2009-02-30 --out " + d, 1, "date"},
        {"site p2g-publish --prefix p --scheme quarter --days 732 --out " + d, 1, "731"},
        {"pack check-table " + e + " -o " + f, 1, "line 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    // A refused command must leave no output, neither the publish folder nor the packed table.
    EXPECT_FALSE(test::file_exists(d));
    EXPECT_FALSE(test::file_exists(f));
}

}  // namespace
}  // namespace vtapa
