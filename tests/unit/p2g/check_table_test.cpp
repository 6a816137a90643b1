// SPDX-License-Identifier: Apache-2.0
// The check table: what the producer writes the reader gives back, and a table whose
// numbers point anywhere never makes the reader leave it.
#include <gtest/gtest.h>

#include <limits>

#include "base/bytes.h"
#include "p2g/check_table.h"

namespace vtapa {
namespace {

// The two flag fields hold 0, 1 in one entry and 1, 0 in the other, so a reader that swapped them
// would be caught. The order matters too, because the truncation test relies on the second entry's
// base URL being stored last.
const CheckEntryText kEntries[] = {
    {"{11111111-2222-3333-4444-555555555555}", "shop", "http://shop.example.test/p2g/", 0, 1},
    {"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", "bank", "http://bank.example.test/c", 1, 0},
};

// Builds a new table on each call, so a test can damage its copy without affecting another case.
std::vector<std::uint8_t> fixture() {
    return *build_check_table(kEntries);
}

// The ASSERT leaves only this helper when the entry is missing; the calling test carries on.
void expect_entry(const std::optional<CheckEntry>& got, const CheckEntryText& want) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->site_id, want.site_id);
    EXPECT_EQ(got->name_prefix, want.name_prefix);
    EXPECT_EQ(got->base_url, want.base_url);
    EXPECT_EQ(got->scheme_flags, want.scheme_flags);
    EXPECT_EQ(got->remember_flags, want.remember_flags);
}

// Overwrites four bytes in place, little-endian, and does not grow the table, so at + 4 must lie
// within it.
void put(std::vector<std::uint8_t>& t, std::size_t at, std::uint32_t v) {
    store_u32le(&t[at], v);
}

TEST(CheckTable, RoundTripThroughTheEncryptedFile) {
    DataFileKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto plain = fixture();
    auto file = encrypt_check_table(plain, key);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size() % 8, 0u);

    std::vector<std::uint8_t> out(kCheckTablePlainLimit);
    auto n = decrypt_check_table(*file, out, key);
    ASSERT_TRUE(n);
    out.resize(*n);
    EXPECT_EQ(out, plain);
    CheckTable table(out);
    ASSERT_EQ(table.reach(), 2u);
    expect_entry(table.entry(0), kEntries[0]);
    expect_entry(table.entry(1), kEntries[1]);
    EXPECT_FALSE(table.entry(2));

    // The plain text is bounded by the decryption's scratch area.
    EXPECT_FALSE(encrypt_check_table(std::vector<std::uint8_t>(kCheckTablePlainLimit + 1), key));
    // A plain text of exactly the limit is still accepted; one byte more is refused.
    EXPECT_TRUE(encrypt_check_table(std::vector<std::uint8_t>(kCheckTablePlainLimit), key));
    // The producer never builds a table that could not be read.
    const CheckEntryText huge{"{id}", "p", std::string(kCheckTablePlainLimit, 'u'), 0, 0};
    // The URL alone is as long as the limit, so the header and the other strings push the table
    // over it.
    EXPECT_FALSE(build_check_table(std::span(&huge, 1)));
}

// Overwrites the entry table's offset (at 8), stride (at 12) and count (at 16). The expected reach
// counts the indexes whose entry starts inside the table: in a table of 100 bytes with offset and
// stride 20, the starts are 20, 40, 60 and 80, and (100 - 21) / 20 + 1 = 4. With stride
// 0x10000000, index 16 would wrap to 0 in 32 bits and land on entry 0 again, but the reach stops
// at 1.
TEST(CheckTable, HeaderThatPointsOutsideGivesNoEntry) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    const std::size_t size = fixture().size();
    struct Case {
        const char* what;
        std::uint32_t offset, stride, count;
        std::uint32_t reach;
    } cases[] = {
        {"no entries", 20, 20, 0, 0},
        {"table at the end", std::uint32_t(size), 20, 2, 0},
        {"table far outside", kMax, 20, 2, 0},
        {"stride wraps a 32-bit product", 20, 0x10000000, kMax, 1},
        {"count far past the end", 20, 20, kMax, std::uint32_t((size - 21) / 20 + 1)},
        {"stride 0 names one entry", 20, 0, kMax, 1},
        {"table ends inside the first entry", std::uint32_t(size - 10), 20, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = fixture();
        put(t, 8, c.offset);
        put(t, 12, c.stride);
        put(t, 16, c.count);
        CheckTable table(t);
        EXPECT_EQ(table.reach(), c.reach);
        for (std::uint32_t i = 1; i < table.reach(); ++i) table.entry(i);  // in bounds (ASan)
        // With the offset untouched, entry 0 is still in its place, whatever the stride and count
        // say.
        if (c.offset == 20 && c.reach > 0) expect_entry(table.entry(0), kEntries[0]);
        // This includes the table that ends inside the first entry: it has a reach of 1, yet the
        // entry is not whole and is not returned.
        if (c.offset > 20) {
            EXPECT_FALSE(table.entry(0));
        }
    }
    const auto short_table = fixture();
    // The header takes 20 bytes, so 19 cut off the last byte of the count.
    EXPECT_EQ(CheckTable(std::span(short_table).first(19)).reach(), 0u);
}

TEST(CheckTable, EntryThatPointsOutsideIsSkipped) {
    const std::size_t size = fixture().size();
    // Entry 0's string offsets (+0, +4, +8) and the length of its identifier string.
    const std::size_t id_string = load_u32le(&fixture()[20]);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
    } cases[] = {
        {"identifier past the end", 20, 0xFFFFFFF0u},
        {"prefix offset leaves no room for its length", 24, std::uint32_t(size - 2)},
        {"base URL at the very end", 28, std::uint32_t(size)},
        {"identifier length past the end", id_string, std::uint32_t(size)},
        {"identifier length wraps", id_string, 0xFFFFFFFFu},
    };
    // The length 0xFFFFFFFF tests the reader's arithmetic: for a string at offset 60, 60 + 4 +
    // 0xFFFFFFFF is 63 in 32 bits, which would look like an end inside the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = fixture();
        put(t, c.at, c.value);
        CheckTable table(t);
        // The header is intact, so both entries stay within reach, and the damage to entry 0 must
        // not affect entry 1.
        ASSERT_EQ(table.reach(), 2u);
        EXPECT_FALSE(table.entry(0));
        expect_entry(table.entry(1), kEntries[1]);
    }
}

TEST(CheckTable, TruncationAndBitFlipSweep) {
    const auto good = fixture();
    // Every prefix: an entry is either whole and right, or skipped.
    for (std::size_t n = 0; n <= good.size(); ++n) {
        // Copied into a vector of exactly n bytes, so that under ASan a read past the cut is
        // reported instead of hitting the rest of the good table.
        std::vector<std::uint8_t> t(good.begin(), good.begin() + n);
        CheckTable table(t);
        for (std::uint32_t i = 0; i < table.reach(); ++i) {
            auto e = table.entry(i);
            if (e) expect_entry(e, kEntries[i]);
        }
        // Entry 1's base URL is the table's last string: every cut loses it.
        if (n < good.size()) {
            EXPECT_FALSE(table.entry(1)) << n;
        }
    }
    // Every single-byte flip: whatever comes back views bytes of the table.
    for (std::size_t at = 0; at < good.size(); ++at) {
        auto t = good;
        t[at] ^= 0xA5;
        CheckTable table(t);
        // A flip in the header can raise the count or move the entry table, so reach may differ
        // from 2 and the entries are not compared with kEntries. A flip inside a string also gives
        // a readable entry with other text.
        for (std::uint32_t i = 0; i < table.reach(); ++i) {
            auto e = table.entry(i);
            if (!e) continue;
            for (std::string_view s : {e->site_id, e->name_prefix, e->base_url}) {
                auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
                // The entry's strings are views into t, so each must lie wholly between its first
                // and last byte. An empty view reads nothing, and its pointer is not checked.
                EXPECT_TRUE(s.empty() || (p >= t.data() && p + s.size() <= t.data() + t.size()));
            }
        }
    }
}

}  // namespace
}  // namespace vtapa
