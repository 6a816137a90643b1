// SPDX-License-Identifier: Apache-2.0
#include "exports/thread_hooks.h"

#include <gtest/gtest.h>

namespace vtapa {
namespace {

TEST(ThreadHooks, InitThenCleanTwice) {
    EXPECT_EQ(thread_init(), 0);
    thread_free();
    thread_clean();
    thread_clean();  // the second call finds no table and does nothing
    EXPECT_EQ(thread_init(), 0);
    thread_clean();
}

}  // namespace
}  // namespace vtapa
