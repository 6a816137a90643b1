// SPDX-License-Identifier: Apache-2.0
// What the WinINet stand-in's files share (wininet_internal.h): the handle table, the
// request's headers and redirects, and the calls that work on every kind of handle:
// sessions, options, status callbacks, closing.
#include "platform/wininet_internal.h"

#include <cstring>
#include <unordered_map>

#include "base/bytes.h"
#include "base/cursor.h"

namespace win32::inet {
namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<Handle*, std::shared_ptr<Handle>> handles;
};

// Destroyed with the library, so unloading it leaves nothing behind; every request's worker
// is joined when its handle is closed, within the call that opened it.
Table& table() {
    static Table t;
    return t;
}

bool header_text(std::string_view line) {
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
    return true;
}

}  // namespace

Request::~Request() {
    if (transfer) transfer->stop();
}

HINTERNET register_handle(std::shared_ptr<Handle> handle) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Handle* key = handle.get();
    t.handles.emplace(key, std::move(handle));
    return key;
}

std::shared_ptr<Handle> find_handle(HINTERNET handle) {
    if (!handle) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handles.find(static_cast<Handle*>(handle));
    return it == t.handles.end() ? nullptr : it->second;
}

std::shared_ptr<Handle> take_handle(HINTERNET handle) {
    if (!handle) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handles.find(static_cast<Handle*>(handle));
    if (it == t.handles.end()) return nullptr;
    auto h = std::move(it->second);
    t.handles.erase(it);
    return h;
}

bool plain_url_text(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
}

bool split_headers(const char* headers, DWORD length, std::vector<std::string>* out) {
    if (!headers) return true;
    std::size_t n = length == 0xFFFFFFFFu ? std::strlen(headers) : length;
    vtapa::Cursor lines(vtapa::as_bytes(std::string_view(headers, n)));
    while (const std::optional<std::string_view> line = lines.token("\r\n")) {
        if (!header_text(*line) || line->find(':') == std::string_view::npos ||
            line->front() == ':')
            return false;
        out->emplace_back(*line);
    }
    return true;
}

void add_cache_headers(DWORD flags, std::vector<std::string>* out) {
    if (flags & INTERNET_FLAG_PRAGMA_NOCACHE) out->emplace_back("Pragma: no-cache");
    if (flags & INTERNET_FLAG_RELOAD) out->emplace_back("Cache-Control: no-cache");
}

std::string redirect_protocols(const std::string& scheme, DWORD flags) {
    bool to_http = scheme == "http" || (flags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP);
    bool to_https = scheme == "https" || (flags & INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS);
    if (to_http && to_https) return "http,https";
    return to_http ? "http" : "https";
}

std::shared_ptr<Request> new_request(const std::shared_ptr<Session>& session, Handle& from,
                                     std::string url, const std::string& scheme, DWORD flags,
                                     std::uintptr_t context) {
    auto r = std::make_shared<Request>();
    r->session = session;
    r->context = context;
    r->async = session->async;
    TransferConfig& t = r->config;
    t.url = std::move(url);
    t.agent = session->agent;
    t.access_type = session->access_type;
    t.proxy = session->proxy;
    t.proxy_bypass = session->proxy_bypass;
    {
        std::lock_guard<std::mutex> lock(from.mutex);
        t.options = from.options;
        r->options = from.options;
        r->callback = from.callback;
    }
    t.follow_redirects = (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
    t.redirect_protocols = redirect_protocols(scheme, flags);
    add_cache_headers(flags, &t.headers);
    return r;
}

}  // namespace win32::inet

namespace win32 {

using namespace inet;

HINTERNET InternetOpenA(LPCSTR agent, DWORD access_type, LPCSTR proxy, LPCSTR proxy_bypass,
                        DWORD flags) {
    // 4 is the preconfigured setting without automatic proxy discovery, which we lack anyway.
    if (access_type == 4) access_type = INTERNET_OPEN_TYPE_PRECONFIG;
    if (access_type != INTERNET_OPEN_TYPE_PRECONFIG && access_type != INTERNET_OPEN_TYPE_DIRECT &&
        access_type != INTERNET_OPEN_TYPE_PROXY) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto s = std::make_shared<Session>();
    s->agent = agent ? agent : "";
    if (!header_text(s->agent)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    s->access_type = access_type;
    if (access_type == INTERNET_OPEN_TYPE_PROXY) {
        if (!plain_url_text(proxy)) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        s->proxy = proxy;
        if (proxy_bypass && plain_url_text(proxy_bypass)) s->proxy_bypass = proxy_bypass;
    }
    s->async = (flags & INTERNET_FLAG_ASYNC) != 0;
    return register_handle(std::move(s));
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD buffer_length) {
    auto h = find_handle(handle);
    if (!h) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD* field = nullptr;
    switch (option) {
        case INTERNET_OPTION_CONNECT_TIMEOUT:
            field = &h->options.connect_timeout_ms;
            break;
        case INTERNET_OPTION_CONNECT_RETRIES:
            field = &h->options.connect_retries;
            break;
        case INTERNET_OPTION_SEND_TIMEOUT:
            field = &h->options.send_timeout_ms;
            break;
        case INTERNET_OPTION_RECEIVE_TIMEOUT:
            field = &h->options.receive_timeout_ms;
            break;
        case INTERNET_OPTION_DATA_SEND_TIMEOUT:
            field = &h->options.data_send_timeout_ms;
            break;
        case INTERNET_OPTION_DATA_RECEIVE_TIMEOUT:
            field = &h->options.data_receive_timeout_ms;
            break;
        default:
            ::SetLastError(ERROR_INTERNET_INVALID_OPTION);
            return FALSE;
    }
    if (!buffer || buffer_length < sizeof(DWORD)) {
        ::SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
        return FALSE;
    }
    DWORD value;
    std::memcpy(&value, buffer, sizeof value);
    std::lock_guard<std::mutex> lock(h->mutex);
    *field = value;
    return TRUE;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle,
                                                   INTERNET_STATUS_CALLBACK callback) {
    auto h = find_handle(handle);
    if (!h) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return INTERNET_INVALID_STATUS_CALLBACK;
    }
    std::lock_guard<std::mutex> lock(h->mutex);
    INTERNET_STATUS_CALLBACK previous = h->callback;
    h->callback = callback;
    return previous;
}

BOOL InternetCloseHandle(HINTERNET handle) {
    auto h = take_handle(handle);
    if (!h) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Stop the transfer here, not when the last user lets go of the object, so that no
    // callback runs after the close.
    if (h->kind == Kind::Request) {
        auto* r = static_cast<Request*>(h.get());
        Transfer* t;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            t = r->transfer.get();
        }
        if (t) t->stop();
    }
    return TRUE;
}

}  // namespace win32
