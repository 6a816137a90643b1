// SPDX-License-Identifier: Apache-2.0
#include "site_exchange_call.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "command.h"
#include "diagnosis.h"
#include "report.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {

// Takes a command from its arguments to its printed outcome: parse_url_args yields the URL,
// call_exchange runs the export and gathers its result, and print_exchange reports it. The
// ExchangeCall carries the result between the last two, while the caller supplies the Outcome that
// words it. A second "--json" is left in the list and so fails the count of one argument.
bool parse_url_args(const char* name, const std::vector<std::string>& args, UrlArgs& out,
                    int& status) {
    std::vector<std::string> rest = args;
    out.json = take_json_flag(rest);
    if (rest.size() != 1) {
        status = usage_error(name, "takes one URL");
        return false;
    }
    if (!rest[0].empty() && rest[0][0] == '-') {
        status = usage_error(name, "unknown option " + rest[0]);
        return false;
    }
    out.url = rest[0];
    return true;
}

ExchangeCall call_exchange(int (*exchange)(const char*, char*, char*), const std::string& url,
                           bool (*failed)(int)) {
    // Zeroed, so an export that writes nothing leaves empty texts. It is told no sizes, so what it
    // writes must fit these.
    char site_id[1024] = {};
    char site_info[4096] = {};
    ExchangeCall call;
    // Only a failure's code means anything; clear what was there before.
    SetLastError(0);
    call.result = exchange(url.c_str(), site_id, site_info);
    // Read directly after the export, before another call can replace the thread's last error.
    call.code = failed(call.result) ? GetLastError() : 0;
    call.known = call.code ? find_error_code(call.code) : nullptr;
    call.site_identifier.assign(site_id, strnlen(site_id, sizeof site_id - 1));
    call.site_information.assign(site_info, strnlen(site_info, sizeof site_info - 1));
    return call;
}

namespace {

// Why a failure without one of our codes happened, in one sentence.
std::string uncoded_failure(const ExchangeCall& call, const Outcome& outcome) {
    if (call.code != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "error 0x%08X, left by a system function", call.code);
        return text;
    }
    // With no code at all, a problem with the local identity explains more than the general
    // fallback, so it goes first.
    std::string local = identity_problem();
    return local.empty() ? outcome.no_code_fallback : local;
}

}  // namespace

void print_exchange(const char* command, const ExchangeCall& call, bool json,
                    const Outcome& outcome) {
    const ErrorCode* known = call.known;
    // A found site means the exchange depended on the reply key.
    if (!call.site_identifier.empty()) {
        // The note goes to standard error, which leaves the JSON on standard output intact.
        std::string note = reply_key_file_problem();
        if (!note.empty()) std::fprintf(stderr, "vtapa %s: note: %s\n", command, note.c_str());
    }
    // Kept in a local because Report holds views: error_meaning may point into this string until
    // report_json has copied it.
    const std::string uncoded = outcome.failed && !known ? uncoded_failure(call, outcome) : "";
    if (json) {
        Report report;
        report.verdict = outcome.verdict;
        report.result = call.result;
        report.error_code = call.code;
        report.error_name = known ? known->name : "";
        report.error_meaning = known ? std::string_view(known->meaning) : uncoded;
        report.site_identifier = call.site_identifier;
        report.site_information = call.site_information;
        print_json(report_json(report));
        return;
    }
    if (!outcome.failed)
        std::printf("%s%s%s\n", outcome.verdict, outcome.explanation ? ": " : "",
                    outcome.explanation ? outcome.explanation : "");
    else if (known)
        std::printf("failed: error 0x%08X %s: %s\n", call.code, known->name, known->meaning);
    else
        std::printf("failed: %s\n", uncoded.c_str());
    if (!call.site_identifier.empty()) {
        // These texts come from outside the tool, so printable() replaces control characters
        // before they reach the terminal.
        std::printf("site identifier: %s\n", printable(call.site_identifier).c_str());
        std::printf("site information: %s\n", printable(call.site_information).c_str());
    }
}

}  // namespace vtapa::tool
