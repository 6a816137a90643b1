// The one verdict of the browser host for a page: what the authentication of its site and
// the page check say, turned into words a browser can show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtapa::tool {

enum class Verdict {
    kGenuine,           // the site's server proved it knows this client's secret
    kUnregistered,      // the site takes part; this client has not registered there
    kMismatch,          // the server's proof is wrong
    kUnverified,        // the site takes part, but its server did not prove itself
    kDeclined,          // the server declined the check (maintenance, unsupported client)
    kNotParticipating,  // the host is in no directory
};

enum class PageCheck {
    kPass,       // the site serves the check file due now
    kFail,       // the site is on the P2G site list and does not
    kNotListed,  // the site is not on the P2G site list
    kError,      // the check could not run (no data folder)
};

const char* verdict_name(Verdict v);       // "genuine", "not-participating", ...
const char* page_check_name(PageCheck p);  // "pass", "not-listed", ...

// Why a site is unverified or declined.
struct Reason {
    unsigned code = 0;  // the export's error code, 0 for none
    std::string name;   // "AUTH_NO_REPLY", "ADDRESS_OUTSIDE_SITE", ...
    std::string text;   // one sentence for the person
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

// True for a URL whose scheme is http or https (in any letter case).
bool is_web_url(std::string_view url);

// The verdict for url when the process's directory cache gives it alone: for a site that
// takes part in nothing, "not-participating" with no key loaded, no name resolved and no
// connection opened. Nothing when the site may take part.
std::optional<CheckResult> check_from_cache(const std::string& url);

// The verdict for url, which is_web_url accepts: from the cache when it answers, else by
// the exports.
CheckResult check_page(const std::string& url);

}  // namespace vtapa::tool
