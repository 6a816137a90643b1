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
#include <thread>
#include <unordered_map>
#include <vector>

namespace vtapa {

// The processors this process may run on (its affinity mask, as taskset or a service
// manager's CPUAffinity= set it); at least 1.
unsigned usable_cores();

class FairPool {
  public:
    // threads 0: one per usable core.
    explicit FairPool(unsigned threads);
    ~FairPool();  // stop()
    FairPool(const FairPool&) = delete;
    FairPool& operator=(const FairPool&) = delete;

    // Queues task for source; false (task dropped) when max_queued tasks wait already or
    // the pool has stopped.
    bool submit(std::uint32_t source, std::function<void()> task);
    // Waits for the running tasks, drops the queued ones and ends the threads.
    void stop();

    void set_max_queued(std::size_t n);
    std::size_t queued() const;
    unsigned threads() const { return unsigned(threads_.size()); }

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    struct Usage {
        double seconds = 0;  // worker time, decayed to `at`
        std::chrono::steady_clock::time_point at{};
    };
    double usage_now(std::uint32_t source, std::chrono::steady_clock::time_point now);

    std::unordered_map<std::uint32_t, std::deque<std::function<void()>>> queues_;
    std::unordered_map<std::uint32_t, Usage> usage_;
    std::size_t queued_ = 0;
    std::size_t max_queued_ = 4096;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vtapa
