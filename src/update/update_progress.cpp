// SPDX-License-Identifier: Apache-2.0
#include "update/update_progress.h"

#include <utility>

namespace vtapa {
namespace {

// Keeps two slots per thread, the current observer and the last fetch failure, so runs on
// different threads never mix. A scope swaps its observer in and later puts the outer one back,
// and events go straight to whichever is set. A noted failure stays until the next note or a
// clear, and is put into words only on request.
thread_local UpdateObserver observer;

struct FetchNote {
    FetchFailure why = FetchFailure::kNone;
    int status = 0;
};
thread_local FetchNote last_fetch;

}  // namespace

// The outer observer is saved before the body overwrites the slot, which lets scopes nest.
UpdateObserverScope::UpdateObserverScope(UpdateObserver o) : previous_(std::move(observer)) {
    observer = std::move(o);
}

// Scopes must end in reverse order on the thread that made them, or the wrong observer returns.
UpdateObserverScope::~UpdateObserverScope() {
    observer = std::move(previous_);
}

bool update_observed() {
    return static_cast<bool>(observer);
}

void tell_update_observer(const UpdateEvent& event) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (observer) observer(event);
}

void note_fetch_failure(FetchFailure why, int status) {
    // Both fields are replaced, so an earlier 404 cannot linger beside a new reason.
    last_fetch = {why, status};
}

void clear_fetch_failure() {
    last_fetch = {};
}

std::string last_fetch_failure_text() {
    switch (last_fetch.why) {
        case FetchFailure::kNone:
            return "the fetch failed";
        case FetchFailure::kNotConnected:
            return "there is no connection to fetch with";
        case FetchFailure::kRequest:
            return "the request could not be opened";
        case FetchFailure::kSend:
            return "the request could not be sent";
        case FetchFailure::kNoAnswer:
            return "no answer within the wait (the server cannot be reached, or is silent)";
        case FetchFailure::kNoHeaders:
            return "the answer has no headers";
        case FetchFailure::kStatus:
            return last_fetch.status > 0
                       ? "the server answered HTTP " + std::to_string(last_fetch.status)
                       : std::string("the answer is not HTTP");
        case FetchFailure::kTooLarge:
            return "the file is announced larger than a fetch takes";
        case FetchFailure::kNoLength:
            return "the answer has no positive Content-Length";
        case FetchFailure::kOverLength:
            return "the body is longer than its Content-Length";
        case FetchFailure::kShort:
            return "the body is shorter than its Content-Length";
        case FetchFailure::kStalled:
            return "the body stopped arriving";
        case FetchFailure::kTooSlow:
            return "the body arrives too slowly";
        case FetchFailure::kWrite:
            return "the staged file could not be written";
        case FetchFailure::kCancelled:
            return "the fetch was cancelled";
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return "the fetch failed";
}

}  // namespace vtapa
