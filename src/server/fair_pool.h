// Worker threads that take queued work from the sources in turn: each source address has
// a queue of its own, and the workers serve the queues round-robin, one task at a time.
// A source that sends a hundred expensive messages therefore waits behind one message of
// every other source, never the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vtapa {

class FairPool {
  public:
    // threads 0: one per core.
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
    std::unordered_map<std::uint32_t, std::deque<std::function<void()>>> queues_;
    std::deque<std::uint32_t> turn_;  // sources with queued work, in the order they are served
    std::size_t queued_ = 0;
    std::size_t max_queued_ = 4096;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vtapa
