// SPDX-License-Identifier: Apache-2.0
// One HTTP request on libcurl, driven by a multi handle on a worker thread, so that a stop
// wakes the worker at once instead of after libcurl's next network time-out. What the
// transfer makes of the bytes that arrive is in wininet_response.cpp.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/time.h"
#include "platform/wininet_internal.h"

namespace win32::inet {
namespace {

// Body bytes held between the network and the reader.
constexpr std::size_t kRingSize = 64 * 1024;
// A chain longer than this ends in CURLE_TOO_MANY_REDIRECTS, which the caller sees as
// ERROR_HTTP_REDIRECT_FAILED.
constexpr long kMaxRedirects = 5;
// The longest the worker sleeps before it looks at its time-outs again.
constexpr int kPollMs = 50;

// Zero and all ones both mean no limit; run() then skips its own check, or leaves libcurl's
// default connect time-out in place.
bool unlimited(DWORD ms) {
    return ms == 0 || ms == 0xFFFFFFFFu;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The url is the configured one, not a redirect's target, so in the scheme case below it tells
// where the redirect started from.
DWORD error_from_curl(CURLcode code, const std::string& url) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_PEER_FAILED_VERIFICATION:
            return ERROR_INTERNET_INVALID_CA;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return ERROR_INTERNET_SECURE_FAILURE;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Only a redirect can lead to a scheme that is not allowed.
            return url.rfind("https:", 0) == 0 ? ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR
                                               : ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return ERROR_INTERNET_CONNECTION_RESET;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_OUT_OF_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_INTERNET_CONNECTION_ABORTED;
    }
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Transfer::Transfer(TransferConfig config) : config_(std::move(config)), ring_(kRingSize) {
    global_init();
}

Transfer::~Transfer() {
    stop();
}

// The completion is stored before the thread exists, so the worker cannot reach the final headers
// and find nobody to tell. Without a completion nothing is pending, and the caller uses
// wait_headers().
void Transfer::start(Completion on_headers) {
    if (on_headers) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = Pending{Op::Headers, nullptr, 0, nullptr, std::move(on_headers)};
    }
    worker_ = std::thread([this] { run(); });
}

// Drops a pending call without running its completion. The flags are set under the mutex, so a
// thread about to wait on either condition variable cannot miss them.
void Transfer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        pending_ = Pending{};
        stop_flag_ = true;
        // libcurl allows this call from another thread. The handle is alive here because run()
        // clears multi_ under the same mutex before destroying it.
        if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
    // The worker may be blocked in on_body() on a full ring, where waking the multi handle does
    // not reach it.
    room_.notify_all();
    changed_.notify_all();
    // A completion runs on the worker and may end up here; a thread that joined itself would
    // deadlock.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// The caller holds mutex_. The operation is tried before the end states are looked at, so body
// bytes already in the ring are still delivered after a failure or a stop, and the error shows
// once the ring is empty.
Transfer::Status Transfer::try_op_locked(const Pending& p, DWORD* error) {
    switch (p.op) {
        case Op::Headers:
            if (headers_final_) return Status::Ready;
            break;
        case Op::Available:
            if (ring_used_ > 0 || (finished_ && error_ == 0)) {
                *p.count = static_cast<DWORD>(ring_used_);
                return Status::Ready;
            }
            break;
        case Op::Read:
            // Ready with a count of 0 is the end of the body; it needs a finish without error,
            // since an empty ring alone means more may come.
            if (ring_used_ > 0 || (finished_ && error_ == 0)) {
                std::size_t n = std::min<std::size_t>(p.size, ring_used_);
                // The data may wrap round the end of the ring. With 65536 bytes, the head at 65000
                // and n = 1000, 536 bytes come from the end and 464 from the start, and the head
                // moves to 464.
                std::size_t first = std::min(n, ring_.size() - ring_head_);
                if (n > 0) {
                    std::memcpy(p.buffer, ring_.data() + ring_head_, first);
                    std::memcpy(p.buffer + first, ring_.data(), n - first);
                }
                ring_head_ = (ring_head_ + n) % ring_.size();
                ring_used_ -= n;
                *p.count = static_cast<DWORD>(n);
                if (n > 0) room_.notify_all();
                return Status::Ready;
            }
            break;
        case Op::None:
            return Status::Failed;
    }
    if (finished_) {
        *error = error_ ? error_ : ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return Status::Failed;
    }
    if (stopping_) {
        *error = ERROR_INTERNET_OPERATION_CANCELLED;
        return Status::Failed;
    }
    return Status::NotYet;
}

// Tries the operation at once, and done is not called when that settles it. Otherwise a blocking
// call waits here, a call with a completion is parked for the worker, and one without gets NotYet.
// Just one call can be parked; while it is, another fails with the handle-state error.
Transfer::Status Transfer::run_op(Pending p, bool block, DWORD* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_.op != Op::None) {
        *error = ERROR_INTERNET_INCORRECT_HANDLE_STATE;
        return Status::Failed;
    }
    for (;;) {
        Status st = try_op_locked(p, error);
        if (st != Status::NotYet) return st;
        if (!block) {
            if (!p.done) return Status::NotYet;
            pending_ = std::move(p);
            return Status::Pending;
        }
        // Woken by complete_pending() and stop(); the loop tries again because a wake-up does not
        // promise that this operation can finish.
        changed_.wait(lock);
    }
}

Transfer::Status Transfer::wait_headers(DWORD* error) {
    return run_op(Pending{Op::Headers, nullptr, 0, nullptr, nullptr}, true, error);
}

bool Transfer::headers_ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_final_;
}

std::string Transfer::raw_headers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_headers_;
}

int Transfer::status_code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

Transfer::Status Transfer::available(DWORD* count, bool block, Completion done, DWORD* error) {
    return run_op(Pending{Op::Available, nullptr, 0, count, std::move(done)}, block, error);
}

// When this returns Pending, the worker fills buffer and got later, so both must stay valid until
// the completion runs or stop() has returned.
Transfer::Status Transfer::read(std::uint8_t* buffer, DWORD size, DWORD* got, bool block,
                                Completion done, DWORD* error) {
    return run_op(Pending{Op::Read, buffer, size, got, std::move(done)}, block, error);
}

// Runs on the worker after every change: a pending call that can finish now does so, its
// completion outside the lock (it may call back into the platform).
void Transfer::complete_pending() {
    Completion done;
    bool ok = false;
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Comes before the pending check because blocked callers wait on changed_ without
        // registering in pending_.
        changed_.notify_all();
        if (pending_.op == Op::None) return;
        Status st = try_op_locked(pending_, &error);
        if (st == Status::NotYet) return;
        ok = st == Status::Ready;
        // The slot is emptied before the completion runs, so the completion can start the next
        // read; run_op() would refuse it otherwise.
        done = std::move(pending_.done);
        pending_ = Pending{};
    }
    if (done) done(ok, ok ? 0 : error);
}

// libcurl calls this once the connection is up and before it sends the request. The receive
// time-out starts here, as the connect phase has its own limit.
int Transfer::on_connected(void* self_ptr, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->connected_ = true;
    self->last_activity_ms_ = std::int64_t(GetTickCount64());
    return CURL_PREREQFUNC_OK;
}

// The worker's whole life. Each way out goes through finish(), without which blocked and pending
// callers would wait for ever.
void Transfer::run() {
    // Declared before the easy handle so that it is destroyed after it, the order libcurl asks
    // for.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!multi || !easy) return finish(ERROR_NOT_ENOUGH_MEMORY);

    std::vector<std::string> header_lines = {"Connection: close"};
    header_lines.insert(header_lines.end(), config_.headers.begin(), config_.headers.end());
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& h : header_lines) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (!next) return finish(ERROR_NOT_ENOUGH_MEMORY);
        // The append returns the head of the list, normally the same pointer as before. Without
        // the release, reset() would free the list it has just been given. On a failed append the
        // old list is still owned and gets freed.
        headers.release();
        headers.reset(next);
    }

    const Options& o = config_.options;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, config_.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (!config_.agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, config_.agent.c_str());
    // HEAD needs NOBODY: as a mere custom verb, libcurl would go on to wait for a body that does
    // not come.
    if (config_.verb == "HEAD")
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (config_.verb != "GET")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, config_.verb.c_str());
    // libcurl hands over whatever arrives, so bytes past the Content-Length that come with
    // the body reach the reader instead of being cut off where the header says; the worker
    // itself ends the transfer at that length (on_body), since a server may keep the
    // connection open whatever "Connection: close" asked. A body without a length runs to
    // the end of the connection.
    curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, config_.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A redirect to a scheme outside this list ends in CURLE_UNSUPPORTED_PROTOCOL, which
    // error_from_curl() turns into a redirect error.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, config_.redirect_protocols.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Otherwise a proxy's 200 to CONNECT would reach on_header() and be taken for the final
    // response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!unlimited(o.connect_timeout_ms))
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout_ms));
    // Any other access type sets nothing here, which leaves libcurl's default of taking the proxy
    // from the environment variables.
    if (config_.access_type == INTERNET_OPEN_TYPE_DIRECT) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (config_.access_type == INTERNET_OPEN_TYPE_PROXY) {
        curl_easy_setopt(e, CURLOPT_PROXY, config_.proxy.c_str());
        if (!config_.proxy_bypass.empty())
            curl_easy_setopt(e, CURLOPT_NOPROXY, config_.proxy_bypass.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

    bool stopping;
    {
        // Checking stopping_ and publishing multi_ under one lock leaves no gap: either an earlier
        // stop is seen here, or a later one finds the handle to wake.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping = stopping_;
        if (!stopping) multi_ = multi.get();
    }
    if (stopping) return finish(ERROR_INTERNET_OPERATION_CANCELLED);

    DWORD retries = o.connect_retries;
    CURLcode result = CURLE_OK;
    // One pass per connection attempt, so connect_retries = 2 allows up to three. The per-attempt
    // state is reset first, so that nothing from a failed attempt counts in the next.
    for (;;) {
        connected_ = false;
        received_ = false;
        body_expected_ = -1;
        body_received_ = 0;
        body_complete_ = false;
        last_activity_ms_ = std::int64_t(GetTickCount64());
        curl_multi_add_handle(multi.get(), e);
        int running = 1;
        bool done = false;
        while (!done) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                abort_error_ = ERROR_INTERNET_INTERNAL_ERROR;
                break;
            }
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
                if (msg->msg == CURLMSG_DONE) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (done || running == 0) break;
            // The announced length has arrived though libcurl still sees an open transfer, so
            // there is no DONE message to take a result from.
            if (body_complete_) {
                result = CURLE_OK;
                break;
            }
            if (stop_flag_) {
                abort_error_ = ERROR_INTERNET_OPERATION_CANCELLED;
                break;
            }
            if (connected_) {
                bool have_headers;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    have_headers = headers_final_;
                }
                // Until the final headers are in, the time counts from the connection; after that,
                // from the last body activity. Before the connection, libcurl's connect time-out
                // applies instead.
                DWORD limit = have_headers ? o.data_receive_timeout_ms : o.receive_timeout_ms;
                if (!unlimited(limit) &&
                    std::int64_t(GetTickCount64()) - last_activity_ms_ >= limit) {
                    abort_error_ = ERROR_INTERNET_TIMEOUT;
                    break;
                }
            }
            // Returns early on socket activity or a wake-up from stop(). The cap is there because
            // a silent server causes neither, and the time-outs above must still be checked.
            curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
        }
        curl_multi_remove_handle(multi.get(), e);
        // Retries only when the connection failed and no response line has arrived. A redirect
        // target that refuses is therefore not retried, as the redirect itself set received_.
        if (abort_error_ == 0 && result == CURLE_COULDNT_CONNECT && !received_ && retries > 0 &&
            !stop_flag_) {
            --retries;
            continue;
        }
        break;
    }
    {
        // Must come before the multi handle is destroyed on return, or stop() could wake a dead
        // handle.
        std::lock_guard<std::mutex> lock(mutex_);
        multi_ = nullptr;
    }
    // This goes ahead of libcurl's result: when on_header() refuses a block, libcurl reports just
    // a write error, which would turn into a general aborted connection.
    if (abort_error_) return finish(abort_error_);
    if (stop_flag_) return finish(ERROR_INTERNET_OPERATION_CANCELLED);
    finish(error_from_curl(result, config_.url));
}

// Sets the end state in one step under the lock, then wakes whoever waits. Bytes left in the ring
// stay readable afterwards.
void Transfer::finish(DWORD error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A response without a body is final when the transfer ends well.
        if (!headers_final_ && error == 0 && block_complete_) {
            headers_final_ = true;
            raw_headers_ = block_;
            status_ = block_status_;
        }
        // A transfer that libcurl calls a success but that brought no complete header block has no
        // answer to give, so it becomes a failure.
        if (!headers_final_ && error == 0) error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        finished_ = true;
        error_ = error;
    }
    complete_pending();
}

}  // namespace win32::inet
