#include "server/fair_pool.h"

#include <algorithm>

namespace vtapa {

FairPool::FairPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(&FairPool::run, this);
}

FairPool::~FairPool() {
    stop();
}

bool FairPool::submit(std::uint32_t source, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queued_ >= max_queued_) return false;
        auto& q = queues_[source];
        if (q.empty()) turn_.push_back(source);
        q.push_back(std::move(task));
        ++queued_;
    }
    ready_.notify_one();
    return true;
}

void FairPool::stop() {
    std::unordered_map<std::uint32_t, std::deque<std::function<void()>>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    // Released here, outside the workers: a task's owner may be waiting to be destroyed.
    dropped.swap(queues_);
    turn_.clear();
    queued_ = 0;
}

void FairPool::set_max_queued(std::size_t n) {
    std::lock_guard lock(mutex_);
    max_queued_ = n;
}

std::size_t FairPool::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void FairPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return stopping_ || !turn_.empty(); });
        if (stopping_) return;
        const std::uint32_t source = turn_.front();
        turn_.pop_front();
        auto it = queues_.find(source);
        std::function<void()> task = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            queues_.erase(it);
        else
            turn_.push_back(source);  // its next task waits for everyone else's turn
        --queued_;
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

}  // namespace vtapa
