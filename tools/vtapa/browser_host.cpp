// SPDX-License-Identifier: Apache-2.0
#include "browser_host.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "browser_check.h"
#include "browser_framing.h"
#include "browser_ops.h"
#include "check_queue.h"
#include "deadline_timer.h"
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
    // Workers, the timer and the reading thread log through here; the lock keeps their lines
    // whole.
    void line(const std::string& text) {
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
        // Without the replace handler, dump throws on a string that is not valid UTF-8; with it,
        // the bad bytes become replacement characters and the reply still goes out.
        std::string text = framed.dump(-1, ' ', false, Json::error_handler_t::replace);
        // write_frame returns false for an oversized body, which send would take for a lost
        // browser and then drop each later reply. A short error goes out instead.
        if (text.size() > kMaxMessageSize)
            text = Json{{"id", Json(id)},
                        {"ok", false},
                        {"error", "internal"},
                        {"message", "the reply would be too long"}}
                       .dump();
        // One frame may need several writes, so the lock is held until the whole frame is out;
        // otherwise two replies could interleave and ruin the stream.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!broken_ && !write_frame(fd_, text)) broken_ = true;
    }

  private:
    int fd_;
    std::mutex mutex_;
    bool broken_ = false;  // the browser is gone; later replies go nowhere
};

// One reply for a request, sent once: by its work, its deadline or the newer request that
// replaced it, whichever comes first.
class OneReply {
  public:
    OneReply(ReplyWriter& writer, json id) : writer_(writer), id_(std::move(id)) {}
    bool send(const Json& reply) {
        // exchange sets the flag and returns its former value in one step, so of two threads
        // arriving together exactly one sees false and sends.
        if (sent_.exchange(true)) return false;
        writer_.send(id_, reply);
        return true;
    }
    // A hint for skipping needless work: the answer may change right after the call, so send()
    // still decides who replies.
    bool sent() const { return sent_.load(); }

  private:
    ReplyWriter& writer_;
    const json id_;
    std::atomic<bool> sent_{false};
};

// Dumping a text id keeps its quotes and escapes line breaks, so an id cannot split a log line.
std::string id_text(const json& id) {
    return id.is_null() ? "-" : id.dump();
}

long long milliseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One request read and checked; an error reply when it is not one the host takes.
struct Request {
    json id;
    std::string op;
    PageUrl page;                  // for the operations on a page, as the browser reads it
    std::optional<long long> tab;  // the tab a check is for
    Json error;                    // null when the request is good
};

bool has_control_characters(const std::string& s) {
    // The bytes are read as unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be
    // negative and count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool takes_url(const std::string& op) {
    return op == "check" || op == "listed" || op == "register";
}

// Checks run from the outside in, and the first failure ends them. The id is stored before op, tab
// and url are looked at, so errors about those carry it; errors found earlier go out with a null
// id.
Request parse_request(const std::string& body) {
    Request r;
    if (!well_formed_utf8(body)) {
        r.error = error_reply("bad-utf8", "the message is not UTF-8 text");
        return r;
    }
    json j = json::parse(body, nullptr, false);
    // With exceptions turned off, a syntax error yields a discarded value rather than a throw.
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
        // An explicit null is refused here, while a missing id is accepted and leaves r.id null.
        // The text limit counts bytes, not characters.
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
    if (auto tab = j.find("tab"); tab != j.end()) {
        // Only JSON integers pass: 12 is taken, 12.0 and "12" are refused.
        if (!tab->is_number_integer()) {
            r.error = error_reply("bad-request", "tab must be an integer");
            return r;
        }
        r.tab = tab->get<long long>();
    }
    // Operations without a page end here, so a url sent with "status" or "update" is ignored, not
    // checked.
    if (!takes_url(r.op)) return r;
    auto url = j.find("url");
    if (url == j.end() || !url->is_string()) {
        r.error = error_reply("bad-request", "url must be a text");
        return r;
    }
    const std::string& text = url->get_ref<const std::string&>();
    if (has_control_characters(text)) {
        r.error = error_reply("bad-request", "url holds control characters");
        return r;
    }
    auto page = read_page_url(text);
    if (!page) {
        r.error = error_reply("refused", "only http and https pages are checked");
        return r;
    }
    r.page = std::move(*page);
    return r;
}

// Reads requests on the thread that calls serve() and answers the cheap ones there; checks that
// need an exchange, registrations and updates go to the queue. Members are destroyed in reverse
// order, so the queue goes first, then the timer, and the writer and log they use go last.
class Host {
  public:
    Host(int out_fd, const HostOptions& options)
        : log_(options.debug),
          writer_(out_fd),
          deadline_(options.check_deadline),
          queue_(options.workers, options.max_in_flight, options.per_tab_running) {}

    // Returns 0 when the input ends between messages and 1 for the other endings. A bad request
    // does not end the loop, as its frame was read whole and the next one starts where expected.
    int serve(int in_fd) {
        for (;;) {
            Frame f = read_frame(in_fd);
            switch (f.status) {
                case FrameStatus::kMessage:
                    handle(f.body);
                    continue;
                case FrameStatus::kTooLarge:
                    // The stream cannot be trusted past a length like that: say so and end.
                    log_.line("a message of " + std::to_string(f.length) +
                              " bytes was announced; the input is not read further");
                    // No request could be read, so there is no id to answer with and null is sent.
                    writer_.send(nullptr, error_reply("too-large", "a message may hold 1 MiB"));
                    queue_.drain();
                    return 1;
                case FrameStatus::kEnd:
                    queue_.drain();
                    return 0;
                case FrameStatus::kTruncated:
                    log_.line("the input ended inside a message");
                    writer_.send(nullptr, error_reply("truncated",
                                                      "the input ended inside a "
                                                      "message"));
                    queue_.drain();
                    return 1;
                case FrameStatus::kReadError:
                    log_.line("the input could not be read");
                    queue_.drain();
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
            // The log line above must come first, because it reads the error that is moved away
            // here.
            writer_.send(r.id, std::move(r.error));
            return;
        }
        if (r.op == "check") {
            check(r);
        } else if (r.op == "listed") {
            writer_.send(r.id, listed_reply(listing_of(r.page), r.page));
        } else if (r.op == "register") {
            // The job holds its own copy of the request, since r belongs to handle() and is gone
            // once that returns.
            run_later(r, [this, r] {
                Json reply = register_at(r.page);
                log_.line("register " + id_text(r.id) + ": " +
                          (reply["registered"].get<bool>() ? "registered" : "failed") +
                          url_note(r));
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
            writer_.send(r.id, status_now());
        } else {
            log_.line("request " + id_text(r.id) + " refused: unknown operation");
            writer_.send(r.id, error_reply("unknown-op",
                                           "op is one of check, listed, register, "
                                           "update, status"));
        }
    }

    // A check the cache answers is answered here; any other is queued for its tab, and
    // answered by its deadline if it has not ended by then.
    void check(const Request& r) {
        // Taken before the directory lookup and the queueing, so both the deadline and the logged
        // time include the wait for a worker.
        const auto start = Clock::now();
        const Listing listed = listing_of(r.page);
        if (auto quick = check_without_exchange(r.page, listed)) {
            finish_check(r, *quick, start);
            return;
        }
        // Shared by the job, its replacement notice and the deadline task, which may outlive this
        // call and each other. Whichever sends first settles the request.
        auto reply = std::make_shared<OneReply>(writer_, r.id);
        QueuedJob job;
        job.run = [this, r, listed, start, reply] {
            if (reply->sent()) return;  // out of time before it could start
            const CheckResult result = check_page(r.page, listed);
            // The exchange may have outlasted the deadline. Its result is then dropped, since the
            // browser already has the timeout answer.
            if (!reply->sent()) finish_check(r, result, start, reply.get());
        };
        job.replaced = [this, r, reply] {
            if (reply->send(error_reply("superseded", "a newer page of this tab is checked")))
                log_.line("check " + id_text(r.id) + ": superseded");
        };
        // A refused job is answered at once, and the return comes before the deadline is set, so
        // no timer task remains for it.
        if (!queue_.submit(r.tab, std::move(job))) {
            log_.line("check " + id_text(r.id) + " refused: busy");
            reply->send(error_reply("busy", "too many requests in flight; ask again"));
            return;
        }
        // The time is absolute: with a deadline of 5 seconds, a check that waits 2 seconds in the
        // queue has 3 left. The task does not stop a running check, it only answers in its place,
        // and does nothing if the reply has gone out.
        deadlines_.at(start + deadline_, [this, r, start, reply] {
            if (!reply->sent()) finish_check(r, check_timed_out(r.page), start, reply.get());
        });
    }

    // For work that belongs to no tab: it has no replacement notice and no deadline, so the job
    // itself sends the one reply, or the busy error goes out here.
    void run_later(const Request& r, std::function<void()> run) {
        if (queue_.submit(std::nullopt, QueuedJob{std::move(run), nullptr})) return;
        log_.line(r.op + " " + id_text(r.id) + " refused: busy");
        writer_.send(r.id, error_reply("busy", "too many requests in flight; ask again"));
    }

    // Without a reply object the answer goes straight to the writer, as for a quick check that
    // nothing else can answer. With one, losing the race returns before the log, so a late result
    // leaves no line.
    void finish_check(const Request& r, const CheckResult& result, Clock::time_point start,
                      OneReply* reply = nullptr) {
        const Json answer = check_reply(result, r.page);
        if (!reply)
            writer_.send(r.id, answer);
        else if (!reply->send(answer))
            return;  // answered already: out of time, or replaced
        std::string line = "check " + id_text(r.id) + ": " + verdict_name(result.verdict) +
                           ", page check " + page_check_name(result.page_check);
        if (!result.reason.name.empty()) line += " (" + result.reason.name + ")";
        line += ", " + std::to_string(milliseconds_since(start)) + " ms" + url_note(r);
        log_.line(line);
    }

    std::string url_note(const Request& r) const {
        return log_.debug() ? " for " + r.page.url : "";
    }

    Log log_;
    ReplyWriter writer_;
    const std::chrono::milliseconds deadline_;
    DeadlineTimer deadlines_;  // after the writer and the log, which its tasks use
    CheckQueue queue_;         // last: its workers use all of the above until it goes
};

}  // namespace

int run_browser_host(int in_fd, int out_fd, const HostOptions& options) {
    // URL hosts in other scripts are turned into their ASCII form from UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    if (KTApaThreadInit() != 0) {
        std::fprintf(stderr, "vtapa browser-host: the library's thread hooks cannot be set up\n");
        return 1;
    }
    int status;
    {
        // The inner block destroys the host, and with it the queue and the timer, before the
        // library's thread hooks are released below.
        Host host(out_fd, options);
        status = host.serve(in_fd);
    }
    KTApaThreadFree();
    KTApaThreadClean();
    return status;
}

}  // namespace vtapa::tool
