// SPDX-License-Identifier: Apache-2.0
// Internals of the WinINet stand-in shared by its files: the handle objects behind HINTERNET
// and the transfer that drives one libcurl request on a worker thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/wininet.h"

namespace win32::inet {

// Time-outs in milliseconds (0 or 0xFFFFFFFF: no time-out) and connect retries, with the
// values a session starts with.
struct Options {
    DWORD connect_timeout_ms = 60000;
    DWORD receive_timeout_ms = 30000;       // from the request until the response's headers
    DWORD data_receive_timeout_ms = 30000;  // between two pieces of the body
    DWORD send_timeout_ms = 30000;
    DWORD data_send_timeout_ms = 30000;
    DWORD connect_retries = 5;
};

struct TransferConfig {
    std::string url;  // http:// or https://, checked by the caller
    std::string verb = "GET";
    std::string agent;
    std::vector<std::string> headers;  // "Name: value", added to the request
    DWORD access_type = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;         // INTERNET_OPEN_TYPE_PROXY
    std::string proxy_bypass;  // INTERNET_OPEN_TYPE_PROXY
    Options options;
    bool follow_redirects = true;
    std::string redirect_protocols;  // "http", "https" or "http,https"
};

// One request on its own worker thread. The body goes through a bounded ring: when the
// consumer does not read, the worker stops reading from the network, so memory stays bounded
// whatever the server sends. Every wait of the worker is bounded by the time-outs, and stop()
// ends it promptly.
class Transfer {
  public:
    // ok is false with a WinINet error on failure.
    using Completion = std::function<void(bool ok, DWORD error)>;

    enum class Status { Ready, Failed, NotYet, Pending };

    explicit Transfer(TransferConfig config);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the worker. A completion given here runs on the worker once the final response's
    // headers are in or the transfer failed (the asynchronous send).
    void start(Completion on_headers);
    // Ends the worker and drops a pending completion; none runs after stop() returns.
    void stop();

    // Blocks until the final headers are in (Ready) or the transfer failed (Failed, *error).
    Status wait_headers(DWORD* error);
    // The final response's header block (CR LF lines, empty line at the end) and status.
    bool headers_ready() const;
    std::string raw_headers() const;
    int status_code() const;

    // Bytes that can be read now (0 at the end of the body). block waits for them;
    // otherwise, with a completion, a call that cannot finish now is left pending: *count is
    // written on the worker, then done runs there.
    Status available(DWORD* count, bool block, Completion done, DWORD* error);
    // Up to size bytes of the body; 0 at its end. The same modes as available().
    Status read(std::uint8_t* buffer, DWORD size, DWORD* got, bool block, Completion done,
                DWORD* error);

  private:
    enum class Op { None, Headers, Available, Read };
    struct Pending {
        Op op = Op::None;
        std::uint8_t* buffer = nullptr;
        DWORD size = 0;
        DWORD* count = nullptr;
        Completion done;
    };

    Status try_op_locked(const Pending& p, DWORD* error);
    Status run_op(Pending p, bool block, DWORD* error);
    void complete_pending();
    void run();
    void finish(DWORD error);
    void expect_body_of_final_block();

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
    static int on_connected(void* self, char*, char*, int, int);

    const TransferConfig config_;
    std::thread worker_;
    void* multi_ = nullptr;  // CURLM*, for waking the worker

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // consumer side: headers, bytes, end
    std::condition_variable room_;     // worker side: room in the ring, stop
    bool stopping_ = false;
    bool headers_final_ = false;
    bool finished_ = false;
    DWORD error_ = 0;
    std::string raw_headers_;
    int status_ = 0;
    std::vector<std::uint8_t> ring_;
    std::size_t ring_head_ = 0;
    std::size_t ring_used_ = 0;
    Pending pending_;

    // Worker-only state.
    std::string block_;  // header block of the response being received
    int block_status_ = 0;
    bool block_complete_ = false;
    bool block_location_ = false;
    bool connected_ = false;
    bool received_ = false;
    // The final response's body: its Content-Length (-1 when it runs to the end of the
    // connection), the bytes taken so far, and whether that length has been reached.
    std::int64_t body_expected_ = -1;
    std::int64_t body_received_ = 0;
    bool body_complete_ = false;
    DWORD abort_error_ = 0;
    std::int64_t last_activity_ms_ = 0;
    std::atomic<bool> stop_flag_{false};
};

enum class Kind { Session, Connection, Request };

struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    const Kind kind;
    std::mutex mutex;  // guards options and callback
    Options options;
    INTERNET_STATUS_CALLBACK callback = nullptr;
};

struct Session : Handle {
    Session() : Handle(Kind::Session) {}
    std::string agent;
    DWORD access_type = INTERNET_OPEN_TYPE_PRECONFIG;
    std::string proxy;
    std::string proxy_bypass;
    bool async = false;
};

struct Connection : Handle {
    Connection() : Handle(Kind::Connection) {}
    std::shared_ptr<Session> session;
    std::string host;  // checked: a name or an address, nothing that changes the URL
    INTERNET_PORT port = 0;
    std::uintptr_t context = 0;
};

struct Request : Handle {
    Request() : Handle(Kind::Request) {}
    ~Request() override;
    std::shared_ptr<Session> session;
    std::uintptr_t context = 0;
    bool async = false;
    TransferConfig config;
    std::unique_ptr<Transfer> transfer;  // made by the send
    std::atomic<bool> sent{false};
};

// The handle table: a value that is not a live handle of the wanted kind gives null (and
// the caller fails with ERROR_INVALID_HANDLE or ERROR_INTERNET_INCORRECT_HANDLE_TYPE).
HINTERNET register_handle(std::shared_ptr<Handle> handle);
std::shared_ptr<Handle> find_handle(HINTERNET handle);
std::shared_ptr<Handle> take_handle(HINTERNET handle);
template <class T>
std::shared_ptr<T> find_as(HINTERNET handle, Kind kind) {
    auto h = find_handle(handle);
    if (!h) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (h->kind != kind) {
        ::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(h);
}

// A URL text fit to hand to libcurl: printable ASCII without blanks.
bool plain_url_text(const char* text);
// The extra request headers of a call (CR LF separated; length -1: up to the NUL), each
// checked to hold no line break of its own.
bool split_headers(const char* headers, DWORD length, std::vector<std::string>* out);
// Pragma and cache headers for the request flags.
void add_cache_headers(DWORD flags, std::vector<std::string>* out);
// The schemes a redirect from scheme ("http" or "https") may lead to under the flags.
std::string redirect_protocols(const std::string& scheme, DWORD flags);
// A request of session for url (whose scheme is given), with the options and callback of
// the handle it is opened from (the session itself or one of its connections), and the
// redirects and cache headers its flags ask for.
std::shared_ptr<Request> new_request(const std::shared_ptr<Session>& session, Handle& from,
                                     std::string url, const std::string& scheme, DWORD flags,
                                     std::uintptr_t context);
// The completion of an asynchronous call: INTERNET_STATUS_REQUEST_COMPLETE to the request's
// callback, unless it has none or its context value is 0.
Transfer::Completion completion_for(HINTERNET request, Request& r);

}  // namespace win32::inet
