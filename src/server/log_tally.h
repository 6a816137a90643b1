// SPDX-License-Identifier: Apache-2.0
// Counted events in place of log lines: what a peer can make the server do by the thousand
// (refused connections, connections that time out or close before their first message,
// refused messages) is tallied by kind and written as one line per kind and period, with
// the count, the number of source addresses and the busiest of them. The log then grows
// with the genuine exchanges, not with an attack. The metrics still count every event.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/site_log.h"

namespace vtapa {

class LogTally {
  public:
    // The line written for each kind: event, with the fields that name the kind (such as
    // service and reason) before the counts.
    explicit LogTally(SiteLog& log) : log_(log), since_(std::chrono::steady_clock::now()) {}

    // One event of the kind named by event and fields, from the IPv4 address (host order).
    void add(std::string_view event, const LogFields& fields, std::uint32_t source);
    // Writes a line per kind counted since the last flush and starts a new period.
    void flush();

  private:
    struct Kind {
        std::string event;
        LogFields fields;
        std::uint64_t count = 0;
        std::unordered_map<std::uint32_t, std::uint64_t> by_source;  // bounded, see add()
        bool sources_capped = false;
    };

    SiteLog& log_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;  // keyed by the event and its fields' values
    std::chrono::steady_clock::time_point since_;
};

}  // namespace vtapa
