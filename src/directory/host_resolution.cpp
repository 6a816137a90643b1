// SPDX-License-Identifier: Apache-2.0
#include "directory/host_resolution.h"

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "directory/data_file.h"
#include "directory/p2g_site_list.h"
#include "platform/win32.h"
#include "settings/registry_values.h"

namespace vtapa {
namespace {

constexpr const char* kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr DWORD kAutoConfigUrlSize = 2048;

// This platform keeps its proxy setting in the environment: when the hive says nothing
// about "ProxyEnable", a proxy named there reads as an enabled one.
bool proxy_environment_set() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy"}) {
        const char* v = std::getenv(name);
        // A variable that is set but empty counts as not set.
        if (v && *v) return true;
    }
    return false;
}

struct KeyCloser {
    HKEY key = nullptr;
    ~KeyCloser() {
        if (key) RegCloseKey(key);
    }
};

// The DWORD value name under key: true with value when it exists with that type.
bool read_dword(HKEY key, const char* name, std::uint32_t& value, LONG* status = nullptr) {
    std::uint8_t b[4] = {};
    DWORD type = 0;
    DWORD size = sizeof b;
    LONG st = RegQueryValueExA(key, name, nullptr, &type, b, &size);
    // Handed out before the type check, so a caller can tell a missing value from one of another
    // type.
    if (status) *status = st;
    if (st != ERROR_SUCCESS || type != REG_DWORD) return false;
    value = load_u32le(b);
    return true;
}

// Steps through the system's Internet settings: 1 when they name a proxy.
int internet_settings_name_proxy() {
    KeyCloser k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kInternetSettingsKey, 0, nullptr, 0, KEY_READ, nullptr,
                        &k.key, nullptr) != ERROR_SUCCESS) {
        // Keeps the KeyCloser destructor from closing a handle that was not opened.
        k.key = nullptr;
        return proxy_environment_set() ? 1 : 0;
    }
    std::uint32_t enable = 0;
    LONG status = ERROR_SUCCESS;
    if (read_dword(k.key, "ProxyEnable", enable, &status) && enable == 1) return 1;
    // Only a missing value lets the environment decide: a stored ProxyEnable of 0 leaves status at
    // ERROR_SUCCESS and skips this.
    if (status == ERROR_FILE_NOT_FOUND && proxy_environment_set()) return 1;

    char url[kAutoConfigUrlSize] = {};
    DWORD type = 0;
    DWORD size = sizeof url;
    if (RegQueryValueExA(k.key, "AutoConfigURL", nullptr, &type, reinterpret_cast<BYTE*>(url),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ && url[0] != '\0')
        return 1;
    return 0;
}

// The library's own value, which forces the proxy path on a LAN.
bool settings_force_proxy() {
    KeyCloser k;
    if (open_settings_key(KEY_READ, &k.key) != ERROR_SUCCESS) {
        k.key = nullptr;
        return false;
    }
    std::uint32_t flags_m = 0;
    return read_dword(k.key, "flags_m", flags_m) && (flags_m & 1);
}

}  // namespace

// The settings are read first and the connection state is asked only when they name a proxy:
// the answer is that of asking the state first (a proxy is in use only on a LAN, and only where
// the settings name one), and the state is the dearer question, by far under Wine, which looks
// at the network interfaces anew each time (about 2.4 ms, against some 30 µs for a registry
// value). Most machines name no proxy and never ask it.
// Wine's InternetGetConnectedState sets the last-error value to 0; the host's value stays.
int proxy_in_use() {
    if (!internet_settings_name_proxy() && !settings_force_proxy()) return 0;
    const DWORD host_error = GetLastError();
    DWORD flags = 0;
    const bool lan =
        win32::InternetGetConnectedState(&flags, 0) && (flags & win32::INTERNET_CONNECTION_LAN);
    SetLastError(host_error);
    return lan ? 1 : 0;
}

HostAddress resolve_host(const char* host, ProxyDirectory directory) {
    HostAddress r;
    if (!host) return r;
    if (proxy_in_use()) {
        r.via_proxy = true;
        std::uint32_t address = 0;
        int found =
            directory == ProxyDirectory::kServerDirectory
                ? directory_proxy_lookup(host, &address, r.address_text, sizeof r.address_text)
                : p2g_proxy_lookup(host, &address, r.address_text, sizeof r.address_text);
        if (found) r.address = address;
        return r;
    }
    std::uint32_t dotted = win32::inet_addr(host);
    if (dotted != INADDR_NONE) {
        r.address = dotted;
        r.mode = WalkMode::kAddress;
        return r;
    }
    win32::hostent* h = win32::gethostbyname(host);
    if (!h || !h->h_addr_list || !h->h_addr_list[0] || h->h_length != 4) return r;
    std::memcpy(&r.address, h->h_addr_list[0], 4);
    win32::in_addr a{};
    a.s_addr = r.address;
    if (const char* text = win32::inet_ntoa(a))
        copy_text(text, r.address_text, sizeof r.address_text);
    return r;
}

}  // namespace vtapa
