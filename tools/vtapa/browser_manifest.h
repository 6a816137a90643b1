// SPDX-License-Identifier: Apache-2.0
// The manifest of a native-messaging host, as the browsers read it: the host's name, the
// absolute path of the program, and the one extension allowed to start it. Where it lies is
// browser_places.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtapa::tool {

// The name the extension connects to.
inline constexpr const char* kNativeHostName = "com.kestrelmont.vtapa";
// The extension's ids: for Chromium the one its manifest key gives, for Firefox the one its
// manifest names.
inline constexpr const char* kChromiumExtensionId = "nbeobjpkikmmmpaacphffkdombklcajf";
inline constexpr const char* kFirefoxExtensionId = "vtapa@kestrelmont.example";

enum class Browser { kChromium, kChrome, kFirefox };
enum class Scope { kUser, kSystem };

const char* browser_name(Browser b);  // "chromium", "chrome", "firefox"
std::optional<Browser> browser_named(std::string_view name);

// The manifest for host_path, as the browser expects it.
std::string manifest_text(Browser b, const std::string& host_path);

// The program path a manifest names, or nothing when it is not a manifest of this host.
std::optional<std::string> manifest_host_path(const std::string& manifest_text);

}  // namespace vtapa::tool
