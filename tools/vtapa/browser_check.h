// SPDX-License-Identifier: Apache-2.0
// The one verdict of the browser host for a page: what the authentication of its site and
// the page check say, turned into words a browser can show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "page_url.h"

namespace vtapa::tool {

enum class Verdict {
    kGenuine,           // the site's server proved it knows this client's secret
    kUnregistered,      // the site takes part; this client has not registered there
    kMismatch,          // the server's proof is wrong
    kUnverified,        // the site takes part, but its server did not prove itself
    kDeclined,          // the server declined a client that holds no record for the site
    kNotParticipating,  // the host is in no directory
};

enum class PageCheck {
    kPass,       // the site serves the check file due now
    kFail,       // the site is on the P2G site list and does not
    kNotListed,  // the site is not on the P2G site list
    kError,      // the check could not run (no data folder, or out of time)
};

const char* verdict_name(Verdict v);       // "genuine", "not-participating", ...
const char* page_check_name(PageCheck p);  // "pass", "not-listed", ...

// Why a site is unverified or declined.
struct Reason {
    unsigned code = 0;      // the export's error code, 0 for none
    std::string name;       // "AUTH_NO_REPLY", "ADDRESS_OUTSIDE_SITE", ...
    std::string text;       // one sentence for the person
    bool unproven = false;  // an answer anyone at the site's address could have given
};

struct ExchangeCall;
// The reason of a failed authentication or registration: its error code's name and meaning,
// or, without a code, what is wrong with this client's own files ("NO_IDENTITY").
Reason reason_of(const ExchangeCall& call);

struct CheckResult {
    Verdict verdict = Verdict::kNotParticipating;
    PageCheck page_check = PageCheck::kNotListed;
    std::string site_id;    // from the directory or the P2G site list, empty when in none
    std::string site_info;  // likewise
    Reason reason;          // set for kUnverified and kDeclined
    bool quick = false;     // answered from the directory cache, with no key and no network
};

// What the process's directory cache says of a page's host, in about a millisecond: whether
// a check of it may run an exchange or a page check.
struct Listing {
    bool in_directory = false;
    bool in_p2g_list = false;
    bool any() const { return in_directory || in_p2g_list; }
};
Listing listing_of(const PageUrl& page);

// The site's identifier and information for a host a directory names by name; empty when
// none does (a dotted address, a host on the P2G site list alone).
struct SiteNames {
    std::string id;
    std::string info;
};
SiteNames named_site(const PageUrl& page);

// The longest rebuilt URL that goes to the exports.
inline constexpr std::size_t kMaxUrlLength = 8192;

// The verdict when the listing gives it without a key or the network: "not-participating"
// for a host in no list, and for a listed host whose URL is too long to be checked, an
// unverified verdict that says so. Nothing when the site must be checked.
std::optional<CheckResult> check_without_exchange(const PageUrl& page, const Listing& listed);

// The verdict for a listed page: by the exports.
CheckResult check_page(const PageUrl& page, const Listing& listed);

// The verdict for a listed page whose check did not end in time.
CheckResult check_timed_out(const PageUrl& page);

}  // namespace vtapa::tool
