// SPDX-License-Identifier: Apache-2.0
// The site server's watch over its store, on a thread of its own: every few seconds it
// writes the last uses the exchanges noted (RegistrationUses), pings the store (setting the
// store-up gauge, and logging when the answer changes) and now and then counts the
// registrations for the metrics; once more when stopped, so no noted use is lost.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/site_log.h"
#include "server/site_metrics.h"
#include "server/site_store.h"

namespace vtapa {

class StoreWatch {
  public:
    StoreWatch(SiteStore& store, RegistrationUses& uses, SiteMetrics& metrics, SiteLog& log)
        : store_(store), uses_(uses), metrics_(metrics), log_(log) {}
    ~StoreWatch();  // stops
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // False when the thread cannot be made.
    bool start();
    // Writes the last uses once more and ends the thread.
    void stop();

  private:
    void watch();
    void write_uses();

    SiteStore& store_;
    RegistrationUses& uses_;
    SiteMetrics& metrics_;
    SiteLog& log_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under mutex_
};

}  // namespace vtapa
