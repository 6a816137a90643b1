#include "server/fair_pool.h"

#include <sched.h>

#include <algorithm>
#include <cmath>

namespace vtapa {

namespace {

using Clock = std::chrono::steady_clock;
// Usage halves each second: what a source did a few seconds ago no longer counts.
constexpr double kHalfLife = 1.0;
// Forgotten once this small and idle, so the table holds the sources that are working.
constexpr double kForgotten = 1e-6;

}  // namespace

double FairPool::usage_now(std::uint32_t source, Clock::time_point now) {
    auto it = usage_.find(source);
    if (it == usage_.end()) return 0;
    Usage& u = it->second;
    const double age = std::chrono::duration<double>(now - u.at).count();
    u.seconds *= std::exp2(-age / kHalfLife);
    u.at = now;
    return u.seconds;
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

FairPool::FairPool(unsigned threads) {
    if (threads == 0) threads = usable_cores();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(&FairPool::run, this);
}

FairPool::~FairPool() {
    stop();
}

bool FairPool::submit(std::uint32_t source, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queued_ >= max_queued_) return false;
        queues_[source].push_back(std::move(task));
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
        ready_.wait(lock, [&] { return stopping_ || !queues_.empty(); });
        if (stopping_) return;
        const auto now = Clock::now();
        auto chosen = queues_.begin();
        double least = usage_now(chosen->first, now);
        for (auto it = std::next(queues_.begin()); it != queues_.end(); ++it) {
            const double u = usage_now(it->first, now);
            if (u < least) {
                least = u;
                chosen = it;
            }
        }
        const std::uint32_t source = chosen->first;
        std::function<void()> task = std::move(chosen->second.front());
        chosen->second.pop_front();
        if (chosen->second.empty()) queues_.erase(chosen);
        --queued_;
        lock.unlock();
        const auto start = Clock::now();
        task();
        task = nullptr;
        const auto end = Clock::now();
        lock.lock();
        usage_now(source, end);
        Usage& u = usage_[source];
        u.seconds += std::chrono::duration<double>(end - start).count();
        u.at = end;
        // Idle sources that have not worked for a while are forgotten.
        if (usage_.size() > 4 * queues_.size() + 1024) {
            for (auto it = usage_.begin(); it != usage_.end();) {
                if (!queues_.count(it->first) && usage_now(it->first, end) < kForgotten)
                    it = usage_.erase(it);
                else
                    ++it;
            }
        }
    }
}

}  // namespace vtapa
