// SPDX-License-Identifier: Apache-2.0
// vtapa site web: a small static web server for the update files and a site's check files.
#include <cstdlib>
#include <string>

#include "base/number_text.h"
#include "command.h"
#include "serve_until_signal.h"
#include "web/static_web.h"

namespace vtapa::tool {
namespace {

// Serves a folder over HTTP until a signal stops it. The arguments are read as pairs of option and
// value into StaticWebOptions, where any limit not given keeps its default, and only the root and
// the address are required. The finished options go to serve_until_signal together with the server
// and the member function that supplies its announcement, and the value it returns becomes the
// exit status.
constexpr const char* kName = "site web";

// Zero is refused like unreadable text, because the limits that use this must be positive. The
// accepted values, 1 to 999,999,999, fit an int, and out is written only on success.
bool parse_positive(const std::string& s, int& out) {
    auto v = read_number(s, Digits::kDecimal, 999'999'999);
    if (!v || *v == 0) return false;
    out = int(*v);
    return true;
}

// The limit is also the largest value of the 16-bit type, so the cast cannot wrap: 65535 is
// accepted and 65536 refused. Unlike parse_positive this lets 0 through, which asks the system to
// choose a port.
bool parse_port(const std::string& s, std::uint16_t& out) {
    auto v = read_number(s, Digits::kDecimal, 65535);
    if (!v) return false;
    out = std::uint16_t(*v);
    return true;
}

int run_web(const std::vector<std::string>& args) {
    StaticWebOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Tested before the option is recognised, so any lone last argument, known or not, is
        // reported as missing its value.
        if (i + 1 >= args.size()) return usage_error(kName, "missing value after " + a);
        const std::string& v = args[++i];
        if (a == "--root") {
            o.root = v;
        } else if (a == "--address") {
            o.address = v;
        } else if (a == "--port") {
            if (!parse_port(v, o.port)) return usage_error(kName, "--port takes 0 to 65535");
        } else if (a == "--user") {
            o.user = v;
        } else if (a == "--timeout-ms" || a == "--request-ms" || a == "--min-rate" ||
                   a == "--max-connections" || a == "--max-per-source") {
            // The five limits share one parse and one message. The chain of conditionals then
            // picks the field to assign to: "--min-rate 512" sets o.min_rate to 512. The last arm
            // has no test of its own and stands for --max-per-source, so a name added to the
            // condition above needs its own arm, or its value would end up there.
            int n = 0;
            if (!parse_positive(v, n)) return usage_error(kName, a + " takes a positive number");
            (a == "--timeout-ms"        ? o.timeout_ms
             : a == "--request-ms"      ? o.request_ms
             : a == "--min-rate"        ? o.min_rate
             : a == "--max-connections" ? o.max_connections
                                        : o.max_per_source) = n;
        } else {
            return usage_error(kName, "unknown option " + a);
        }
    }
    // The port is not asked for, as it has a default. An empty value, as in --root "", counts as
    // missing.
    if (o.root.empty() || o.address.empty())
        return usage_error(kName, "needs --root and --address");

    // A local here, so it stays alive for the whole of the serving call and is destroyed only
    // after that call has returned.
    StaticWebServer server;
    return serve_until_signal(kName, server, o, &StaticWebServer::serving_text);
}

// The default limits quoted in this help text are not set in run_web but come with
// StaticWebOptions, so a change to them there has to be repeated here.
const Command web_command{
    kName, "serve a folder over HTTP (update files, a site's check files)",
    "usage: vtapa site web --root DIR --address ADDR [--port PORT] [--user USER]\n"
    "                      [--timeout-ms MS] [--request-ms MS] [--min-rate BYTES]\n"
    "                      [--max-connections N] [--max-per-source N]\n\n"
    "Serves the regular files under DIR over HTTP/1.1 on the IPv4 address ADDR, port PORT\n"
    "(default 80; 0 lets the system choose), for machines that have no other web server.\n"
    "GET and HEAD only; \"/\" and folders serve their \"index.html\". Paths are percent-\n"
    "decoded; nothing outside DIR is served (a \"..\" segment or a NUL is refused, and so is\n"
    "a symbolic link that leaves DIR). Answers carry Date, Last-Modified, Content-Length,\n"
    "Content-Type (text/html for .htm and .html, text/plain for .txt, otherwise\n"
    "application/octet-stream) and Connection: close: one request per connection.\n\n"
    "Started as root with --user USER, it serves as USER once the port is bound (its groups,\n"
    "group and user; root cannot be had back); without --user it serves as it was started.\n\n"
    "Limits: the request head within --timeout-ms of the accept (default 10000), the whole\n"
    "request, answer included, within --request-ms (default 60000); after the first 2 s the\n"
    "client must send its head, and take the answer, at --min-rate bytes a second at least\n"
    "(default 256); at most --max-connections at once (default 64), and --max-per-source\n"
    "from one address (default 8).\n\n"
    "Status codes: 200 the file; 404 nothing servable at the path; 400 a malformed request\n"
    "or a path that tries to leave DIR; 405 another method; 408 no whole request in time or\n"
    "at the rate; 431 a request head over 8 KiB; 503 too many connections, in all or from\n"
    "the address.\n\n"
    "Prints \"serving DIR on http://ADDR:PORT/\" to standard error once bound, then one line\n"
    "per request (peer, request, status, body bytes sent). SIGTERM or SIGINT stops it.\n\n"
    "Exit status: 0 stopped by a signal; 1 it could not start; 2 usage error.\n",
    run_web};

}  // namespace
}  // namespace vtapa::tool
