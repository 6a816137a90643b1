// SPDX-License-Identifier: Apache-2.0
#include "update/verified_updates.h"

#include <cerrno>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "settings/data_folder.h"
#include "settings/registry_values.h"

namespace vtapa {
namespace {

// Keeps the last verified manifest's numbers as a fixed 24-byte record and judges from them
// whether the data are stale. update_freshness combines the trust file's state, the record and the
// configured number of days.
constexpr std::size_t kRecordSize = 24;

std::uint64_t load_u64le(const std::uint8_t* p) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return std::uint64_t(load_u32le(p)) | std::uint64_t(load_u32le(p + 4)) << 32;
}
void store_u64le(std::uint8_t* p, std::uint64_t v) {
    store_u32le(p, std::uint32_t(v));
    store_u32le(p + 4, std::uint32_t(v >> 32));
}

}  // namespace

VerifiedRecord read_verified_record() {
    VerifiedRecord r;
    auto path = data_file(kVerifiedRecord);
    if (!path) {
        r.readable = false;
        return r;
    }
    errno = 0;
    // Asking for 25 bytes lets a longer file fail the size check below.
    auto bytes = read_regular_file(*path, kRecordSize + 1);
    if (!bytes) {
        // A missing file is a readable record with no set; another error marks it unreadable.
        r.readable = errno == ENOENT;
        return r;
    }
    if (bytes->size() != kRecordSize) return r;
    const std::uint8_t* p = bytes->data();
    r.set = VerifiedSet{load_u64le(p), static_cast<std::int64_t>(load_u64le(p + 8)),
                        static_cast<std::int64_t>(load_u64le(p + 16))};
    return r;
}

int write_verified_record(const VerifiedSet& set) {
    auto path = data_file(kVerifiedRecord);
    if (!path) return 0;
    std::uint8_t bytes[kRecordSize];
    store_u64le(bytes, set.sequence);
    store_u64le(bytes + 8, static_cast<std::uint64_t>(set.created));
    store_u64le(bytes + 16, static_cast<std::uint64_t>(set.verified));
    return write_file_atomic(*path, bytes, FileMode::kOwnerOnly) ? 1 : 0;
}

std::uint32_t stale_days() {
    auto v = read_setting(kStaleDaysSetting, REG_DWORD);
    if (!v || v->size() != 4) return kDefaultStaleDays;
    const std::uint32_t days = load_u32le(v->data());
    return days ? days : kDefaultStaleDays;
}

Freshness update_freshness(std::int64_t now) {
    Freshness f;
    f.trust = read_trust_file().state;
    // Without a trust file nothing is stale, and the record is not read.
    if (f.trust == TrustState::kAbsent) return f;
    f.record = read_verified_record();
    f.stale_days = stale_days();
    // With 7 days the limit is 604800 seconds: that exact age is still fresh, one second more is
    // stale. The product is taken in 64 bits because 32 would overflow from 49711 days.
    f.stale = !f.record.set || now - f.record.set->created > std::int64_t(f.stale_days) * 86400;
    return f;
}

}  // namespace vtapa
