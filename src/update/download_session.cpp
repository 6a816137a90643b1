// SPDX-License-Identifier: Apache-2.0
// The download session: connect, fetch, disconnect and close over asynchronous WinINet.
// Every call that reports ERROR_IO_PENDING is followed by waits of one slice on the
// completion event, at most as many as the wait rounds; a request that fails completes with
// a zero result, which the callback ignores, so the waiting side sees it as a time-out.
#include "update/download_session.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "update/http_response.h"
#include "update/update_progress.h"

namespace vtapa {

using namespace win32;

namespace {

constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kHeaderBuffer = 4096;
// The largest body a fetch takes: four times the largest data file the library reads (the
// 4 MiB of the check table). A declared length above it is refused before the body is read.
constexpr int kMaxBody = 16 << 20;

struct RequestCloser {
    void operator()(void* h) const { InternetCloseHandle(h); }
};
using RequestHandle = std::unique_ptr<void, RequestCloser>;

bool cancelled(TransferControl* control) {
    if (!control || !control->lock) return false;
    std::lock_guard<std::mutex> hold(*control->lock);
    return control->cancel != 0;
}

void progress(TransferControl* control, std::int32_t done, std::int32_t expected) {
    if (control && control->progress) control->progress(done, expected, control->user);
}

// Notes why a fetch gives up, for an observer of the update run, and gives its -1.
int fetch_failed(FetchFailure why, int status = 0) {
    note_fetch_failure(why, status);
    return -1;
}

enum class Wait { Signalled, Spent, Cancelled };

// Waits slice by slice on the event until it is signalled (then resets it) or the budget is
// spent; the cancel flag is read before each wait.
Wait wait_for_completion(DownloadSession* s, int* budget, DWORD slice, TransferControl* control) {
    while (*budget > 0) {
        if (cancelled(control)) return Wait::Cancelled;
        --*budget;
        if (WaitForSingleObject(s->completion_event, slice) == WAIT_OBJECT_0) {
            ResetEvent(s->completion_event);
            return Wait::Signalled;
        }
    }
    return Wait::Spent;
}

FetchFailure stopped(Wait w) {
    return w == Wait::Cancelled ? FetchFailure::kCancelled : FetchFailure::kStalled;
}

}  // namespace

void CALLBACK download_status_callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                       DWORD) {
    if (status != INTERNET_STATUS_REQUEST_COMPLETE || !info || !context) return;
    const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
    if (result->dwResult == 0) return;
    auto* s = reinterpret_cast<DownloadSession*>(context);
    s->completed = 1;
    SetEvent(s->completion_event);
}

int download_initialise(DownloadSession* s) {
    s->internet = nullptr;
    s->connection = nullptr;
    s->previous_callback = nullptr;
    s->completion_event = nullptr;
    s->completed = 0;
    return 0;
}

int download_connect(DownloadSession* s, const char* host, std::uint16_t port) {
    if (s->connection || s->internet || s->completion_event) download_close(s);
    s->completion_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!s->completion_event) return -1;
    std::string agent = client_agent();
    s->internet = InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr,
                                INTERNET_FLAG_ASYNC);
    if (!s->internet) return -1;
    INTERNET_STATUS_CALLBACK previous =
        InternetSetStatusCallback(s->internet, download_status_callback);
    if (previous == INTERNET_INVALID_STATUS_CALLBACK) return -1;
    s->previous_callback = previous;
    s->connection = InternetConnectA(s->internet, host, port, nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, reinterpret_cast<std::uintptr_t>(s));
    if (s->connection || GetLastError() == ERROR_IO_PENDING) return 0;
    return -1;
}

int download_fetch(DownloadSession* s, std::uint16_t port, const char* object, unsigned timeout,
                   int retries, AtomicFile* out, int* bytes, TransferControl* control) {
    *bytes = 0;
    clear_fetch_failure();
    if (!s->connection || !s->completion_event || !out)
        return fetch_failed(FetchFailure::kNotConnected);
    const DWORD slice = timeout / 1000;
    const int rounds = retries > 0 ? retries * 5 : 0;
    const auto context = reinterpret_cast<std::uintptr_t>(s);
    const DWORD flags = kRequestFlags | (port == 443 ? INTERNET_FLAG_SECURE : 0);

    // 1. Open the request; a pending open is tried again after a slice.
    RequestHandle request;
    for (int attempt = 0; attempt < rounds; ++attempt) {
        if (cancelled(control)) return fetch_failed(FetchFailure::kCancelled);
        request.reset(HttpOpenRequestA(s->connection, "GET", object, nullptr, nullptr, nullptr,
                                       flags, context));
        if (request) break;
        if (GetLastError() != ERROR_IO_PENDING) return fetch_failed(FetchFailure::kRequest);
        Sleep(slice);
    }
    if (!request) return fetch_failed(FetchFailure::kRequest);

    // 2., 3. Send and wait for the completion, whether the send finished at once or pends.
    if (!HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0) &&
        GetLastError() != ERROR_IO_PENDING)
        return fetch_failed(FetchFailure::kSend);
    bool signalled = false;
    for (int i = 0; i < rounds && !signalled; ++i) {
        if (cancelled(control)) return fetch_failed(FetchFailure::kCancelled);
        signalled = WaitForSingleObject(s->completion_event, slice) == WAIT_OBJECT_0;
    }
    ResetEvent(s->completion_event);
    if (!signalled) return fetch_failed(FetchFailure::kNoAnswer);

    // 4. The status and the Content-Length from the raw headers.
    char headers[kHeaderBuffer] = {};
    DWORD length = kHeaderBuffer - 1;
    if (!HttpQueryInfoA(request.get(), HTTP_QUERY_RAW_HEADERS_CRLF, headers, &length, nullptr) ||
        length == 0)
        return fetch_failed(FetchFailure::kNoHeaders);
    int content_length = -1;
    const auto block =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(headers),
                                      std::min<std::size_t>(length, sizeof headers - 1));
    const int status = parse_response_header(block, &content_length, nullptr, nullptr, nullptr);
    if (status != 200) return fetch_failed(FetchFailure::kStatus, status);

    // 5., 6. The body, chunk by chunk, each written and flushed at once.
    progress(control, 0, content_length);
    if (content_length > kMaxBody) return fetch_failed(FetchFailure::kTooLarge);
    // Every wait below is bounded, but a server that trickles its body a byte at a time
    // would never exhaust one. So the body must also keep pace: one chunk per wait budget on
    // average (about 900 bytes a second with the update's values), or the fetch fails.
    const ULONGLONG body_start = GetTickCount64();
    const long long pace_ms = std::max(static_cast<long long>(rounds) * slice, 1000LL);
    auto too_slow = [&](long long done) {
        const auto spent = static_cast<long long>(GetTickCount64() - body_start);
        return spent > (done / static_cast<long long>(kChunk) + 1) * pace_ms;
    };
    std::uint8_t chunk[kChunk];
    long long total = 0;
    for (;;) {
        if (cancelled(control)) return fetch_failed(FetchFailure::kCancelled);
        DWORD available = 0;
        int query_budget = rounds;
        if (!InternetQueryDataAvailable(request.get(), &available, 0, 0)) {
            if (GetLastError() != ERROR_IO_PENDING) return fetch_failed(FetchFailure::kStalled);
            if (Wait w = wait_for_completion(s, &query_budget, slice, control);
                w != Wait::Signalled)
                return fetch_failed(stopped(w));
        }
        if (available == 0) break;

        int read_budget = rounds;
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, kChunk));
        if (!InternetReadFile(request.get(), chunk, want, &got)) {
            if (GetLastError() != ERROR_IO_PENDING) return fetch_failed(FetchFailure::kStalled);
            if (Wait w = wait_for_completion(s, &read_budget, slice, control); w != Wait::Signalled)
                return fetch_failed(stopped(w));
        }
        if (got > 0) {
            *bytes += static_cast<int>(got);
            total += got;
            progress(control, *bytes, content_length);
            // Unbuffered: each chunk is in the file once written.
            if (!out->write(std::span<const std::uint8_t>(chunk, got)))
                return fetch_failed(FetchFailure::kWrite);
            // A body without a positive length, or past it, can no longer make the fetch
            // succeed: reading on would only let the server send without end.
            if (content_length <= 0) return fetch_failed(FetchFailure::kNoLength);
            if (total > content_length) return fetch_failed(FetchFailure::kOverLength);
            Sleep(slice);
        } else {
            if (content_length <= 0) return fetch_failed(FetchFailure::kNoLength);
            --read_budget;
            Sleep(slice);
            if (read_budget <= 0) return fetch_failed(FetchFailure::kStalled);
        }
        if (too_slow(total)) return fetch_failed(FetchFailure::kTooSlow);
    }

    // 7. Complete only when the body is exactly as long as announced.
    if (content_length <= 0) return fetch_failed(FetchFailure::kNoLength);
    return total == content_length ? 0 : fetch_failed(FetchFailure::kShort);
}

int download_disconnect(DownloadSession* s) {
    if (s->internet) {
        InternetSetStatusCallback(s->internet, nullptr);
        s->previous_callback = nullptr;
    }
    if (s->connection) {
        InternetCloseHandle(s->connection);
        s->connection = nullptr;
    }
    return 0;
}

void download_close(DownloadSession* s) {
    s->previous_callback = nullptr;
    if (s->connection) {
        InternetCloseHandle(s->connection);
        s->connection = nullptr;
    }
    if (s->internet) {
        InternetCloseHandle(s->internet);
        s->internet = nullptr;
    }
    if (s->completion_event) {
        CloseHandle(s->completion_event);
        s->completion_event = nullptr;
    }
    s->completed = 0;
}

}  // namespace vtapa
