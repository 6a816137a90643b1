// SPDX-License-Identifier: Apache-2.0
// The connection state follows the interfaces of the test's own network namespace: only
// loopback at first, then a link of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win32.h"

namespace {

using namespace win32;

TEST(WininetState, LanOnlyWithAnInterfaceBesidesLoopback) {
    DWORD flags = 0xFF;
    EXPECT_FALSE(InternetGetConnectedState(&flags, 0));
    EXPECT_EQ(flags & INTERNET_CONNECTION_LAN, 0u);

    if (std::system("ip link add vtapa0 type veth peer name vtapa1 2>/dev/null") != 0)
        GTEST_SKIP() << "no veth links in this namespace";
    // Down, it does not count.
    EXPECT_FALSE(InternetGetConnectedState(&flags, 0));
    ASSERT_EQ(std::system("ip link set vtapa0 up"), 0);
    EXPECT_TRUE(InternetGetConnectedState(&flags, 0));
    EXPECT_EQ(flags, INTERNET_CONNECTION_LAN);
    std::system("ip link del vtapa0");
}

}  // namespace
