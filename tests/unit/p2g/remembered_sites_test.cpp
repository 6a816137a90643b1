// SPDX-License-Identifier: Apache-2.0
// The remembered sites: keys, the insertion order and the shift when the table is full, and
// the process-wide table under concurrent checks.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "p2g/remembered_sites.h"

namespace vtapa {
namespace {

TEST(SiteKey, CrcOfTheSitePrefix) {
    EXPECT_EQ(site_key("abc"), 0x352441c2u);
    EXPECT_EQ(site_key("http://www.example.test"), 0x1dd80c40u);
    EXPECT_EQ(site_key(""), 0xFFFFFFFFu);
}

TEST(RememberedSites, InsertionFillsThenShiftsTowardsTheFront) {
    std::array<RememberedSite, kRememberedSiteSlots> table{};
    // An unused slot holds key 0 but does not remember it.
    EXPECT_EQ(remembered_site_lookup(table, 0), 0);

    remembered_site_insertion(table, 7);
    remembered_site_insertion(table, 7);  // no search for an equal key
    EXPECT_EQ(remembered_site_lookup(table, 7), 1);
    EXPECT_TRUE(table[0].used && table[1].used && !table[2].used);
    EXPECT_EQ(table[1].key, 7u);

    for (std::uint32_t k = 2; k < kRememberedSiteSlots; ++k)
        remembered_site_insertion(table, 100 + k);
    ASSERT_TRUE(table.back().used);
    EXPECT_EQ(table.back().key, 100 + kRememberedSiteSlots - 1);

    // Full: the oldest (slot 0) is dropped, every key moves one slot forward.
    remembered_site_insertion(table, 5000);
    EXPECT_EQ(table[0].key, 7u);
    EXPECT_EQ(table[1].key, 102u);
    EXPECT_EQ(table[kRememberedSiteSlots - 2].key, 100 + kRememberedSiteSlots - 1);
    EXPECT_EQ(table.back().key, 5000u);
    remembered_site_insertion(table, 5001);
    EXPECT_EQ(remembered_site_lookup(table, 7), 0);
    EXPECT_EQ(remembered_site_lookup(table, 5000), 1);
}

TEST(RememberedSites, ConcurrentChecksLoseNoInsertion) {
    constexpr std::uint32_t kThreads = 8, kKeysEach = 64;  // 512 keys, fewer than the slots
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (std::uint32_t i = 0; i < kKeysEach; ++i) {
                std::uint32_t key = 0x5E000000u + t * kKeysEach + i;
                if (!is_remembered_site(key)) remember_site(key);
                remember_site(0x5EFFFFFFu);  // every thread, one site
            }
        });
    for (auto& th : threads) th.join();
    for (std::uint32_t k = 0; k < kThreads * kKeysEach; ++k)
        EXPECT_EQ(is_remembered_site(0x5E000000u + k), 1) << k;
    EXPECT_EQ(is_remembered_site(0x5EFFFFFFu), 1);
}

}  // namespace
}  // namespace vtapa
