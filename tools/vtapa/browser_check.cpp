// SPDX-License-Identifier: Apache-2.0
#include "browser_check.h"

#include <cstring>

#include "diagnosis.h"
#include "directory/directory_cache.h"
#include "directory/host_resolution.h"
#include "directory/server_directory.h"
#include "dropped_records.h"
#include "site_exchange_call.h"
#include "vtapa/vtapa.h"
#include "wapa/authentication_note.h"

namespace vtapa::tool {
namespace {

bool auth_failed(int result) {
    return result == VTAPA_FAILED;
}

// The site's names as the directory gives them for a name it lists.
void name_site(const std::string& host, CheckResult& r) {
    char id[kSiteIdSize] = {};
    char info[kSiteInfoSize] = {};
    if (!DirectoryCache::process().names_host(host.c_str(), id, info)) return;
    r.site_id.assign(id, strnlen(id, sizeof id - 1));
    r.site_info.assign(info, strnlen(info, sizeof info - 1));
}

// A keyword, the maintenance notice or a status other than 1, at a site where this client
// holds a record: anyone who answers at the site's address can send these, so they prove
// nothing, and "enabled" has made the library forget the record.
Reason unproven_answer(HeardAnswer heard) {
    const char* tail =
        " Either the site no longer knows this browser, or this is not the site's server.";
    Reason r;
    r.unproven = true;
    switch (heard) {
        case HeardAnswer::kEnabled:
            r.name = "RECORD_DROPPED";
            r.text = std::string(
                         "The server at the site's address answered that it does not "
                         "know this browser, and vtapa has forgotten this browser's "
                         "registration there.") +
                     tail;
            return r;
        case HeardAnswer::kNoRecord:
            r.name = "NO_RECORD";
            r.text = std::string(
                         "The server at the site's address answered that it holds no "
                         "registration of this browser.") +
                     tail;
            return r;
        case HeardAnswer::kMaintenance:
            r.name = "MAINTENANCE";
            r.text =
                "The server at the site's address answered that it is under maintenance, "
                "without proving that it is the site's server.";
            return r;
        case HeardAnswer::kClientUnsupported:
            r.name = "CLIENT_UNSUPPORTED";
            r.text =
                "The server at the site's address answered that it does not support this "
                "version of vtapa, without proving that it is the site's server.";
            return r;
        default:
            r.name = "DECLINED";
            r.text =
                "The server at the site's address declined the check without proving "
                "that it is the site's server.";
            return r;
    }
}

// What the site's server said to a client that holds no record for it.
Reason declined_answer(HeardAnswer heard) {
    switch (heard) {
        case HeardAnswer::kMaintenance:
            return {0, "MAINTENANCE", "The site's server is under maintenance; try again later.",
                    false};
        case HeardAnswer::kClientUnsupported:
            return {0, "CLIENT_UNSUPPORTED",
                    "The site does not support this version of vtapa; update vtapa.", false};
        default:
            return {0, "DECLINED", "The site's server declined the check.", false};
    }
}

// The authentication of a site the directory lists, by the export.
void authenticate(const std::string& url, CheckResult& r) {
    const ExchangeCall call = call_exchange(&KTApaAuthenticate2, url, &auth_failed);
    const AuthenticationNote note = last_authentication_note();
    if (!call.site_identifier.empty()) {
        r.site_id = call.site_identifier;
        r.site_info = call.site_information;
    }
    const bool keyword_at_record =
        note.record_held && note.heard != HeardAnswer::kFinalAnswer &&
        (call.result == VTAPA_AUTH_NOT_TAKING_PART || call.result == VTAPA_AUTH_NOT_REGISTERED);
    if (keyword_at_record) {
        r.verdict = Verdict::kUnverified;
        r.reason = unproven_answer(note.heard);
        if (note.heard == HeardAnswer::kEnabled && call.result == VTAPA_AUTH_NOT_REGISTERED)
            note_dropped_record(r.site_id);
        return;
    }
    switch (call.result) {
        case VTAPA_AUTH_AUTHENTICATED:
            r.verdict = Verdict::kGenuine;
            return;
        case VTAPA_AUTH_NOT_REGISTERED:
            r.verdict = Verdict::kUnregistered;
            return;
        case VTAPA_AUTH_MISMATCH:
            r.verdict = Verdict::kMismatch;
            return;
        case VTAPA_AUTH_NOT_TAKING_PART:
            // The site is listed, so its server answered. A client without a record sends no
            // identifier the server could know: "no record" or "enabled" says it has not
            // registered.
            if (note.heard == HeardAnswer::kNoRecord || note.heard == HeardAnswer::kEnabled) {
                r.verdict = Verdict::kUnregistered;
            } else {
                r.verdict = Verdict::kDeclined;
                r.reason = declined_answer(note.heard);
            }
            return;
        default:
            r.verdict = Verdict::kUnverified;
            r.reason = reason_of(call);
            return;
    }
}

// A site whose record an unproven "enabled" made the library drop stays unverified until
// this client registers there again: "not registered" would invite the person to register
// with whoever answered.
void keep_dropped_record_unverified(CheckResult& r) {
    if (r.verdict == Verdict::kGenuine) {
        clear_dropped_record(r.site_id);
        return;
    }
    const bool quiet = r.verdict == Verdict::kUnregistered || r.verdict == Verdict::kDeclined;
    if (!quiet || !record_was_dropped(r.site_id)) return;
    r.verdict = Verdict::kUnverified;
    r.reason = {0, "RECORD_DROPPED",
                "Earlier, the server at the site's address answered that it did not know this "
                "browser, and vtapa forgot this browser's registration there. Either the site "
                "no longer knows this browser, or that was not the site's server.",
                true};
}

// A host the directory names, at an address outside the site's ranges: a poisoned
// resolver, or a look-alike server on the site's own name.
void check_named_elsewhere(const std::string& host, const HostAddress& address, CheckResult& r) {
    name_site(host, r);
    if (r.site_id.empty()) return;
    r.verdict = Verdict::kUnverified;
    if (address.address_text[0] == '\0') {
        r.reason = {0, "NO_ADDRESS", "the site's name does not resolve here"};
        return;
    }
    r.reason = {0, "ADDRESS_OUTSIDE_SITE",
                std::string("the site's name leads to ") + address.address_text +
                    ", which is not an address of this site"};
}

void page_check(const std::string& url, CheckResult& r) {
    char site_id[kSiteIdSize] = {};
    char site_info[kSiteInfoSize] = {};
    const int result = KTP2GAuthenticate2(url.c_str(), site_id, site_info);
    const bool listed = site_id[0] != '\0';
    // The order matters: a missing data folder is an error whether or not the site is listed. Of
    // the other results, a pass stands by itself, and the rest is a failure just when the export
    // filled in a site id. The verdict is not touched here.
    if (result == VTAPA_P2G_NO_DATA_FOLDER) {
        r.page_check = PageCheck::kError;
    } else if (result == VTAPA_P2G_PASSES) {
        r.page_check = PageCheck::kPass;
    } else {
        r.page_check = listed ? PageCheck::kFail : PageCheck::kNotListed;
    }
    // The identity found through the directory wins; this one serves a site that got none there.
    if (listed && r.site_id.empty()) {
        r.site_id.assign(site_id, strnlen(site_id, sizeof site_id - 1));
        r.site_info.assign(site_info, strnlen(site_info, sizeof site_info - 1));
    }
}

}  // namespace

// Goes from the most exact reason to the vaguest: a code with a known entry, a bare code, then no
// code at all. A code of 5 without an entry gives {5, "SYSTEM_ERROR", ...}, so the number still
// reaches the reader.
Reason reason_of(const ExchangeCall& call) {
    if (call.known) return {call.code, call.known->name, call.known->meaning};
    if (call.code)
        return {call.code, "SYSTEM_ERROR", "the check failed with an error of the system"};
    // No code: this client's own files, which the tool can name.
    std::string why = identity_problem();
    if (why.empty())
        why =
            "this client's key files or site list are damaged, or the site's key in the "
            "directory is";
    return {0, "NO_IDENTITY", why};
}

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::kGenuine:
            return "genuine";
        case Verdict::kUnregistered:
            return "unregistered";
        case Verdict::kMismatch:
            return "mismatch";
        case Verdict::kUnverified:
            return "unverified";
        case Verdict::kDeclined:
            return "declined";
        // Leaves the switch for the return below it, which also covers a value outside the enum.
        case Verdict::kNotParticipating:
            break;
    }
    return "not-participating";
}

const char* page_check_name(PageCheck p) {
    switch (p) {
        case PageCheck::kPass:
            return "pass";
        case PageCheck::kFail:
            return "fail";
        case PageCheck::kError:
            return "error";
        case PageCheck::kNotListed:
            break;
    }
    return "not-listed";
}

Listing listing_of(const PageUrl& page) {
    DirectoryCache& cache = DirectoryCache::process();
    return {cache.may_list_host(page.host), cache.p2g_may_list_host(page.host)};
}

SiteNames named_site(const PageUrl& page) {
    CheckResult r;
    name_site(page.host, r);
    return {std::move(r.site_id), std::move(r.site_info)};
}

std::optional<CheckResult> check_without_exchange(const PageUrl& page, const Listing& listed) {
    CheckResult r;
    r.quick = true;
    if (!listed.any()) return r;
    if (page.url.size() <= kMaxUrlLength) return std::nullopt;
    name_site(page.host, r);
    r.verdict = Verdict::kUnverified;
    r.page_check = listed.in_p2g_list ? PageCheck::kError : PageCheck::kNotListed;
    r.reason = {0, "URL_TOO_LONG",
                "the page's address is too long to be checked, so vtapa cannot tell whether "
                "this is the site",
                false};
    return r;
}

CheckResult check_page(const PageUrl& page, const Listing& listed) {
    CheckResult r;
    if (listed.in_directory) {
        DirectoryCache& cache = DirectoryCache::process();
        // The way the authentication finds the site, so a host it would not find is not
        // sent to the export at all.
        const char* host = page.host.c_str();
        const HostAddress address = resolve_host(host, ProxyDirectory::kServerDirectory);
        const bool found = cache.public_lookup(host, address.mode, nullptr, nullptr, nullptr,
                                               address.address_text) ||
                           cache.intranet_lookup(host, address.mode, nullptr, nullptr, nullptr,
                                                 address.address_text);
        if (found) {
            authenticate(page.url, r);
            keep_dropped_record_unverified(r);
        } else
            check_named_elsewhere(page.host, address, r);
    }
    if (listed.in_p2g_list) page_check(page.url, r);
    return r;
}

CheckResult check_timed_out(const PageUrl& page) {
    CheckResult r;
    name_site(page.host, r);
    r.verdict = Verdict::kUnverified;
    r.page_check = PageCheck::kError;
    r.reason = {0, "TIMEOUT",
                "the site's server did not prove itself in time, so vtapa cannot tell whether "
                "this is the site",
                false};
    return r;
}

}  // namespace vtapa::tool
