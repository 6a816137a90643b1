// SPDX-License-Identifier: Apache-2.0
// The update run: fetch the version files and the newer data files into the staging folder,
// install them into the data folder with their checksums, then write the version records.
// Nothing reaches the data folder before every new file of the run has arrived, and the
// records change only after every file was installed, so an update that did not complete is
// fetched again by the next run.
#include "update/update_run.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/calendar.h"
#include "base/file_layer.h"
#include "crypto/checksum_list.h"
#include "crypto/sha256.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "update/download_session.h"
#include "update/server_list.h"
#include "update/update_manifest.h"
#include "update/update_progress.h"
#include "update/update_trust.h"
#include "update/verified_updates.h"
#include "update/version_record.h"
#include "vtapa/codes.h"

namespace vtapa {
namespace {

// Size in characters with the terminating zero, so the longest path that passes is 1283
// characters.
constexpr std::size_t kPathBuffer = 1284;
constexpr int kAttempts = 10;
constexpr unsigned kTimeout = 30000;
constexpr int kRetries = 30;

// The version file of each kind on the server, staged under its own name.
constexpr const char* kVersionFiles[kVersionKinds] = {"sudatlst.ktd", "ktco.ver", "sudatp2g.ver"};

// The checksum list keys an installed file by its name in lower case (letters A to Z only).
constexpr bool is_lower_case_of(std::string_view lower, std::string_view name) {
    // Equal lengths are settled first, which keeps lower[i] in range in the loop below.
    if (lower.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Adding 32 turns 'A' (65) into 'a' (97). It is done by hand so that it can run at compile
        // time and depends on no locale.
        const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
        if (lower[i] != c) return false;
    }
    return true;
}
constexpr bool recorded_by_lower_case_name() {
    for (const InstalledFile& f : kInstalledFiles)
        if (!is_lower_case_of(f.recorded_as, f.name)) return false;
    return true;
}
// A table entry whose recorded_as is not the lower-case form of its name stops the build here,
// before it could file a digest under a key that does not match.
static_assert(recorded_by_lower_case_name());

// The manifest vouches for every file the run fetches.
constexpr bool published(const char* name) {
    for (const PublishedFile& f : kPublishedFiles)
        if (std::string_view(f.remote) == name) return true;
    return false;
}
constexpr bool all_published() {
    for (const char* v : kVersionFiles)
        if (!published(v)) return false;
    for (const InstalledFile& f : kInstalledFiles)
        if (!published(f.remote)) return false;
    return true;
}
static_assert(all_published());

// A data file is at most what a fetch takes.
constexpr std::uint64_t kVouchedFileLimit = 64ull * 1024 * 1024;

// Strictly less, because the terminating zero needs the last place of the buffer.
bool fits(const std::string& path) {
    return path.size() < kPathBuffer;
}

std::string with_separator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The staging folder, created when missing; empty when the data folder is unavailable.
std::string make_staging_folder() {
    // Every failure comes back as an empty string, which the fetch stage turns into the end of the
    // run.
    auto data = create_data_folder();
    if (!data) return {};
    std::string staging = with_separator(*data) + kStagingFolder;
    // The result is not looked at because the call also fails when the folder already exists; the
    // is_folder test after it decides.
    CreateDirectoryA(staging.c_str(), nullptr);
    if (!is_folder(staging)) return {};
    staging += '/';
    // Checking every installed name here lets the fetches join folder and name without a test of
    // their own. The version file names are covered too: none is longer than "sudatp2gb.ktd", the
    // longest name in the table.
    for (const InstalledFile& f : kInstalledFiles)
        if (!fits(staging + f.name)) return {};
    return staging;
}

class FetchStage {
  public:
    // keys: the trusted keys when the run is signed, else null; last_sequence: the sequence of
    // the last verified manifest (0 for none).
    FetchStage(const ServerList& servers, std::string staging, const TrustedKeys* keys,
               std::uint64_t last_sequence)
        : servers_(servers),
          staging_(std::move(staging)),
          keys_(keys),
          last_sequence_(last_sequence) {
        download_initialise(&session_);
    }
    ~FetchStage() {
        download_disconnect(&session_);
        download_close(&session_);
    }

    enum class Outcome { Staged, NothingNewer, AttemptFailed, StageFailed, Untrusted };

    // Attempt number (from 1) with the versions and newer flags it fills.
    Outcome attempt(int number, std::uint32_t versions[3], bool newer[3], StagedFiles& staged) {
        server_ = 0;
        attempt_ = number;
        Outcome outcome = attempt_at_server(versions, newer, staged);
        // A file from the primary that its signed manifest does not vouch for sends the
        // attempt to the secondary, which starts again from its own manifest.
        if (outcome == Outcome::Untrusted && server_ == 0) {
            download_disconnect(&session_);
            server_ = 1;
            outcome = attempt_at_server(versions, newer, staged);
        }
        return outcome == Outcome::Untrusted ? Outcome::AttemptFailed : outcome;
    }

    // The manifest the last attempt verified (signed runs only).
    const std::optional<UpdateManifest>& manifest() const { return manifest_; }

    void disconnect() { download_disconnect(&session_); }

  private:
    Outcome attempt_at_server(std::uint32_t versions[3], bool newer[3], StagedFiles& staged) {
        newer[0] = newer[1] = newer[2] = false;
        staged.reset();
        manifest_.reset();

        // The first file decides the server of the whole attempt: the secondary when the
        // primary cannot give it. A signed run begins with the manifest, and a manifest that
        // does not verify counts as one the server could not give.
        const char* first = keys_ ? kManifestFile : kVersionFiles[0];
        for (;;) {
            if (!connect(first)) return Outcome::AttemptFailed;
            int got = fetch(first, first);
            if (got < 0) return Outcome::StageFailed;
            if (got > 0 && keys_) {
                download_disconnect(&session_);
                if (!take_manifest()) got = 0;
            }
            if (got > 0) break;
            if (server_ == 1) return Outcome::AttemptFailed;
            server_ = 1;
        }
        int kind = 0;
        if (!keys_) {
            download_disconnect(&session_);
            if (!check(0, versions, newer)) return Outcome::AttemptFailed;
            kind = 1;
        }

        for (; kind < kVersionKinds; ++kind) {
            const char* name = kVersionFiles[kind];
            if (!connect(name)) return Outcome::AttemptFailed;
            int got = fetch(name, name);
            if (got < 0) return Outcome::StageFailed;
            if (got == 0) return Outcome::AttemptFailed;
            download_disconnect(&session_);
            if (keys_ && !vouched(name, name, std::nullopt)) {
                DeleteFileA((staging_ + name).c_str());
                return Outcome::Untrusted;
            }
            if (!check(kind, versions, newer)) return Outcome::AttemptFailed;
        }
        if (!newer[0] && !newer[1] && !newer[2]) return Outcome::NothingNewer;

        for (std::size_t i = 0; i < kInstalledFileCount; ++i) {
            const InstalledFile& file = kInstalledFiles[i];
            if (!newer[file.kind]) continue;
            int got = fetch_alone(file.remote, file.name);
            if (got < 0) return Outcome::StageFailed;
            const bool untrusted =
                got > 0 && keys_ && !vouched(file.remote, file.name, versions[file.kind]);
            if (got == 0 || untrusted) {
                if (untrusted) DeleteFileA((staging_ + file.name).c_str());
                if (file.staged_with) DeleteFileA((staging_ + file.staged_with).c_str());
                return untrusted ? Outcome::Untrusted : Outcome::AttemptFailed;
            }
            staged.set(i);
        }
        return Outcome::Staged;
    }

    const UpdateServer& server() const { return servers_.server[server_]; }

    std::string server_name() const { return server().host + ":" + std::to_string(server().port); }

    // The newer flag keeps its default of false; version_event() sets it where it applies.
    UpdateEvent event(UpdateStep step, bool ok, const char* file, std::string detail) const {
        return UpdateEvent{step, ok, attempt_, server_name(), file, std::move(detail)};
    }

    // Connects for the fetch of remote.
    bool connect(const char* remote) {
        if (download_connect(&session_, server().host.c_str(), server().port) == 0) return true;
        report_update([&] {
            return event(UpdateStep::kFetch, false, remote, "no connection could be opened");
        });
        return false;
    }

    // 1 when the remote file is staged, 0 when its fetch failed (no staged file of that name
    // is left), -1 when the staged file cannot be created: then nothing is fetched, and the
    // whole stage ends, as no other attempt could create it either.
    int fetch(const char* remote, const char* staged) {
        const std::string path = staging_ + staged;
        auto out = AtomicFile::create(path, FileMode::kOwnerOnly);
        if (!out || !out->replaceable()) return cannot_create(remote, path);
        const std::string object = server().path_prefix + remote;
        int bytes = 0;
        int result = download_fetch(&session_, server().port, object.c_str(), kTimeout, kRetries,
                                    &*out, &bytes, nullptr);
        if (result == 0 && !out->commit()) return cannot_create(remote, path);
        report_update([&] {
            return event(
                UpdateStep::kFetch, result == 0, remote,
                result == 0 ? std::to_string(bytes) + " bytes" : last_fetch_failure_text());
        });
        if (result != 0) {
            // What arrived is dropped with the temporary file; an older copy goes too.
            DeleteFileA(path.c_str());
            return 0;
        }
        return 1;
    }

    int cannot_create(const char* remote, const std::string& path) {
        report_update([&] {
            return event(UpdateStep::kFetch, false, remote,
                         "the staged file " + path + " cannot be created");
        });
        return -1;
    }

    // A data file over a connection of its own.
    int fetch_alone(const char* remote, const char* staged) {
        // A missing connection gives the same 0 as a failed fetch, so the caller handles both in
        // one place.
        if (!connect(remote)) return 0;
        int got = fetch(remote, staged);
        download_disconnect(&session_);
        return got;
    }

    bool check(int kind, std::uint32_t versions[3], bool newer[3]) {
        const char* staged = kVersionFiles[kind];
        const std::string path = staging_ + staged;
        // versions[kind] receives the fetched version if it is newer, else the stored one. Either
        // value can later be written back as the record.
        int result = check_version(path.c_str(), kind, &versions[kind]);
        // Must come before the deletion: for an observer, version_event() reads the staged file a
        // second time.
        report_update([&] { return version_event(kind, staged, path, result); });
        DeleteFileA(path.c_str());
        // An error is neither newer nor up to date. It fails the attempt, so an unreadable version
        // never passes for "nothing newer".
        if (result < 0) return false;
        newer[kind] = result == 1;
        return true;
    }

    // The fetched version against the record's, for an observer.
    UpdateEvent version_event(int kind, const char* staged, const std::string& path,
                              int result) const {
        // check_version() returns only its verdict, so both numbers are read again here for the
        // text. This costs file reads only when an observer is set.
        const char* record = version_record_name(kind);
        auto bytes = read_regular_file(path, kVersionFileRead);
        std::optional<std::uint32_t> fetched = bytes ? parse_version_file(*bytes) : std::nullopt;
        std::optional<std::uint32_t> stored = read_version_record(kind);
        // If both numbers are missing, the text blames the version file, because that is tested
        // first.
        if (result < 0 || !fetched || !stored)
            return event(UpdateStep::kVersion, false, staged,
                         !fetched
                             ? "not a version file (\"version_<hex>\" expected)"
                             : std::string("the version record ") + record + " cannot be read");
        UpdateEvent e =
            event(UpdateStep::kVersion, true, staged,
                  hex(*fetched) + (result == 1 ? ", newer than " : ", not newer than ") + record +
                      " " + hex(*stored));
        e.newer = result == 1;
        return e;
    }

    // Reads, removes and verifies the staged manifest; true when it verified and is not older
    // than the last verified one.
    bool take_manifest() {
        const std::string path = staging_ + kManifestFile;
        auto bytes = read_regular_file(path, kManifestLimit + 1);
        DeleteFileA(path.c_str());
        UpdateManifest m;
        ManifestCheck check =
            bytes ? verify_manifest(*bytes, *keys_, &m) : ManifestCheck::kMalformed;
        if (check != ManifestCheck::kVerified) {
            report_manifest(false, kManifestFile, manifest_check_text(check));
            return false;
        }
        if (m.sequence < last_sequence_) {
            report_manifest(false, kManifestFile,
                            "sequence " + std::to_string(m.sequence) + " is below " +
                                std::to_string(last_sequence_) +
                                ", the last verified: an older set, replayed");
            return false;
        }
        report_manifest(true, kManifestFile,
                        "sequence " + std::to_string(m.sequence) + ", signed " +
                            manifest_time_text(m.created) + " by key " + m.key_id);
        manifest_ = std::move(m);
        return true;
    }

    // Whether the staged file is the one the manifest lists under remote: its size, its
    // SHA-256 and the version it announces (a version file's own first line, or for a data
    // file the version its version file announced).
    bool vouched(const char* remote, const char* staged, std::optional<std::uint32_t> version) {
        const ManifestEntry* entry = manifest_ ? manifest_->find(remote) : nullptr;
        if (!entry) {
            report_manifest(false, remote, "the manifest does not list it");
            return false;
        }
        const std::string path = staging_ + staged;
        auto digest = sha256_file(path, kVouchedFileLimit);
        if (!digest || digest->size != entry->size || digest->digest != entry->digest) {
            report_manifest(false, remote, "its bytes are not those the manifest lists");
            return false;
        }
        if (!version) {
            auto bytes = read_regular_file(path, kVersionFileRead);
            version = bytes ? parse_version_file(*bytes) : std::nullopt;
        }
        if (!version || *version != entry->version) {
            report_manifest(
                false, remote,
                "it announces another version than the manifest's " + hex(entry->version));
            return false;
        }
        report_manifest(true, remote, "as listed, version " + hex(entry->version));
        return true;
    }

    void report_manifest(bool ok, const char* file, const std::string& detail) const {
        report_update([&] { return event(UpdateStep::kManifest, ok, file, detail); });
    }

    static std::string hex(std::uint32_t v) {
        // "0x", eight digits and the terminating zero take 11 characters; 0x1A gives "0x0000001A".
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", v);
        return text;
    }

    ServerList servers_;
    std::string staging_;
    const TrustedKeys* keys_;
    std::uint64_t last_sequence_;
    std::optional<UpdateManifest> manifest_;
    DownloadSession session_;
    int server_ = 0;
    int attempt_ = 0;
};

std::string describe(const UpdateServer& s) {
    return s.host + ":" + std::to_string(s.port) + " " + s.path_prefix;
}

}  // namespace

int update_fetch_stage(StagedFiles& staged, std::uint32_t versions[3],
                       std::optional<VerifiedSet>* verified) {
    ServerList servers;
    const bool listed = read_server_list(&servers) == 0;
    report_update([&] {
        return UpdateEvent{UpdateStep::kServers,
                           listed,
                           0,
                           {},
                           kServerListFile,
                           listed ? "primary " + describe(servers.server[0]) + ", secondary " +
                                        describe(servers.server[1])
                                  : "missing from " + library_folder() +
                                        ", or not a server list of this deployment"};
    });
    if (!listed) return -1;
    std::string staging = make_staging_folder();
    if (staging.empty()) {
        report_update([] {
            return UpdateEvent{UpdateStep::kStagingFolder,
                               false,
                               0,
                               {},
                               kStagingFolder,
                               "the staging folder cannot be made in the data folder"};
        });
        return -1;
    }

    // With a trust file the run is signed: every file must be vouched for by a manifest that
    // verifies and is not older than the last verified one.
    const TrustFile trust = read_trust_file();
    const VerifiedRecord record =
        trust.state == TrustState::kKeys ? read_verified_record() : VerifiedRecord{};
    if (trust.state != TrustState::kAbsent) {
        const bool ok = trust.state == TrustState::kKeys && record.readable;
        report_update([&] {
            return UpdateEvent{
                UpdateStep::kTrust,
                ok,
                0,
                {},
                kTrustFile,
                trust.state != TrustState::kKeys ? trust.path + " trusts no key: " + trust.error
                : !record.readable
                    ? std::string("the record \"") + kVerifiedRecord + "\" cannot be read"
                    : std::to_string(trust.keys.size()) + " trusted key(s); last verified set: " +
                          (record.set ? std::to_string(record.set->sequence) : "none")};
        });
        if (!ok) return -1;
    }
    const bool signed_run = trust.state == TrustState::kKeys;
    FetchStage stage(servers, staging, signed_run ? &trust.keys : nullptr,
                     record.set ? record.set->sequence : 0);
    auto keep_verified = [&] {
        if (verified && stage.manifest())
            *verified = VerifiedSet{stage.manifest()->sequence, stage.manifest()->created,
                                    unix_seconds_now()};
    };
    bool newer[3] = {};
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        switch (stage.attempt(attempt, versions, newer, staged)) {
            case FetchStage::Outcome::StageFailed:
                return -1;
            case FetchStage::Outcome::NothingNewer:
                keep_verified();
                report_update([&] {
                    return UpdateEvent{UpdateStep::kNothingNewer, true, attempt, {}, {}, {}};
                });
                return 0;
            case FetchStage::Outcome::Untrusted:
            case FetchStage::Outcome::AttemptFailed:
                report_update([&] {
                    return UpdateEvent{UpdateStep::kAttemptFailed,
                                       false,
                                       attempt,
                                       {},
                                       {},
                                       "attempt " + std::to_string(attempt) + " of " +
                                           std::to_string(kAttempts) + " failed"};
                });
                stage.disconnect();
                continue;
            case FetchStage::Outcome::Staged:
                keep_verified();
                return 1;
        }
    }
    return -1;
}

namespace {

// why is used only when ok is false.
void report_install(std::string_view name, bool ok, const char* why) {
    report_update([&] {
        return UpdateEvent{UpdateStep::kInstall, ok, 0, {}, std::string(name), ok ? "" : why};
    });
}

}  // namespace

// A failed file does not stop the others, and files already copied are not taken back. Without a
// staged file the result is 0, just as after a failure.
int update_install_stage(const std::string& data_folder, const std::string& staging_folder,
                         const StagedFiles& staged) {
    int installed = 0;
    bool failed = false;
    for (std::size_t i = 0; i < kInstalledFileCount; ++i) {
        if (!staged.test(i)) continue;
        const InstalledFile& file = kInstalledFiles[i];
        const std::string source = staging_folder + file.name;
        const std::string target = data_folder + file.name;
        if (!fits(source) || !fits(target)) {
            report_install(file.name, false, "its path is too long");
            failed = true;
            continue;
        }
        // CopyFileA writes the target through a temporary file and renames it into place, so
        // a crash while installing never leaves a truncated data file; the copy is the user's
        // alone.
        if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
            report_install(file.name, false, "it cannot be copied into the data folder");
            failed = true;
            continue;
        }
        // The checksum list is given the data folder, so the copy has to be in place first.
        if (checksum_list_update(file.recorded_as, data_folder.c_str()) > 0) {
            // The staged copy goes only once the digest is recorded; after a failure it stays in
            // the staging folder.
            DeleteFileA(source.c_str());
            ++installed;
            report_install(file.name, true, "");
        } else {
            report_install(file.name, false,
                           "it was copied, but its checksum cannot be recorded in \"md5.ktd\"");
            failed = true;
        }
    }
    // With four files staged, three installed and one failed, the result is 0 and the caller
    // leaves all version records as they were.
    return installed > 0 && !failed ? 1 : 0;
}

int ktapa_update() {
    std::uint32_t versions[3] = {0, 0, 0};
    std::unique_ptr<char[]> path(new (std::nothrow) char[kPathBuffer]());
    if (!path) {
        ::SetLastError(VTAPA_UPDATE_PATH_BUFFER);
        return -1;
    }

    // The library's own folder becomes the current directory and stays so.
    std::snprintf(path.get(), kPathBuffer, "%s", library_folder().c_str());
    SetCurrentDirectoryA(path.get());

    std::unique_ptr<char[]> staging(new (std::nothrow) char[kPathBuffer]());
    if (!staging) {
        ::SetLastError(VTAPA_UPDATE_STAGING_BUFFER);
        return -1;
    }
    if (!app_data_folder()) {
        ::SetLastError(VTAPA_UPDATE_NO_DATA_FOLDER);
        return -1;
    }
    auto data = create_data_folder();
    if (!data) {
        ::SetLastError(VTAPA_UPDATE_NO_DATA_FOLDER);
        return -1;
    }
    const std::string data_folder = with_separator(*data);
    int n = std::snprintf(staging.get(), kPathBuffer, "%s%s/", data_folder.c_str(), kStagingFolder);
    if (n < 0 || static_cast<std::size_t>(n) >= kPathBuffer) return -1;
    CreateDirectoryA(staging.get(), nullptr);

    StagedFiles staged;
    std::optional<VerifiedSet> verified;
    int fetched = update_fetch_stage(staged, versions, &verified);
    if (fetched < 0) return -1;
    // A signed run keeps what it verified once its files are in place: with nothing newer at
    // once, else with the version records.
    auto keep_verified = [&] {
        if (!verified || write_verified_record(*verified)) return true;
        report_update([&] {
            return UpdateEvent{UpdateStep::kVersionRecords, false, 0, {}, kVerifiedRecord,
                               "it cannot be written"};
        });
        return false;
    };
    if (fetched == 0) return keep_verified() ? 0 : -1;

    if (update_install_stage(data_folder, staging.get(), staged) == 0) return 0;

    for (int kind = 0; kind < kVersionKinds; ++kind) {
        if (!write_version_record(kind, versions[kind])) {
            report_update([&] {
                return UpdateEvent{
                    UpdateStep::kVersionRecords, false, 0, {}, version_record_name(kind),
                    "it cannot be written"};
            });
            return -1;
        }
    }
    if (!keep_verified()) return -1;
    report_update([] { return UpdateEvent{UpdateStep::kVersionRecords, true, 0, {}, {}, {}}; });
    return 0;
}

}  // namespace vtapa
