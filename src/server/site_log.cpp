// SPDX-License-Identifier: Apache-2.0
#include "server/site_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/calendar.h"

namespace vtapa {

namespace {

// A stopping writer gives a sink that takes nothing this long before it drops the batch.
constexpr auto kStoppingWait = std::chrono::milliseconds(200);
constexpr std::size_t kMaxValue = 512;
// How long the writer gathers lines after the first of a run before it writes them.
constexpr auto kGather = std::chrono::milliseconds(10);

// Only printable ASCII reaches the log, whatever a peer sent, and no value is endless.
std::string printable(std::string_view s) {
    std::string out(s.substr(0, kMaxValue));
    for (char& c : out)
        if (c < 32 || c > 126) c = '?';
    if (s.size() > kMaxValue) out += "...";
    return out;
}

bool plain_number(std::string_view s) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return s.size() == 1 || s[0] != '0';
}

std::string text_value(const std::string& v) {
    const bool quote = v.empty() || v.find_first_of(" \"\\=") != std::string::npos;
    if (!quote) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

const char* log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kWarning:
            return "warning";
        case LogLevel::kError:
            return "error";
    }
    return "info";
}

std::string format_log_line(LogFormat format, std::int64_t unix_ms, LogLevel level,
                            std::string_view event, const LogFields& fields,
                            std::string_view server) {
    if (format == LogFormat::kJson) {
        nlohmann::ordered_json j;
        j["time"] = rfc3339_utc(unix_ms, Rfc3339::kMilliseconds);
        j["event"] = printable(event);
        j["level"] = log_level_name(level);
        j["server"] = printable(server);
        for (const auto& [key, value] : fields) {
            const std::string v = printable(value);
            if (plain_number(v))
                j[std::string(key)] = std::stoll(v);
            else
                j[std::string(key)] = v;
        }
        return j.dump();
    }
    std::string line = rfc3339_utc(unix_ms, Rfc3339::kMilliseconds);
    line += ' ';
    line += log_level_name(level);
    line += ' ';
    line += printable(event);
    for (const auto& [key, value] : fields) {
        line += ' ';
        line.append(key);
        line += '=';
        line += text_value(printable(value));
    }
    line += " server=";
    line += text_value(printable(server));
    return line;
}

std::shared_ptr<AppendFile> SiteLog::open_sink(const std::string& path, std::string& error) {
    if (path.empty()) return std::make_shared<AppendFile>(AppendFile::standard_error());
    // The log holds no secret but is the site's own.
    std::optional<AppendFile> file = AppendFile::open(path, FileMode::kGroupReadable);
    if (!file) {
        error = "cannot open the log file " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::make_shared<AppendFile>(std::move(*file));
}

bool SiteLog::open(const std::string& path, LogFormat format, std::size_t queue_lines,
                   std::string server, std::string& error) {
    sink_ = open_sink(path, error);
    if (!sink_) return false;
    server_ = std::move(server);
    to_standard_error_ = path.empty();
    format_ = format;
    max_lines_ = std::max<std::size_t>(queue_lines, 1);
    writer_ = std::thread(&SiteLog::run, this);
    return true;
}

SiteLog::~SiteLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void SiteLog::write(LogLevel level, std::string_view event, const LogFields& fields) {
    std::string line =
        format_log_line(format_.load(), unix_milliseconds_now(), level, event, fields, server_);
    line.push_back('\n');
    bool was_empty = false, half_full = false;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= max_lines_ || !writer_.joinable()) {
            ++dropped_since_;
            ++dropped_total_;
            return;
        }
        was_empty = queue_.empty();
        queue_.push_back(std::move(line));
        half_full = queue_.size() == max_lines_ / 2;
    }
    // The writer takes the whole queue each time round: lines that join a queue it has not
    // taken yet need no wake-up of their own (each costs a system call or two).
    if (was_empty || half_full) wake_.notify_one();
}

bool SiteLog::reopen(const std::string& path, LogFormat format, std::string& error) {
    std::shared_ptr<AppendFile> sink = open_sink(path, error);
    if (!sink) return false;
    std::lock_guard lock(mutex_);
    // The writer may be writing to the old file now: it closes once that batch is out.
    sink_.swap(sink);
    format_ = format;
    to_standard_error_ = path.empty();
    return true;
}

void SiteLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty() || dropped_since_ > 0; });
        if (queue_.empty() && dropped_since_ == 0 && stopping_) return;
        // Lines come in runs: gathered for a moment they go out in one write, with one
        // wake-up of this thread rather than one a line.
        wake_.wait_for(lock, kGather, [&] { return stopping_ || queue_.size() >= max_lines_ / 2; });
        std::deque<std::string> batch;
        batch.swap(queue_);
        if (dropped_since_ > 0) {
            batch.push_front(format_log_line(format_.load(), unix_milliseconds_now(),
                                             LogLevel::kWarning, "log-lines-dropped",
                                             {{"count", std::to_string(dropped_since_)}}, server_) +
                             "\n");
            dropped_since_ = 0;
        }
        // After a write that may have stopped inside a line, a line end of its own first.
        std::string joined = cut_short_ ? "\n" : "";
        for (const std::string& l : batch) joined += l;
        std::shared_ptr<AppendFile> sink = sink_;
        const bool to_stderr = to_standard_error_;
        lock.unlock();
        const bool whole = sink->append(joined, stopping_, kStoppingWait);
        sink.reset();  // a file replaced meanwhile closes here, on this thread
        cut_short_ = !whole;
        if (!whole) {
            const int why = errno;
            dropped_total_ += batch.size();
            // Told on standard error (at most once a minute), unless that is the sink.
            const std::int64_t now = unix_milliseconds_now();
            if (!to_stderr && now - noted_failure_ms_ >= 60000) {
                noted_failure_ms_ = now;
                std::fprintf(stderr, "vtapa site serve: %zu log lines lost: %s\n", batch.size(),
                             std::strerror(why));
            }
        }
        lock.lock();
        // Counted as dropped; the next line written says so (unless the log is closing).
        if (!whole && !stopping_) dropped_since_ += batch.size();
    }
}

}  // namespace vtapa
