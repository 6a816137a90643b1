// SPDX-License-Identifier: Apache-2.0
#include "server/fair_pool.h"

#include <algorithm>
#include <cmath>

#include "base/cores.h"

namespace vtapa {

namespace {

// Usage halves each second: what a source did a few seconds ago no longer counts.
constexpr double kHalfLife = 1.0;
// The epoch moves on this often, so weights stay far from overflow (2^2 at most) and the
// idle sources are forgotten in one pass every so often, not at every task.
constexpr auto kRebaseEvery = std::chrono::seconds(2);
// Forgotten once this small and idle, so the table holds the sources that are working.
constexpr double kForgotten = 1e-6;

}  // namespace

FairPool::FairPool(unsigned threads, std::function<void(unsigned)> on_start) {
    if (threads == 0) threads = usable_cores();
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this, i, on_start] { run(i, on_start); });
}

FairPool::~FairPool() {
    stop();
}

double FairPool::scale(Clock::time_point now) const {
    return std::exp2(std::chrono::duration<double>(now - epoch_).count() / kHalfLife);
}

bool FairPool::submit(std::uint32_t source, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queued_ >= max_queued_) return false;
        Source& s = sources_[source];
        if (s.tasks.empty()) waiting_.emplace(s.weight, source);
        s.tasks.push_back(std::move(task));
        ++queued_;
    }
    ready_.notify_one();
    return true;
}

void FairPool::stop() {
    std::unordered_map<std::uint32_t, Source> dropped;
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
    dropped.swap(sources_);
    waiting_.clear();
    queued_ = 0;
}

bool FairPool::may_run_here(std::uint32_t source, double budget) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !waiting_.empty()) return false;
    const auto it = sources_.find(source);
    const auto now = Clock::now();
    return it == sources_.end() || it->second.weight / scale(now) < budget;
}

void FairPool::ran_here(std::uint32_t source, double seconds) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    charge(source, seconds, now);
    if (now - epoch_ >= kRebaseEvery) rebase(now);
}

void FairPool::set_max_queued(std::size_t n) {
    std::lock_guard lock(mutex_);
    max_queued_ = n;
}

std::size_t FairPool::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void FairPool::charge(std::uint32_t source, double seconds, Clock::time_point now) {
    Source& s = sources_[source];
    const double weight = s.weight + seconds * scale(now);
    if (!s.tasks.empty()) {
        waiting_.erase({s.weight, source});
        waiting_.emplace(weight, source);
    }
    s.weight = weight;
}

void FairPool::rebase(Clock::time_point now) {
    const double down = 1.0 / scale(now);
    epoch_ = now;
    waiting_.clear();
    for (auto it = sources_.begin(); it != sources_.end();) {
        Source& s = it->second;
        s.weight *= down;
        if (s.tasks.empty() && s.weight < kForgotten) {
            it = sources_.erase(it);
            continue;
        }
        if (!s.tasks.empty()) waiting_.emplace(s.weight, it->first);
        ++it;
    }
}

void FairPool::run(unsigned index, const std::function<void(unsigned)>& on_start) {
    if (on_start) on_start(index);
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        const auto next = waiting_.begin();
        const std::uint32_t source = next->second;
        Source& s = sources_[source];
        std::function<void()> task = std::move(s.tasks.front());
        s.tasks.pop_front();
        if (s.tasks.empty()) waiting_.erase(next);
        --queued_;
        lock.unlock();
        const auto start = Clock::now();
        task();
        task = nullptr;
        const auto end = Clock::now();
        lock.lock();
        charge(source, std::chrono::duration<double>(end - start).count(), end);
        if (end - epoch_ >= kRebaseEvery) rebase(end);
    }
}

}  // namespace vtapa
