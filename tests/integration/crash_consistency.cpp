// SPDX-License-Identifier: Apache-2.0
// Processes killed with SIGKILL at random points while they generate an identity, register
// at a site or run an update, and after every kill a look at what they were changing: the
// hive parses, every file is its old content or its new one, the identity (key files, store
// mask, site list and checksum list together) is the old one, a whole new one, or in the
// state a generation stopped while replacing one by the other leaves (no store mask), a
// generation killed before its new identity was complete leaves the old one working, the
// installed files and version records are whole generations, and no registration that had
// returned 0 is lost.
//
// The delays come from one seed, printed first; VTAPA_CRASH_SEED=<seed> replays them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"
#include "crash_fixture.h"

namespace vtapa::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// 210 kills in all; an update is the slowest of the three, so it gets fewer.
constexpr int kGenerationKills = 80;
constexpr int kRegistrationKills = 80;
constexpr int kUpdateKills = 50;
constexpr int kMaxRounds = 250;

std::uint64_t crash_seed() {
    static const std::uint64_t seed = [] {
        const char* given = std::getenv("VTAPA_CRASH_SEED");
        std::uint64_t s = given && *given ? std::strtoull(given, nullptr, 10)
                                          : (std::uint64_t{std::random_device{}()} << 32) ^
                                                std::random_device{}();
        std::printf("crash seed: %llu (VTAPA_CRASH_SEED=%llu replays it)\n",
                    static_cast<unsigned long long>(s), static_cast<unsigned long long>(s));
        std::fflush(stdout);
        return s;
    }();
    return seed;
}

// Where kills land. Half the rounds kill at a random point of a whole run, the other half
// at a random point after the child created its first file in a watched folder, so kills
// fall among the writes too and not only in the long computations before them. The spans
// are measured on the first runs, which go to their end, and follow the runs after, so they
// fit the machine.
struct Spans {
    std::chrono::microseconds whole{0};   // fork to end
    std::chrono::microseconds writes{0};  // first file created to end
};

// How a child ended, and what it reported on its pipe before.
struct Ending {
    bool killed = false;
    int exit_code = -1;
    std::string reports;
};

class Killer {
  public:
    static constexpr int kMeasuredRuns = 3;

    // fixed gives the spans of a work that never ends by itself; others are measured.
    Killer(std::uint64_t salt, const std::vector<std::string>& watched,
           std::optional<Spans> fixed = std::nullopt)
        : random_(crash_seed() ^ salt),
          spans_(fixed.value_or(Spans{})),
          measured_(!!fixed),
          fixed_(!!fixed) {
        watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(watch_, 0);
        for (const std::string& folder : watched)
            EXPECT_GE(::inotify_add_watch(watch_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0)
                << folder;
    }
    ~Killer() { ::close(watch_); }
    Killer(const Killer&) = delete;
    Killer& operator=(const Killer&) = delete;

    int kills() const { return kills_; }
    int rounds() const { return rounds_; }
    // Describes the last round for a failure message.
    const std::string& last() const { return last_; }

    // Runs work in a child (its result is the exit status; it may report bytes on the fd it
    // is given) and kills it at a random point unless it ends first.
    Ending run(const std::function<int(int)>& work) {
        drain();
        int pipe_fds[2];
        EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ++rounds_;
        const auto start = steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            ::_exit(work(pipe_fds[1]));
        }
        ::close(pipe_fds[1]);
        Ending ending;
        if (!measured_) {
            measure(pipe_fds[0], start, ending.reports);
        } else {
            const bool after_write = rounds_ % 2 == 0;
            const double at = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
            const auto span = after_write ? spans_.writes : spans_.whole;
            const auto delay = std::chrono::microseconds(
                static_cast<std::int64_t>(at * static_cast<double>(span.count())));
            last_ = "round " + std::to_string(rounds_) + ": kill " + std::to_string(delay.count()) +
                    " us after " + (after_write ? "the first file created" : "the start");
            // The pipe ends when the child does; the watch speaks when it creates a file.
            const bool ended = after_write && wait_for_creation(pipe_fds[0], ending.reports);
            if (!ended) std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        read_all_reports(pipe_fds[0], ending.reports);
        ::close(pipe_fds[0]);
        ending.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ending.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ending.killed) ++kills_;
        if (measured_ && !fixed_) adapt(rounds_ % 2 == 0 ? spans_.writes : spans_.whole, ending);
        last_ += ending.killed ? " (killed)" : " (ended by itself)";
        return ending;
    }

  private:
    void drain() {
        char buf[4096];
        while (::read(watch_, buf, sizeof buf) > 0) {
        }
    }

    // True when the child ended before it created a file.
    bool wait_for_creation(int pipe_fd, std::string& reports) {
        const auto deadline = steady_clock::now() + std::chrono::seconds(20);
        while (steady_clock::now() < deadline) {
            pollfd fds[2] = {{watch_, POLLIN, 0}, {pipe_fd, POLLIN, 0}};
            if (::poll(fds, 2, 100) < 0) continue;
            if (fds[0].revents & POLLIN) return false;
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buf[256];
                ssize_t n = ::read(pipe_fd, buf, sizeof buf);
                if (n <= 0) return true;
                reports.append(buf, static_cast<std::size_t>(n));
            }
        }
        return false;
    }

    // A run left to its end: how long it took, and how long from its first file on.
    void measure(int pipe_fd, steady_clock::time_point start, std::string& reports) {
        last_ = "round " + std::to_string(rounds_) + ": measured, not killed";
        const bool ended_first = wait_for_creation(pipe_fd, reports);
        const auto first_write = steady_clock::now();
        read_all_reports(pipe_fd, reports);  // until the child closes its end
        const auto end = steady_clock::now();
        using std::chrono::duration_cast;
        using std::chrono::microseconds;
        whole_.push_back(duration_cast<microseconds>(end - start));
        writes_.push_back(ended_first ? whole_.back()
                                      : duration_cast<microseconds>(end - first_write));
        if (static_cast<int>(whole_.size()) < kMeasuredRuns) return;
        std::sort(whole_.begin(), whole_.end());
        std::sort(writes_.begin(), writes_.end());
        spans_ = {whole_[whole_.size() / 2], writes_[writes_.size() / 2]};
        measured_ = true;
        std::printf("  spans: %lld us a run, %lld us of writes\n",
                    static_cast<long long>(spans_.whole.count()),
                    static_cast<long long>(spans_.writes.count()));
    }

    // Runs vary in length: a span that a run outlasted grows a little, one that a run ended
    // within shrinks, so most rounds end in a kill spread over the whole run.
    static void adapt(std::chrono::microseconds& span, const Ending& ending) {
        const double factor = ending.killed ? 1.02 : 0.85;
        span = std::chrono::microseconds(std::max<std::int64_t>(
            1000, static_cast<std::int64_t>(static_cast<double>(span.count()) * factor)));
    }

    static void read_all_reports(int fd, std::string& reports) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            reports.append(buf, static_cast<std::size_t>(n));
    }

    std::mt19937_64 random_;
    Spans spans_;
    bool measured_;
    const bool fixed_;
    std::vector<std::chrono::microseconds> whole_, writes_;
    int watch_ = -1;
    int kills_ = 0;
    int rounds_ = 0;
    std::string last_;
};

class Crash : public AuthTest {
  protected:
    void SetUp() override {
        AuthTest::SetUp();
        if (IsSkipped()) return;
        (void)crash_seed();
    }
    static std::string folder() { return world().user().data_folder(); }
    static std::string hive() { return world().user().hive(); }

    // Whole temporary files left by killed writers are harmless; counted for the summary.
    void count_litter() {
        litter_ = temporary_files(folder()).size() + temporary_files(world().user().root()).size();
    }
    std::size_t litter_ = 0;
};

TEST_F(Crash, KeyGeneration) {
    world().generate();
    Killer killer(1, {folder(), world().user().root()});
    int without_mask = 0, kept_old = 0;
    while (killer.kills() < kGenerationKills && killer.rounds() < kMaxRounds) {
        bool was_complete = false;
        ASSERT_TRUE(identity_is_whole(folder(), was_complete));
        const auto old_key = read_all(folder() + "edatpuk.ktd");
        const Ending e = killer.run([](int) { return world().lib().KTApaGenerate() == 0 ? 0 : 1; });
        SCOPED_TRACE(killer.last());
        ASSERT_TRUE(hive_is_whole(hive()));
        bool complete = false;
        ASSERT_TRUE(identity_is_whole(folder(), complete));
        if (!complete) ++without_mask;
        const bool old_one = complete && read_all(folder() + "edatpuk.ktd") == old_key;
        if (old_one && was_complete) ++kept_old;
        if (!e.killed) {
            EXPECT_EQ(e.exit_code, 0);
            EXPECT_TRUE(complete);
            EXPECT_FALSE(old_one);
        }
    }
    EXPECT_GE(killer.kills(), kGenerationKills);
    // Kills in the key computation and while the new files are written leave the old identity
    // working; kills while one replaces the other leave the state without a store mask. None
    // of either would mean the kills never landed there.
    EXPECT_GT(kept_old, 0);
    EXPECT_GT(without_mask, 0);
    count_litter();
    std::printf(
        "generation: %d kills in %d rounds, %d kept the old identity, %d left no store mask, "
        "%zu temporary files\n",
        killer.kills(), killer.rounds(), kept_old, without_mask, litter_);
}

bool same_record(const SiteRecord& a, const SiteRecord& b) {
    return a.site_id == b.site_id && a.url == b.url && a.client_id == b.client_id &&
           a.secret == b.secret;
}

TEST_F(Crash, Registration) {
    world().generate();
    auto server = world().serve(kBank, "crash.db");
    const std::string url = url_of(kBank);
    Killer killer(2, {folder()}, Spans{milliseconds(300), milliseconds(20)});
    int registered = 0;
    while (killer.kills() < kRegistrationKills && killer.rounds() < kMaxRounds) {
        // Every record makes the list longer to open and seal again; a new identity starts
        // it afresh now and then.
        if (world().records().size() > 24) world().generate();
        const SiteList before = world().records();
        ASSERT_FALSE(before.empty());

        const Ending e = killer.run([&](int report) {
            for (;;) {
                const char done =
                    world().lib().KTApaRegister2(url.c_str(), nullptr, nullptr) == 0 ? '+' : '-';
                if (::write(report, &done, 1) != 1) return 1;
            }
        });
        SCOPED_TRACE(killer.last());
        ASSERT_TRUE(hive_is_whole(hive()));
        bool complete = false;
        ASSERT_TRUE(identity_is_whole(folder(), complete));
        ASSERT_TRUE(complete);
        EXPECT_TRUE(e.killed);
        const std::size_t returned_0 = std::count(e.reports.begin(), e.reports.end(), '+');
        EXPECT_EQ(std::count(e.reports.begin(), e.reports.end(), '-'), 0)
            << "registrations failed with the server up: " << server->log_text();
        registered += static_cast<int>(returned_0);

        // The old records stay in place, every registration that returned 0 is there, and
        // at most one more: the one killed after its rewrite, before it could say so.
        const SiteList after = world().records();
        ASSERT_GE(after.size(), before.size() + returned_0);
        ASSERT_LE(after.size(), before.size() + returned_0 + 1);
        for (std::size_t i = 0; i < before.size(); ++i)
            ASSERT_TRUE(same_record(before[i], after[i])) << "record " << i << " changed";
        for (std::size_t i = before.size(); i < after.size(); ++i) {
            EXPECT_EQ(after[i].site_id, kBank.site_id);
            EXPECT_EQ(after[i].url, url);
            EXPECT_EQ(after[i].client_id.size(), 38u);
            EXPECT_EQ(after[i].secret.size(), 32u);
        }
    }
    EXPECT_GE(killer.kills(), kRegistrationKills);
    EXPECT_GT(registered, 0);
    count_litter();
    std::printf(
        "registration: %d kills in %d rounds, %d registrations returned 0, %zu "
        "temporary files\n",
        killer.kills(), killer.rounds(), registered, litter_);
}

TEST_F(Crash, Update) {
    TempDir web;
    const std::string primary = web.path() + "/primary", secondary = web.path() + "/secondary";
    std::filesystem::create_directories(primary);
    std::filesystem::create_directories(secondary);
    WebServerProcess primary_server(primary, "127.0.0.7");
    WebServerProcess secondary_server(secondary, "127.0.0.8");
    const std::string library = std::filesystem::path(world().lib().file()).parent_path();
    write_update_server_list(library, "127.0.0.7", "127.0.0.8");
    ScopedEnv no_proxy("no_proxy", std::string("*"));
    // The update starts from nothing installed.
    for (const char* name : kInstalledFiles) std::remove((folder() + name).c_str());
    for (const char* name : kRecordNames) std::remove((folder() + name).c_str());

    Killer killer(3, {folder()});
    UpdateState before;
    unsigned completed = 0;
    // Rounds that installed files but did not record them all: killed while installing.
    int installed_unrecorded = 0;
    for (unsigned gen = 1; killer.kills() < kUpdateKills && killer.rounds() < kMaxRounds; ++gen) {
        // The primary is sometimes without its list, and the run goes to the secondary.
        publish_update(primary, gen);
        publish_update(secondary, gen);
        if (gen % 4 == 0) std::remove((primary + "/serverlist/sudatlst.ktd").c_str());

        const Ending e = killer.run([](int) { return world().lib().KTApaUpdate() == 0 ? 0 : 1; });
        SCOPED_TRACE(killer.last() + ", generation " + std::to_string(gen));
        ASSERT_TRUE(hive_is_whole(hive()));
        UpdateState after;
        ASSERT_TRUE(read_update_state(folder(), after));
        for (const char* name : kInstalledFiles) {
            EXPECT_TRUE(after.files[name] == before.files[name] || after.files[name] == gen)
                << name << " is of generation " << after.files[name];
            if (after.files[name] != 0) {
                EXPECT_TRUE(checksum_list_is_whole(folder()));
            }
        }
        for (int kind = 0; kind < 3; ++kind)
            EXPECT_TRUE(after.records[kind] == before.records[kind] || after.records[kind] == gen)
                << kRecordNames[kind] << " says " << after.records[kind];
        bool installed = false, recorded = true;
        for (const char* name : kInstalledFiles)
            installed |= after.files[name] != before.files[name];
        for (unsigned r : after.records) recorded &= r == gen;
        if (installed && !recorded) ++installed_unrecorded;
        if (!e.killed) {
            ++completed;
            EXPECT_EQ(e.exit_code, 0);
            for (const char* name : kInstalledFiles) EXPECT_EQ(after.files[name], gen) << name;
            for (int kind = 0; kind < 3; ++kind) EXPECT_EQ(after.records[kind], gen);
        }
        before = after;
    }
    EXPECT_GE(killer.kills(), kUpdateKills);
    EXPECT_GT(installed_unrecorded, 0);
    count_litter();
    std::printf(
        "update: %d kills in %d rounds, %u runs completed, %d stopped while installing, "
        "%zu temporary files\n",
        killer.kills(), killer.rounds(), completed, installed_unrecorded, litter_);
    // The directory the other tests of this world use.
    world().generate();
}

}  // namespace
}  // namespace vtapa::test
