// SPDX-License-Identifier: Apache-2.0
// A FIFO (or a folder) where the library expects one of its files: every export and the tool
// give at once what they give for a file that does not open, instead of waiting for a
// writer that never comes. Each call runs in a child process under a watchdog, which fails
// the test only when the call hangs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "auth_fixture.h"
#include "tool_run.h"
#include "update/server_list.h"
#include "watchdog.h"

namespace vtapa::test {
namespace {

std::string library_folder_file(const std::string& name) {
    return (std::filesystem::path(world().lib().file()).parent_path() / name).string();
}

// Replaces path by a FIFO, a folder, or nothing, and puts the file back when it goes.
class Displaced {
  public:
    enum class By { kFifo, kFolder, kNothing };
    Displaced(std::string path, By by) : path_(std::move(path)) {
        saved_ = file_exists(path_);
        if (saved_) content_ = read_all(path_);
        std::remove(path_.c_str());
        if (by == By::kFifo) {
            EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
        } else if (by == By::kFolder) {
            EXPECT_TRUE(std::filesystem::create_directory(path_)) << path_;
        }
    }
    ~Displaced() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (saved_) write_all(path_, content_);
    }
    Displaced(const Displaced&) = delete;
    Displaced& operator=(const Displaced&) = delete;

  private:
    std::string path_;
    bool saved_ = false;
    std::vector<std::uint8_t> content_;
};

// The outcome of one export call as text, made in a child process; "hung" when it hung.
std::string outcome_of(const std::function<std::string()>& call) {
    return run_in_child(call).value_or("hung");
}

std::string text_of(const AuthWorld::Outcome& o) {
    char text[64];
    std::snprintf(text, sizeof text, "%d 0x%08X", o.result, o.code);
    return text;
}

std::string in_data_folder(const char* name) {
    return world().user().data_file(name);
}

TEST_F(AuthTest, AFifoInPlaceOfAnyFileGivesWhatAMissingFileGives) {
    world().generate();
    auto server = world().serve(kBank, "special-files.db");
    ASSERT_EQ(world().register_at(url_of(kBank)), (AuthWorld::Outcome{0, 0}));
    ASSERT_EQ(world().authenticate(url_of(kBank)), (AuthWorld::Outcome{1, 0}));

    const auto authenticate = [] { return text_of(world().authenticate(url_of(kBank))); };
    const auto authenticate_intranet = [] { return text_of(world().authenticate(url_of(kIntra))); };
    const auto register_at = [] { return text_of(world().register_at(url_of(kShop))); };
    const auto page_check = [] {
        return std::to_string(world().lib().KTP2GAuthenticate(url_of(kBank).c_str()));
    };
    const auto update = [] {
        world().lib().SetLastError(0);
        const int r = world().lib().KTApaUpdate();
        return std::to_string(r) + " " + std::to_string(world().lib().GetLastError());
    };
    struct Case {
        std::string path;
        std::function<std::string()> call;
    };
    const Case cases[] = {
        {in_data_folder("sudatpuk.ktd"), authenticate},
        {in_data_folder("sudatpuk.ktd"), register_at},
        {in_data_folder("kt.ini"), authenticate},
        {in_data_folder("edatprk.ktd"), authenticate},
        {in_data_folder("edatpuk.ktd"), authenticate},
        {in_data_folder("vt_local.ktd"), authenticate},
        {in_data_folder("vt_local.ktd"), register_at},
        {in_data_folder("sudatprk.ktd"), authenticate},
        {in_data_folder("sudatp2g.ktd"), page_check},
        {in_data_folder("sudatp2gb.ktd"), page_check},
        {library_folder_file(kIntranetKeyFileName), authenticate_intranet},
        {library_folder_file(kServerListFile), update},
        // The registry's hive: read at every call, never replaced while it cannot be read.
        {world().user().hive(), authenticate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string missing, fifo, folder;
        {
            Displaced gone(c.path, Displaced::By::kNothing);
            missing = outcome_of(c.call);
        }
        {
            Displaced by_fifo(c.path, Displaced::By::kFifo);
            fifo = outcome_of(c.call);
        }
        {
            Displaced by_folder(c.path, Displaced::By::kFolder);
            folder = outcome_of(c.call);
        }
        EXPECT_NE(missing, "hung");
        EXPECT_EQ(fifo, missing);
        EXPECT_EQ(folder, missing);
    }
    // The identity is still whole.
    EXPECT_EQ(world().authenticate(url_of(kBank)), (AuthWorld::Outcome{1, 0}));
}

TEST_F(AuthTest, AFifoAsTheChecksumListIsReplacedByANewList) {
    Displaced by_fifo(in_data_folder("md5.ktd"), Displaced::By::kFifo);
    EXPECT_EQ(outcome_of([] { return std::to_string(world().lib().KTApaGenerate()); }), "0");
    struct stat st {};
    ASSERT_EQ(::stat(in_data_folder("md5.ktd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 64);
    world().generate();
}

// What the tool prints and its exit status, run under the watchdog.
std::string tool_outcome(const std::string& args) {
    return outcome_of([&] {
        ToolRun run = run_tool(args);
        return std::to_string(run.status) + "\n" + run.out;
    });
}

TEST_F(AuthTest, TheToolWithAFifoAsTheServerDirectory) {
    const std::string directory = in_data_folder("sudatpuk.ktd");
    const std::string auth = "auth " + url_of(kBank);
    std::string missing_auth, missing_unpack;
    {
        Displaced gone(directory, Displaced::By::kNothing);
        missing_auth = tool_outcome(auth);
        missing_unpack = tool_outcome("unpack " + directory);
    }
    Displaced by_fifo(directory, Displaced::By::kFifo);
    EXPECT_EQ(tool_outcome(auth), missing_auth);
    const std::string unpack = tool_outcome("unpack " + directory);
    EXPECT_EQ(unpack, missing_unpack);
    EXPECT_NE(unpack.rfind("0\n", 0), 0u) << unpack;
}

}  // namespace
}  // namespace vtapa::test
