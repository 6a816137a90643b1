// SPDX-License-Identifier: Apache-2.0
// The browser host's workers, with the work queued per tab: each tab keeps at most one job
// waiting (a newer one replaces it, and the replaced job is told so), a tab has at most a
// few jobs running, and the tabs take turns. So a page that floods the host with
// navigations holds a few workers at most, and cannot starve another tab's check or the
// check of its own next page. Work without a tab is a group of its own.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vtapa::tool {

struct QueuedJob {
    std::function<void()> run;
    std::function<void()> replaced;  // called instead of run when a newer job took its place
};

class CheckQueue {
  public:
    CheckQueue(std::size_t workers, std::size_t max_in_flight, std::size_t per_tab_running);
    ~CheckQueue();
    CheckQueue(const CheckQueue&) = delete;
    CheckQueue& operator=(const CheckQueue&) = delete;

    // False when max_in_flight jobs are waiting or running already: the job was not taken.
    // A job that replaces its tab's waiting one is always taken.
    bool submit(std::optional<long long> tab, QueuedJob job);
    // Waits until every job taken has ended.
    void drain();

  private:
    struct Key {
        bool own;  // a group of its own: no tab
        long long n;
        auto operator<=>(const Key&) const = default;
    };
    struct Group {
        std::optional<QueuedJob> waiting;
        std::size_t running = 0;
    };

    void work();
    // The next group whose turn it is, with a waiting job and room to run it.
    std::optional<Key> next_locked();

    const std::size_t max_;
    const std::size_t per_tab_;
    std::mutex mutex_;
    std::condition_variable ready_, idle_;
    std::map<Key, Group> groups_;
    std::deque<Key> turns_;  // groups with a waiting job, oldest first
    std::size_t in_flight_ = 0;
    long long own_groups_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vtapa::tool
