// SPDX-License-Identifier: Apache-2.0
// The proxy-in-use test and host resolution, inside the test's own network namespace: a
// dummy interface stands for the LAN, and the namespace's hosts file for the name service.
#include "directory/host_resolution.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "directory_fixtures.h"

namespace vtapa {
namespace {

using test::dword_bytes;
using test::Form;
using test::kSite1;
using test::kSite2;
using test::string_bytes;

// Sets up links, registry values, proxy variables, the hosts file and directory files, and checks
// what proxy_in_use and resolve_host make of them. proxy_in_use is tested first, without and with
// a LAN, because its answer selects the path of resolve_host. Without a proxy a name goes to the
// name service; with one, the address comes from the directory the caller picks. The tests change
// links and "/etc/hosts" for real, so they run only where VTAPA_IN_NETNS is set.
constexpr const char* kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class HostResolution : public ::testing::Test {
  protected:
    // The skip returns from SetUp before the user is created, so a run outside the namespace
    // changes nothing.
    void SetUp() override {
        if (std::getenv("VTAPA_IN_NETNS") == nullptr) GTEST_SKIP() << "needs tests/netns.sh";
        user.emplace();
    }
    // An interface other than loopback that is up makes the machine count as on a LAN: a
    // dummy one, or one end of a veth pair where the kernel has no dummy interfaces.
    static void set_lan(bool on) {
        // An earlier test may have left d0 behind, so it is deleted first in either case. The
        // result is ignored because the command fails when there is no such link.
        [[maybe_unused]] int r = std::system("ip link del d0 2>/dev/null");
        if (!on) return;
        // The braces group the two ways to create d0, so that "up" is tried after whichever of
        // them worked. The assertion fails if neither did.
        ASSERT_EQ(
            std::system("{ ip link add d0 type dummy || ip link add d0 type veth peer name d1; "
                        "} 2>/dev/null && ip link set d0 up"),
            0);
    }
    // Optional, so that it can stay empty when the test is skipped; the tests may dereference it
    // because SetUp has filled it by then.
    std::optional<test::IsolatedUser> user;
};

TEST_F(HostResolution, WithoutALanNoProxyIsInUseWhateverTheRegistryHolds) {
    set_lan(false);
    // Each setting made here would count as a proxy on a LAN, as the next test shows one by one.
    // Together they must still give 0 when no LAN is up.
    test::set_registry_value(kInternetSettings, "ProxyEnable", REG_DWORD, dword_bytes(1));
    test::set_registry_value(kInternetSettings, "AutoConfigURL", REG_SZ,
                             string_bytes("http://wpad.example/proxy.pac"));
    test::set_registry_value(kSettingsKey, "flags_m", REG_DWORD, dword_bytes(1));
    test::ScopedEnv env("http_proxy", "http://proxy.example:3128");
    EXPECT_EQ(proxy_in_use(), 0);
}

TEST_F(HostResolution, OnALanTheInternetSettingsThenFlagsMDecide) {
    set_lan(true);
    struct Value {
        const char* key;
        const char* name;
        DWORD type;
        std::vector<std::uint8_t> data;
    };
    // The type is a parameter, so that a row can store the value under a type that proxy_in_use
    // must not accept, such as "1" as a string.
    auto enable = [](DWORD type, std::vector<std::uint8_t> d) {
        return Value{kInternetSettings, "ProxyEnable", type, std::move(d)};
    };
    auto autoconfig = [](const char* url) {
        return Value{kInternetSettings, "AutoConfigURL", REG_SZ, string_bytes(url)};
    };
    auto flags_m = [](DWORD type, std::vector<std::uint8_t> d) {
        return Value{kSettingsKey, "flags_m", type, std::move(d)};
    };
    // ProxyEnable counts only when it is the number 1; 2 gives no proxy. For flags_m the lowest
    // bit decides: 3 is binary 11 and gives 1, 2 is binary 10 and gives 0. A proxy variable counts
    // while ProxyEnable is absent, and a stored ProxyEnable of 0 overrules it but does not
    // overrule flags_m.
    struct Case {
        const char* what;
        std::vector<Value> values;
        const char* env;  // a proxy variable to set, or null
        int result;
    } cases[] = {
        {"nothing set", {}, nullptr, 0},
        {"ProxyEnable 1", {enable(REG_DWORD, dword_bytes(1))}, nullptr, 1},
        {"ProxyEnable 2", {enable(REG_DWORD, dword_bytes(2))}, nullptr, 0},
        {"ProxyEnable 0", {enable(REG_DWORD, dword_bytes(0))}, nullptr, 0},
        {"ProxyEnable as a string", {enable(REG_SZ, string_bytes("1"))}, nullptr, 0},
        {"AutoConfigURL empty", {autoconfig("")}, nullptr, 0},
        {"AutoConfigURL set", {autoconfig("http://wpad.example/proxy.pac")}, nullptr, 1},
        {"flags_m bit 0", {flags_m(REG_DWORD, dword_bytes(3))}, nullptr, 1},
        {"flags_m bit 1 only", {flags_m(REG_DWORD, dword_bytes(2))}, nullptr, 0},
        {"flags_m as a string", {flags_m(REG_SZ, string_bytes("1"))}, nullptr, 0},
        {"flags_m over ProxyEnable 0",
         {enable(REG_DWORD, dword_bytes(0)), flags_m(REG_DWORD, dword_bytes(1))},
         nullptr,
         1},
        {"http_proxy without ProxyEnable", {}, "http_proxy", 1},
        {"HTTP_PROXY without ProxyEnable", {}, "HTTP_PROXY", 1},
        {"https_proxy without ProxyEnable", {}, "https_proxy", 1},
        {"HTTPS_PROXY without ProxyEnable", {}, "HTTPS_PROXY", 1},
        {"all_proxy without ProxyEnable", {}, "all_proxy", 1},
        {"no_proxy is no proxy", {}, "no_proxy", 0},
        {"the hive's ProxyEnable 0 over the environment",
         {enable(REG_DWORD, dword_bytes(0))},
         "http_proxy",
         0},
    };
    for (const auto& c : cases) {
        // A new user for each row, so that registry values of one row are not seen by the next.
        test::IsolatedUser fresh;
        for (const auto& v : c.values) test::set_registry_value(v.key, v.name, v.type, v.data);
        // Ends with the row, so a variable set for one case does not reach the following ones.
        std::optional<test::ScopedEnv> env;
        if (c.env) env.emplace(c.env, "http://proxy.example:3128");
        EXPECT_EQ(proxy_in_use(), c.result) << c.what;
    }
}

TEST_F(HostResolution, WithoutAProxyDottedHostsStandForThemselvesAndNamesAreResolved) {
    set_lan(false);
    {
        // The block closes the stream, which flushes the line to the file before a name is looked
        // up.
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "198.51.100.7 site.test\n";
    }
    // A dotted host switches to address mode: the number is parsed from the text itself, and the
    // address text stays empty.
    HostAddress dotted = resolve_host("192.0.2.5", ProxyDirectory::kServerDirectory);
    EXPECT_EQ(dotted.mode, WalkMode::kAddress);
    EXPECT_EQ(dotted.address, win32::inet_addr("192.0.2.5"));
    EXPECT_STREQ(dotted.address_text, "");

    // Both values must give the same result, since without a proxy the choice of directory plays
    // no part.
    for (auto dir : {ProxyDirectory::kServerDirectory, ProxyDirectory::kP2gSiteList}) {
        HostAddress named = resolve_host("site.test", dir);
        EXPECT_EQ(named.mode, WalkMode::kName);
        EXPECT_FALSE(named.via_proxy);
        EXPECT_EQ(named.address, win32::inet_addr("198.51.100.7"));
        EXPECT_STREQ(named.address_text, "198.51.100.7");
    }

    // The "invalid" top-level domain is reserved and does not resolve. The failure shows as
    // address 0 and empty text.
    HostAddress unknown = resolve_host("nowhere.invalid", ProxyDirectory::kServerDirectory);
    EXPECT_EQ(unknown.address, 0u);
    EXPECT_STREQ(unknown.address_text, "");
}

TEST_F(HostResolution, WithAProxyTheDirectoryGivesTheAddressAndNoNameServiceIsAsked) {
    set_lan(true);
    {
        std::ofstream hosts("/etc/hosts", std::ios::app);
        hosts << "198.51.100.8 proxied.test\n";
    }
    test::set_registry_value(kInternetSettings, "ProxyEnable", REG_DWORD, dword_bytes(1));
    // This file and the next list the same host with different addresses, ending in 9 and 10, so
    // the result tells which directory was read.
    test::write_data_file(*user, "sudatpuk.ktd",
                          kSite1 + " K 1 203.0.113.9 255.255.255.0 1 proxied.test\n",
                          Form::kEncrypted);
    test::write_data_file(*user, "sudatp2g.ktd",
                          kSite2 + " F I 1 203.0.113.10 255.255.255.0 1 http://Proxied.Test/\n",
                          Form::kMasked);
    struct Case {
        ProxyDirectory dir;
        const char* host;
        const char* address;
    } cases[] = {
        {ProxyDirectory::kServerDirectory, "proxied.test", "203.0.113.9"},
        {ProxyDirectory::kP2gSiteList, "proxied.test", "203.0.113.10"},
        {ProxyDirectory::kServerDirectory, "192.0.2.5", nullptr},
        {ProxyDirectory::kServerDirectory, "PROXIED.test", nullptr},
        {ProxyDirectory::kP2gSiteList, "PROXIED.test", "203.0.113.10"},
    };
    for (const auto& c : cases) {
        HostAddress r = resolve_host(c.host, c.dir);
        // The proxy mark and name mode hold for the failed rows too, and for the dotted host,
        // which would use address mode without a proxy.
        EXPECT_TRUE(r.via_proxy) << c.host;
        EXPECT_EQ(r.mode, WalkMode::kName) << c.host;
        // A host that is not found leaves address 0 and empty text, the same as an unresolved name
        // without a proxy.
        EXPECT_EQ(r.address, c.address ? win32::inet_addr(c.address) : 0u) << c.host;
        EXPECT_STREQ(r.address_text, c.address ? c.address : "") << c.host;
    }
}

}  // namespace
}  // namespace vtapa
