// SPDX-License-Identifier: Apache-2.0
// Worker threads that take queued work by source: each source address has a queue of its
// own, and a free worker takes the next task of the source that has used the least worker
// time lately (decaying by half each second). A source that sends a hundred expensive
// messages therefore waits behind every source that asks little, never the other way round,
// and a client that authenticates now and then goes first even beside a flood from many
// addresses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vtapa {

class FairPool {
  public:
    // threads 0: one per usable core. Each worker runs on_start (if given) with its index,
    // from 0, before it takes any work.
    explicit FairPool(unsigned threads, std::function<void(unsigned)> on_start = {});
    ~FairPool();  // stop()
    FairPool(const FairPool&) = delete;
    FairPool& operator=(const FairPool&) = delete;

    // Queues task for source; false (task dropped) when max_queued tasks wait already or
    // the pool has stopped.
    bool submit(std::uint32_t source, std::function<void()> task);
    // Waits for the running tasks, drops the queued ones and ends the threads.
    void stop();

    // True when nothing waits for a worker and source has used less than budget seconds of
    // worker time lately: its task may then run on the caller's thread at once, and is
    // charged to it with ran_here, so that the source's turn counts it.
    bool may_run_here(std::uint32_t source, double budget);
    void ran_here(std::uint32_t source, double seconds);

    void set_max_queued(std::size_t n);
    std::size_t queued() const;
    unsigned threads() const { return unsigned(threads_.size()); }

  private:
    using Clock = std::chrono::steady_clock;
    // A source's worker time decays by half each second. Decay scales every source alike and
    // keeps their order, so each is kept scaled up to the current epoch (weight = usage x
    // 2^(seconds since epoch_)), compared as it stands, and rescaled only when the epoch
    // moves on; the source to serve next is then the first of an ordered set, not a search.
    struct Source {
        double weight = 0;
        std::deque<std::function<void()>> tasks;
    };

    void run(unsigned index, const std::function<void(unsigned)>& on_start);
    double scale(Clock::time_point now) const;
    void charge(std::uint32_t source, double seconds, Clock::time_point now);
    // Moves the epoch to now; forgets the idle sources whose usage has decayed away.
    void rebase(Clock::time_point now);

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<std::uint32_t, Source> sources_;
    std::set<std::pair<double, std::uint32_t>> waiting_;  // (weight, source) with tasks queued
    Clock::time_point epoch_ = Clock::now();
    std::size_t queued_ = 0;
    std::size_t max_queued_ = 4096;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vtapa
