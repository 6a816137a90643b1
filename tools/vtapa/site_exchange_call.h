// SPDX-License-Identifier: Apache-2.0
// What vtapa auth and vtapa register share: the one URL argument with --json, the export's
// call with its error code, and the report of the outcome.
#pragma once

#include <string>
#include <vector>

#include "exports/error_codes.h"

namespace vtapa::tool {

struct UrlArgs {
    std::string url;
    bool json = false;
};

// Reads "[--json] URL". False with status set to the usage error when they are off.
bool parse_url_args(const char* name, const std::vector<std::string>& args, UrlArgs& out,
                    int& status);

struct ExchangeCall {
    int result = 0;
    unsigned code = 0;                 // 0: none (or not a failure)
    const ErrorCode* known = nullptr;  // the code's entry, when it is one of ours
    std::string site_identifier;
    std::string site_information;
};

// Calls the export for url; the error code is taken only when failed(result).
ExchangeCall call_exchange(int (*exchange)(const char*, char*, char*), const std::string& url,
                           bool (*failed)(int));

// How the outcome is told.
struct Outcome {
    const char* verdict;           // "authenticated", "failed", ...
    bool failed;                   // the export failed: the error code's line follows
    const char* explanation;       // printed after the verdict ("mismatch: ..."), or null
    const char* no_code_fallback;  // a failure without a code when the identity loads
};

// Prints the outcome: the JSON object, or the verdict (the error code's line on a failure,
// else what the data folder shows is wrong, else the fallback) and the site's identifier and
// information lines. Under command's name, notes on standard error what keeps a site found
// in a directory from proving itself on this client's side.
void print_exchange(const char* command, const ExchangeCall& call, bool json,
                    const Outcome& outcome);

}  // namespace vtapa::tool
