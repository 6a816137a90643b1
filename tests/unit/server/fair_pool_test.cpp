// SPDX-License-Identifier: Apache-2.0
// The worker pool serves the source that has used the least worker time lately first,
// whatever the order the work came in, lets light sources run on the caller's thread while
// nothing waits, and refuses work beyond its queue's cap.
#include "server/fair_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vtapa {
namespace {

// A task that holds the pool's only worker until opened.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false;
};

TEST(FairPool, ServesTheSourceThatUsedLeastFirst) {
    FairPool pool(1);
    std::mutex mutex;
    std::vector<int> order;
    auto note = [&](int source) {
        return [&, source] {
            std::lock_guard lock(mutex);
            order.push_back(source);
        };
    };
    // Source 1 holds the worker for a while and queues more; 2, 3 and 4 queue behind it.
    // They run lightest first, each source's own in order.
    Gate gate;
    ASSERT_TRUE(pool.submit(1, [&] {
        gate.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }));
    gate.wait_entered();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(1, note(1)));
    ASSERT_TRUE(pool.submit(2, [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
    ASSERT_TRUE(pool.submit(2, note(2)));
    ASSERT_TRUE(pool.submit(4, note(4)));
    ASSERT_TRUE(pool.submit(3, note(3)));
    ASSERT_TRUE(pool.submit(4, note(4)));
    gate.open();
    for (int tries = 0; tries < 500; ++tries) {
        {
            std::lock_guard lock(mutex);
            if (order.size() == 7) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // 2 ran its 5 ms first (nothing used yet, the lower address), so its second waits behind
    // 3 and 4; 1, which held the worker for 30 ms, goes last.
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{3, 4, 4, 2, 1, 1, 1}));
}

TEST(FairPool, WorkRunsOnTheCallersThreadOnlyForLightSourcesWhileNothingWaits) {
    FairPool pool(1);
    EXPECT_TRUE(pool.may_run_here(1, 0.005));
    pool.ran_here(1, 0.010);  // counted as the workers count theirs
    EXPECT_FALSE(pool.may_run_here(1, 0.005));
    EXPECT_TRUE(pool.may_run_here(2, 0.005));
    // Work waiting for the worker keeps everyone in the queue's order.
    Gate gate;
    ASSERT_TRUE(pool.submit(3, [&] { gate.wait(); }));
    gate.wait_entered();
    ASSERT_TRUE(pool.submit(3, [] {}));
    EXPECT_FALSE(pool.may_run_here(2, 0.005));
    gate.open();
    for (int tries = 0; tries < 500 && pool.queued() > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(pool.may_run_here(2, 0.005));
}

TEST(FairPool, RefusesWorkBeyondTheCapAndAfterStop) {
    FairPool pool(1);
    Gate gate;
    ASSERT_TRUE(pool.submit(7, [&] { gate.wait(); }));
    gate.wait_entered();
    pool.set_max_queued(2);
    EXPECT_TRUE(pool.submit(7, [] {}));
    EXPECT_TRUE(pool.submit(8, [] {}));
    EXPECT_FALSE(pool.submit(9, [] {}));
    EXPECT_EQ(pool.queued(), 2u);
    gate.open();
    pool.stop();
    EXPECT_FALSE(pool.submit(9, [] {}));
}

}  // namespace
}  // namespace vtapa
