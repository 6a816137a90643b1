// SPDX-License-Identifier: Apache-2.0
// The download session of the update: one file at a time from an update server, over an
// asynchronous WinINet session whose status callback signals one event.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/file_layer.h"
#include "platform/win32.h"

namespace vtapa {

inline constexpr const char* kFallbackAgent = "vantorell 2.0.6";

// Owned by the caller; the session owns the handles in it. All empty after initialise.
struct DownloadSession {
    win32::HINTERNET internet = nullptr;
    win32::HINTERNET connection = nullptr;
    win32::INTERNET_STATUS_CALLBACK previous_callback = nullptr;
    HANDLE completion_event = nullptr;       // manual reset
    std::atomic<std::int32_t> completed{0};  // set by the status callback
};

// Optional control of a fetch from another thread. The cancel flag is read under the lock,
// so the other thread sets it under the same one; without a lock a fetch is never
// cancelled. The progress callback runs on the fetching thread.
struct TransferControl {
    std::mutex* lock = nullptr;
    std::int32_t cancel = 0;
    std::uint32_t reserved = 0;  // not read by the download
    void (*progress)(std::int32_t done, std::int32_t expected, std::uintptr_t user) = nullptr;
    std::uintptr_t user = 0;
};

// 0; all fields cleared.
int download_initialise(DownloadSession* s);
// Releases what an earlier connect left, then makes the event, the asynchronous session with
// the client description as agent, the callback and the connection. 0 or -1.
int download_connect(DownloadSession* s, const char* host, std::uint16_t port);
// GETs object (beginning with "/") from the connected host, TLS when port is 443, and writes
// the body to out, which the caller commits or drops. timeout / 1000 is the wait slice in ms,
// retries * 5 the wait rounds of each pending phase. 0 when the whole body arrived with a positive
// Content-Length equal to its size and was written, -1 otherwise (part of it may be in out). bytes
// counts what was read. A fetch that cannot succeed ends early: a Content-Length above 16 MiB
// before the body, a body without a positive length or past it after the chunk that shows it, and a
// body that falls behind one chunk (4096 bytes) per wait budget (wait rounds x slice, at least 1
// s).
int download_fetch(DownloadSession* s, std::uint16_t port, const char* object, unsigned timeout,
                   int retries, AtomicFile* out, int* bytes, TransferControl* control);
// Takes the callback away and closes the connection; the session handle and the event stay.
// 0.
int download_disconnect(DownloadSession* s);
// Releases everything.
void download_close(DownloadSession* s);

// The status callback: a request that completed with a non-zero result sets the completed
// flag and signals the event of the session its context value points at.
void download_status_callback(win32::HINTERNET handle, std::uintptr_t context, DWORD status,
                              LPVOID info, DWORD info_length);

// The client description sent as user agent: "Vantorell; " then "<file> <version>; " for
// "ktvt32.dll", "vtapa.dll", "ktupdate.exe", then "Windows M.m.b;"; empty when it would not
// fit. client_agent() falls back to "vantorell 2.0.6" for an empty text.
struct ModuleVersion {
    const char* file;
    std::string version;  // empty when it could not be read
};
std::string format_client_description(const ModuleVersion (&modules)[3], std::string_view os);
std::string build_client_description();
std::string client_agent();

}  // namespace vtapa
