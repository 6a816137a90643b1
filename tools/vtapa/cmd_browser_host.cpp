// SPDX-License-Identifier: Apache-2.0
// vtapa browser-host: the native-messaging host the browser extension talks to.
//
// The browsers start the program a host manifest names with arguments of their own, so the
// tool takes those for this command too: Chromium and Chrome pass the extension's origin
// ("chrome-extension://ID/"), on Windows followed by the handle of the browser's window
// ("--parent-window=N"), and Firefox the manifest's path and the extension's id.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "browser_host.h"
#include "browser_manifest.h"
#include "command.h"
#include "host_streams.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "browser-host";
constexpr std::string_view kChromeOrigin = "chrome-extension://";
constexpr std::string_view kParentWindow = "--parent-window=";

bool is_chrome_origin(const std::string& a) {
    return a.rfind(kChromeOrigin, 0) == 0;
}

// What Chromium and Chrome pass on Windows after the origin: the window's handle, in decimal.
bool is_parent_window(const std::string& a) {
    if (a.size() <= kParentWindow.size() || !a.starts_with(kParentWindow)) return false;
    for (std::size_t i = kParentWindow.size(); i < a.size(); ++i)
        if (a[i] < '0' || a[i] > '9') return false;
    return true;
}

// The caller the browser names is the one extension the manifest allows; anything else is
// refused, even when a manifest of another program points here.
bool allowed_caller(std::vector<std::string> rest, std::string& error) {
    if (rest.empty()) return true;
    if (rest.size() == 2 && is_chrome_origin(rest[0]) && is_parent_window(rest[1])) rest.pop_back();
    if (rest.size() == 1 && is_chrome_origin(rest[0])) {
        if (rest[0] == std::string(kChromeOrigin) + kChromiumExtensionId + "/") return true;
        error = "started for another extension: " + rest[0];
        return false;
    }
    if (rest.size() == 2 && rest[1] == kFirefoxExtensionId) return true;
    error = "unexpected arguments";
    return false;
}

int run_host(const std::vector<std::string>& args) {
    HostOptions options;
    std::vector<std::string> rest;
    for (const std::string& a : args) {
        if (a == "--debug")
            options.debug = true;
        else
            rest.push_back(a);
    }
    const char* debug = std::getenv("VTAPA_BROWSER_HOST_DEBUG");
    if (debug && std::string(debug) == "1") options.debug = true;
    std::string error;
    if (!allowed_caller(rest, error)) return failure(kName, error);

    // Standard output carries protocol bytes only.
    const HostStreams streams;
    if (!streams.ready()) return failure(kName, "cannot set up standard output");
    const int status = run_browser_host(streams.requests(), streams.replies(), options);
    return status == 0 ? kOk : kFailed;
}

const Command browser_host_command{
    kName, "the native-messaging host of the browser extension",
    "usage: vtapa browser-host [--debug]\n\n"
    "Speaks the browsers' native-messaging protocol on standard input and output: each\n"
    "message is a 32-bit length in this machine's byte order and that many bytes of UTF-8\n"
    "JSON, at most 1 MiB. Requests (each may carry an \"id\", which the reply repeats):\n"
    "  {\"op\": \"check\", \"url\": U}     the verdict for the page U: genuine, unregistered,\n"
    "                                 mismatch, unverified, declined or not-participating,\n"
    "                                 with the page check and the site information\n"
    "  {\"op\": \"register\", \"url\": U}  registers this client at the site of U\n"
    "  {\"op\": \"update\"}               fetches newer data files from the update servers\n"
    "  {\"op\": \"status\"}               identity, data-file versions, last update, library\n"
    "docs/browser-host.md describes every field. The log on standard error never names a\n"
    "URL; --debug (or VTAPA_BROWSER_HOST_DEBUG=1 in the environment) adds them.\n\n"
    "The browsers start it through the manifest `vtapa browser install` writes, with their\n"
    "own arguments, which are taken as well: the extension's origin (Chromium, Chrome; on\n"
    "Windows with --parent-window=N) or the manifest's path and the extension's id\n"
    "(Firefox); another extension is refused.\n\n"
    "Exit status: 0 the input ended between messages; 1 it ended inside a message, could not\n"
    "be read, or another extension started the host.\n",
    run_host};

}  // namespace

std::optional<std::vector<std::string>> browser_launch_args(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string first = argv[1];
    // Chromium and Chrome: the origin, on Windows with the window's handle.
    if (argc == 2 && is_chrome_origin(first)) return std::vector<std::string>{first};
    if (argc == 3 && is_chrome_origin(first) && is_parent_window(argv[2]))
        return std::vector<std::string>{first, argv[2]};
    // Firefox: the manifest's path and the extension's id.
    if (argc == 3 && first.size() > 5 && first.ends_with(".json") &&
        std::string(argv[2]).find('@') != std::string::npos)
        return std::vector<std::string>{first, argv[2]};
    return std::nullopt;
}

int run_browser_host_command(const std::vector<std::string>& args) {
    return run_host(args);
}

}  // namespace vtapa::tool
