// SPDX-License-Identifier: Apache-2.0
#include "check_queue.h"

#include <utility>

#include "vtapa/vtapa.h"

namespace vtapa::tool {

// Runs submitted jobs on a fixed number of threads, shared in turn between groups. submit() stores
// a job in its group and queues the group's key in turns_; a worker takes the oldest key with room
// through next_locked(), runs the job unlocked, then settles the counts under mutex_. The
// destructor ends the workers without starting jobs still waiting, so call drain() first when
// those must run.
CheckQueue::CheckQueue(std::size_t workers, std::size_t max_in_flight, std::size_t per_tab_running)
    : max_(max_in_flight), per_tab_(per_tab_running) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

CheckQueue::~CheckQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

bool CheckQueue::submit(std::optional<long long> tab, QueuedJob job) {
    std::optional<QueuedJob> replaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A fresh number for each job without a tab keeps such jobs from replacing one another.
        const Key key = tab ? Key{false, *tab} : Key{true, ++own_groups_};
        auto found = groups_.find(key);
        if (found != groups_.end() && found->second.waiting) {
            // The key is already in turns_ and the job already counted, so the newer job inherits
            // the older one's place.
            replaced = std::exchange(found->second.waiting, std::move(job));
        } else {
            if (in_flight_ >= max_) return false;
            ++in_flight_;
            groups_[key].waiting = std::move(job);
            turns_.push_back(key);
        }
    }
    ready_.notify_one();
    if (replaced && replaced->replaced) replaced->replaced();
    return true;
}

void CheckQueue::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
}

std::optional<CheckQueue::Key> CheckQueue::next_locked() {
    for (auto it = turns_.begin(); it != turns_.end(); ++it) {
        const Key key = *it;
        const Group& g = groups_[key];
        // With per_tab_ 2, a tab running 2 jobs is passed over but keeps its place in turns_.
        if (key.own || g.running < per_tab_) {
            turns_.erase(it);
            return key;
        }
    }
    return std::nullopt;
}

void CheckQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::optional<Key> key;
        ready_.wait(lock, [&] { return stopping_ || (key = next_locked()).has_value(); });
        if (!key) break;
        Group& g = groups_[*key];
        QueuedJob job = std::move(*g.waiting);
        g.waiting.reset();
        ++g.running;
        lock.unlock();
        job.run();
        // Frees what the job captured outside the lock and before in_flight_ drops, so drain()
        // cannot return earlier.
        job = {};
        lock.lock();
        Group& done = groups_[*key];
        --done.running;
        if (done.running == 0 && !done.waiting) groups_.erase(*key);
        // A tab's waiting job may have room to run now.
        ready_.notify_all();
        if (--in_flight_ == 0) idle_.notify_all();
    }
    lock.unlock();
    KTApaThreadFree();
}

}  // namespace vtapa::tool
