// SPDX-License-Identifier: Apache-2.0
// Many threads authenticating (and a few registering) at once through one loaded library,
// after the thread-safety hooks are installed. `make tsan` runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.h"

namespace vtapa::test {
namespace {

using Outcome = AuthWorld::Outcome;

// The main thread registers once, then 16 threads make 50 authentications each, 800 in all, while
// 2 threads make 2 registrations each, 4 in all.
constexpr int kAuthenticatingThreads = 16;
constexpr int kAuthenticationsEach = 50;
constexpr int kRegisteringThreads = 2;
constexpr int kRegistrationsEach = 2;

TEST_F(AuthTest, ManyThreadsAtOnce) {
    world().generate();
    auto server = world().serve(kBank, "concurrency.db");
    // This registration has to succeed before the threads start, since each authentication expects
    // {1, 0} from its first round on.
    ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));

    LoadedLibrary& lib = world().lib();
    ASSERT_EQ(lib.KTApaThreadInit(), 0);
    std::atomic<int> authenticated{0}, registered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kAuthenticatingThreads; ++t) {
        threads.emplace_back([&, t] {
            // The buffers are locals of the thread, so no two calls running at once write to the
            // same output.
            char out1[1024], out2[4096];
            const std::string url = url_of(kBank, "/page" + std::to_string(t));
            for (int i = 0; i < kAuthenticationsEach; ++i) {
                // Odd rounds pass out1 and even rounds pass null, so calls with and without the
                // first output overlap.
                const Outcome o = world().authenticate(url, i % 2 ? out1 : nullptr, out2);
                // A wrong outcome is recorded without leaving the loop, so the thread still
                // reaches KTApaThreadFree and the totals below show how many calls failed.
                if (o == Outcome{1, 0})
                    ++authenticated;
                else
                    ADD_FAILURE() << "thread " << t << ": " << o;
            }
            lib.KTApaThreadFree();
        });
    }
    for (int t = 0; t < kRegisteringThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRegistrationsEach; ++i) {
                const Outcome o = world().register_at(url_of(kBank));
                if (o == Outcome{0, 0})
                    ++registered;
                else
                    ADD_FAILURE() << "registration: " << o;
            }
            lib.KTApaThreadFree();
        });
    }
    // All threads are joined before KTApaThreadClean, so no call into the library is still running
    // when it is made, and the counters are final when they are read.
    for (auto& t : threads) t.join();
    lib.KTApaThreadClean();

    EXPECT_EQ(authenticated, kAuthenticatingThreads * kAuthenticationsEach);
    EXPECT_EQ(registered, kRegisteringThreads * kRegistrationsEach);
    // Registrations at once keep each other's records: the default, the first, and all.
    EXPECT_EQ(world().records().size(), 2u + kRegisteringThreads * kRegistrationsEach);
}

}  // namespace
}  // namespace vtapa::test
