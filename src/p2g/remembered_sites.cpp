// SPDX-License-Identifier: Apache-2.0
#include "p2g/remembered_sites.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/bytes.h"
#include "crypto/crc32.h"

namespace vtapa {
namespace {

struct SharedTable {
    std::mutex lock;
    std::array<RememberedSite, kRememberedSiteSlots> slots{};
};

SharedTable& shared_table() {
    static SharedTable table;
    return table;
}

}  // namespace

int remembered_site_lookup(std::span<const RememberedSite> table, std::uint32_t key) {
    for (const auto& slot : table)
        if (slot.used && slot.key == key) return 1;
    return 0;
}

void remembered_site_insertion(std::span<RememberedSite> table, std::uint32_t key) {
    if (table.empty()) return;
    for (auto& slot : table) {
        if (!slot.used) {
            slot = {key, true};
            return;
        }
    }
    // With three full slots 1, 2, 3, inserting 4 leaves 2, 3, 4.
    std::move(table.begin() + 1, table.end(), table.begin());
    table.back() = {key, true};
}

std::uint32_t site_key(std::string_view site_prefix) {
    if (site_prefix.empty()) return 0xFFFFFFFFu;
    static const std::array<std::uint32_t, 256> table = crc32_build_table();
    return crc32_with_table(as_bytes(site_prefix), table);
}

int is_remembered_site(std::uint32_t key) {
    auto& t = shared_table();
    std::lock_guard<std::mutex> hold(t.lock);
    return remembered_site_lookup(t.slots, key);
}

void remember_site(std::uint32_t key) {
    auto& t = shared_table();
    std::lock_guard<std::mutex> hold(t.lock);
    // Calls the lookup directly, since is_remembered_site would lock the same non-recursive mutex
    // again.
    if (!remembered_site_lookup(t.slots, key)) remembered_site_insertion(t.slots, key);
}

}  // namespace vtapa
