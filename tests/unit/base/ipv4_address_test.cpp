// SPDX-License-Identifier: Apache-2.0
#include "base/ipv4_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vtapa {
namespace {

using namespace std::string_view_literals;

TEST(Ipv4Address, ReadsDottedDecimalOnlyAndWritesItBack) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> address;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"192.0.2.7", 0xC0000207},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"localhost", std::nullopt},
        {"::1", std::nullopt},
        {"1.2.3.4\0junk"sv, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(read_ipv4_address(c.text), c.address);
        if (c.address) {
            EXPECT_EQ(ipv4_text(*c.address), c.text);
        }
    }
    EXPECT_EQ(ipv4_endpoint_text(0xC0000207, 7033), "192.0.2.7:7033");
}

}  // namespace
}  // namespace vtapa
