// The static web server: one request per connection, within deadlines and at a minimum
// rate, answered with a file beneath the root (http_request.h, http_answer.h say what goes
// over the wire). After the answer the server shuts its sending side, drains what the
// client still sends for a moment (so the answer is not cut off by a reset) and closes.
//
// The file is opened relative to the root with no step of the path leaving it (Folder of
// the file layer), so a symbolic link that leaves the root is not followed; a folder serves
// its "index.html" under the same rule.
#include "web/static_web.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/listener.h"
#include "base/privileges.h"
#include "web/http_answer.h"
#include "web/http_request.h"

namespace vtapa {

namespace {

using Clock = SocketClock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kLingerMs = 1000;
// The longest part of a request target that reaches the log.
constexpr std::size_t kLoggedTarget = 200;

Clock::time_point after_ms(int ms) {
    return Clock::now() + Milliseconds(ms);
}

// A transfer that must keep to a minimum rate once its grace has passed.
class Pace {
  public:
    explicit Pace(int min_rate) : min_rate_(min_rate), start_(Clock::now()) {}
    void moved(std::size_t n) { bytes_ += n; }
    bool too_slow() const {
        const auto ms = milliseconds_between(start_, Clock::now());
        return ms > kRateGraceMs && double(bytes_) * 1000.0 < double(min_rate_) * double(ms);
    }
    // The next wait: until the deadline, but short enough to notice a stalled transfer.
    Clock::time_point next_wait(Clock::time_point deadline) const {
        return std::min(deadline, Clock::now() + Milliseconds(250));
    }

  private:
    int min_rate_;
    Clock::time_point start_;
    std::size_t bytes_ = 0;
};

// ---- the request ----

enum class Head { kComplete, kTooLarge, kTimeOut, kTooSlow, kClosed, kStopped, kError };

Head read_head(int fd, std::string& head, std::size_t max, Clock::time_point deadline, int stop_fd,
               int min_rate) {
    head.clear();
    std::uint8_t buf[4096];
    Pace pace(min_rate);
    for (;;) {
        if (head.size() >= max) return Head::kTooLarge;
        if (pace.too_slow()) return Head::kTooSlow;
        switch (wait_socket(fd, WaitFor::kReadable, pace.next_wait(deadline), stop_fd)) {
            case SocketWait::kReady:
                break;
            case SocketWait::kTimeOut:
                if (Clock::now() < deadline) continue;
                return Head::kTimeOut;
            case SocketWait::kStopped:
                return Head::kStopped;
            case SocketWait::kError:
                return Head::kError;
        }
        const std::size_t want = std::min(sizeof buf, max - head.size());
        const SocketIo got = receive_now(fd, std::span(buf, want));
        if (got.result == SocketIo::kWouldBlock) continue;
        if (got.result == SocketIo::kError) return Head::kError;
        if (got.result == SocketIo::kClosed) return Head::kClosed;
        head.append(reinterpret_cast<const char*>(buf), got.bytes);
        pace.moved(got.bytes);
        const std::size_t end = head_end(head);
        if (end != std::string_view::npos) {
            head.resize(end);
            return Head::kComplete;
        }
    }
}

// ---- the file ----

constexpr std::string_view kIndexFile = "index.html";

// A regular file to serve for path: the file itself or a folder's "index.html", whose path
// replaces path. Gives the status: 200 with file filled, 404 for anything not servable, 500
// otherwise.
int open_for_serving(const Folder& root, std::string& path, std::optional<RegularFile>& file) {
    file = root.open_file(path, kIndexFile);
    if (file) return 200;
    switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case EXDEV:
        case ELOOP:
        case EACCES:
        case EPERM:
        case ENAMETOOLONG:
        case ENXIO:
        case ENODEV:
        case EINVAL:  // no regular file
            return 404;
        default:
            return 500;
    }
}

// ---- the answer ----

// How an answer goes out: each wait for room at most timeout_ms, all of it by the request's
// deadline, at the minimum rate.
struct Sending {
    int timeout_ms;
    Clock::time_point deadline;
    Pace pace;
};

// The whole of data. nullptr or why not.
const char* send_all(int fd, std::string_view data, Sending& how, int stop_fd) {
    std::size_t sent = 0;
    auto wait_until = Clock::now() + Milliseconds(how.timeout_ms);
    while (sent < data.size()) {
        if (how.pace.too_slow()) return "client takes the answer too slowly";
        const SocketIo put = send_now(fd, as_bytes(data.substr(sent)));
        if (put.result == SocketIo::kMoved && put.bytes > 0) {
            sent += put.bytes;
            how.pace.moved(put.bytes);
            wait_until = Clock::now() + Milliseconds(how.timeout_ms);
            continue;
        }
        if (put.result == SocketIo::kWouldBlock) {
            const auto limit = std::min(wait_until, how.deadline);
            switch (wait_socket(fd, WaitFor::kWritable, how.pace.next_wait(limit), stop_fd)) {
                case SocketWait::kReady:
                    continue;
                case SocketWait::kTimeOut:
                    if (Clock::now() < limit) continue;
                    return Clock::now() >= how.deadline ? "request deadline" : "send time-out";
                case SocketWait::kStopped:
                    return "server stopping";
                case SocketWait::kError:
                    return "socket error";
            }
        }
        return "peer gone";
    }
    return nullptr;
}

// Only printable characters reach the log, whatever a client sent.
std::string printable(std::string_view s, std::size_t max) {
    std::string out(s.substr(0, max));
    for (char& c : out)
        if (c < 32 || c > 126 || c == '"') c = '?';
    if (s.size() > max) out += "...";
    return out;
}

struct Outcome {
    std::string request = "-";  // "METHOD target", printable
    int status = 0;             // 0: no answer was sent
    long long bytes = 0;        // body bytes sent
    bool complete = false;      // the whole answer went out
    const char* note = nullptr;
};

void log_request(const std::string& peer, const Outcome& o) {
    char status[16] = "-";
    if (o.status) std::snprintf(status, sizeof status, "%d", o.status);
    // One call per line, so lines of concurrent connections do not interleave.
    std::fprintf(stderr, "web: %s \"%s\" %s %lld%s%s%s\n", peer.c_str(), o.request.c_str(), status,
                 o.bytes, o.note ? " (" : "", o.note ? o.note : "", o.note ? ")" : "");
}

}  // namespace

struct StaticWebServer::Impl {
    StaticWebOptions options;
    std::optional<Folder> root;
    std::uint16_t port = 0;
    Acceptor acceptor;  // last: stops before what its connections use goes

    Sending sending(Clock::time_point accepted) const {
        return {options.timeout_ms, accepted + Milliseconds(options.request_ms),
                Pace(options.min_rate)};
    }

    // Sends a short answer with a text body (none for HEAD).
    const char* send_error(int fd, int status, bool head_only, Outcome& o,
                           Clock::time_point accepted) {
        const std::string body = std::to_string(status) + " " + reason(status) + "\n";
        std::string answer = response_head(status, "text/plain", (long long)body.size(), {});
        if (!head_only) answer += body;
        o.status = status;
        Sending how = sending(accepted);
        const char* failed = send_all(fd, answer, how, acceptor.stop_fd());
        o.complete = failed == nullptr;
        if (o.complete && !head_only) o.bytes = (long long)body.size();
        return failed;
    }

    Outcome serve_request(int fd) {
        Outcome o;
        std::string head;
        const Clock::time_point accepted = Clock::now();
        const auto head_deadline =
            std::min(after_ms(options.timeout_ms), accepted + Milliseconds(options.request_ms));
        switch (read_head(fd, head, options.max_request, head_deadline, acceptor.stop_fd(),
                          options.min_rate)) {
            case Head::kComplete:
                break;
            case Head::kTooLarge:
                o.note = send_error(fd, 431, false, o, accepted);
                if (!o.note) o.note = "request too large";
                return o;
            case Head::kTimeOut:
                o.note = send_error(fd, 408, false, o, accepted);
                if (!o.note) o.note = "no whole request in time";
                return o;
            case Head::kTooSlow:
                o.note = send_error(fd, 408, false, o, accepted);
                if (!o.note) o.note = "request sent too slowly";
                return o;
            case Head::kClosed:
                o.note = head.empty() ? "closed without a request" : "closed inside the request";
                return o;
            case Head::kStopped:
                o.note = "server stopping";
                return o;
            case Head::kError:
                o.note = "socket error";
                return o;
        }

        WebRequest request;
        const int refused = parse_request(head, request);
        if (!request.method.empty()) {
            o.request =
                printable(request.method, 16) + " " + printable(request.target, kLoggedTarget);
        } else {
            const std::size_t first = head.find_first_not_of("\r\n");
            if (first != std::string::npos)
                o.request = printable(head.substr(first, head.find_first_of("\r\n", first) - first),
                                      kLoggedTarget);
        }
        const bool head_only = request.method == "HEAD";
        if (refused) {
            o.note = send_error(fd, refused, head_only, o, accepted);
            return o;
        }

        std::optional<RegularFile> file;
        const int status = open_for_serving(*root, request.path, file);
        if (status != 200) {
            o.note = send_error(fd, status, head_only, o, accepted);
            return o;
        }
        o.status = 200;
        const std::string answer =
            response_head(200, content_type(request.path), (long long)file->size(),
                          std::optional<std::int64_t>(file->modified()));
        Sending how = sending(accepted);
        if ((o.note = send_all(fd, answer, how, acceptor.stop_fd())) != nullptr) return o;
        o.complete = head_only;
        if (head_only) return o;

        std::vector<std::uint8_t> chunk(kChunk);
        long long left = (long long)file->size();
        while (left > 0) {
            const auto n = file->read(
                std::span(chunk).first(std::size_t(std::min<long long>(left, (long long)kChunk))));
            if (!n || *n == 0) {
                // The file shrank while it was sent: the short body tells the client.
                o.note = "file changed while sent";
                return o;
            }
            if ((o.note = send_all(fd, as_text(std::span(chunk).first(*n)), how,
                                   acceptor.stop_fd())) != nullptr)
                return o;
            left -= (long long)*n;
            o.bytes += (long long)*n;
        }
        o.complete = true;
        return o;
    }

    void serve(UniqueFd fd) {
        const std::string peer = peer_text(fd.get());
        try {
            Outcome o = serve_request(fd.get());
            // Also after a refusal: the client may still be sending what was not read.
            if (o.complete) end_gracefully(fd.get(), kLingerMs, acceptor.stop_fd());
            log_request(peer, o);
        } catch (...) {
            // Memory ran out, most likely; the connection goes, the server stays.
            Outcome o;
            o.note = "internal error";
            log_request(peer, o);
        }
    }

    void refuse_busy(UniqueFd fd) {
        Outcome o;
        const std::string body = "503 Service Unavailable\n";
        const std::string answer =
            response_head(503, "text/plain", (long long)body.size(), {}) + body;
        // The listener's thread never waits for a client: what does not fit is dropped.
        if (const SocketIo put = send_now(fd.get(), as_bytes(answer));
            put.result == SocketIo::kMoved && put.bytes > 0)
            o.status = 503;
        o.note = "busy";
        log_request(peer_text(fd.get()), o);
    }
};

StaticWebServer::StaticWebServer() = default;

StaticWebServer::~StaticWebServer() {
    stop();
}

bool StaticWebServer::start(const StaticWebOptions& options, std::string& error) {
    stop();
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (options.timeout_ms <= 0 || options.max_request < 16 || options.request_ms <= 0 ||
        options.min_rate < 0 || options.max_per_source <= 0) {
        error = "the time-outs, the rate and the bounds must be positive";
        return false;
    }

    impl->root = Folder::open(options.root);
    if (!impl->root) {
        error = "cannot open the folder " + options.root + ": " + std::strerror(errno);
        return false;
    }
    UniqueFd listener = listen_tcp(options.address, options.port, error, &impl->port);
    if (!listener) return false;
    Impl* self = impl.get();
    Acceptor::Handlers handlers;
    handlers.serve = [self](std::size_t, UniqueFd fd) { self->serve(std::move(fd)); };
    handlers.busy = [self](std::size_t, UniqueFd fd) { self->refuse_busy(std::move(fd)); };
    handlers.no_thread = [](std::size_t) {
        Outcome o;
        o.note = "no thread for the connection, closed";
        log_request("?", o);
    };
    if (!become_user(options.user, error)) return false;
    std::vector<UniqueFd> listeners;
    listeners.push_back(std::move(listener));
    if (!impl->acceptor.start(std::move(listeners), options.max_connections, std::move(handlers),
                              error, options.max_per_source))
        return false;
    impl_ = std::move(impl);
    return true;
}

void StaticWebServer::stop() {
    if (!impl_) return;
    impl_->acceptor.stop();
    impl_.reset();
}

std::uint16_t StaticWebServer::port() const {
    return impl_ ? impl_->port : 0;
}

std::string StaticWebServer::serving_text() const {
    if (!impl_) return {};
    return "serving " + impl_->options.root + " on http://" + impl_->options.address + ":" +
           std::to_string(impl_->port) + "/";
}

}  // namespace vtapa
