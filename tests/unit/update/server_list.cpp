// SPDX-License-Identifier: Apache-2.0
// The server list "sudatcfg.ktd": masked text, two leading words, up to four lines.
#include "update/server_list.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using vtapa::make_server_list;
using vtapa::parse_server_list;
using vtapa::ServerList;

TEST(ServerList, ReadsHostsAndPrefixes) {
    vtapa::test::IsolatedUser user;
    struct Case {
        std::string text;
        int result;
        const char* hosts[2];
        const char* prefixes[2];
    };
    const std::string h127(127, 'h'), p498 = "/" + std::string(497, 'p');
    const Case cases[] = {
        {"a b\nprimary\nsecondary\n",
         0,
         {"primary", "secondary"},
         {"/serverlist/", "/serverlist/"}},
        {"a b\nprimary\nsecondary\n/one/\n",
         0,
         {"primary", "secondary"},
         {"/one/", "/serverlist/"}},
        {"a b\nprimary\nsecondary\n/one/ x\n/two/\n/three/\n",
         0,
         {"primary", "secondary"},
         {"/one/", "/two/"}},
        // Line ends of any kind, empty lines, blanks and tabs, further words.
        {"\r\n a\t\r\nb\r\n\r\n  primary x y\r\n\r\n\tsecondary\r\n \r\n/four/",
         0,
         {"primary", "secondary"},
         {"/serverlist/", "/four/"}},
        // What follows the second word on its line is the first line.
        {"a b primary\nsecondary", 0, {"primary", "secondary"}, {"/serverlist/", "/serverlist/"}},
        {"a b\n" + h127 + "\ns\n", 0, {h127.c_str(), "s"}, {"/serverlist/", "/serverlist/"}},
        {"a b\np\ns\n" + p498 + "\n", 0, {"p", "s"}, {p498.c_str(), "/serverlist/"}},
        // Refused.
        {"a b\nprimary\n", -1, {}, {}},
        {"a b primary\n", -1, {}, {}},
        {"a\n", -1, {}, {}},
        {"", -1, {}, {}},
        {"a b\nprimary\n \t \nsecondary\n", -1, {}, {}},
        {std::string("a b\nprimary\0\nsecondary\n", 24), -1, {}, {}},
        {"a b\n" + h127 + "h\ns\n", -1, {}, {}},
        {"a b\np\ns\n" + p498 + "p\n", -1, {}, {}},
    };
    for (const auto& c : cases) {
        ServerList list;
        ASSERT_EQ(parse_server_list(make_server_list(c.text), &list), c.result) << c.text;
        if (c.result != 0) continue;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(list.server[i].host, c.hosts[i]) << c.text;
            EXPECT_EQ(list.server[i].path_prefix, c.prefixes[i]) << c.text;
            EXPECT_EQ(list.server[i].port, 80);
        }
    }
}

TEST(ServerList, SizeLimitAndMask) {
    vtapa::test::IsolatedUser user;
    std::string text = "a b\nprimary\nsecondary ";
    text.resize(511, ' ');
    ServerList list;
    EXPECT_EQ(parse_server_list(make_server_list(text), &list), 0);
    text.push_back(' ');
    EXPECT_EQ(parse_server_list(make_server_list(text), &list), -1);

    // The file is masked: the plain text itself is not a server list.
    const std::string plain = "a b\nprimary\nsecondary\n";
    auto masked = make_server_list(plain);
    EXPECT_NE(std::string(masked.begin(), masked.end()), plain);
    EXPECT_EQ(parse_server_list({reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()},
                                &list),
              -1);
}

}  // namespace

namespace {

// Every prefix and every single-byte flip of a whole "sudatcfg.ktd": the reader gives 0 or
// -1 and never anything its limits do not allow; a prefix that still holds both hosts' first
// characters is read, with the hosts it holds.
TEST(ServerList, TruncationAndBitFlipSweep) {
    const std::string text = "ab cd\nprimary.example\nsecondary.example\n/p1/\n/p2/\n";
    const auto good = make_server_list(text);
    const std::size_t second_host = text.find("secondary");
    for (std::size_t n = 0; n <= good.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + n);
        ServerList list;
        const int r = parse_server_list(cut, &list);
        EXPECT_EQ(r, n > second_host ? 0 : -1);
        if (r != 0) continue;
        EXPECT_EQ(list.server[0].host, "primary.example");
        EXPECT_EQ(std::string_view("secondary.example").substr(0, list.server[1].host.size()),
                  list.server[1].host);
        for (const auto& s : list.server) {
            EXPECT_EQ(s.port, 80);
            EXPECT_FALSE(s.path_prefix.empty());
        }
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        SCOPED_TRACE(at);
        auto flipped = good;
        flipped[at] ^= 0xA5;
        ServerList list;
        const int r = parse_server_list(flipped, &list);
        EXPECT_TRUE(r == 0 || r == -1);
        if (r != 0) continue;
        for (const auto& s : list.server) {
            EXPECT_FALSE(s.host.empty());
            EXPECT_LE(s.host.size(), vtapa::kMaxHostLength);
            EXPECT_LE(s.path_prefix.size(), vtapa::kMaxPathPrefix);
            EXPECT_EQ(s.host.find_first_of(" \t\r\n"), std::string::npos);
        }
    }
}

}  // namespace
