// SPDX-License-Identifier: Apache-2.0
// Every write path on a full disk: key generation, the checksum list, adding and removing
// site records and a whole registration, an update's install and version records, and the
// hive. Each call must fail with its own failure result and leave the old files as they
// were (or, where the call documents a half-done state, in that state), with no temporary
// file behind.
//
// The disk is a small tmpfs mounted in the test's own mount namespace and filled to a given
// number of free pages; a file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write
// fails with EFBIG) gives the finer steps that pages cannot.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "base/file_layer.h"
#include "crash_fixture.h"
#include "crypto/checksum_list.h"
#include "update/update_run.h"

namespace vtapa::test {
namespace {

namespace fs = std::filesystem;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A tmpfs of its own, unmounted when it goes.
class SmallDisk {
  public:
    SmallDisk() : path_(dir_.path() + "/disk") {
        fs::create_directories(path_);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           "size=2m,mode=0700") == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return path_; }

    // Fills the disk until exactly pages pages are free.
    void leave_free(std::size_t pages) {
        unfill();
        vtapa::UniqueFd fd(
            ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        std::vector<char> chunk(64 * 1024, 'f');
        std::size_t written = 0;
        for (;;) {
            ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        const std::size_t keep = written / kPage * kPage;
        ASSERT_GE(keep, pages * kPage);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(keep - pages * kPage)), 0);
        struct statvfs st {};
        ASSERT_EQ(::statvfs(path_.c_str(), &st), 0);
        ASSERT_EQ(st.f_bavail * st.f_frsize / kPage, pages);
    }
    void unfill() { std::remove(filler().c_str()); }

  private:
    std::string filler() const { return path_ + "/filler"; }

    TempDir dir_;
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

// No file of this process grows past bytes while it lives.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// The regular files of a folder and their bytes; the lock files, which are empty and may
// appear with a first writer, are left out.
using Files = std::map<std::string, std::vector<std::uint8_t>>;
Files files_of(const std::string& folder) {
    Files files;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (!e.is_regular_file() || name.ends_with(".lock")) continue;
        files[name] = read_all(e.path());
    }
    return files;
}
void restore(const std::string& folder, const Files& files) {
    for (const auto& [name, bytes] : files_of(folder))
        if (!files.count(name)) std::remove((folder + name).c_str());
    for (const auto& [name, bytes] : files) write_all(folder + name, bytes);
}

std::string names_of(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
}

// The world's user moved onto the small disk: its data folder (and, when asked, its hive)
// copied there, with APPDATA and VTAPA_HKCU naming the copies.
class DiskFull : public AuthTest {
  protected:
    void SetUp() override {
        AuthTest::SetUp();
        if (IsSkipped()) return;
        disk_ = std::make_unique<SmallDisk>();
        if (!disk_->mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << disk_->why();
    }
    void TearDown() override {
        hkcu_.reset();
        appdata_.reset();
        disk_.reset();
    }

    void move_user(bool hive_on_disk, bool data_on_disk = true) {
        hkcu_.reset();
        appdata_.reset();
        const std::string appdata = (data_on_disk ? disk_->path() : elsewhere_.path()) + "/appdata";
        fs::remove_all(appdata);
        if (!hive_.empty()) std::remove(hive_.c_str());
        fs::copy(world().user().appdata(), appdata, fs::copy_options::recursive);
        const std::string hive_folder = hive_on_disk ? disk_->path() : elsewhere_.path();
        hive_ = hive_folder + "/hkcu.reg";
        fs::copy_file(world().user().hive(), hive_, fs::copy_options::overwrite_existing);
        appdata_ = std::make_unique<ScopedEnv>("APPDATA", appdata);
        hkcu_ = std::make_unique<ScopedEnv>("VTAPA_HKCU", hive_);
        folder_ = appdata + "/Kestrelmont/Vantorell/";
    }
    std::string hive_folder() const { return fs::path(hive_).parent_path().string() + "/"; }

    // No temporary file of a failed rewrite stays behind.
    void expect_no_temporary_files() {
        EXPECT_EQ(names_of(temporary_files(folder_)), "");
        EXPECT_EQ(names_of(temporary_files(hive_folder())), "");
    }

    std::unique_ptr<SmallDisk> disk_;
    TempDir elsewhere_;
    std::unique_ptr<ScopedEnv> appdata_, hkcu_;
    std::string folder_, hive_;
};

// ---------------------------------------------------------------------------------------

// Wherever the disk fills, generation stops before it replaces anything: the new key files,
// site list and checksum list are written in full beside the old ones first, and the old
// store mask goes only then. Every stop leaves whole files and the old identity working.
TEST_F(DiskFull, KeyGeneration) {
    enum Placement { kBothOnDisk, kHiveElsewhere, kDataElsewhere };
    struct Case {
        const char* what;
        Placement placement;
        std::optional<std::size_t> free_pages;  // else: the file size limit
        rlim_t limit;
    };
    const Case cases[] = {
        {"data folder and hive full", kBothOnDisk, 0, 0},
        {"no file may grow", kBothOnDisk, std::nullopt, 0},
        {"no file past 200 bytes", kBothOnDisk, std::nullopt, 200},
        {"no file past 300 bytes", kBothOnDisk, std::nullopt, 300},
        {"no file past 1024 bytes", kBothOnDisk, std::nullopt, 1024},
        {"data folder full, hive elsewhere", kHiveElsewhere, 0, 0},
        // The key files could be written, the mask could not: none may be.
        {"hive full, data folder elsewhere", kDataElsewhere, 0, 0},
    };
    for (const Placement placement : {kBothOnDisk, kHiveElsewhere, kDataElsewhere}) {
        const char* const where[] = {"both on the small disk", "hive elsewhere",
                                     "data folder elsewhere"};
        SCOPED_TRACE(where[placement]);
        move_user(placement != kHiveElsewhere, placement != kDataElsewhere);
        ASSERT_EQ(world().lib().KTApaGenerate(), 0);
        const Files old_files = files_of(folder_);
        const auto old_hive = read_all(hive_);
        std::optional<std::vector<std::uint8_t>> old_cache;
        ASSERT_TRUE(read_cache(old_cache));
        ASSERT_TRUE(old_cache);

        for (const Case& c : cases) {
            if (c.placement != placement) continue;
            SCOPED_TRACE(c.what);
            disk_->unfill();
            restore(folder_, old_files);
            write_all(hive_, old_hive);
            int result;
            if (c.free_pages) {
                disk_->leave_free(*c.free_pages);
                result = world().lib().KTApaGenerate();
                disk_->unfill();
            } else {
                FileSizeLimit limit(c.limit);
                result = world().lib().KTApaGenerate();
            }
            EXPECT_EQ(result, -1);
            ASSERT_TRUE(hive_is_whole(hive_));
            bool complete = false;
            ASSERT_TRUE(identity_is_whole(folder_, complete));
            std::optional<std::vector<std::uint8_t>> cache;
            ASSERT_TRUE(read_cache(cache));
            EXPECT_TRUE(cache);
            EXPECT_TRUE(complete);
            EXPECT_EQ(cache, old_cache);
            EXPECT_EQ(files_of(folder_), old_files);
            expect_no_temporary_files();
        }
    }
}

// ---------------------------------------------------------------------------------------

TEST_F(DiskFull, ChecksumList) {
    move_user(true);
    const std::string list = folder_ + "md5.ktd";
    write_text(folder_ + "a.ktd", "first");
    write_text(folder_ + "b.ktd", "second");
    fs::remove(list);
    ASSERT_EQ(checksum_list_update("a.ktd;b.ktd", folder_.c_str()), 1);  // a new list
    const auto old_list = read_all(list);
    ASSERT_EQ(old_list.size(), 64u);
    write_text(folder_ + "a.ktd", "first, changed");
    write_text(folder_ + "c.ktd", "third");

    struct Case {
        const char* what;
        int (*call)(const char* folder);
        std::optional<std::size_t> free_pages;
        rlim_t limit;
    };
    const Case cases[] = {
        {"refresh, disk full", [](const char* f) { return checksum_list_update("a.ktd", f); }, 0,
         0},
        {"refresh, no file past 63 bytes",
         [](const char* f) { return checksum_list_update("a.ktd", f); }, std::nullopt, 63},
        {"append, disk full", [](const char* f) { return checksum_list_update("c.ktd", f); }, 0, 0},
        {"append, no file past the old length",
         [](const char* f) { return checksum_list_update("c.ktd", f); }, std::nullopt, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int result;
        if (c.free_pages) {
            disk_->leave_free(*c.free_pages);
            result = c.call(folder_.c_str());
            disk_->unfill();
        } else {
            FileSizeLimit limit(c.limit);
            result = c.call(folder_.c_str());
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(read_all(list), old_list);
        expect_no_temporary_files();
    }
    {
        SCOPED_TRACE("create, disk full");
        const std::string kept = folder_ + "kept.ktd";
        ASSERT_EQ(::rename(list.c_str(), kept.c_str()), 0);
        disk_->leave_free(0);
        EXPECT_EQ(checksum_list_update("c.ktd", folder_.c_str()), 0);
        disk_->unfill();
        EXPECT_FALSE(file_exists(list)) << "a list made anew on a full disk";
        expect_no_temporary_files();
        ASSERT_EQ(::rename(kept.c_str(), list.c_str()), 0);
    }
    // With room again the same changes go through.
    EXPECT_EQ(checksum_list_update("a.ktd", folder_.c_str()), 1);
    EXPECT_EQ(checksum_list_update("c.ktd", folder_.c_str()), 1);
    EXPECT_EQ(read_all(list).size(), 96u);
}

// ---------------------------------------------------------------------------------------

TEST_F(DiskFull, SiteRecords) {
    world().generate();
    auto server = world().serve(kBank, "disk-full.db");
    move_user(false);
    const std::string list = folder_ + "vt_local.ktd";
    ASSERT_EQ(world().register_at(url_of(kBank)), (AuthWorld::Outcome{0, 0}));
    const auto old_list = read_all(list);
    static ClientKey client;
    ASSERT_EQ(load_client_key(folder_, ClientKeyUse::kRemoveRecord, client), ClientKeyStatus::kOk);
    static const std::string shop_url = url_of(kShop);
    static const std::string bank_url = url_of(kBank);

    struct Case {
        const char* what;
        bool (*fails)();  // the call gave its failure result
        std::optional<std::size_t> free_pages;
        bool limit_below_old_size;
    };
    const Case cases[] = {
        // A whole registration: the server takes it, the local list cannot.
        {"register, disk full",
         [] {
             return world().register_at(bank_url) == AuthWorld::Outcome{-1, 0xC0020274};
         },
         0, false},
        {"register, list may not grow",
         [] {
             return world().register_at(bank_url) == AuthWorld::Outcome{-1, 0xC0020274};
         },
         std::nullopt, true},
        {"add, disk full",
         [] {
             const NewSiteRecord r{kShop.site_id, shop_url, "client", "secret"};
             return add_site_record(*data_folder(), r, *client.key) == AddRecordResult::kWrite;
         },
         0, false},
        {"add, list may not grow",
         [] {
             const NewSiteRecord r{kShop.site_id, shop_url, "client", "secret"};
             return add_site_record(*data_folder(), r, *client.key) == AddRecordResult::kWrite;
         },
         std::nullopt, true},
        {"remove, disk full", [] { return remove_site_record(kBank.site_id) == 0; }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool failed;
        if (c.free_pages) {
            disk_->leave_free(*c.free_pages);
            failed = c.fails();
            disk_->unfill();
        } else {
            FileSizeLimit limit(old_list.size() - 1);
            failed = c.fails();
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(read_all(list), old_list);
        expect_no_temporary_files();
        SiteList records;
        ASSERT_EQ(load_site_list(records, *client.key), 1);
        EXPECT_EQ(records.size(), 2u);
    }
    // With room again.
    const NewSiteRecord r{kShop.site_id, shop_url, "client", "secret"};
    EXPECT_EQ(add_site_record(folder_, r, *client.key), AddRecordResult::kOk);
    EXPECT_EQ(remove_site_record(kBank.site_id), 1);
    client.key.reset();
}

// ---------------------------------------------------------------------------------------

// An update whose downloads or installs meet a full disk: a failed download ends the run
// with -1 before anything is installed; a failed install gives 0 and leaves the version
// records as they were, so the next run fetches again; a failed record ends with -1 after
// the install. Each installed file is the old or the new one, whole.
TEST_F(DiskFull, Update) {
    TempDir web;
    const std::string root = web.path() + "/www";
    fs::create_directories(root);
    WebServerProcess primary(root, "127.0.0.7");
    WebServerProcess secondary(root, "127.0.0.8");
    const std::string library = fs::path(world().lib().file()).parent_path();
    write_update_server_list(library, "127.0.0.7", "127.0.0.8");
    ScopedEnv no_proxy("no_proxy", std::string("*"));
    move_user(true);
    for (const char* name : kInstalledFiles) std::remove((folder_ + name).c_str());
    for (const char* name : kRecordNames) std::remove((folder_ + name).c_str());

    publish_update(root, 1);
    ASSERT_EQ(world().lib().KTApaUpdate(), 0);
    UpdateState first;
    ASSERT_TRUE(read_update_state(folder_, first));
    for (const char* name : kInstalledFiles) ASSERT_EQ(first.files[name], 1u) << name;
    const Files old_files = files_of(folder_);
    const std::string staging = folder_ + kStagingFolder + "/";

    // What the downloads of generation 2 take on the disk.
    publish_update(root, 2);
    std::size_t staged_pages = 0;
    for (const char* name : kInstalledFiles)
        staged_pages += (update_content(2, name).size() + kPage - 1) / kPage;

    std::set<std::string> outcomes;
    std::vector<std::size_t> sweep = {0, staged_pages / 2};
    for (std::size_t extra = 0; extra <= 12; ++extra) sweep.push_back(staged_pages + extra);
    for (const std::size_t pages : sweep) {
        SCOPED_TRACE("free pages: " + std::to_string(pages));
        disk_->unfill();
        restore(folder_, old_files);
        fs::remove_all(staging);
        disk_->leave_free(pages);
        const int result = world().lib().KTApaUpdate();
        disk_->unfill();

        UpdateState after;
        ASSERT_TRUE(read_update_state(folder_, after));
        bool all_new = true, any_new = false;
        for (const char* name : kInstalledFiles) {
            EXPECT_TRUE(after.files[name] == 1 || after.files[name] == 2) << name;
            all_new &= after.files[name] == 2;
            any_new |= after.files[name] == 2;
        }
        bool records_new = true, records_old = true;
        for (unsigned r : after.records) {
            EXPECT_TRUE(r == 1 || r == 2);
            records_new &= r == 2;
            records_old &= r == 1;
        }
        EXPECT_TRUE(checksum_list_is_whole(folder_));
        expect_no_temporary_files();
        if (result == 0 && all_new && records_new) {
            outcomes.insert("installed");
        } else if (result == 0) {
            EXPECT_TRUE(records_old);
            outcomes.insert(any_new ? "install stopped part-way" : "install failed");
        } else {
            ASSERT_EQ(result, -1);
            if (any_new) {
                // Stopped at a record: the files are installed, the records after it old.
                EXPECT_TRUE(all_new);
                outcomes.insert("record failed");
            } else {
                EXPECT_TRUE(records_old);
                outcomes.insert("download failed");
            }
        }
    }
    std::string seen;
    for (const auto& o : outcomes) seen += o + "; ";
    std::printf("update outcomes: %s\n", seen.c_str());
    EXPECT_TRUE(outcomes.count("download failed")) << seen;
    EXPECT_TRUE(outcomes.count("install failed") || outcomes.count("install stopped part-way"))
        << seen;
    EXPECT_TRUE(outcomes.count("installed")) << seen;
}

// ---------------------------------------------------------------------------------------

TEST_F(DiskFull, Hive) {
    move_user(true);
    const auto old_hive = read_all(hive_);
    struct Case {
        const char* what;
        LONG (*call)();
    };
    const Case cases[] = {
        {"set a value",
         [] {
             HKEY key = nullptr;
             if (LONG s = open_settings_key(KEY_READ | KEY_WRITE, &key)) return s;
             const BYTE data[4] = {1, 2, 3, 4};
             LONG s = RegSetValueExA(key, "flags", 0, REG_DWORD, data, sizeof data);
             RegCloseKey(key);
             return s;
         }},
        {"delete a value",
         [] {
             HKEY key = nullptr;
             if (LONG s = open_settings_key(KEY_WRITE, &key)) return s;
             LONG s = RegDeleteValueA(key, "cache");
             RegCloseKey(key);
             return s;
         }},
        {"create a key",
         [] {
             HKEY key = nullptr;
             LONG s = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kestrelmont\\Other", 0, nullptr,
                                      0, KEY_WRITE, nullptr, &key, nullptr);
             if (s == ERROR_SUCCESS) RegCloseKey(key);
             return s;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disk_->leave_free(0);
        EXPECT_NE(c.call(), ERROR_SUCCESS);
        disk_->unfill();
        EXPECT_EQ(read_all(hive_), old_hive);
        expect_no_temporary_files();
        // With room again the change is made.
        EXPECT_EQ(c.call(), ERROR_SUCCESS);
        write_all(hive_, old_hive);
    }
}

}  // namespace
}  // namespace vtapa::test
