// SPDX-License-Identifier: Apache-2.0
// The check table as another producer may lay it out, built here byte by byte (strings in
// any order, other strides, the entry table anywhere, anything in the bytes that are not
// read, pad counts of our choosing), read from the data folder by the page test; and the
// reverse: the tables and check files our producers write, read by a literal reader of the
// layout and the naming rules written here.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/blowfish.h"
#include "p2g/check_table.h"
#include "p2g/remembered_sites.h"
#include "p2g/served_check_file.h"
#include "protocol/shared_keys.h"
#include "settings/data_folder.h"
#include "strict_padded_buffer.h"
#include "test_support.h"
#include "tool_run.h"

namespace vtapa {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::string site_id, prefix, base_url;
    std::uint32_t scheme, remember;
};

const Entry kEntries[] = {
    {"{11111111-2222-3333-4444-555555555555}", "shop", "http://shop.example.test/p2g/", 0, 1},
    {"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", "bank", "http://bank.example.test/c", 1, 0},
    // Shares its name prefix string with the first entry.
    {"{99999999-8888-7777-6666-555555555555}", "shop", "https://x.example.test", 3, 0xFFFFFFFF},
};

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    store_u32le(&b[at], v);
}

// Appends a string (4-byte length, the bytes) and gives its offset.
std::uint32_t put_string(Bytes& b, const std::string& s) {
    const std::size_t at = b.size();
    put32(b, at, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return static_cast<std::uint32_t>(at);
}

struct Layout {
    const char* what;
    std::uint32_t stride;
    bool entries_first;  // the entry table right after the header, else after the strings
    std::size_t gap;     // junk bytes between the strings and the entry table
};

// The table: 8 junk bytes, T, S, N; the strings in the reverse of our producer's order (last
// entry first, base URL before prefix before identifier); the entries padded to the stride
// with junk.
Bytes table_by_hand(const Layout& layout) {
    Bytes t = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0xFF, 0x7F, 0x80};
    put32(t, 12, layout.stride);
    put32(t, 16, std::size(kEntries));
    const std::size_t n = std::size(kEntries);
    std::size_t table_at = 20;
    if (layout.entries_first) t.resize(20 + n * layout.stride, 0xEE);

    std::uint32_t id[3], prefix[3], base[3];
    for (std::size_t i = n; i-- > 0;) {
        base[i] = put_string(t, kEntries[i].base_url);
        if (i == 2) continue;
        prefix[i] = put_string(t, kEntries[i].prefix);
        id[i] = put_string(t, kEntries[i].site_id);
    }
    prefix[2] = prefix[0];
    id[2] = put_string(t, kEntries[2].site_id);
    if (!layout.entries_first) {
        t.resize(t.size() + layout.gap, 0x5A);
        table_at = t.size();
        t.resize(t.size() + n * layout.stride, 0xEE);
    }
    put32(t, 8, static_cast<std::uint32_t>(table_at));
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = table_at + i * layout.stride;
        put32(t, at, id[i]);
        put32(t, at + 4, prefix[i]);
        put32(t, at + 8, base[i]);
        put32(t, at + 12, kEntries[i].scheme);
        put32(t, at + 16, kEntries[i].remember);
    }
    return t;
}

// The padded buffer under the data-file key, with a pad count 8 * extra above the
// canonical one and pad bytes that are not zero.
Bytes encrypt_by_hand(const Bytes& plain, std::size_t extra) {
    const std::size_t pad = (8 - (plain.size() + 1) % 8) % 8 + 8 * extra;
    Bytes out{static_cast<std::uint8_t>(pad)};
    out.resize(1 + pad, 0x3C);
    out.insert(out.end(), plain.begin(), plain.end());
    BlowfishState st;
    EXPECT_TRUE(keyed_blowfish(default_data_file_key(), st));
    blowfish_encrypt_blocks(out, st);
    return out;
}

const Layout kLayouts[] = {
    {"stride 20, entries first", 20, true, 0},
    {"stride 24, entries after the strings", 24, false, 0},
    {"stride 40, entries after a gap", 40, false, 13},
};

TEST(CheckTableInterop, ReadsTablesLaidOutByAnotherProducer) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        const Bytes plain = table_by_hand(layout);
        const Bytes file = encrypt_by_hand(plain, 2);
        Bytes work = file, out(kCheckTablePlainLimit);
        auto n = decrypt_check_table(work, out, default_data_file_key());
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, plain.size());
        out.resize(*n);
        CheckTable table(out);
        ASSERT_EQ(table.reach(), 3u);
        for (std::uint32_t i = 0; i < 3; ++i) {
            auto e = table.entry(i);
            ASSERT_TRUE(e) << i;
            EXPECT_EQ(e->site_id, kEntries[i].site_id);
            EXPECT_EQ(e->name_prefix, kEntries[i].prefix);
            EXPECT_EQ(e->base_url, kEntries[i].base_url);
            EXPECT_EQ(e->scheme_flags, kEntries[i].scheme);
            EXPECT_EQ(e->remember_flags, kEntries[i].remember);
        }
    }
}

// The page test finds an entry of a table from the data folder by the site identifier; a
// remembered site then passes without a request.
TEST(CheckTableInterop, ThePageTestReadsTheTableFromTheDataFolder) {
    test::IsolatedUser user;
    const std::uint32_t key = 0xC0F0C0F1u;
    remember_site(key);
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        test::write_all(user.data_file(kCheckTableFile), encrypt_by_hand(table_by_hand(layout), 1));
        for (const Entry& e : kEntries)
            EXPECT_EQ(serves_check_file(e.site_id, key), 1) << e.site_id;
        EXPECT_EQ(serves_check_file("{00000000-0000-0000-0000-000000000000}", key), 0);
        // Same length, one byte different.
        std::string near = kEntries[0].site_id;
        near[1] = '0';
        EXPECT_EQ(serves_check_file(near, key), 0);
    }
    // An entry count of 0: no entry, so no site passes.
    Bytes empty = table_by_hand(kLayouts[0]);
    put32(empty, 16, 0);
    test::write_all(user.data_file(kCheckTableFile), encrypt_by_hand(empty, 0));
    EXPECT_EQ(serves_check_file(kEntries[0].site_id, key), 0);
}

// ---- the reverse ----

struct LiteralEntry {
    std::string site_id, prefix, base_url;
    std::uint32_t scheme, remember;
};

// Exactly what the layout says, nothing more: a strict reader would refuse what this does.
std::optional<std::vector<LiteralEntry>> read_table_literally(const Bytes& t) {
    auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 4 > t.size()) return std::nullopt;
        return load_u32le(&t[at]);
    };
    auto str = [&](std::uint32_t at) -> std::optional<std::string> {
        auto n = u32(at);
        if (!n || at + 4 + std::size_t(*n) > t.size()) return std::nullopt;
        return std::string(t.begin() + at + 4, t.begin() + at + 4 + *n);
    };
    auto offset = u32(8), stride = u32(12), count = u32(16);
    if (!offset || !stride || !count) return std::nullopt;
    std::vector<LiteralEntry> out;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::size_t at = *offset + std::size_t(i) * *stride;
        auto id = u32(at), prefix = u32(at + 4), base = u32(at + 8), scheme = u32(at + 12),
             remember = u32(at + 16);
        if (!id || !prefix || !base || !scheme || !remember) return std::nullopt;
        auto s1 = str(*id), s2 = str(*prefix), s3 = str(*base);
        if (!s1 || !s2 || !s3) return std::nullopt;
        out.push_back({*s1, *s2, *s3, *scheme, *remember});
    }
    return out;
}

void expect_entries(const std::vector<LiteralEntry>& got) {
    ASSERT_EQ(got.size(), std::size(kEntries));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].site_id, kEntries[i].site_id);
        EXPECT_EQ(got[i].prefix, kEntries[i].prefix);
        EXPECT_EQ(got[i].base_url, kEntries[i].base_url);
        EXPECT_EQ(got[i].scheme, kEntries[i].scheme);
        EXPECT_EQ(got[i].remember, kEntries[i].remember);
    }
}

TEST(CheckTableProducer, TableReadLiterally) {
    std::vector<CheckEntryText> entries;
    for (const Entry& e : kEntries)
        entries.push_back({e.site_id, e.prefix, e.base_url, e.scheme, e.remember});
    auto file = encrypt_check_table(*build_check_table(entries), default_data_file_key());
    ASSERT_TRUE(file);
    auto plain = test::open_strictly(*file, default_data_file_key());
    ASSERT_TRUE(plain);
    auto got = read_table_literally(*plain);
    ASSERT_TRUE(got);
    expect_entries(*got);
}

using test::run_tool;
using test::ToolRun;

TEST(CheckTableProducer, PackedTableReadLiterally) {
    ASSERT_TRUE(test::file_exists(VTAPA_TOOL_FILE)) << "build vtapa_tool first";
    test::IsolatedUser user;
    test::TempDir dir;
    std::string lines = "# site prefix base scheme remember\n";
    const char* flags[] = {"0 1", "0x1 0", "3 0xFFFFFFFF"};
    for (std::size_t i = 0; i < std::size(kEntries); ++i)
        lines += kEntries[i].site_id + "\t" + kEntries[i].prefix + "  " + kEntries[i].base_url +
                 " " + flags[i] + "\r\n";
    test::write_text(dir.file("entries.txt"), lines);
    ToolRun r =
        run_tool("pack check-table " + dir.file("entries.txt") + " -o " + dir.file("table.ktd"));
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes file = test::read_all(dir.file("table.ktd"));
    ASSERT_LE(file.size(), kCheckTableReadLimit);
    auto plain = test::open_strictly(file, default_data_file_key());
    ASSERT_TRUE(plain);
    ASSERT_LE(plain->size(), kCheckTablePlainLimit);
    auto got = read_table_literally(*plain);
    ASSERT_TRUE(got);
    expect_entries(*got);
}

// ---- the check files a site publishes ----

std::uint32_t crc32_bitwise(std::string_view s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string hex8(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

std::string two(int n) {
    char b[16];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}

std::string file_text(const std::string& path) {
    const Bytes b = test::read_all(path);
    return std::string(b.begin(), b.end());
}

// 2009-03-07 13:46 UTC: day 440, hour 13, quarter 3 in the quarter-hour scheme; day 68,
// half 1 in the half-day scheme.
TEST(CheckFilePublisher, PublishesTheFilesTheNamingRulesGive) {
    ASSERT_EQ(crc32_bitwise("abc"), 0x352441c2u);
    ASSERT_TRUE(test::file_exists(VTAPA_TOOL_FILE)) << "build vtapa_tool first";
    test::TempDir dir;
    const std::string p = "Shop-7";

    ToolRun half =
        run_tool("site p2g-publish --prefix " + p + " --scheme half --out " + dir.file("half"));
    ASSERT_EQ(half.status, 0) << half.out;
    const std::string h1 = p + "_Day" + two(68), h2 = h1 + "Hour" + two(1), h3 = h2 + p;
    EXPECT_EQ(file_text(dir.file("half/" + hex8(crc32_bitwise(h1)) + "/" + hex8(crc32_bitwise(h2)) +
                                 ".htm")),
              hex8(crc32_bitwise(h3)));
    // The last day number of the cycle.
    const std::string l1 = p + "_Day" + two(185), l2 = l1 + "Hour" + two(0);
    EXPECT_EQ(file_text(dir.file("half/" + hex8(crc32_bitwise(l1)) + "/" + hex8(crc32_bitwise(l2)) +
                                 ".htm")),
              hex8(crc32_bitwise(l2 + p)));
    EXPECT_TRUE(test::file_exists(dir.file("half/index.html")));

    ToolRun quarter =
        run_tool("site p2g-publish --prefix " + p +
                 " --scheme quarter --from 2009-03-07 --days 1 --out " + dir.file("quarter"));
    ASSERT_EQ(quarter.status, 0) << quarter.out;
    const std::string q1 = p + "Day" + two(440), q2 = q1 + "Hour" + two(13),
                      q3 = q2 + "Qtr" + two(3);
    EXPECT_EQ(file_text(dir.file("quarter/" + hex8(crc32_bitwise(q1)) + "/" +
                                 hex8(crc32_bitwise(q2)) + "/" + hex8(crc32_bitwise(q3)) + ".txt")),
              hex8(crc32_bitwise(q3 + p)));
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("quarter")))
        if (e.path().extension() == ".txt") ++files;
    EXPECT_EQ(files, 96u);
}

}  // namespace
}  // namespace vtapa
