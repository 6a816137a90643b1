// SPDX-License-Identifier: Apache-2.0
// Sites that passed the page check and asked to be remembered: a process-wide table of
// 1024 slots that lives as long as the library is loaded and is never cleared, so a
// remembered site passes again without network access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vtapa {

inline constexpr std::size_t kRememberedSiteSlots = 1024;

struct RememberedSite {
    std::uint32_t key = 0;
    bool used = false;
};

// 1 when a used slot holds key, else 0.
int remembered_site_lookup(std::span<const RememberedSite> table, std::uint32_t key);
// Puts key into the first unused slot; when every slot is used, each key moves one slot
// towards the front (the oldest is dropped) and key takes the last slot. Does not look for
// an equal key.
void remembered_site_insertion(std::span<RememberedSite> table, std::uint32_t key);

// The site key of a page: the CRC-32 of its site prefix (scheme, "://" and host as the URL
// writes them), 0xFFFFFFFF for an empty prefix. Computed with the table built at run time.
std::uint32_t site_key(std::string_view site_prefix);

// The process-wide table. Every call holds its lock, so concurrent checks see whole
// insertions; remember_site inserts only a key still absent when it gets the lock.
int is_remembered_site(std::uint32_t key);
void remember_site(std::uint32_t key);

}  // namespace vtapa
