// SPDX-License-Identifier: Apache-2.0
#include "browser_manifest.h"

#include <nlohmann/json.hpp>

namespace vtapa::tool {
namespace {

using nlohmann::json;

// Builds the JSON manifest for one browser and reads the program path back out of an existing one.
// Both directions use kNativeHostName, so what manifest_text writes, manifest_host_path recognises
// as this host's.
constexpr const char* kDescription =
    "vtapa: tells the browser whether the site of a page is genuine";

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

// Matches through browser_name, so the spellings live in one place; case counts, and "Chrome"
// gives nothing.
std::optional<Browser> browser_named(std::string_view name) {
    for (Browser b : {Browser::kChromium, Browser::kChrome, Browser::kFirefox})
        if (name == browser_name(b)) return b;
    return std::nullopt;
}

std::string manifest_text(Browser b, const std::string& host_path) {
    json m = {{"name", kNativeHostName},
              {"description", kDescription},
              {"path", host_path},
              {"type", "stdio"}};
    // The braces give a one-element array, not a bare string.
    if (b == Browser::kFirefox)
        m["allowed_extensions"] = {kFirefoxExtensionId};
    else
        m["allowed_origins"] = {std::string("chrome-extension://") + kChromiumExtensionId + "/"};
    return m.dump(2) + "\n";
}

std::optional<std::string> manifest_host_path(const std::string& text) {
    // The false turns parse exceptions off: malformed text becomes a discarded value, which fails
    // the is_object test below.
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object() || m.value("name", "") != kNativeHostName) return std::nullopt;
    auto path = m.find("path");
    if (path == m.end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

}  // namespace vtapa::tool
