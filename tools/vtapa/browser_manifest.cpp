// SPDX-License-Identifier: Apache-2.0
#include "browser_manifest.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vtapa::tool {
namespace {

using nlohmann::json;

constexpr const char* kDescription =
    "vtapa: tells the browser whether the site of a page is genuine";

std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h ? h : "";
}

// $XDG_CONFIG_HOME, else ~/.config, as the Chromium family finds its profiles.
std::string config_home() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    if (x && *x == '/') return x;
    const std::string h = home();
    return h.empty() ? "" : h + "/.config";
}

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

const char* browser_name(Browser b) {
    switch (b) {
        case Browser::kChromium:
            return "chromium";
        case Browser::kChrome:
            return "chrome";
        case Browser::kFirefox:
            return "firefox";
    }
    return "";
}

std::optional<Browser> browser_named(std::string_view name) {
    for (Browser b : {Browser::kChromium, Browser::kChrome, Browser::kFirefox})
        if (name == browser_name(b)) return b;
    return std::nullopt;
}

std::string manifest_folder(Browser b, Scope s, const std::string& user_data_dir) {
    if (b != Browser::kFirefox && !user_data_dir.empty())
        return user_data_dir + "/NativeMessagingHosts";
    return s == Scope::kUser ? user_folder(b) : system_folder(b);
}

std::string manifest_path(Browser b, Scope s, const std::string& user_data_dir) {
    const std::string folder = manifest_folder(b, s, user_data_dir);
    return folder.empty() ? "" : folder + "/" + kNativeHostName + ".json";
}

std::string manifest_text(Browser b, const std::string& host_path) {
    json m = {{"name", kNativeHostName},
              {"description", kDescription},
              {"path", host_path},
              {"type", "stdio"}};
    if (b == Browser::kFirefox)
        m["allowed_extensions"] = {kFirefoxExtensionId};
    else
        m["allowed_origins"] = {std::string("chrome-extension://") + kChromiumExtensionId + "/"};
    return m.dump(2) + "\n";
}

std::optional<std::string> manifest_host_path(const std::string& text) {
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object() || m.value("name", "") != kNativeHostName) return std::nullopt;
    auto path = m.find("path");
    if (path == m.end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

}  // namespace vtapa::tool
