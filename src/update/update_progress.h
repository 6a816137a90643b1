// SPDX-License-Identifier: Apache-2.0
// What an update run tells an observer as it goes, for a caller that shows its progress (the
// tool): which server, which file, and why a step failed. Nothing in the library sets an
// observer, so the export prints nothing and does the same with or without one; an observer
// sees only the runs of its own thread, while its scope lasts. The texts are made only when
// an observer is set.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vtapa {

enum class UpdateStep {
    kServers,         // the server list was read: detail names both servers, or why not
    kTrust,           // the trust file: detail how many keys it holds, or why it trusts none
    kStagingFolder,   // the staging folder cannot be made (never reported when it can)
    kFetch,           // one file from the server in use: detail its size, or why not
    kVersion,         // a fetched version file against its record: detail the two versions
    kManifest,        // a fetched file against the signed manifest: detail what matched or not
    kAttemptFailed,   // the attempt ends; the next one starts again at the primary server
    kNothingNewer,    // no version is newer: nothing is fetched or installed
    kInstall,         // one staged file into the data folder, with its checksum
    kVersionRecords,  // the version records: detail which one could not be written
};

struct UpdateEvent {
    UpdateStep step;
    bool ok = true;
    int attempt = 0;     // 1 to 10 in the fetch stage, else 0
    std::string server;  // "host:port" of the server in use (kFetch)
    std::string file;    // the remote name (kFetch, kVersion) or the data file's name
    std::string detail;  // what came of it, or why it failed
    bool newer = false;  // kVersion: the fetched version is newer than the record
};

using UpdateObserver = std::function<void(const UpdateEvent&)>;

// Sets the observer of the update runs of this thread while it lives.
class UpdateObserverScope {
  public:
    explicit UpdateObserverScope(UpdateObserver observer);
    ~UpdateObserverScope();
    UpdateObserverScope(const UpdateObserverScope&) = delete;
    UpdateObserverScope& operator=(const UpdateObserverScope&) = delete;

  private:
    UpdateObserver previous_;
};

bool update_observed();
void tell_update_observer(const UpdateEvent& event);

// Tells this thread's observer the event that make() builds; without an observer make() is
// not called, so a run nobody observes builds no text.
template <typename Make>
void report_update(Make make) {
    if (update_observed()) tell_update_observer(make());
}

// Why the last download_fetch of this thread failed, noted by the fetch as it gives up.
enum class FetchFailure {
    kNone,
    kNotConnected,  // no connection, event or output file to fetch with
    kRequest,       // the request could not be opened
    kSend,          // the request could not be sent
    kNoAnswer,      // no answer within the wait
    kNoHeaders,     // the answer has no headers
    kStatus,        // the status is not 200 (or the answer is not HTTP)
    kTooLarge,      // the announced length is above what a fetch takes
    kNoLength,      // a body without a positive Content-Length
    kOverLength,    // more body than the Content-Length announced
    kShort,         // less body than the Content-Length announced
    kStalled,       // the body stopped within a wait
    kTooSlow,       // the body falls behind the pace a fetch requires
    kWrite,         // the body could not be written to the staged file
    kCancelled,     // cancelled by the caller
};
// status: the HTTP status of kStatus (0 or less: not an HTTP answer).
void note_fetch_failure(FetchFailure why, int status = 0);
void clear_fetch_failure();
// The last noted failure in words ("the server answered HTTP 404").
std::string last_fetch_failure_text();

}  // namespace vtapa
