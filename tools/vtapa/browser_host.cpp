/*
 * Serves a browser's requests: one thread reads frames and checks them, and a pool of workers runs
 * the slow ones. Quick checks, status and refusals are answered on the reading thread, so replies
 * can overtake one another and the id ties each to its request. The log and the reply writer are
 * shared by all these threads and lock themselves. At the end of the input the host waits for the
 * jobs it took, then stops its workers before the library's thread state is released.
 */
#include "browser_host.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "browser_check.h"
#include "browser_framing.h"
#include "browser_ops.h"
#include "report.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A request id is a number or a short text.
constexpr std::size_t kMaxIdLength = 256;

// The log on standard error: what happened, never a URL unless debugging.
class Log {
  public:
    explicit Log(bool debug) : debug_(debug) {}
    bool debug() const { return debug_; }
    void line(const std::string& text) {
        // Keeps lines from several threads whole and in the order they took the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stderr, "vtapa browser-host: %s\n", text.c_str());
        std::fflush(stderr);
    }

  private:
    bool debug_;
    std::mutex mutex_;
};

// Whole frames, one at a time, from any thread.
class ReplyWriter {
  public:
    explicit ReplyWriter(int fd) : fd_(fd) {}
    // The reply, with the request's id first.
    void send(const json& id, const Json& reply) {
        Json framed = {{"id", Json(id)}};
        framed.update(reply);
        // The replace handler turns bytes that are not UTF-8 into the replacement character; the
        // default would throw from a worker.
        std::string text = framed.dump(-1, ' ', false, Json::error_handler_t::replace);
        // write_frame would refuse such a text and the browser would wait in vain. The substitute
        // fits, as parse_request limits a text id to 256 bytes.
        if (text.size() > kMaxMessageSize)
            text = Json{{"id", Json(id)},
                        {"ok", false},
                        {"error", "internal"},
                        {"message", "the reply would be too long"}}
                       .dump();
        std::lock_guard<std::mutex> lock(mutex_);
        // After one failed write the stream may end inside a frame, so nothing more is written: a
        // further frame would be read as the rest of the broken one.
        if (!broken_ && !write_frame(fd_, text)) broken_ = true;
    }

  private:
    int fd_;
    std::mutex mutex_;
    bool broken_ = false;  // the browser is gone; later replies go nowhere
};

// Workers that take jobs in order; at most max_in_flight jobs queued or running.
class WorkerPool {
  public:
    WorkerPool(std::size_t workers, std::size_t max_in_flight) : max_(max_in_flight) {
        for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    // Stopping does not discard work: workers leave once the queue is empty, so jobs already taken
    // still run before the joins return.
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the pool is full: the job was not taken.
    bool submit(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts running jobs as well as queued ones. With 4 workers and a limit of 16, 4 jobs run
        // and 12 wait, and the next is refused until one ends.
        if (in_flight_ >= max_) return false;
        ++in_flight_;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
    }
    // Waits until every job taken has ended.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Says nothing of jobs submitted later; serve relies on being the one thread that submits,
        // so none can follow.
        idle_.wait(lock, [this] { return in_flight_ == 0; });
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // An empty queue after the wait means stopping_ is set. Testing the queue rather
                // than the flag is what lets the remaining jobs finish.
                if (jobs_.empty()) break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock, so other workers can take jobs and the reading thread can
            // submit meanwhile.
            job();
            std::lock_guard<std::mutex> lock(mutex_);
            // Lowered after the job has returned, so drain also waits for the reply the job sends.
            if (--in_flight_ == 0) idle_.notify_all();
        }
        // Runs on the worker's own thread, as its last act, before the destructor's join returns.
        KTApaThreadFree();
    }

    std::size_t max_;
    std::mutex mutex_;
    std::condition_variable ready_, idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::string id_text(const json& id) {
    // dump keeps the number 7 apart from the text "7" and escapes line breaks, so an id cannot
    // start a log line of its own.
    return id.is_null() ? "-" : id.dump();
}

long long milliseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One request read and checked; an error reply when it is not one the host takes.
struct Request {
    json id;
    std::string op;
    std::string url;
    Json error;  // null when the request is good
};

bool has_control_characters(const std::string& s) {
    // unsigned char matters: where char is signed, the bytes of a non-ASCII letter would be
    // negative and pass for control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Checks from the outside in and stops at the first fault. The id is read before op and url, so a
// refusal of those can still carry it; earlier faults, or a bad id, leave it null.
Request parse_request(const std::string& body) {
    Request r;
    if (!well_formed_utf8(body)) {
        r.error = error_reply("bad-utf8", "the message is not UTF-8 text");
        return r;
    }
    // With exceptions off, bad text comes back as a discarded value instead of a throw.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) {
        r.error = error_reply("bad-json", "the message is not JSON");
        return r;
    }
    if (!j.is_object()) {
        r.error = error_reply("bad-request", "the message is not a JSON object");
        return r;
    }
    if (auto it = j.find("id"); it != j.end()) {
        const bool short_text =
            it->is_string() && it->get_ref<const std::string&>().size() <= kMaxIdLength;
        // A missing id is accepted and stays null, but an explicit null is refused, as it is
        // neither number nor text.
        if (!it->is_number() && !short_text) {
            r.error = error_reply("bad-request", "id must be a number or a short text");
            return r;
        }
        r.id = *it;
    }
    auto op = j.find("op");
    if (op == j.end() || !op->is_string()) {
        r.error = error_reply("bad-request", "op must be a text");
        return r;
    }
    r.op = *op;
    // Other operations need no url. An unknown one also passes here without error, and handle
    // refuses it.
    if (r.op != "check" && r.op != "register") return r;
    auto url = j.find("url");
    if (url == j.end() || !url->is_string()) {
        r.error = error_reply("bad-request", "url must be a text");
        return r;
    }
    r.url = *url;
    if (r.url.size() > kMaxUrlLength || has_control_characters(r.url)) {
        r.error = error_reply("bad-request", "url is too long or holds control characters");
        return r;
    }
    if (!is_web_url(r.url))
        r.error = error_reply("refused", "only http and https pages are checked");
    return r;
}

class Host {
  public:
    Host(int out_fd, const HostOptions& options)
        : log_(options.debug), writer_(out_fd), pool_(options.workers, options.max_in_flight) {}

    int serve(int in_fd) {
        for (;;) {
            Frame f = read_frame(in_fd);
            switch (f.status) {
                case FrameStatus::kMessage:
                    handle(f.body);
                    continue;
                case FrameStatus::kTooLarge:
                    log_.line("a message of " + std::to_string(f.length) +
                              " bytes was dropped unread");
                    // The body was dropped unparsed, so there is no id to return. The loop goes on
                    // because read_frame has moved past the message.
                    writer_.send(nullptr, error_reply("too-large", "a message may hold 1 MiB"));
                    continue;
                case FrameStatus::kEnd:
                    // Replies still being worked on go out before the host returns; the browser
                    // may have closed just its sending side.
                    pool_.drain();
                    return 0;
                case FrameStatus::kTruncated:
                    log_.line("the input ended inside a message");
                    writer_.send(nullptr, error_reply("truncated",
                                                      "the input ended inside a "
                                                      "message"));
                    pool_.drain();
                    return 1;
                case FrameStatus::kReadError:
                    log_.line("the input could not be read");
                    pool_.drain();
                    return 1;
            }
        }
    }

  private:
    void handle(const std::string& body) {
        Request r = parse_request(body);
        if (!r.error.is_null()) {
            log_.line("request " + id_text(r.id) +
                      " refused: " + r.error["error"].get<std::string>());
            writer_.send(r.id, std::move(r.error));
            return;
        }
        if (r.op == "check") {
            const auto start = Clock::now();
            // Answered without the pool, so pages of sites that take part in nothing get their
            // verdict even while it is full.
            if (auto quick = check_from_cache(r.url)) {
                finish_check(r, *quick, start);
                return;
            }
            // The job holds its own copy of r, which ends with this call. start is taken before
            // queuing, so the logged time includes the wait for a worker.
            run_later(r, [this, r, start] { finish_check(r, check_page(r.url), start); });
        } else if (r.op == "register") {
            run_later(r, [this, r] {
                Json reply = register_at(r.url);
                log_.line("register " + id_text(r.id) + ": " +
                          (reply["registered"].get<bool>() ? "registered" : "failed") +
                          url_note(r.url));
                writer_.send(r.id, std::move(reply));
            });
        } else if (r.op == "update") {
            run_later(r, [this, r] {
                Json reply = update_now();
                log_.line("update " + id_text(r.id) + ": " +
                          reply["last_update"]["result"].get<std::string>());
                writer_.send(r.id, std::move(reply));
            });
        } else if (r.op == "status") {
            // Takes no place in the pool, so the status can be asked for while other requests are
            // refused as busy.
            writer_.send(r.id, status_now());
        } else {
            log_.line("request " + id_text(r.id) + " refused: unknown operation");
            writer_.send(r.id, error_reply("unknown-op",
                                           "op is one of check, register, "
                                           "update, status"));
        }
    }

    void run_later(const Request& r, std::function<void()> job) {
        // Never waits for a free place: the reading thread would stall, and with it the quick
        // answers.
        if (pool_.submit(std::move(job))) return;
        log_.line(r.op + " " + id_text(r.id) + " refused: busy");
        writer_.send(r.id, error_reply("busy", "too many requests in flight; ask again"));
    }

    // Called from the reading thread for a cached verdict and from a worker for a full check; both
    // ways share just the log and the writer, which lock.
    void finish_check(const Request& r, const CheckResult& result, Clock::time_point start) {
        std::string line = "check " + id_text(r.id) + ": " + verdict_name(result.verdict) +
                           ", page check " + page_check_name(result.page_check);
        if (!result.reason.name.empty()) line += " (" + result.reason.name + ")";
        line += ", " + std::to_string(milliseconds_since(start)) + " ms" + url_note(r.url);
        log_.line(line);
        writer_.send(r.id, check_reply(result));
    }

    std::string url_note(const std::string& url) const { return log_.debug() ? " for " + url : ""; }

    Log log_;
    ReplyWriter writer_;
    WorkerPool pool_;  // last: its workers use the log and the writer until it goes
};

}  // namespace

int run_browser_host(int in_fd, int out_fd, const HostOptions& options) {
    // Comes before Host, whose constructor starts the workers that use the library.
    if (KTApaThreadInit() != 0) {
        std::fprintf(stderr, "vtapa browser-host: the library's thread hooks cannot be set up\n");
        return 1;
    }
    int status;
    {
        // The inner block ends the host first: its destructor joins the workers, each of which
        // frees its own thread state. KTApaThreadClean thus runs when this host's workers are
        // gone.
        Host host(out_fd, options);
        status = host.serve(in_fd);
    }
    KTApaThreadFree();
    KTApaThreadClean();
    return status;
}

}  // namespace vtapa::tool
