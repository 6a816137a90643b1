/*
 * Settles the verdict on a web page's site from two separate sources: the authentication of the
 * site and the page check of the P2G site list. Both entry points take the host out of the URL and
 * ask the process's directory cache first; a host that neither list may hold gets the default
 * result at once. Otherwise check_page looks the host up and authenticates the site, or explains
 * why its address does not fit, and runs the page check last. These steps fill one CheckResult in
 * turn, so a later one sees the site id an earlier one left.
 */
#include "browser_check.h"

#include <cstring>

#include "base/ascii_text.h"
#include "diagnosis.h"
#include "directory/directory_cache.h"
#include "directory/host_resolution.h"
#include "directory/server_directory.h"
#include "directory/url.h"
#include "site_exchange_call.h"
#include "vtapa/vtapa.h"
#include "wapa/site_records.h"

namespace vtapa::tool {
namespace {

// The authentication takes the host with this limit.
constexpr std::size_t kHostLimit = 3072;

bool auth_failed(int result) {
    return result == VTAPA_FAILED;
}

// The authentication of a site the directory lists, by the export.
void authenticate(const std::string& url, CheckResult& r) {
    const ExchangeCall call = call_exchange(&KTApaAuthenticate2, url, &auth_failed);
    // Copied before the switch because the not-taking-part case hands r.site_id to
    // holds_site_record. Without an identifier both texts stay empty, which leaves page_check free
    // to fill them.
    if (!call.site_identifier.empty()) {
        r.site_id = call.site_identifier;
        r.site_info = call.site_information;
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
            // The site is listed, so its server answered with a keyword. A client without a
            // record sends no identifier the server could know: it has not registered.
            if (holds_site_record(url, r.site_id) == HeldRecord::kNone) {
                r.verdict = Verdict::kUnregistered;
            } else {
                r.verdict = Verdict::kDeclined;
                r.reason = {0, "DECLINED",
                            "the site's server declined the check: it is under maintenance, "
                            "does not support this client, or no longer holds its "
                            "registration"};
            }
            return;
        // Any result not named above counts as unverified, so an unexpected value cannot pass for
        // genuine.
        default:
            r.verdict = Verdict::kUnverified;
            r.reason = reason_of(call);
            return;
    }
}

// A host the directory names, at an address outside the site's ranges: a poisoned
// resolver, or a look-alike server on the site's own name.
void check_named_elsewhere(const char* host, const HostAddress& address, CheckResult& r) {
    char id[kSiteIdSize] = {};
    char info[kSiteInfoSize] = {};
    // A host the cache does not name leaves r untouched, so the verdict stays kNotParticipating: a
    // yes from may_list_host can still end that way.
    if (!DirectoryCache::process().names_host(host, id, info)) return;
    r.site_id.assign(id, strnlen(id, sizeof id - 1));
    r.site_info.assign(info, strnlen(info, sizeof info - 1));
    r.verdict = Verdict::kUnverified;
    // Tested first, since the reason below quotes the address and would have nothing to show.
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

bool is_web_url(std::string_view url) {
    return ascii_starts_with(url, "http://") || ascii_starts_with(url, "https://");
}

namespace {

struct Listing {
    bool in_directory = false;
    bool in_p2g_list = false;
};

// Both answers are a "may": callers take no from both as final, and a yes just as a reason to look
// further.
Listing listing_of(const char* host) {
    DirectoryCache& cache = DirectoryCache::process();
    return {cache.may_list_host(host), cache.p2g_may_list_host(host)};
}

}  // namespace

std::optional<CheckResult> check_from_cache(const std::string& url) {
    char host[kHostLimit + 1] = {};
    url_host(url, host, kHostLimit);
    const Listing listed = listing_of(host);
    if (listed.in_directory || listed.in_p2g_list) return std::nullopt;
    CheckResult r;
    r.quick = true;
    return r;
}

CheckResult check_page(const std::string& url) {
    CheckResult r;
    char host[kHostLimit + 1] = {};
    url_host(url, host, kHostLimit);
    const Listing listed = listing_of(host);
    // The same test as in check_from_cache, made again because a queued check can run well after
    // that one, and a caller may come here directly.
    if (!listed.in_directory && !listed.in_p2g_list) {
        r.quick = true;
        return r;
    }
    DirectoryCache& cache = DirectoryCache::process();

    if (listed.in_directory) {
        // The way the authentication finds the site, so a host it would not find is not
        // sent to the export at all.
        const HostAddress address = resolve_host(host, ProxyDirectory::kServerDirectory);
        // One hit is enough, and the intranet lookup runs when the public one misses. Both get the
        // mode and address that resolve_host gave, so a listed name at a foreign address misses
        // and goes to check_named_elsewhere.
        const bool found = cache.public_lookup(host, address.mode, nullptr, nullptr, nullptr,
                                               address.address_text) ||
                           cache.intranet_lookup(host, address.mode, nullptr, nullptr, nullptr,
                                                 address.address_text);
        if (found)
            authenticate(url, r);
        else
            check_named_elsewhere(host, address, r);
    }
    // Not an alternative to the block above: a site in both lists gets both answers, for example a
    // genuine verdict beside a failed page check.
    if (listed.in_p2g_list) page_check(url, r);
    return r;
}

}  // namespace vtapa::tool
