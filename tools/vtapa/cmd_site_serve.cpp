// SPDX-License-Identifier: Apache-2.0
// vtapa site serve: the authentication and registration server of a site.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/number_text.h"
#include "command.h"
#include "serve_until_signal.h"
#include "server/site_config.h"
#include "server/site_server.h"

namespace vtapa::tool {
namespace {

// Runs a site server from a config file and command-line options until a signal ends it. The
// arguments pass through two stages: read_config takes the settings and leaves the rest, and
// parse_switches must recognise all that is left. Only a config that passes check_config reaches
// the server. After the start the main thread waits for signals: SIGHUP builds a new config from
// the same arguments and hands it over, and any other signal drains the server and ends the run.
constexpr const char* kName = "site serve";

// Accepts up to 999,999,999, which fits 32 bits without loss. A failure leaves out untouched.
bool parse_number(const std::string& s, std::uint32_t& out) {
    auto v = read_number(s, Digits::kDecimal, 999'999'999);
    if (!v) return false;
    out = std::uint32_t(*v);
    return true;
}

// The switches that make the site answer like one in another state; empty or the usage error.
std::string parse_switches(const std::vector<std::string>& args, SiteSwitches& sw) {
    int first_switches = 0, payload_switches = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string v;
        std::uint32_t n = 0;
        if (a == "--enabled-for" || a == "--status" || a == "--close-after" ||
            a == "--fourth-field" || a == "--second-kind" || a == "--final-kind" ||
            a == "--final-text") {
            if (i + 1 >= args.size()) return "missing value after " + a;
            v = args[++i];
        }
        if (a == "--maintenance") {
            sw.first = SiteSwitches::First::kMaintenance;
            ++first_switches;
        } else if (a == "--unsupported") {
            sw.first = SiteSwitches::First::kUnsupported;
            ++first_switches;
        } else if (a == "--enabled") {
            sw.first = SiteSwitches::First::kEnabled;
            ++first_switches;
        } else if (a == "--no-record") {
            sw.first = SiteSwitches::First::kNoRecord;
            ++first_switches;
        } else if (a == "--enabled-for") {
            sw.enabled_for.push_back(v);
        } else if (a == "--status") {
            if (v.size() != 1 || v[0] < '0' || v[0] > '9') return "--status takes one digit";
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
            if (!parse_number(v, n) || n < 1 || n > 3) return "--close-after takes 1, 2 or 3";
            sw.close_after = int(n);
        } else if (a == "--fourth-field") {
            if (!parse_number(v, n)) return "--fourth-field takes a number";
            sw.fourth_field = n;
        } else if (a == "--second-kind") {
            if (!parse_number(v, n)) return "--second-kind takes a number";
            sw.second_kind = n;
        } else if (a == "--final-kind") {
            if (!parse_number(v, n)) return "--final-kind takes a number";
            sw.final_kind = n;
        } else if (a == "--final-text") {
            sw.registration_text = v;
        } else {
            return "unknown option " + a;
        }
    }
    if (first_switches > 1)
        return "--maintenance, --unsupported, --enabled and --no-record exclude each other";
    if (payload_switches > 1) return "--null, --badpassword and --wrong-secret exclude each other";
    return {};
}

// The config as the file (when --config names one) and then the options make it; the rest
// of the arguments go to rest. False with error set.
bool read_config(const std::vector<std::string>& args, SiteConfig& config,
                 std::vector<std::string>& rest, std::string& error) {
    // Taking --config out first lets the file be applied before all the options, wherever it
    // stands on the command line. With "--address A --config F", the address A therefore still
    // wins over the one in F. If --config is repeated, only the last file is read.
    std::vector<std::string> options;
    std::string file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") {
            options.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) {
            error = "missing file after --config";
            return false;
        }
        file = args[++i];
    }
    // Starting from the defaults drops whatever the caller's object held, so a key that is neither
    // in the file nor among the options has its default value.
    config = SiteConfig{};
    if (!file.empty() && !apply_config_file(file, config, error)) return false;
    // Arguments that are not settings land in rest in this call, which is why it has to come
    // before parse_switches.
    return apply_config_options(options, config, rest, error);
}

int run_serve(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--print-config") {
            std::printf("%s", default_config_text().c_str());
            return kOk;
        }
    }
    SiteServerOptions o;
    std::vector<std::string> rest;
    std::string error;
    if (!read_config(args, o.config, rest, error)) return usage_error(kName, error);
    if (std::string why = parse_switches(rest, o.switches); !why.empty())
        return usage_error(kName, why);
    if (!check_config(o.config, error)) return usage_error(kName, error);

    o.version = VTAPA_TOOL_VERSION;
    StopSignals signals;
    SiteServer server;
    if (!server.start(o, error)) return failure(kName, error);
    // When the log goes to standard error, its start and stop lines say it all, in the
    // log's format; the plain lines are for a log kept in a file.
    const bool own_lines = !server.logs_to_standard_error();
    if (own_lines) std::fprintf(stderr, "%s\n", server.listening_text().c_str());
    for (;;) {
        const int sig = signals.wait();
        if (sig != SIGHUP) break;
        // The config file and the options again; a config that does not read keeps the
        // old one in force.
        SiteConfig fresh;
        std::vector<std::string> ignored;
        if (read_config(args, fresh, ignored, error))
            server.reload(fresh);
        else
            server.reload_refused(error);
    }
    server.drain();
    if (own_lines) std::fprintf(stderr, "stopped\n");
    return kOk;
}

// `vtapa site` alone: the site's commands as the tool holds them, and a usage error.
int run_site(const std::vector<std::string>& args) {
    std::string list = "usage: vtapa site COMMAND [ARGUMENTS]\n\nthe site's side:\n";
    for (const Command* c : commands()) {
        const std::string_view name = c->name;
        if (name.starts_with("site ")) {
            std::string line = "  " + std::string(name.substr(5));
            line.resize(std::max<std::size_t>(line.size() + 1, 18), ' ');
            list += line + c->summary + "\n";
        }
    }
    list += "\nvtapa site COMMAND --help tells more of each.\n";
    if (args.empty()) {
        std::fputs(list.c_str(), stderr);
        return kUsage;
    }
    return usage_error("site", "unknown command \"" + args[0] + "\" (see: vtapa site --help)");
}

const Command site_command{
    "site", "the site's side: serve, admin, keygen and the others",
    "usage: vtapa site COMMAND [ARGUMENTS]\n\n"
    "The commands of a participating site:\n"
    "  serve           its authentication and registration server\n"
    "  admin           list, revoke, back up, restore, prune and check its\n"
    "                  registrations\n"
    "  keygen          make its RSA key\n"
    "  update-keygen   make a key for signing update sets\n"
    "  p2g-publish     write its check files for the page check\n"
    "  web             a static web server for them\n"
    "vtapa site COMMAND --help tells more of each; docs/operations.md is the\n"
    "operator's runbook.\n",
    run_site};

const Command serve_command{
    kName, "run the authentication and registration server of a site",
    "usage: vtapa site serve [--config FILE] [--KEY VALUE ...] [switches]\n"
    "       vtapa site serve --print-config\n\n"
    "Listens on the IPv4 address of the key \"address\", port 7033 for authentication and\n"
    "port 7034 for registration, and answers clients as a participating site. Every setting\n"
    "is a key of the config file FILE (\"key = value\" lines, \"#\" comments; an unknown key or\n"
    "a bad value is refused with its line number) and an option --KEY VALUE of the same name,\n"
    "which wins over the file. --print-config prints every key with its default and what it\n"
    "does. Needed: key (the site's PEM private key, see: vtapa site keygen; refused when its\n"
    "group or others may read it, unless allow-loose-key), address, sudatprk (the site's copy\n"
    "of the data file the reply key comes from) and store (an SQLite file, created 0600 when\n"
    "missing, or postgresql://USER@HOST/DB or libpq's \"host=... dbname=...\" form to share\n"
    "the registrations between servers; anything else with a scheme is refused).\n\n"
    "At start the store is checked (SQLite's quick_check, or the tables' shape) and bound to\n"
    "the site key; a store bound to another key is refused. A PostgreSQL store that does not\n"
    "answer yet is waited for up to store-wait-ms (logged); readiness is told only once it\n"
    "answers. During a key rotation previous-key names the key before key: messages sealed to\n"
    "either open, and every secret of the store is re-sealed under key, so that the old key\n"
    "can then be retired (a store still holding a secret of the previous key is refused\n"
    "without it). The log has one line per event (RFC 3339 UTC time, severity, event,\n"
    "fields, the server's name; text or json); it never holds a secret, and a store error's\n"
    "line (store_error) carries the database's reason. \"metrics\" ADDR:PORT serves\n"
    "Prometheus text at /metrics, /healthz (alive) and /ready (the store answers and the\n"
    "ports accept); an address beyond 127.0.0.0/8 needs metrics-beyond-loopback. Under a\n"
    "service manager it reports readiness, reloads and a refused reload through\n"
    "$NOTIFY_SOCKET.\n\n"
    "With log-file set, prints \"listening on ADDR:7033 and ADDR:7034\" to standard error once\n"
    "both ports are bound, and \"stopped\" at the end; without, the log on standard error says\n"
    "so in its start and stop lines. SIGHUP reopens the log and reloads the config file's\n"
    "limits without dropping a connection (a config that does not read is refused, logged and\n"
    "counted, and the one in force stays); SIGTERM or SIGINT stops accepting, gives the open\n"
    "exchanges drain-ms to end, and stops.\n\n"
    "A client that holds no record for the site (the all-zero identifier), and one whose\n"
    "record the store does not know (revoked, or restored away), are answered with the\n"
    "keyword: enabled; the first reads it as not registered, the second drops its stale record\n"
    "and reads not registered, so that registering again works. A store that fails answers\n"
    "the maintenance notice: the client reads declined and keeps its record.\n\n"
    "Switches that make the site answer like one in another state:\n"
    "  --maintenance      answer authentication requests with the maintenance notice\n"
    "  --unsupported      answer them with the keyword: client unsupported\n"
    "  --enabled          answer them with the keyword: enabled\n"
    "  --no-record        answer them with the keyword: no record (the client keeps its\n"
    "                     record and reads the site as not taking part)\n"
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
    "The first four exclude each other, and so do --null, --badpassword and --wrong-secret.\n\n"
    "Exit status: 0 stopped by a signal; 1 it could not start; 2 usage error (a config that\n"
    "does not read: restarting does not help).\n",
    run_serve};

}  // namespace
}  // namespace vtapa::tool
