// SPDX-License-Identifier: Apache-2.0
// vtapa status: the data the client holds, and whether its signed updates have gone stale.
#include "cmd_status.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "base/calendar.h"
#include "command.h"
#include "update/update_manifest.h"
#include "update/update_trust.h"
#include "update/verified_updates.h"
#include "update/version_record.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "status";

Json time_json(std::int64_t seconds) {
    return manifest_time_text(seconds);
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

int run_status(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    const bool json = take_json_flag(args);
    if (!args.empty()) return usage_error(kName, "takes no arguments but --json");
    const std::int64_t now = unix_seconds_now();
    const TrustFile trust = read_trust_file();
    const Freshness f = update_freshness(now);

    if (json) {
        Json answer = Json::object();
        Json versions = Json::object();
        for (int kind = 0; kind < kVersionKinds; ++kind) {
            auto v = read_version_record(kind);
            versions[version_record_name(kind)] = v && *v ? Json(hex(*v)) : Json(nullptr);
        }
        answer["versions"] = versions;
        Json t = {{"path", json_text(trust.path)}};
        t["state"] = trust.state == TrustState::kAbsent ? "absent"
                     : trust.state == TrustState::kKeys ? "keys"
                                                        : "unusable";
        Json ids = Json::array();
        for (const TrustedKey& k : trust.keys) ids.push_back(k.id);
        t["keys"] = ids;
        t["error"] = json_text_or_null(trust.error);
        answer["trust_file"] = t;
        answer["verified_updates"] = verified_updates_json(now);
        print_json(answer);
        return f.stale ? kFailed : kOk;
    }
    for (int kind = 0; kind < kVersionKinds; ++kind) {
        auto v = read_version_record(kind);
        std::printf("%s: %s\n", version_record_name(kind), v && *v ? hex(*v).c_str() : "none");
    }
    switch (trust.state) {
        case TrustState::kAbsent:
            std::printf("trust file: none (%s): updates are not signed\n", trust.path.c_str());
            return kOk;
        case TrustState::kUnusable:
            std::printf("trust file: %s trusts no key: %s; every update fails\n",
                        trust.path.c_str(), trust.error.c_str());
            break;
        case TrustState::kKeys: {
            std::string ids;
            for (const TrustedKey& k : trust.keys) ids += " " + k.id;
            std::printf("trust file: %s: %zu key(s):%s\n", trust.path.c_str(), trust.keys.size(),
                        ids.c_str());
            break;
        }
    }
    if (!f.record.readable)
        std::printf("verified set: the record \"%s\" cannot be read\n", kVerifiedRecord);
    else if (!f.record.set)
        std::printf("verified set: none yet\n");
    else
        std::printf("verified set: sequence %" PRIu64 ", signed %s, last verified %s\n",
                    f.record.set->sequence, manifest_time_text(f.record.set->created).c_str(),
                    manifest_time_text(f.record.set->verified).c_str());
    if (!f.stale)
        std::printf("stale: no (after %" PRIu32 " days without a newer set)\n", f.stale_days);
    else if (f.record.set)
        std::printf("stale: yes, no newer verified set since %s (more than %" PRIu32 " days)\n",
                    manifest_time_text(f.record.set->created).c_str(), f.stale_days);
    else
        std::printf("stale: yes, no set was ever verified\n");
    return f.stale ? kFailed : kOk;
}

const Command status_command{
    kName, "show the installed data's versions and whether signed updates are stale",
    "usage: vtapa status [--json]\n\n"
    "Prints the version records, the trust file \"sudattrust.ktd\" of the library's folder\n"
    "(the keys update sets must be signed with; without it updates are not signed), the\n"
    "last verified set (its sequence, when it was signed, when an update last verified it)\n"
    "and whether the data are stale: with a trust file, when the newest verified set was\n"
    "signed more than 7 days ago (the \"staledays\" setting, REG_DWORD, changes the days),\n"
    "or none was ever verified. No newer set for that long means the update servers, or\n"
    "whoever answers for them, hold the client back.\n"
    "  kt.ini: 0xV               the three version records (\"none\" when missing)\n"
    "  ktco.ini: 0xV\n"
    "  ktp2g.ini: 0xV\n"
    "  trust file: PATH: N key(s): IDS\n"
    "  verified set: sequence S, signed TIME, last verified TIME\n"
    "  stale: no | yes, no newer verified set since TIME\n"
    "--json prints one JSON object instead: versions, trust_file (path, state \"absent\",\n"
    "\"keys\" or \"unusable\", keys, error) and verified_updates (null without a trust file;\n"
    "else trust, sequence, time, verified, stale_days, stale, since).\n\n"
    "Exit status: 0 not stale (or no trust file); 1 stale, or the trust file trusts no key;\n"
    "2 usage error.\n",
    run_status};

}  // namespace

Json verified_updates_json(std::int64_t now) {
    const Freshness f = update_freshness(now);
    if (f.trust == TrustState::kAbsent) return nullptr;
    const auto& set = f.record.set;
    return {{"trust", f.trust == TrustState::kKeys ? "keys" : "unusable"},
            {"sequence", set ? Json(set->sequence) : Json(nullptr)},
            {"time", set ? time_json(set->created) : Json(nullptr)},
            {"verified", set ? time_json(set->verified) : Json(nullptr)},
            {"stale_days", f.stale_days},
            {"stale", f.stale},
            {"since", set && f.stale ? time_json(set->created) : Json(nullptr)}};
}

}  // namespace vtapa::tool
