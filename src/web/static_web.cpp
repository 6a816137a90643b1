// One connection of the static web server, as it looks on the wire:
//
//   client  METHOD SP target SP "HTTP/1." digit CRLF     at most max_request bytes up to
//           ( name ":" value CRLF )*                      and with the blank line, within
//           CRLF                                          timeout_ms of the accept
//   server  "HTTP/1.1" SP status SP reason CRLF
//           "Date:" "Server:" "Content-Type:" "Content-Length:"
//           [ "Last-Modified:" ] [ "Allow:" ] "Connection: close"   each ended by CRLF
//           CRLF
//           body: the file for GET, read and sent in chunks of 64 KiB; nothing for HEAD
//   then the server shuts its sending side, drains what the client still sends for a
//   moment (so the answer is not cut off by a reset) and closes.
//
// Bare LF line ends are taken as CR LF. Anything after the blank line is never read as a
// request: there is one request per connection.
//
// The target's path is percent-decoded and split at "/"; a ".." segment, a NUL or a broken
// escape is a bad request. The file is opened relative to the root with the kernel refusing
// any step outside it (openat2 with RESOLVE_BENEATH), so a symbolic link that leaves the
// root is not followed; a folder serves its "index.html" under the same rule.
#include "web/static_web.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/file_layer.h"
#include "base/listener.h"
#include "base/number_text.h"

namespace vtapa {

namespace {

using Clock = SocketClock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kLingerMs = 1000;
// The longest part of a request target that reaches the log.
constexpr std::size_t kLoggedTarget = 200;

Clock::time_point after_ms(int ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

// A transfer that must keep to a minimum rate once its grace has passed.
class Pace {
  public:
    explicit Pace(int min_rate) : min_rate_(min_rate), start_(Clock::now()) {}
    void moved(std::size_t n) { bytes_ += n; }
    bool too_slow() const {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        return ms > kRateGraceMs && double(bytes_) * 1000.0 < double(min_rate_) * double(ms);
    }
    // The next wait: until the deadline, but short enough to notice a stalled transfer.
    Clock::time_point next_wait(Clock::time_point deadline) const {
        return std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
    }

  private:
    int min_rate_;
    Clock::time_point start_;
    std::size_t bytes_ = 0;
};

// ---- the request ----

// The offset just past the blank line that ends the head, once a line came before it.
std::size_t head_end(std::string_view data) {
    bool seen_line = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        std::string_view line = data.substr(start, i - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = i + 1;
        if (!line.empty())
            seen_line = true;
        else if (seen_line)
            return start;
    }
    return std::string_view::npos;
}

enum class Head { kComplete, kTooLarge, kTimeOut, kTooSlow, kClosed, kStopped, kError };

Head read_head(int fd, std::string& head, std::size_t max, Clock::time_point deadline, int stop_fd,
               int min_rate) {
    head.clear();
    char buf[4096];
    Pace pace(min_rate);
    for (;;) {
        if (head.size() >= max) return Head::kTooLarge;
        if (pace.too_slow()) return Head::kTooSlow;
        switch (wait_socket(fd, POLLIN, pace.next_wait(deadline), stop_fd)) {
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
        const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return Head::kError;
        if (n == 0) return Head::kClosed;
        head.append(buf, std::size_t(n));
        pace.moved(std::size_t(n));
        const std::size_t end = head_end(head);
        if (end != std::string_view::npos) {
            head.resize(end);
            return Head::kComplete;
        }
    }
}

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The path of a target relative to the root ("." for the root itself); nullopt for a
// target that is not a path, a broken escape, a NUL or a ".." segment.
std::optional<std::string> relative_path(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!starts_with_nocase(target, scheme)) continue;
        target.remove_prefix(scheme.size());
        const std::size_t path = target.find_first_of("/?#");
        target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
        break;
    }
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target[0] != '/') return std::nullopt;

    std::string decoded;
    decoded.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            const auto byte = read_number(target.substr(i + 1, 2), Digits::kHex);
            if (!byte || i + 2 >= target.size()) return std::nullopt;
            c = char(*byte);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        decoded.push_back(c);
    }

    std::string out;
    std::string_view rest(decoded);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out.append(segment);
    }
    return out.empty() ? std::string(".") : out;
}

struct Request {
    std::string method;
    std::string target;  // as sent
    std::string path;    // relative to the root
};

// 0 with request filled, or the status of the answer: 400 for a head that is not a
// request, 405 for a method other than GET and HEAD.
int parse_request(std::string_view head, Request& request) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (lines.empty()) continue;  // blank lines before the request line are allowed
            break;
        }
        lines.push_back(line);
    }
    if (lines.empty()) return 400;

    const std::string_view first = lines[0];
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
        return 400;
    const std::string_view method = first.substr(0, sp1);
    const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = first.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return 400;
    for (char c : target)
        if (c < 0x21 || c > 0x7e) return 400;
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
        version[7] > '9')
        return 400;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos || !is_token(lines[i].substr(0, colon))) return 400;
        for (char c : lines[i])
            if (c == '\0' || c == '\r') return 400;
    }
    request.method = std::string(method);
    request.target = std::string(target);
    if (method != "GET" && method != "HEAD") return 405;
    std::optional<std::string> path = relative_path(target);
    if (!path) return 400;
    request.path = std::move(*path);
    return 0;
}

// ---- the file ----

struct Root {
    UniqueFd fd;
    std::string real;  // its canonical path, for kernels without openat2
};

// Whether the open file lies within the root, by the kernel's own name for it.
bool opened_within(int fd, const std::string& root) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::vector<char> where(PATH_MAX + 1);
    const ssize_t n = ::readlink(link, where.data(), where.size() - 1);
    if (n <= 0 || std::size_t(n) >= where.size() - 1) return false;
    const std::string_view path(where.data(), std::size_t(n));
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                            path[root.size()] == '/');
}

// Opens path relative to the root; no step of the resolution may leave it. -1 with errno.
UniqueFd open_beneath(const Root& root, const std::string& path) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root.fd.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(int(fd));
    // An older kernel: open, then ask where the opened file is.
    UniqueFd file(::openat(root.fd.get(), path.c_str(), flags));
    if (file && !opened_within(file.get(), root.real)) {
        errno = EXDEV;
        return {};
    }
    return file;
}

// A regular file to serve for path: the file itself or a folder's "index.html", whose path
// replaces path. Gives the status: 200 with file and st filled, 404 for anything not
// servable, 500 otherwise.
int open_for_serving(const Root& root, std::string& path, UniqueFd& file, struct stat& st) {
    auto not_found = [] {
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
                return 404;
            default:
                return 500;
        }
    };
    file = open_beneath(root, path);
    if (!file) return not_found();
    if (::fstat(file.get(), &st) != 0) return 500;
    if (S_ISDIR(st.st_mode)) {
        path += "/index.html";
        file = open_beneath(root, path);
        if (!file) return not_found();
        if (::fstat(file.get(), &st) != 0) return 500;
    }
    return S_ISREG(st.st_mode) ? 200 : 404;
}

std::string_view content_type(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "txt") return "text/plain";
    return "application/octet-stream";
}

// ---- the answer ----

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Internal Server Error";
    }
}

std::string response_head(int status, std::string_view type, long long length,
                          const std::optional<std::time_t>& modified) {
    char line[256];
    std::string head;
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", status, reason(status));
    head += line;
    head += "Date: " + http_date(std::time(nullptr)) + "\r\n";
    head += "Server: vtapa\r\n";
    head += "Content-Type: ";
    head += type;
    head += "\r\n";
    std::snprintf(line, sizeof line, "Content-Length: %lld\r\n", length);
    head += line;
    if (modified) head += "Last-Modified: " + http_date(*modified) + "\r\n";
    if (status == 405) head += "Allow: GET, HEAD\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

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
    auto wait_until = Clock::now() + std::chrono::milliseconds(how.timeout_ms);
    while (sent < data.size()) {
        if (how.pace.too_slow()) return "client takes the answer too slowly";
        const ssize_t n =
            ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            how.pace.moved(std::size_t(n));
            wait_until = Clock::now() + std::chrono::milliseconds(how.timeout_ms);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto limit = std::min(wait_until, how.deadline);
            switch (wait_socket(fd, POLLOUT, how.pace.next_wait(limit), stop_fd)) {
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

std::string http_date(std::time_t t) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    if (!::gmtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return "Thu, 01 Jan 1970 00:00:00 GMT";
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// Gives up root for user once the port is bound: its groups, then its group, then the
// user, and checks that root cannot be had back.
bool become_user(const std::string& user, std::string& error) {
    const bool root = ::geteuid() == 0;
    if (user.empty()) return true;
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) {
        error = "no user " + user;
        return false;
    }
    if (!root) {
        if (pw->pw_uid == ::geteuid()) return true;
        error = "only root can serve as another user (" + user + ")";
        return false;
    }
    if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
        ::setuid(pw->pw_uid) != 0) {
        error = "cannot become " + user + ": " + std::strerror(errno);
        return false;
    }
    if (pw->pw_uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) {
        error = "root could be had back after becoming " + user;
        return false;
    }
    return true;
}

struct StaticWebServer::Impl {
    StaticWebOptions options;
    Root root;
    std::uint16_t port = 0;
    Acceptor acceptor;  // last: stops before what its connections use goes

    Sending sending(Clock::time_point accepted) const {
        return {options.timeout_ms, accepted + std::chrono::milliseconds(options.request_ms),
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
        const auto head_deadline = std::min(
            after_ms(options.timeout_ms), accepted + std::chrono::milliseconds(options.request_ms));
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

        Request request;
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

        UniqueFd file;
        struct stat st {};
        const int status = open_for_serving(root, request.path, file, st);
        if (status != 200) {
            o.note = send_error(fd, status, head_only, o, accepted);
            return o;
        }
        o.status = 200;
        const std::string answer =
            response_head(200, content_type(request.path), (long long)st.st_size,
                          std::optional<std::time_t>(st.st_mtime));
        Sending how = sending(accepted);
        if ((o.note = send_all(fd, answer, how, acceptor.stop_fd())) != nullptr) return o;
        o.complete = head_only;
        if (head_only) return o;

        std::vector<char> chunk(kChunk);
        long long left = (long long)st.st_size;
        while (left > 0) {
            const ssize_t n = ::read(file.get(), chunk.data(),
                                     std::size_t(std::min<long long>(left, (long long)kChunk)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The file shrank while it was sent: the short body tells the client.
                o.note = "file changed while sent";
                return o;
            }
            if ((o.note = send_all(fd, std::string_view(chunk.data(), std::size_t(n)), how,
                                   acceptor.stop_fd())) != nullptr)
                return o;
            left -= n;
            o.bytes += n;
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
        if (::send(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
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

    impl->root.fd = UniqueFd(::open(options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!impl->root.fd) {
        error = "cannot open the folder " + options.root + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> real(PATH_MAX + 1);
    if (!::realpath(options.root.c_str(), real.data())) {
        error = "cannot resolve the folder " + options.root + ": " + std::strerror(errno);
        return false;
    }
    impl->root.real = real.data();

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(options.port);
    if (::inet_pton(AF_INET, options.address.c_str(), &a.sin_addr) != 1) {
        error = "not a dotted IPv4 address: " + options.address;
        return false;
    }
    UniqueFd listener = listen_tcp(a.sin_addr, options.port,
                                   options.address + ":" + std::to_string(options.port), error);
    if (!listener) return false;
    socklen_t len = sizeof a;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        error = std::string("getsockname: ") + std::strerror(errno);
        return false;
    }
    impl->port = ntohs(a.sin_port);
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
