// SPDX-License-Identifier: Apache-2.0
// The site server's log: one line per event, stamped in RFC 3339 UTC with milliseconds, with
// its severity and the server's name, as text ("2026-01-02T03:04:05.678Z info exchange
// key=value ... server=NAME") or as one JSON object a line ({"time":...,"event":...,
// "level":...,"server":...,key:value...}). Lines go through a bounded queue to a thread of
// their own, which writes them in runs gathered for up to 10 ms, so the event loops never
// wait for the sink: when the queue is full the line is dropped and counted, and the next
// line that is written says how many went. A write that fails or is cut short counts its
// lines as dropped too, is noted on standard error (when that is not the sink), and the next
// write begins on a line of its own, so no line is ever glued to a part of another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/append_file.h"
#include "server/site_config.h"

namespace vtapa {

// The fields of one line, in order; values are made printable when written.
using LogFields = std::vector<std::pair<std::string_view, std::string>>;

enum class LogLevel { kInfo, kWarning, kError };
const char* log_level_name(LogLevel level);

// One line as the format writes it, without the line end.
std::string format_log_line(LogFormat format, std::int64_t unix_ms, LogLevel level,
                            std::string_view event, const LogFields& fields,
                            std::string_view server);

class SiteLog {
  public:
    // path empty: standard error. server names this server in every line. False with error
    // set when the file cannot be opened.
    bool open(const std::string& path, LogFormat format, std::size_t queue_lines,
              std::string server, std::string& error);
    ~SiteLog();  // writes what is queued, then stops

    void write(std::string_view event, const LogFields& fields) {
        write(LogLevel::kInfo, event, fields);
    }
    void write(LogLevel level, std::string_view event, const LogFields& fields);
    // Whether the lines go to standard error.
    bool to_standard_error() const { return to_standard_error_.load(); }

    // Reopens the file (after it was rotated) and takes the format, on the writer thread's
    // next turn; false with error set when the new file cannot be opened (the old one stays).
    bool reopen(const std::string& path, LogFormat format, std::string& error);

    std::uint64_t dropped() const { return dropped_total_.load(); }

  private:
    void run();
    static std::shared_ptr<AppendFile> open_sink(const std::string& path, std::string& error);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t max_lines_ = 0;
    std::uint64_t dropped_since_ = 0;  // under mutex_: not yet reported in a line
    std::atomic<std::uint64_t> dropped_total_{0};
    std::atomic<LogFormat> format_{LogFormat::kText};
    std::string server_;  // set before the writer starts
    std::atomic<bool> to_standard_error_{true};
    bool cut_short_ = false;  // the writer's own: the last write may have left half a line
    std::int64_t noted_failure_ms_ = 0;  // the writer's own: when stderr last heard of one
    // Replaced under mutex_; the writer holds the one it writes to until its batch is out.
    std::shared_ptr<AppendFile> sink_;
    std::atomic<bool> stopping_{false};
    std::thread writer_;
};

}  // namespace vtapa
