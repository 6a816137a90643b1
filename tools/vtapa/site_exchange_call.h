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

// Prints the outcome: the JSON object, or the verdict (the error code's line on a failure,
// no_code_text when it left none) and the site's identifier and information lines.
void print_exchange(const ExchangeCall& call, bool json, const char* verdict, bool failed,
                    const char* no_code_text);

}  // namespace vtapa::tool
