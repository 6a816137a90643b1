// SPDX-License-Identifier: Apache-2.0
#include "directory/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vtapa {
namespace {

TEST(UrlHost, TakesTheTextAfterTheSchemeUpToSlashOrColon) {
    struct Case {
        const char* url;
        const char* host;
    } cases[] = {
        {"http://h.example:8080/a", "h.example"},
        {"h.example/a", "h.example"},
        {"about:blank", "about"},
        {"HTTPS://Shop.Example/Cart?x=1", "Shop.Example"},
        // Only "/" and ":" end the host: user information stays in it.
        {"http://user@h.example/x", "user@h.example"},
        {"http://user:secret@h.example/x", "user"},
        {"http://h.example?q=/", "h.example?q="},
        {"ftp://a/b://c", "a"},
        {"http://", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        char out[3073];
        std::memset(out, 'X', sizeof out);
        url_host(c.url, out, 3072);
        EXPECT_STREQ(out, c.host) << c.url;
    }
}

TEST(UrlHoldsUserInfo, AnAtSignBeforeTheEndOfTheAuthority) {
    struct Case {
        const char* url;
        bool holds;
    } cases[] = {
        {"http://bank.test:x@evil.test/", true},
        {"http://bank.test@evil.test/", true},
        {"HTTPS://u:p@bank.test:8443/a", true},
        {"http://@evil.test/", true},
        {"bank.test@evil.test/login", true},  // no scheme: the authority starts the text
        {"http://bank.test/@evil.test", false},
        {"http://bank.test\\@evil.test", false},  // browsers read a backslash as "/"
        {"http://bank.test?next=a@b", false},
        {"http://bank.test#a@b", false},
        {"http://bank.test:8080/", false},
        {"mailto:a@b", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_holds_user_info(c.url), c.holds) << c.url;
}

TEST(UrlHost, CopiesAtMostTheLimitAndTheUrlLengthWithANulAtTheLimit) {
    char out[32];
    // The limit is the smaller of n and the URL's length; the text after "://" is shorter
    // than the URL, so the bytes up to that count are NUL and the one at it is untouched.
    std::memset(out, 'X', sizeof out);
    url_host("http://abc", out, 3072);
    EXPECT_STREQ(out, "abc");
    for (int i = 3; i < 10; ++i) EXPECT_EQ(out[i], '\0') << i;
    EXPECT_EQ(out[10], 'X');

    // A text at least as long as the limit gets its NUL at index n.
    std::memset(out, 'X', sizeof out);
    url_host("http://abcdefghij", out, 4);
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(out[5], 'X');

    std::memset(out, 'X', sizeof out);
    url_host("abcdef", out, 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'X');
}

TEST(UrlSitePrefix, KeepsSchemeAndHostWithoutPortOrPath) {
    struct Case {
        const char* url;
        std::size_t limit;
        const char* prefix;
    } cases[] = {
        {"HTTP://H.Example:8080/a/b", 2048, "HTTP://H.Example"},
        {"https://h.x", 2048, "https://h.x"},
        {"https://h.x/", 2048, "https://h.x"},
        {"about:blank", 2048, "about"},
        {"h.example/a", 2048, "h.example"},
        {"http://abcdef/x", 9, "http://ab"},
        {"http:/", 2048, "http"},
        {"", 2048, ""},
    };
    for (const auto& c : cases) {
        char out[2049];
        std::memset(out, 'X', sizeof out);
        std::size_t n = url_site_prefix(c.url, out, c.limit);
        EXPECT_STREQ(out, c.prefix) << c.url;
        EXPECT_EQ(n, std::strlen(c.prefix)) << c.url;
        EXPECT_EQ(out[std::min(c.limit, std::strlen(c.url)) + 1], 'X') << c.url;
    }
}

TEST(UrlPath, DropsTheLeadingSlashTrailingBlanksAndOneTrailingSlash) {
    struct Case {
        const char* url;
        std::size_t size;
        const char* path;
    } cases[] = {
        {"http://h/Dir/Sub/", 2048, "Dir/Sub"},
        {"http://h/", 2048, ""},
        {"http://h", 2048, ""},
        {"http://h/a/b  ", 2048, "a/b"},
        {"http://h//", 2048, ""},
        {"http://h/a//", 2048, "a/"},
        {"http://h/a/ \t\r\n", 2048, "a"},
        {"http://h:80/a?q=1#f", 2048, "a?q=1#f"},
        {"http://h/abcdef", 4, "abc"},
        // Without "://", or ending right after it: the text itself, cut, untrimmed.
        {"plain/text/ ", 2048, "plain/text/ "},
        {"abcdef", 4, "abc"},
        {"http://", 2048, "http://"},
    };
    for (const auto& c : cases) {
        char out[2049];
        std::memset(out, 'X', sizeof out);
        url_path(c.url, out, c.size);
        EXPECT_STREQ(out, c.path) << c.url;
        EXPECT_EQ(out[c.size], 'X') << c.url;
    }
}

TEST(UrlPath, WritesNothingForAnEmptyUrlATinyBufferOrNoBuffer) {
    char out[8];
    std::memset(out, 'X', sizeof out);
    url_path("", out, sizeof out);
    url_path(static_cast<const char*>(nullptr), out, sizeof out);
    url_path("http://h/a", out, 1);
    url_path("http://h/a", out, 0);
    url_path("http://h/a", nullptr, 8);
    for (char c : out) EXPECT_EQ(c, 'X');
}

TEST(UrlWithinSite, SamePrefixAnyCaseAndThePathAsTextPrefix) {
    struct Case {
        const char* page;
        const char* listed;
        int within;
    } cases[] = {
        {"http://H.X/Shop/cart", "http://h.x/shop", 1},
        {"https://h.x/shop", "http://h.x/shop", 0},
        {"http://h.x/anything/at/all", "http://h.x", 1},
        {"http://h.x", "http://h.x/", 1},
        {"http://h.x:8080/shop/a", "http://h.x/shop", 1},
        {"http://h/abc/x", "http://h/ab", 1},
        {"http://h/ab/x", "http://h/ab", 1},
        {"http://h/other", "http://h/shop", 0},
        {"http://h/a/shop", "http://h/shop", 0},
        {"http://h", "http://h/shop", 0},
        {"http://h.y/shop", "http://h.x/shop", 0},
        {"http://h.x.evil/shop", "http://h.x/shop", 0},
        {"", "http://h.x", 0},
        {"http://h.x", "", 0},
        {nullptr, "http://h.x", 0},
        {"http://h.x", nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_within_site(c.page, c.listed), c.within)
            << (c.page ? c.page : "(null)") << " in " << (c.listed ? c.listed : "(null)");
}

TEST(UrlWithinSite, LooksAtTheFirst2047CharactersOfEachPart) {
    std::string host(3000, 'h');
    // The prefixes agree on their first 2047 characters, so the hosts count as equal.
    std::string page = "http://" + host + "a/x";
    std::string listed = "http://" + host + "b/x";
    EXPECT_EQ(url_within_site(page.c_str(), listed.c_str()), 1);
    std::string shorter = "http://" + host.substr(0, 100) + "/x";
    EXPECT_EQ(url_within_site(shorter.c_str(), listed.c_str()), 0);
}

TEST(TrimTrailingBlanks, RemovesOnlyBlankTabCrLfAtTheEnd) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a \t\r\n", "a"}, {"", ""}, {" \t", ""}, {"a b", "a b"}, {" a", " a"}, {"a\v", "a\v"},
    };
    for (const auto& c : cases) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        trim_trailing_blanks(buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
    trim_trailing_blanks(nullptr);
}

}  // namespace
}  // namespace vtapa
