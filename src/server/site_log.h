// The site server's log: one line per event, stamped in RFC 3339 UTC with milliseconds,
// as text ("2026-01-02T03:04:05.678Z site: key=value ...") or as one JSON object a line.
// Lines go through a bounded queue to a thread of their own, which writes them in runs
// gathered for up to 10 ms, so the event loops never wait for the sink: when the queue is
// full the line is dropped and counted, and the next line that is written says how many went.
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

// One line as the format writes it, without the line end.
std::string format_log_line(LogFormat format, std::int64_t unix_ms, std::string_view event,
                            const LogFields& fields);

class SiteLog {
  public:
    // path empty: standard error. False with error set when the file cannot be opened.
    bool open(const std::string& path, LogFormat format, std::size_t queue_lines,
              std::string& error);
    ~SiteLog();  // writes what is queued, then stops

    void write(std::string_view event, const LogFields& fields);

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
    // Replaced under mutex_; the writer holds the one it writes to until its batch is out.
    std::shared_ptr<AppendFile> sink_;
    std::atomic<bool> stopping_{false};
    std::thread writer_;
};

}  // namespace vtapa
