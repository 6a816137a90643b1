// SPDX-License-Identifier: Apache-2.0
// The places on Linux: each browser's folders of host manifests, per user and system-wide.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "browser_places.h"

namespace vtapa::tool {
namespace {

// Works out manifest paths from the browser, the scope and the environment. manifest_path asks
// manifest_folder, which takes a given profile folder, the user's folder or a fixed system one. An
// empty string means the place is unknown and is passed up through each step, so a missing HOME
// does not turn into a path starting at the root. The environment is read anew on each call.
std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "";
}

// $XDG_CONFIG_HOME, else ~/.config, as the Chromium family finds its profiles.
std::string config_home() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    // A relative value is passed over as if unset, since it would make the folder depend on the
    // current directory.
    if (x && *x == '/') return x;
    const std::string h = home();
    return h.empty() ? "" : h + "/.config";
}

// Firefox hangs directly off the home folder, so XDG_CONFIG_HOME moves the other two browsers'
// folders but not this one.
std::string user_folder(Browser b) {
    switch (b) {
        case Browser::kChromium: {
            const std::string c = config_home();
            return c.empty() ? "" : c + "/chromium/NativeMessagingHosts";
        }
        case Browser::kChrome: {
            const std::string c = config_home();
            return c.empty() ? "" : c + "/google-chrome/NativeMessagingHosts";
        }
        case Browser::kFirefox: {
            const std::string h = home();
            return h.empty() ? "" : h + "/.mozilla/native-messaging-hosts";
        }
    }
    return "";
}

std::string system_folder(Browser b) {
    switch (b) {
        case Browser::kChromium:
            return "/etc/chromium/native-messaging-hosts";
        case Browser::kChrome:
            return "/etc/opt/chrome/native-messaging-hosts";
        case Browser::kFirefox:
            return "/usr/lib/mozilla/native-messaging-hosts";
    }
    return "";
}

}  // namespace

// Empty means supported: Linux has folders for both scopes and for profile folders.
std::string unsupported_place(Scope, const std::string&) {
    return "";
}

std::string manifest_folder(Browser b, Scope s, const std::string& user_data_dir) {
    // A profile folder wins over the scope, even kSystem: "/tmp/p" gives
    // "/tmp/p/NativeMessagingHosts". For Firefox it is ignored and the scope decides.
    if (b != Browser::kFirefox && !user_data_dir.empty())
        return user_data_dir + "/NativeMessagingHosts";
    return s == Scope::kUser ? user_folder(b) : system_folder(b);
}

// For Chrome and kSystem this gives
// "/etc/opt/chrome/native-messaging-hosts/com.kestrelmont.vtapa.json".
std::string manifest_path(Browser b, Scope s, const std::string& user_data_dir) {
    const std::string folder = manifest_folder(b, s, user_data_dir);
    return folder.empty() ? "" : folder + "/" + kNativeHostName + ".json";
}

// The folder is the registration.
bool register_manifest(Browser, const std::string&) {
    return true;
}

// True says nothing about the manifest file itself, which is not looked at here.
bool manifest_registered(Browser, const std::string&) {
    return true;
}

bool forget_manifest(Browser, const std::string&) {
    return true;
}

std::string own_program_path() {
    std::error_code ec;
    // The kernel's link names the running program's file however it was started, by a relative
    // path or through PATH.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? "" : p.string();
}

bool program_startable(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

const char* how_to_install() {
    return "sudo cmake --install, or the Debian package";
}

// These folders repeat the ones user_folder and system_folder return, with ~/.config as the
// default, so the two must change together.
const char* manifest_places_help() {
    return "  --user             the folders of the user's own profiles (default):\n"
           "                       ~/.config/chromium/NativeMessagingHosts/\n"
           "                       ~/.config/google-chrome/NativeMessagingHosts/\n"
           "                       ~/.mozilla/native-messaging-hosts/\n"
           "  --system           the system-wide folders, for every user (needs root):\n"
           "                       /etc/chromium/native-messaging-hosts/\n"
           "                       /etc/opt/chrome/native-messaging-hosts/\n"
           "                       /usr/lib/mozilla/native-messaging-hosts/\n"
           "  --user-data-dir D  the Chromium or Chrome profile folder D (as started with\n"
           "                     --user-data-dir=D): D/NativeMessagingHosts/\n";
}

}  // namespace vtapa::tool
