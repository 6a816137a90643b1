// SPDX-License-Identifier: Apache-2.0
#include "server/log_tally.h"

#include <algorithm>
#include <cstdio>

#include "base/ipv4_address.h"

namespace vtapa {

namespace {

// Addresses counted one by one in a period; past this many, only the total grows, so a
// flood from ever new addresses costs bounded memory.
constexpr std::size_t kMaxSourcesCounted = 4096;

}  // namespace

// Groups events under a text key and counts them per kind and per source address, until a flush
// writes the totals out. Adding and flushing share the map under one mutex; the flush only swaps
// the map out while holding it. Newlines between the key's parts keep the values "ab", "c" apart
// from "a", "bc".
void LogTally::add(std::string_view event, const LogFields& fields, std::uint32_t source) {
    std::string key(event);
    for (const auto& [name, value] : fields) {
        key += '\n';
        key += value;
    }
    std::lock_guard lock(mutex_);
    auto [it, made] = kinds_.try_emplace(std::move(key));
    Kind& k = it->second;
    if (made) {
        k.event = event;
        k.fields = fields;
    }
    ++k.count;
    // Once the table is full, a source already in it is still counted; a new one only sets the
    // flag.
    if (k.by_source.size() < kMaxSourcesCounted || k.by_source.count(source))
        ++k.by_source[source];
    else
        k.sources_capped = true;
}

void LogTally::flush() {
    std::map<std::string, Kind> kinds;
    const auto now = std::chrono::steady_clock::now();
    double seconds = 0;
    {
        std::lock_guard lock(mutex_);
        // Formatting and writing then work on a private map, so threads that add events don't wait
        // for the log.
        kinds.swap(kinds_);
        seconds = std::chrono::duration<double>(now - since_).count();
        since_ = now;
    }
    char period[32];
    std::snprintf(period, sizeof period, "%.1f", seconds);
    for (auto& [key, k] : kinds) {
        const auto busiest =
            std::max_element(k.by_source.begin(), k.by_source.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        LogFields fields = std::move(k.fields);
        fields.emplace_back("count", std::to_string(k.count));
        // With 5000 distinct addresses in a period this reads "4096+".
        fields.emplace_back("sources",
                            std::to_string(k.by_source.size()) + (k.sources_capped ? "+" : ""));
        if (busiest != k.by_source.end()) {
            fields.emplace_back("busiest", ipv4_text(busiest->first));
            fields.emplace_back("busiest-count", std::to_string(busiest->second));
        }
        fields.emplace_back("seconds", period);
        log_.write(k.event, fields);
    }
}

}  // namespace vtapa
