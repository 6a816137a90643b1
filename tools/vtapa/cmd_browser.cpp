// SPDX-License-Identifier: Apache-2.0
// vtapa browser install|uninstall|status: the native-messaging host manifests that let the
// extension start `vtapa browser-host`, in the folders each browser reads. install also says
// whether this computer is ready (an identity, the directories), what comes next (adding the
// extension, restarting the browser), and warns when the program is a build folder's.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_layer.h"
#include "browser_manifest.h"
#include "browser_places.h"
#include "command.h"
#include "diagnosis.h"
#include "settings/version_records.h"

namespace vtapa::tool {
namespace {

// Installs, removes and reports the manifests through which browsers find this program.
// run_browser parses the arguments into a BrowserArgs, then calls install_one, uninstall_one or
// status_one for each chosen browser. These three get the file's place from manifest_path, so they
// agree on it as long as they are given the same browser, scope and profile folder. The manifest
// on disk and its registration are separate steps, and both have to be in place for status to show
// an installation without a note. After a fully successful install, the readiness report and the
// next steps are printed.
constexpr const char* kName = "browser";
// Upper bound handed to the file reader, since the file at a manifest's place may be another
// program's and of any size.
constexpr std::size_t kManifestReadLimit = 65536;

// The parsed command line. The defaults stand when an option is absent: all three browsers, in the
// user's own scope. An empty user_data_dir means that no profile folder was given.
struct BrowserArgs {
    std::string action;
    std::vector<Browser> browsers = {Browser::kChromium, Browser::kChrome, Browser::kFirefox};
    Scope scope = Scope::kUser;
    std::string user_data_dir;
};

// Fills out from the arguments, the action first and the options in any order. On false, error
// holds the reason and out may be partly filled, so the caller must not use it. When an option is
// repeated, the last one wins.
bool parse(const std::vector<std::string>& args, BrowserArgs& out, std::string& error) {
    if (args.empty()) {
        error = "needs install, uninstall or status";
        return false;
    }
    out.action = args[0];
    if (out.action != "install" && out.action != "uninstall" && out.action != "status") {
        error = "unknown action " + out.action;
        return false;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--user") {
            out.scope = Scope::kUser;
        } else if (a == "--system") {
            out.scope = Scope::kSystem;
        } else if ((a == "--browser" || a == "--user-data-dir") && i + 1 < args.size()) {
            // The bounds test above guarantees this value exists. An option given last without its
            // value fails that test and ends up as an unknown argument.
            const std::string& v = args[++i];
            if (a == "--user-data-dir") {
                // Made absolute here, so that the manifest's place and the messages about it do
                // not depend on the working directory later on.
                out.user_data_dir = std::filesystem::absolute(v).lexically_normal().string();
            } else if (v == "all") {
                out.browsers = {Browser::kChromium, Browser::kChrome, Browser::kFirefox};
            } else if (auto b = browser_named(v)) {
                out.browsers = {*b};
            } else {
                error = "unknown browser " + v + " (chromium, chrome, firefox or all)";
                return false;
            }
        } else {
            error = "unknown argument " + a;
            return false;
        }
    }
    // Checked after the loop because the scope and the profile folder may come in either order. An
    // empty string from unsupported_place means the combination is supported.
    if (error = unsupported_place(out.scope, out.user_data_dir); !error.empty()) return false;
    if (!out.user_data_dir.empty()) {
        // A profile folder applies to Chromium and Chrome only. With the default list Firefox is
        // dropped quietly and two browsers remain; with "--browser firefox" nothing remains, which
        // is an error.
        std::erase(out.browsers, Browser::kFirefox);
        if (out.browsers.empty()) {
            error = "--user-data-dir is a Chromium or Chrome profile folder";
            return false;
        }
    }
    return true;
}

// The build folder program is in (the folder of a CMake cache, the program's own or one
// above it), or "" for an installed program.
std::string build_folder_of(const std::string& program) {
    std::filesystem::path folder = std::filesystem::path(program).parent_path();
    // Looks at three folders at most. For /src/build/tools/vtapa/vtapa these are
    // /src/build/tools/vtapa, /src/build/tools and /src/build, so a cache file in /src/build is
    // still found.
    for (int up = 0; up < 3 && !folder.empty(); ++up, folder = folder.parent_path()) {
        if (path_exists((folder / "CMakeCache.txt").string())) return folder.string();
        // The parent of a root folder is that root again, so going on would only repeat the same
        // test.
        if (folder == folder.root_path()) break;
    }
    return "";
}

// Whether this computer is ready for the extension: its identity and its directories.
void say_readiness() {
    const std::string identity = identity_problem();
    const auto directory = read_version_record(0);
    std::printf("\nThis computer:\n");
    std::printf("  identity      %s\n",
                identity.empty() ? "ready" : ("not ready: " + identity).c_str());
    // A record that reads as version 0 counts as no directory, just like one that cannot be read.
    if (directory && *directory) {
        std::printf("  directories   ready (version 0x%08X)\n", unsigned(*directory));
    } else {
        std::printf(
            "  directories   not ready: no directory of sites is installed yet: run `vtapa "
            "update`\n");
    }
}

void say_next(const std::vector<Browser>& browsers) {
    bool chromium = false, firefox = false;
    // Chromium and Chrome share one flag because their steps are the same, so the text appears
    // once even when both were chosen.
    for (Browser b : browsers) (b == Browser::kFirefox ? firefox : chromium) = true;
    std::printf(
        "\nNext:\n"
        "  1. Add the vtapa extension to the browser; its files are the folder browser/extension/\n"
        "     of vtapa's source.\n");
    if (chromium) {
        std::printf(
            "     Chromium or Chrome: open chrome://extensions, turn on \"Developer mode\",\n"
            "     choose \"Load unpacked\" and that folder.\n");
    }
    if (firefox) {
        std::printf(
            "     Firefox: open about:debugging, choose \"This Firefox\", then \"Load Temporary\n"
            "     Add-on...\" and the folder's manifest.json.\n");
    }
    std::printf(
        "  2. Restart the browser: it reads the helper's manifest when it starts. Until then\n"
        "     the extension's icon says \"off\".\n");
}

// Reads a whole manifest as text. An empty result covers each way the read can fail, and the
// callers treat it as "not installed".
std::optional<std::string> read_text(const std::string& path) {
    auto bytes = read_regular_file(path, kManifestReadLimit, Links::kFollowed);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Creates the folder, writes the manifest and then registers it, in that order, so a registration
// never names a file that was not written. If only the registration fails, the new manifest stays
// on disk and the result is false.
bool install_one(Browser b, const BrowserArgs& a, const std::string& host) {
    const std::string path = manifest_path(b, a.scope, a.user_data_dir);
    if (path.empty()) {
        std::fprintf(stderr,
                     "vtapa browser: no folder for the %s manifest (no home or data folder)\n",
                     browser_name(b));
        return false;
    }
    std::error_code ec;
    // A folder that exists already is not an error here; ec is set only when the folder cannot be
    // made, and the write is then skipped.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string text = manifest_text(b, host);
    const bool written =
        !ec && write_file_atomic(
                   path,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size()),
                   FileMode::kPublished);  // a system-wide manifest is read by every user's browser
    if (!written) {
        std::fprintf(stderr, "vtapa browser: cannot write %s\n", path.c_str());
        return false;
    }
    if (!register_manifest(b, path)) {
        std::fprintf(stderr, "vtapa browser: cannot register %s for %s\n", path.c_str(),
                     browser_name(b));
        return false;
    }
    std::printf("%-9s installed %s\n", browser_name(b), path.c_str());
    return true;
}

// Removes one manifest and its registration. Having nothing to remove counts as success, so the
// command can be repeated.
bool uninstall_one(Browser b, const BrowserArgs& a) {
    const std::string path = manifest_path(b, a.scope, a.user_data_dir);
    auto text = path.empty() ? std::nullopt : read_text(path);
    if (!text) {
        std::printf("%-9s not installed %s\n", browser_name(b), path.c_str());
        // With the file already gone, a registration may still be left from before, so it is
        // dropped here as well.
        return path.empty() || forget_manifest(b, path);
    }
    // Only our own manifest goes.
    if (!manifest_host_path(*text)) {
        std::fprintf(stderr, "vtapa browser: %s is not a manifest of this host; left alone\n",
                     path.c_str());
        return false;
    }
    // The file goes first: if it cannot be removed, the registration is left alone and the
    // installation stays whole.
    if (std::remove(path.c_str()) != 0) {
        std::fprintf(stderr, "vtapa browser: cannot remove %s\n", path.c_str());
        return false;
    }
    if (!forget_manifest(b, path)) {
        std::fprintf(stderr, "vtapa browser: the %s registration of %s stays\n", browser_name(b),
                     path.c_str());
        return false;
    }
    std::printf("%-9s removed %s\n", browser_name(b), path.c_str());
    return true;
}

// Prints one line for one place and changes nothing. Problems found here do not affect the exit
// status.
void status_one(Browser b, Scope s, const std::string& user_data_dir) {
    const std::string path = manifest_path(b, s, user_data_dir);
    const char* scope = !user_data_dir.empty() ? "profile" : s == Scope::kUser ? "user" : "system";
    auto text = path.empty() ? std::nullopt : read_text(path);
    if (!text) {
        std::printf("%-9s %-7s not installed (%s)\n", browser_name(b), scope, path.c_str());
        return;
    }
    auto host = manifest_host_path(*text);
    if (!host) {
        std::printf("%-9s %-7s another program's manifest (%s)\n", browser_name(b), scope,
                    path.c_str());
        return;
    }
    // The first problem found is the one shown: a program that cannot be started hides a missing
    // registration, and reinstalling is the advice for both.
    const char* note = !program_startable(*host)       ? " (missing: reinstall)"
                       : !manifest_registered(b, path) ? " (not registered: reinstall)"
                                                       : "";
    std::printf("%-9s %-7s installed (%s): %s%s\n", browser_name(b), scope, path.c_str(),
                host->c_str(), note);
}

int run_browser(const std::vector<std::string>& args) {
    BrowserArgs a;
    std::string error;
    if (!parse(args, a, error)) return usage_error(kName, error);
    if (a.action == "status") {
        for (Browser b : a.browsers) {
            // A profile folder is a single place, so it gets one line for each browser. Otherwise
            // the user's place is shown and, where the platform supports it, the system-wide one.
            if (!a.user_data_dir.empty()) {
                status_one(b, Scope::kUser, a.user_data_dir);
                continue;
            }
            status_one(b, Scope::kUser, "");
            if (unsupported_place(Scope::kSystem, "").empty()) status_one(b, Scope::kSystem, "");
        }
        return kOk;
    }
    const std::string host = own_program_path();
    // Only install writes the program's path into a manifest, so uninstall goes on without it.
    if (a.action == "install" && host.empty()) return failure(kName, "cannot find this program");
    if (a.action == "install") {
        // This is a warning only; the installation still goes ahead with the build folder's
        // program.
        if (const std::string build = build_folder_of(host); !build.empty()) {
            std::fprintf(
                stderr,
                "vtapa browser: warning: this vtapa is the one in the build folder %s. The\n"
                "browsers will start this very file, so vtapa stops working in them as soon as\n"
                "that folder is rebuilt, cleaned or removed. Install vtapa (%s)\n"
                "and run the installed `vtapa browser install` instead.\n",
                build.c_str(), how_to_install());
        }
    }
    // The call stands before "&& ok", so a failure for one browser does not keep the others from
    // being handled; ok only remembers that one failed.
    bool ok = true;
    for (Browser b : a.browsers)
        ok = (a.action == "install" ? install_one(b, a, host) : uninstall_one(b, a)) && ok;
    if (a.action == "install" && ok) {
        say_readiness();
        say_next(a.browsers);
    }
    return ok ? kOk : kFailed;
}

// Defined before browser_command, whose initializer takes a pointer into this string: objects in
// one file are initialized in the order of their definition.
const std::string kHelp =
    std::string(
        "usage: vtapa browser install|uninstall|status [--browser chromium|chrome|firefox|all]\n"
        "                     [--user|--system] [--user-data-dir DIR]\n\n"
        "install writes the native-messaging host manifest that lets the vtapa extension start\n"
        "`vtapa browser-host`: it names this program by its absolute path and allows only the\n"
        "vtapa extension. It then says whether this computer is ready (an identity, the\n"
        "directories) and what comes next: adding the extension, restarting the browser. Run\n"
        "from a build folder, it warns: the manifest would name the build's program. uninstall\n"
        "removes the manifest again (only a manifest of this host), status says which are\n"
        "installed where and which program they name.\n\n"
        "  --browser B        one browser (default: all three)\n") +
    manifest_places_help() +
    "\nExit status: 0 done; 1 a manifest could not be written or removed; 2 usage error.\n";

const Command browser_command{kName, "install the host the browser extension talks to",
                              kHelp.c_str(), run_browser};

}  // namespace
}  // namespace vtapa::tool
