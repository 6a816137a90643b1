// vtapa site serve: the reference authentication and registration server of a site.
#include <cstdlib>
#include <string>

#include "command.h"
#include "serve_until_signal.h"
#include "server/site_server.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "site serve";

bool parse_number(const std::string& s, std::uint32_t& out) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::uint32_t(std::strtoul(s.c_str(), nullptr, 10));
    return true;
}

int run_serve(const std::vector<std::string>& args) {
    SiteServerOptions o;
    SiteSwitches& sw = o.switches;
    int first_switches = 0, payload_switches = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        std::uint32_t n = 0;
        if (a == "--key" || a == "--address" || a == "--sudatprk" || a == "--store" ||
            a == "--enabled-for" || a == "--status" || a == "--close-after" ||
            a == "--fourth-field" || a == "--second-kind" || a == "--final-kind" ||
            a == "--final-text") {
            if (!value(v)) return usage_error(kName, "missing value after " + a);
        }
        if (a == "--key") {
            o.key_path = v;
        } else if (a == "--address") {
            o.address = v;
        } else if (a == "--sudatprk") {
            o.sudatprk_path = v;
        } else if (a == "--store") {
            o.store_path = v;
        } else if (a == "--maintenance") {
            sw.first = SiteSwitches::First::kMaintenance;
            ++first_switches;
        } else if (a == "--unsupported") {
            sw.first = SiteSwitches::First::kUnsupported;
            ++first_switches;
        } else if (a == "--enabled") {
            sw.first = SiteSwitches::First::kEnabled;
            ++first_switches;
        } else if (a == "--enabled-for") {
            sw.enabled_for.push_back(v);
        } else if (a == "--status") {
            if (v.size() != 1 || v[0] < '0' || v[0] > '9')
                return usage_error(kName, "--status takes one digit");
            sw.status = v[0];
        } else if (a == "--null") {
            sw.payload = SiteSwitches::Payload::kNull;
            ++payload_switches;
        } else if (a == "--badpassword") {
            sw.payload = SiteSwitches::Payload::kBadPassword;
            ++payload_switches;
        } else if (a == "--wrong-secret") {
            sw.payload = SiteSwitches::Payload::kWrongSecret;
            ++payload_switches;
        } else if (a == "--close-after") {
            if (!parse_number(v, n) || n < 1 || n > 3)
                return usage_error(kName, "--close-after takes 1, 2 or 3");
            sw.close_after = int(n);
        } else if (a == "--fourth-field") {
            if (!parse_number(v, n)) return usage_error(kName, "--fourth-field takes a number");
            sw.fourth_field = n;
        } else if (a == "--second-kind") {
            if (!parse_number(v, n)) return usage_error(kName, "--second-kind takes a number");
            sw.second_kind = n;
        } else if (a == "--final-kind") {
            if (!parse_number(v, n)) return usage_error(kName, "--final-kind takes a number");
            sw.final_kind = n;
        } else if (a == "--final-text") {
            sw.registration_text = v;
        } else {
            return usage_error(kName, "unknown option " + a);
        }
    }
    if (o.key_path.empty() || o.address.empty() || o.sudatprk_path.empty() || o.store_path.empty())
        return usage_error(kName, "needs --key, --address, --sudatprk and --store");
    if (first_switches > 1)
        return usage_error(kName, "--maintenance, --unsupported and --enabled exclude each other");
    if (payload_switches > 1)
        return usage_error(kName, "--null, --badpassword and --wrong-secret exclude each other");

    SiteServer server;
    return serve_until_signal(kName, server, o, &SiteServer::listening_text);
}

const Command serve_command{
    kName, "run the authentication and registration server of a site",
    "usage: vtapa site serve --key SITE_KEY.pem --address ADDR --sudatprk FILE --store FILE.db\n"
    "                        [switches]\n\n"
    "Listens on the IPv4 address ADDR, port 7033 for authentication and port 7034 for\n"
    "registration, and answers clients as a participating site. SITE_KEY.pem is the site's\n"
    "private key (see: vtapa site keygen); FILE is the site's copy of the data file\n"
    "\"sudatprk.ktd\", which the reply key comes from; FILE.db is the SQLite store of\n"
    "registrations (created 0600 when missing, kept across restarts).\n\n"
    "Prints \"listening on ADDR:7033 and ADDR:7034\" to standard error once both ports are\n"
    "bound, then one line per exchange (peer, port, outcome, client identifier). Each\n"
    "connection gets 15 s in all and 10 s per wait, frames of at most 64 KiB, and at most 64\n"
    "connections are served at once. SIGTERM or SIGINT stops it.\n\n"
    "Switches that make the site answer like one in another state:\n"
    "  --maintenance      answer authentication requests with the maintenance notice\n"
    "  --unsupported      answer them with the keyword: client unsupported\n"
    "  --enabled          answer them with the keyword: enabled\n"
    "  --enabled-for ID   answer with that keyword to the client ID only (may be repeated)\n"
    "  --status D         give the status digit D instead of 1 in the last reply\n"
    "  --null             give \"null\" in place of the secret\n"
    "  --badpassword      give \"badpassword\" in place of the secret\n"
    "  --wrong-secret     give back a secret other than the stored one\n"
    "  --close-after N    close on receiving message 1 or 3 without answering (N = 1, 3), or\n"
    "                     right after sending message 2 (N = 2); registration then stores\n"
    "                     nothing\n"
    "  --fourth-field F   write F as the fourth field of every reply header (normally 0)\n"
    "  --second-kind K    write K as the kind of the message 2 header (normally 2)\n"
    "  --final-kind K     write K as the kind of the last reply's header (normally 4 for\n"
    "                     authentication, 6 for registration)\n"
    "  --final-text T     end a registration with T instead of \"SUCCESS\" (it is stored)\n"
    "The first three exclude each other, and so do --null, --badpassword and --wrong-secret.\n\n"
    "Exit status: 0 stopped by a signal; 1 it could not start; 2 usage error.\n",
    run_serve};

}  // namespace
}  // namespace vtapa::tool
