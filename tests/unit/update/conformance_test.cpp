// SPDX-License-Identifier: Apache-2.0
// The update server list, the version files and the version records as other producers may
// write them, built here byte by byte (the mask applied by hand, other leading words, CRLF
// line ends, "0x" and capital digits, longer records); and the reverse: what our producers
// write, read by a literal reader of those layouts written here.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/shared_keys.h"
#include "settings/data_folder.h"
#include "test_support.h"
#include "tool_run.h"
#include "update/server_list.h"
#include "update/version_record.h"

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i of the file XORed with mask byte i mod 16, from the first byte of the file on.
Bytes mask_by_hand(std::string_view text) {
    const MessageMask& mask = default_message_mask();
    Bytes out(text.begin(), text.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= mask[i % 16];
    return out;
}

TEST(ServerListInterop, ListsFromAnotherProducer) {
    std::string full = "VTCFG\t2 upd1.example extra\r\n\r\n\tupd2.example:80x more\r\n";
    full += "/primary/path/ ignored\r\n \t \r\n";
    const std::string long_line = "/secondary/" + std::string(200, 's') + "/";
    struct Case {
        const char* what;
        std::string text;
        int result;
        const char* host[2];
        std::string prefix[2];
    } cases[] = {
        {"CRLF, other words",
         "#cfg# 1.0\r\nupd1.example\r\nupd2.example\r\n",
         0,
         {"upd1.example", "upd2.example"},
         {"/serverlist/", "/serverlist/"}},
        // A line of blanks counts as line 4 and has no word: the default stays.
        {"text after the second word, a line of blanks",
         full,
         0,
         {"upd1.example", "upd2.example:80x"},
         {"/primary/path/", "/serverlist/"}},
        {"line 4 alone changes the secondary prefix",
         "a b\r\nh1\r\nh2\r\n\t \r\n" + long_line + "\r\n/fifth/\r\n",
         0,
         {"h1", "h2"},
         {"/serverlist/", long_line}},
        {"the text ends at a zero byte", std::string("a b\nh1\0\nh2\n", 11), -1, {}, {}},
        {"one line", "a b\r\nh1\r\n\r\n", -1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerList list;
        ASSERT_EQ(parse_server_list(mask_by_hand(c.text), &list), c.result);
        if (c.result != 0) continue;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(list.server[i].host, c.host[i]);
            EXPECT_EQ(list.server[i].path_prefix, c.prefix[i]);
            EXPECT_EQ(list.server[i].port, 80);
        }
    }

    // 511 bytes are read, 512 are not; the mask runs on from byte 0 to the end.
    std::string text = "w1 w2\r\nh1\r\nh2\r\n/p1/\r\n/p2/\r\n";
    text.resize(510, '\n');
    text += "x";  // a fifth line, ignored
    ServerList list;
    ASSERT_EQ(parse_server_list(mask_by_hand(text), &list), 0);
    EXPECT_EQ(list.server[0].path_prefix, "/p1/");
    EXPECT_EQ(list.server[1].path_prefix, "/p2/");
    EXPECT_EQ(parse_server_list(mask_by_hand(text + "\n"), &list), -1);
}

class VersionInterop : public testing::Test {
  protected:
    test::IsolatedUser user;
    test::TempDir dir;
    int check(const std::string& fetched, int kind, std::uint32_t* version) {
        test::write_text(dir.file("fetched.ver"), fetched);
        return check_version(dir.file("fetched.ver").c_str(), kind, version);
    }
};

TEST_F(VersionInterop, VersionFilesAndRecordsFromAnotherProducer) {
    const char* records[] = {"kt.ini", "ktco.ini", "ktp2g.ini"};
    struct Case {
        const char* what;
        Bytes record;  // empty: no record
        std::string fetched;
        int result;
        std::uint32_t version;
    } cases[] = {
        {"0x and capitals after line ends",
         {0x19, 0, 0, 0},
         "\r\n\r\nversion_0x1A\r\nversion_FF\r\n",
         1,
         0x1A},
        {"capital 0X, lower-case digits", {0x1A, 0, 0, 0}, "version_0X1a\n", 0, 0x1A},
        {"digits end at the first other character", {}, "version_7FfFfFfFjunk\r\n", 1, 0x7FFFFFFF},
        // Only the first 4 bytes of a record count.
        {"a longer record",
         {0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF},
         "version_80000000",
         1,
         0x80000000u},
        {"a record of 3 bytes is version 0", {0xFF, 0xFF, 0xFF}, "version_1\r\n", 1, 1},
        {"version 0 and no record", {}, "version_0", 0, 0},
        {"not at the start of the line", {0x05, 0, 0, 0}, "  version_1A", -1, 0x05},
        {"the number on the next line", {}, "version_\r\n1A", -1, 0},
    };
    for (int kind = 0; kind < 3; ++kind) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(records[kind]) + ": " + c.what);
            std::remove(user.data_file(records[kind]).c_str());
            if (!c.record.empty()) test::write_all(user.data_file(records[kind]), c.record);
            std::uint32_t version = 0xDEADBEEF;
            EXPECT_EQ(check(c.fetched, kind, &version), c.result);
            EXPECT_EQ(version, c.version);
        }
        std::remove(user.data_file(records[kind]).c_str());
    }
}

// ---- the reverse ----

struct LiteralList {
    std::string host[2];
    std::string prefix[2] = {"/serverlist/", "/serverlist/"};
};

// The layout read as written: skip two words, then up to four non-empty lines; the first
// word of each.
std::optional<LiteralList> read_list_literally(const Bytes& file) {
    if (file.empty() || file.size() > 511) return std::nullopt;
    const MessageMask& mask = default_message_mask();
    std::string text;
    for (std::size_t i = 0; i < file.size(); ++i) text += static_cast<char>(file[i] ^ mask[i % 16]);
    const char* words = " \t\r\n";
    std::size_t at = 0;
    for (int w = 0; w < 2; ++w) {
        at = text.find_first_not_of(words, at);
        if (at == std::string::npos) return std::nullopt;
        at = text.find_first_of(words, at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    std::vector<std::string> lines;
    while (lines.size() < 4 && (at = text.find_first_not_of("\r\n", at)) != std::string::npos) {
        const std::size_t end = text.find_first_of("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    if (lines.size() < 2) return std::nullopt;
    LiteralList out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t s = lines[i].find_first_not_of(" \t");
        if (s == std::string::npos) {
            if (i < 2) return std::nullopt;
            continue;
        }
        const std::string word = lines[i].substr(s, lines[i].find_first_of(" \t", s) - s);
        (i < 2 ? out.host[i] : out.prefix[i - 2]) = word;
    }
    return out;
}

using test::run_tool;
using test::ToolRun;

TEST(UpdateProducers, ServerListsAndVersionRecordsReadLiterally) {
    ASSERT_TRUE(test::file_exists(VTAPA_TOOL_FILE)) << "build vtapa_tool first";
    test::IsolatedUser user;
    test::TempDir dir;
    const std::string prefix = "/" + std::string(299, 'p');
    struct Case {
        std::string args;
        LiteralList want;
    } cases[] = {
        {"u1.example u2.example", {{"u1.example", "u2.example"}}},
        {"u1 u2 /one/", {{"u1", "u2"}, {"/one/", "/serverlist/"}}},
        {"u1 " + std::string(127, 'h') + " /one/ " + prefix,
         {{"u1", std::string(127, 'h')}, {"/one/", prefix}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ToolRun r = run_tool("pack server-config " + c.args + " -o " + dir.file("cfg.ktd"));
        ASSERT_EQ(r.status, 0) << r.out;
        auto got = read_list_literally(test::read_all(dir.file("cfg.ktd")));
        ASSERT_TRUE(got);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(got->host[i], c.want.host[i]);
            EXPECT_EQ(got->prefix[i], c.want.prefix[i]);
        }
    }

    ToolRun r = run_tool("pack version 0x01021001 -o " + dir.file("kt.ini"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(test::read_all(dir.file("kt.ini")), (Bytes{0x01, 0x10, 0x02, 0x01}));
    // The library's own record: exactly 4 bytes, little-endian.
    ASSERT_EQ(write_version_record(2, 0x80FF0102u), 1);
    EXPECT_EQ(test::read_all(user.data_file("ktp2g.ini")), (Bytes{0x02, 0x01, 0xFF, 0x80}));
}

}  // namespace
}  // namespace vtapa
