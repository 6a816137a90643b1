#include "site_exchange_call.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "command.h"
#include "report.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {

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
    char site_id[1024] = {};
    char site_info[4096] = {};
    ExchangeCall call;
    // Only a failure's code means anything; clear what was there before.
    SetLastError(0);
    call.result = exchange(url.c_str(), site_id, site_info);
    call.code = failed(call.result) ? GetLastError() : 0;
    call.known = call.code ? find_error_code(call.code) : nullptr;
    call.site_identifier.assign(site_id, strnlen(site_id, sizeof site_id - 1));
    call.site_information.assign(site_info, strnlen(site_info, sizeof site_info - 1));
    return call;
}

void print_exchange(const ExchangeCall& call, bool json, const char* verdict, bool failed,
                    const char* no_code_text) {
    const ErrorCode* known = call.known;
    if (json) {
        print_json({verdict, call.result, call.code, known ? known->name : "",
                    known ? known->meaning : "", call.site_identifier, call.site_information});
        return;
    }
    if (!failed) {
        std::printf("%s\n", verdict);
    } else if (known) {
        std::printf("failed: error 0x%08X %s: %s\n", call.code, known->name, known->meaning);
    } else if (call.code) {
        std::printf("failed: error 0x%08X, left by a system function\n", call.code);
    } else {
        std::printf("%s\n", no_code_text);
    }
    if (!call.site_identifier.empty()) {
        std::printf("site identifier: %s\n", printable(call.site_identifier).c_str());
        std::printf("site information: %s\n", printable(call.site_information).c_str());
    }
}

}  // namespace vtapa::tool
