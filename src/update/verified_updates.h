// SPDX-License-Identifier: Apache-2.0
// What the signed update last verified, kept in the data folder beside the version records
// as "ktseq.ini", and whether that has grown stale. Binary, whatever the ".ini" says:
//
//   offset  0, 8 bytes   sequence of the last verified manifest, unsigned, little-endian
//   offset  8, 8 bytes   the time that manifest was signed, seconds since 1970, signed LE
//   offset 16, 8 bytes   the time a run last verified a manifest, seconds since 1970, signed LE
//
// A record of another size counts as none. It is written (atomically, 0600) by an update
// run that verified a manifest and either installed its files or found nothing newer; never
// by a run that failed.
#pragma once

#include <cstdint>
#include <optional>

#include "update/update_trust.h"

namespace vtapa {

inline constexpr const char* kVerifiedRecord = "ktseq.ini";

struct VerifiedSet {
    std::uint64_t sequence = 0;
    std::int64_t created = 0;
    std::int64_t verified = 0;
};

struct VerifiedRecord {
    bool readable = true;            // false: the record exists but does not open
    std::optional<VerifiedSet> set;  // none yet
};
VerifiedRecord read_verified_record();
// 1 or 0.
int write_verified_record(const VerifiedSet& set);

// The registry value (REG_DWORD, days) after which a client that verified no newer set says
// its data are stale; the default applies when it is missing, of another type or 0.
inline constexpr const char* kStaleDaysSetting = "staledays";
inline constexpr std::uint32_t kDefaultStaleDays = 7;
std::uint32_t stale_days();

// Whether the newest verified set is older than stale_days(), by now's clock: with a trust
// file, data signed longer ago than that (or never verified) are stale, since the operator
// signs a new set at least that often; since is when the newest verified set was signed.
struct Freshness {
    TrustState trust = TrustState::kAbsent;
    VerifiedRecord record;
    std::uint32_t stale_days = kDefaultStaleDays;
    bool stale = false;
};
Freshness update_freshness(std::int64_t now);

}  // namespace vtapa
