// SPDX-License-Identifier: Apache-2.0
// What the signed update last verified, for vtapa status and the browser host's status.
#pragma once

#include <cstdint>

#include "report.h"

namespace vtapa::tool {

// null without a trust file; otherwise
//   {"trust": "keys" | "unusable", "sequence": N | null, "time": when that set was signed,
//    "verified": when a run last verified it, "stale_days": D, "stale": bool,
//    "since": when the newest verified set was signed, while stale (else null)}
// with the times as RFC 3339 texts (null when none was verified).
Json verified_updates_json(std::int64_t now);

}  // namespace vtapa::tool
