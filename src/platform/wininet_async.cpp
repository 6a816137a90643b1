// SPDX-License-Identifier: Apache-2.0
// Connections and requests made in steps: connect, open the request, send it. In an
// asynchronous session the send completes on the request's worker, through the callback.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/wininet_internal.h"

namespace win32 {

using namespace inet;

namespace {

// The limit is inclusive: plain_host takes 255 characters and refuses 256.
constexpr std::size_t kMaxHost = 255;
// Compared with the path after HttpOpenRequestA has added any missing leading slash, so that slash
// counts too.
constexpr std::size_t kMaxObject = 64 * 1024;

// A host name, an IPv4 address or a bare IPv6 address: nothing that could change which
// server the URL built from it names.
bool plain_host(const char* host) {
    if (!host || !*host || std::strlen(host) > kMaxHost) return false;
    // One colon anywhere switches the whole text to the address alphabet of hex digits, colons and
    // dots. "::1" passes, while "example.com:80" fails at its 'x', so a port cannot be slipped in
    // behind a name.
    bool colon = std::strchr(host, ':') != nullptr;
    for (const char* p = host; *p; ++p) {
        // The cast matters: passing a negative char to the cctype functions is undefined.
        auto c = static_cast<unsigned char>(*p);
        if (colon ? !(std::isxdigit(c) || c == ':' || c == '.')
                  : !(std::isalnum(c) || c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}

// Guards the verb, which stands first on the request line: a blank or line break in it would end
// the verb early. "M-SEARCH" passes, "GET /x" does not.
bool plain_token(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_') return false;
    return true;
}

}  // namespace

namespace inet {

// The callback is copied under the lock when the operation begins, so a later
// InternetSetStatusCallback affects later operations and not this one.
Transfer::Completion completion_for(HINTERNET request, Request& r) {
    INTERNET_STATUS_CALLBACK callback;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        callback = r.callback;
    }
    std::uintptr_t context = r.context;
    if (!callback || callback == INTERNET_INVALID_STATUS_CALLBACK || context == 0)
        return [](bool, DWORD) {};
    return [request, context, callback](bool ok, DWORD error) {
        // The result lives on this stack frame, so the callback may use it only until it returns.
        // Success gives {1, 0}, and a failure gives {0, error}.
        INTERNET_ASYNC_RESULT result{ok ? 1u : 0u, ok ? 0u : error};
        callback(request, context, INTERNET_STATUS_REQUEST_COMPLETE, &result, sizeof result);
    };
}

}  // namespace inet

// Only records where requests will go; no network traffic happens here. The unnamed parameters are
// ignored.
HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR, LPCSTR,
                           DWORD service, DWORD, std::uintptr_t context) {
    auto s = find_as<Session>(session, Kind::Session);
    if (!s) return nullptr;
    if (service != INTERNET_SERVICE_HTTP) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!plain_host(server)) {
        ::SetLastError(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    auto c = std::make_shared<Connection>();
    // Shared ownership keeps the session object alive for this connection even after the session's
    // own handle is closed.
    c->session = s;
    c->host = server;
    // Port 0 has to be replaced here because HttpOpenRequestA writes the number into the URL as it
    // stands.
    c->port = port ? port : INTERNET_DEFAULT_HTTP_PORT;
    c->context = context;
    {
        // Options and callback are copied under the session's lock, so later changes to the
        // session do not reach this connection.
        std::lock_guard<std::mutex> lock(s->mutex);
        c->options = s->options;
        c->callback = s->callback;
    }
    return register_handle(std::move(c));
}

HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR,
                           LPCSTR referrer, LPCSTR* accept_types, DWORD flags,
                           std::uintptr_t context) {
    auto c = find_as<Connection>(connection, Kind::Connection);
    if (!c) return nullptr;
    std::string method = verb && *verb ? verb : "GET";
    std::string path = object && *object ? object : "/";
    // Without the slash the path would run into the port: "index.html" on port 80 would give
    // ":80index.html".
    if (path.front() != '/') path.insert(path.begin(), '/');
    if (!plain_token(method.c_str()) || path.size() > kMaxObject || !plain_url_text(path.c_str())) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    std::string scheme = (flags & INTERNET_FLAG_SECURE) ? "https" : "http";
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 8080 becomes "[::1]:8080".
    std::string host = c->host.find(':') != std::string::npos ? "[" + c->host + "]" : c->host;
    auto r =
        new_request(c->session, *c, scheme + "://" + host + ":" + std::to_string(c->port) + path,
                    scheme, flags, context);
    TransferConfig& t = r->config;
    t.verb = method;
    // The same check that fits text for a URL also keeps line breaks out of the header. Failing
    // here just drops the request, which has no handle yet.
    if (referrer && *referrer) {
        if (!plain_url_text(referrer)) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        t.headers.push_back(std::string("Referer: ") + referrer);
    }
    if (accept_types) {
        std::string accept;
        // The array ends at a null pointer. {"text/html", "image/png"} gives "Accept: text/html,
        // image/png"; an empty entry, or one holding a blank, fails the whole call.
        for (LPCSTR* a = accept_types; *a; ++a) {
            if (!plain_url_text(*a)) {
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            if (!accept.empty()) accept += ", ";
            accept += *a;
        }
        if (!accept.empty()) t.headers.push_back("Accept: " + accept);
    }
    // Registering comes last, so none of the failures above leaves an entry in the handle table.
    return register_handle(std::move(r));
}

BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headers_length, LPVOID,
                      DWORD optional_length) {
    auto r = find_as<Request>(request, Kind::Request);
    if (!r) return FALSE;
    // Requests carry no body here.
    if (optional_length != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Works on a copy, so headers given to this call, even when they are refused halfway, leave
    // the request's own configuration as it was.
    TransferConfig config = r->config;
    if (!split_headers(headers, headers_length, &config.headers)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The atomic exchange lets one caller through even if two threads send at once. It follows the
    // argument checks, so a send refused for bad headers does not use up the request.
    if (r->sent.exchange(true)) {
        ::SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return FALSE;
    }
    Transfer* transfer;
    {
        // answered() and InternetCloseHandle read this pointer under the same lock. The raw copy
        // stays good after unlocking because r holds the request and the transfer is created only
        // once.
        std::lock_guard<std::mutex> lock(r->mutex);
        r->transfer = std::make_unique<Transfer>(std::move(config));
        transfer = r->transfer.get();
    }
    // FALSE with ERROR_IO_PENDING means the send has started. The callback runs on the worker and
    // may fire before this call returns.
    if (r->async) {
        transfer->start(completion_for(request, *r));
        ::SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // With no completion to run, the calling thread itself waits for the headers and reports the
    // failure.
    transfer->start(nullptr);
    DWORD error = 0;
    if (transfer->wait_headers(&error) != Transfer::Status::Ready) {
        ::SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

}  // namespace win32
