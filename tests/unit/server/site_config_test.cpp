// SPDX-License-Identifier: Apache-2.0
// The site server's config: the keys that are read into something other than text.
#include <gtest/gtest.h>

#include "server/site_config.h"

namespace vtapa {
namespace {

SiteConfig with_options(std::vector<std::string> args, std::string& error) {
    SiteConfig c;
    std::vector<std::string> rest;
    if (!apply_config_options(args, c, rest, error)) ADD_FAILURE() << error;
    return c;
}

bool refused(std::string_view text) {
    SiteConfig c;
    std::string error;
    return !apply_config_text(text, "site.conf", c, error) && !error.empty();
}

// The metrics endpoint is read into its address and port once, where the config is read;
// what is not a dotted address and a port is refused there, not when the server starts.
TEST(SiteConfig, MetricsEndpointIsReadWithTheConfig) {
    std::string error;
    const SiteConfig c = with_options({"--metrics", "127.0.0.2:9733"}, error);
    EXPECT_EQ(c.metrics.address, "127.0.0.2");
    EXPECT_EQ(c.metrics.port, 9733);
    EXPECT_EQ(c.metrics.text(), "127.0.0.2:9733");
    EXPECT_TRUE(SiteConfig().metrics.empty());

    for (const char* bad : {"metrics = 127.0.0.1", "metrics = localhost:9733",
                            "metrics = 127.0.0.1:65536", "metrics = 127.0.0.1:x"})
        EXPECT_TRUE(refused(bad)) << bad;
    SiteConfig none;
    ASSERT_TRUE(apply_config_text("metrics =", "site.conf", none, error)) << error;
    EXPECT_TRUE(none.metrics.empty());

    SiteConfig beyond = with_options({"--key", "k", "--address", "127.0.0.1", "--sudatprk", "s",
                                      "--store", "x.db", "--metrics", "10.1.2.3:9733"},
                                     error);
    EXPECT_FALSE(check_config(beyond, error));
    EXPECT_NE(error.find("10.1.2.3:9733"), std::string::npos) << error;
    beyond.metrics_beyond_loopback = true;
    EXPECT_TRUE(check_config(beyond, error)) << error;

    SiteConfig other = c;
    other.metrics.port = 9734;
    EXPECT_EQ(restart_only_changes(c, other), "metrics");
}

// The message mask: exactly 32 hexadecimal digits, or nothing for the built-in mask.
TEST(SiteConfig, MessageMaskIsSixteenBytesInHex) {
    std::string error;
    const SiteConfig c =
        with_options({"--message-mask", "00112233445566778899AABBCCDDEEff"}, error);
    ASSERT_TRUE(c.message_mask);
    EXPECT_EQ((*c.message_mask)[0], 0x00);
    EXPECT_EQ((*c.message_mask)[10], 0xAA);
    EXPECT_EQ((*c.message_mask)[15], 0xFF);
    EXPECT_FALSE(SiteConfig().message_mask);
    for (const char* bad : {"message-mask = 00112233445566778899aabbccddeef",
                            "message-mask = 00112233445566778899aabbccddeeff00",
                            "message-mask = 00112233445566778899aabbccddeefg"})
        EXPECT_TRUE(refused(bad)) << bad;
    SiteConfig back = c;
    ASSERT_TRUE(apply_config_text("message-mask =", "site.conf", back, error)) << error;
    EXPECT_FALSE(back.message_mask);
    EXPECT_EQ(restart_only_changes(c, back), "message-mask");
}

}  // namespace
}  // namespace vtapa
