#include "server/site_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace vtapa {

namespace {

// A stopping writer gives a sink that takes nothing this long per line before it drops.
constexpr int kStoppingWaitMs = 200;
constexpr std::size_t kMaxValue = 512;
// How long the writer gathers lines after the first of a run before it writes them.
constexpr auto kGather = std::chrono::milliseconds(10);

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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

// Writes all of line to fd; gives up only once stopping and the sink stays full.
void write_line(int fd, std::string_view line, const std::atomic<bool>& stopping) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kStoppingWaitMs) == 0 && stopping.load()) return;
            continue;
        }
        return;  // the sink is gone: nothing to be done about it here
    }
}

}  // namespace

std::string rfc3339_utc(std::int64_t unix_ms) {
    const std::time_t seconds = std::time_t(unix_ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(unix_ms % 1000));
    return text;
}

std::string format_log_line(LogFormat format, std::int64_t unix_ms, std::string_view event,
                            const LogFields& fields) {
    if (format == LogFormat::kJson) {
        nlohmann::ordered_json j;
        j["time"] = rfc3339_utc(unix_ms);
        j["event"] = printable(event);
        for (const auto& [key, value] : fields) {
            const std::string v = printable(value);
            if (plain_number(v))
                j[std::string(key)] = std::stoll(v);
            else
                j[std::string(key)] = v;
        }
        return j.dump();
    }
    std::string line = rfc3339_utc(unix_ms);
    line += ' ';
    line += printable(event);
    for (const auto& [key, value] : fields) {
        line += ' ';
        line.append(key);
        line += '=';
        line += text_value(printable(value));
    }
    return line;
}

int SiteLog::open_sink(const std::string& path, std::string& error) {
    if (path.empty()) return 2;
    // Appended to, never truncated; 0640: the log holds no secret but is the site's own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) error = "cannot open the log file " + path + ": " + std::strerror(errno);
    return fd;
}

bool SiteLog::open(const std::string& path, LogFormat format, std::size_t queue_lines,
                   std::string& error) {
    const int fd = open_sink(path, error);
    if (fd < 0) return false;
    fd_ = fd;
    owns_fd_ = fd != 2;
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
    if (owns_fd_) ::close(fd_);
    for (int old : retired_) ::close(old);
}

void SiteLog::write(std::string_view event, const LogFields& fields) {
    std::string line = format_log_line(format_.load(), now_ms(), event, fields);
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
    const int fd = open_sink(path, error);
    if (fd < 0) return false;
    std::lock_guard lock(mutex_);
    // The writer may be writing to the old descriptor now: it closes it after its batch.
    if (owns_fd_) retired_.push_back(fd_);
    fd_ = fd;
    owns_fd_ = fd != 2;
    format_ = format;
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
            batch.push_front(format_log_line(format_.load(), now_ms(), "log-lines-dropped",
                                             {{"count", std::to_string(dropped_since_)}}) +
                             "\n");
            dropped_since_ = 0;
        }
        std::string joined;
        for (const std::string& l : batch) joined += l;
        const int fd = fd_;
        lock.unlock();
        write_line(fd, joined, stopping_);
        lock.lock();
        for (int old : retired_) ::close(old);
        retired_.clear();
    }
}

}  // namespace vtapa
