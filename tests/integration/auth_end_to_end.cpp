// SPDX-License-Identifier: Apache-2.0
// Registration and authentication through the exports of a loaded copy of the library,
// against the reference site server: from a new identity to "authenticated", the
// one-argument forms, a server restart, the intranet directory, the proxy path and the
// tool's report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "auth_fixture.h"

namespace vtapa::test {
namespace {

using Outcome = AuthWorld::Outcome;

TEST_F(AuthTest, GenerateRegisterAuthenticate) {
    world().generate();
    auto server = world().serve(kBank, "e2e.db");
    char out1[1024], out2[4096];
    // The fill leaves no zero byte in either buffer, so the string checks pass only if the call
    // wrote both the text and its terminator.
    std::memset(out1, 'x', sizeof out1);
    std::memset(out2, 'x', sizeof out2);
    EXPECT_EQ(world().register_at(url_of(kBank), out1, out2), (Outcome{0, 0}));
    EXPECT_STREQ(out1, kBank.site_id);
    EXPECT_STREQ(out2, "info-bank.test");

    const SiteList list = world().records();
    ASSERT_EQ(list.size(), 2u);  // the default record, then this site's
    EXPECT_EQ(list[1].site_id, kBank.site_id);
    EXPECT_EQ(list[1].url, url_of(kBank));
    // 38 characters is the length of a GUID in braces: 32 digits, 4 hyphens and 2 braces.
    EXPECT_EQ(list[1].client_id.size(), 38u);
    EXPECT_EQ(list[1].secret.size(), 32u);

    // Clearing the buffers keeps the texts left by the registration from satisfying the checks
    // after the authentication.
    std::memset(out1, 0, sizeof out1);
    std::memset(out2, 0, sizeof out2);
    EXPECT_EQ(world().authenticate(url_of(kBank, "/account?id=7"), out1, out2), (Outcome{1, 0}));
    EXPECT_STREQ(out1, kBank.site_id);
    EXPECT_STREQ(out2, "info-bank.test");
}

// The text before an "@" is only a name the page shows: the browser goes to the host after
// it. Such a URL is in no directory, even where the genuine server would prove itself.
TEST_F(AuthTest, UserInformationBeforeTheHostNamesNoSite) {
    world().generate();
    auto server = world().serve(kBank, "user-info.db");
    ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
    ASSERT_EQ(world().authenticate(url_of(kBank, "/account")), (Outcome{1, 0}));
    const std::size_t records = world().records().size();
    for (const std::string& url :
         {std::string("http://bank.test:7033@evil.test/account"),
          std::string("http://bank.test@evil.test/"), std::string("http://bank.test:pw@127.0.0.2/"),
          std::string("http://u:p@bank.test/account")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(world().authenticate(url), (Outcome{0, 0}));
        EXPECT_EQ(world().register_at(url), (Outcome{-1, 0xC0020277}));
    }
    EXPECT_EQ(world().records().size(), records);
}

TEST_F(AuthTest, OneArgumentFormsAgreeWithTwoArgumentForms) {
    world().generate();
    auto server = world().serve(kBank, "one-argument.db");
    ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
    LoadedLibrary& lib = world().lib();
    // Only the bank has been registered in this test, so the list mixes one success with sites
    // that give other outcomes, and the two forms must agree on each of them.
    for (const std::string& url : {url_of(kBank, "/a"), url_of(kShop), url_of(kSilent),
                                   std::string("http://unlisted.test/")}) {
        SCOPED_TRACE(url);
        const Outcome two = world().authenticate(url);
        // The last error is cleared so that the value read after the one-argument call cannot be
        // left over from the two-argument call before it.
        lib.SetLastError(0);
        const int one = lib.KTApaAuthenticate(url.c_str());
        EXPECT_EQ((Outcome{one, lib.GetLastError()}), two);
    }
    for (const std::string& url :
         {url_of(kBank), url_of(kSilent), std::string("http://unlisted.test/")}) {
        SCOPED_TRACE(url);
        // Registering a site again adds another record, so the two calls are compared by how much
        // each makes the list grow, not by its size. If the list goes from 2 to 3 with the first
        // call, it must go from 3 to 4 with the second.
        const std::size_t before = world().records().size();
        const Outcome two = world().register_at(url);
        const std::size_t after_two = world().records().size();
        lib.SetLastError(0);
        const int one = lib.KTApaRegister(url.c_str());
        EXPECT_EQ((Outcome{one, lib.GetLastError()}), two);
        EXPECT_EQ(world().records().size() - after_two, after_two - before);
    }
}

TEST_F(AuthTest, AuthenticatedAfterTheServerRestarts) {
    world().generate();
    auto server = world().serve(kBank, "restart.db");
    ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
    server->stop();
    EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{-1, 0xC00201F7}))
        << "registered under a URL that begins the URL, and nobody listens";
    // The same store name is used again, so the new server finds the client registered with the
    // old one, and no second registration is needed.
    server = world().serve(kBank, "restart.db");
    EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{1, 0}));
}

TEST_F(AuthTest, IntranetDirectory) {
    world().generate();
    EXPECT_EQ(world().authenticate(url_of(kIntra)), (Outcome{0, 0}));
    EXPECT_EQ(world().register_at(url_of(kIntra)), (Outcome{-1, 0xC0020277}));

    // The site information here differs from the host-based text seen for the bank, so the check
    // of out2 shows that the answer came from this directory line.
    world().write_intranet({0x0a, 0x1b, 0x2c, 0x3d},
                           directory_line(kIntra, world().key_text(), "intranet-info"));
    auto server = world().serve(kIntra, "intranet.db");
    char out1[1024] = {}, out2[4096] = {};
    EXPECT_EQ(world().register_at(url_of(kIntra), out1, out2), (Outcome{0, 0}));
    EXPECT_STREQ(out1, kIntra.site_id);
    EXPECT_STREQ(out2, "intranet-info");
    EXPECT_EQ(world().authenticate(url_of(kIntra)), (Outcome{1, 0}));
    // The public directory comes first.
    EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{-1, 0xC0020203}));
    // The checks since the directory was written are EXPECTs, which do not leave the test, so a
    // failed one still lets this removal run.
    world().remove_intranet();
}

// Through a proxy the library cannot ask the name service where a site is: the directory
// says, by host name.
TEST_F(AuthTest, ProxyPath) {
    world().generate();
    auto server = world().serve(kProxied, "proxy.db");
    EXPECT_EQ(world().authenticate(url_of(kProxied)), (Outcome{0, 0})) << "no name, no site";

    // A LAN interface of the namespace's own: a dummy one, or where the kernel has none,
    // a bridge without ports.
    if (std::system("{ ip link add d0 type dummy || ip link add d0 type bridge; } 2>/dev/null && "
                    "ip link set d0 up") != 0)
        GTEST_SKIP() << "cannot add a LAN interface";
    // The interface comes first because a skip there must leave the registry untouched. From here
    // on the proxy setting has to be undone again.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
              0);
    // A REG_DWORD is stored as four little-endian bytes, so this is the number 1.
    const std::uint8_t one[4] = {1, 0, 0, 0};
    ASSERT_EQ(RegSetValueExA(key, "ProxyEnable", 0, REG_DWORD, one, 4), 0);

    EXPECT_EQ(world().register_at(url_of(kProxied)), (Outcome{0, 0}));
    EXPECT_EQ(world().authenticate(url_of(kProxied, "/x")), (Outcome{1, 0}));

    // The value is deleted so that later tests using the same registry do not take the proxy path.
    RegDeleteValueA(key, "ProxyEnable");
    RegCloseKey(key);
    EXPECT_EQ(std::system("ip link del d0"), 0);
}

// The status is the tool's exit code, or -1 when it could not be started or did not exit by
// itself. The output is what it wrote to standard output.
struct ToolRun {
    int status;
    std::string output;
};

// The command goes through the shell, which splits the arguments into words. Standard error is not
// captured, so a message written there does not show up in the output.
ToolRun run_tool(const std::string& arguments) {
    const std::string command = std::string(VTAPA_TOOL_FILE) + " " + arguments;
    std::FILE* p = ::popen(command.c_str(), "r");
    ToolRun run{-1, ""};
    if (!p) return run;
    char chunk[512];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) run.output.append(chunk, n);
    // The pipe is read to its end before pclose waits for the tool, so a long output cannot block
    // it. pclose gives a wait status, not the exit code: on Linux an exit code of 2 arrives as
    // 512, and WEXITSTATUS turns it back into 2.
    const int status = ::pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(AuthTest, ToolReportsVerdictsAndCodes) {
    world().generate();
    auto server = world().serve(kBank, "tool.db");
    const std::string bank = url_of(kBank);
    // The order of the cases matters. The first finds the bank unregistered, the second registers
    // it, and the later ones rely on that registration. Each case is a process of its own, so the
    // registration has to outlive the one that made it. The expected status is 0 for a registered
    // or authenticated site, 1 for another verdict and 2 for arguments the tool does not accept.
    struct Case {
        std::string arguments;
        int status;
        std::string output;
    } cases[] = {
        {"auth " + bank, 1,
         "not registered\nsite identifier: " + std::string(kBank.site_id) +
             "\nsite information: info-bank.test\n"},
        {"register " + bank, 0,
         "registered\nsite identifier: " + std::string(kBank.site_id) +
             "\nsite information: info-bank.test\n"},
        {"auth " + bank, 0,
         "authenticated\nsite identifier: " + std::string(kBank.site_id) +
             "\nsite information: info-bank.test\n"},
        {"auth --json " + bank, 0,
         "{\"verdict\":\"authenticated\",\"result\":1,\"error_code\":null,\"error_name\":null,"
         "\"error_meaning\":null,\"site_identifier\":\"" +
             std::string(kBank.site_id) + "\",\"site_information\":\"info-bank.test\"}\n"},
        {"auth http://unlisted.test/", 1, "not taking part\n"},
        {"register http://unlisted.test/", 1,
         "failed: error 0xC0020277 REG_NOT_LISTED: the site is in no directory file\n"},
        {"register --json http://unlisted.test/", 1,
         "{\"verdict\":\"failed\",\"result\":-1,\"error_code\":\"0xC0020277\",\"error_name\":"
         "\"REG_NOT_LISTED\",\"error_meaning\":\"the site is in no directory file\","
         "\"site_identifier\":null,\"site_information\":null}\n"},
        {"auth", 2, ""},
        {"auth --bogus " + bank, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ToolRun run = run_tool(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output, c.output);
    }
    const ToolRun silent = run_tool("auth " + url_of(kSilent));
    EXPECT_EQ(silent.status, 1);
    // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
    // and leaves the wording of the meaning open.
    EXPECT_EQ(silent.output.rfind("failed: error 0xC0020203 AUTH_CONNECT: ", 0), 0u)
        << silent.output;
}

}  // namespace
}  // namespace vtapa::test
