// SPDX-License-Identifier: Apache-2.0
#include "server/store_watch.h"

#include <chrono>
#include <optional>

namespace vtapa {

namespace {

// Last uses written and the store pinged this often, the registrations counted every
// kCountEvery-th round.
constexpr auto kWatchEvery = std::chrono::seconds(5);
constexpr int kCountEvery = 12;

}  // namespace

StoreWatch::~StoreWatch() {
    stop();
}

bool StoreWatch::start() {
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (...) {
        return false;
    }
    return true;
}

void StoreWatch::stop() {
    {
        // Setting the flag under the mutex keeps it from falling between the watcher's check of it
        // and its sleep, where the notification would be lost and the join would wait out the
        // interval.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The destructor calls stop again after an explicit stop, and the thread may never have
    // started; joinable covers both.
    if (thread_.joinable()) thread_.join();
}

// A failure keeps the uses for the next round.
void StoreWatch::write_uses() {
    std::vector<RegistrationUse> taken = uses_.take();
    if (taken.empty() || store_.record_uses(taken)) return;
    for (const RegistrationUse& u : taken) uses_.note(u.client_id, u.at, u.key);
}

void StoreWatch::watch() {
    bool was_up = true;
    for (int round = 0;; ++round) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kWatchEvery, [&] { return stopping_; });
            if (stopping_) break;
        }
        const bool up = store_.ping();
        metrics_.set_store_up(up);
        // Only changes are logged. was_up starts true, so a store that is up from the beginning
        // logs nothing, while one that is down in the first round logs store-down.
        if (up != was_up) {
            if (up)
                log_.write(LogLevel::kInfo, "store-up", {{"store", store_.where()}});
            else
                log_.write(LogLevel::kError, "store-down",
                           {{"store", store_.where()},
                            {"reason", store_failure_name(last_store_error().kind)},
                            {"error", last_store_error().text}});
            was_up = up;
        }
        // While the store is down the noted uses stay in uses_ for a later round.
        if (!up) continue;
        write_uses();
        // Counts in rounds 0, 12, 24 and so on, about once a minute; a count that falls in an
        // outage waits for the next multiple.
        if (round % kCountEvery == 0)
            if (std::optional<std::uint64_t> n = store_.count()) metrics_.set_registrations(*n);
    }
    write_uses();
}

}  // namespace vtapa
