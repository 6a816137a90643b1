// The update run: fetch the version files and the newer data files into the staging folder,
// install them into the data folder with their checksums, then write the version records.
// Nothing reaches the data folder before every new file of the run has arrived, and the
// records change only after every file was installed, so an update that did not complete is
// fetched again by the next run.
#include "update/update_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_layer.h"
#include "crypto/checksum_list.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "update/download_session.h"
#include "update/server_list.h"
#include "update/update_progress.h"
#include "update/version_record.h"
#include "vtapa/codes.h"

namespace vtapa {
namespace {

constexpr std::size_t kPathBuffer = 1284;
constexpr std::size_t kListBuffer = 4096;
constexpr std::size_t kMaxInstalledName = 254;
constexpr int kAttempts = 10;
constexpr unsigned kTimeout = 30000;
constexpr int kRetries = 30;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool fits(const std::string& path) {
    return path.size() < kPathBuffer;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string with_separator(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The staging folder, created when missing; empty when the data folder is unavailable.
std::string make_staging_folder() {
    auto data = create_data_folder();
    if (!data) return {};
    std::string staging = with_separator(*data) + kStagingFolder;
    CreateDirectoryA(staging.c_str(), nullptr);
    if (!is_folder(staging)) return {};
    staging += '/';
    return fits(staging + "sudatp2gb.ktd") ? staging : std::string();
}

class FetchStage {
  public:
    FetchStage(const ServerList& servers, std::string staging)
        : servers_(servers), staging_(std::move(staging)) {
        download_initialise(&session_);
    }
    ~FetchStage() {
        download_disconnect(&session_);
        download_close(&session_);
    }

    enum class Outcome { Staged, NothingNewer, AttemptFailed, StageFailed };

    // Attempt number (from 1) with the versions and newer flags it fills.
    Outcome attempt(int number, std::uint32_t versions[3], bool newer[3]) {
        newer[0] = newer[1] = newer[2] = false;
        server_ = 0;
        attempt_ = number;

        // The first version file decides the server of the whole attempt: the secondary when
        // the primary cannot give it.
        for (;;) {
            if (!connect("sudatlst.ktd")) return Outcome::AttemptFailed;
            int got = fetch("sudatlst.ktd", "sudatlst.ktd");
            if (got < 0) return Outcome::StageFailed;
            if (got > 0) break;
            if (server_ == 1) return Outcome::AttemptFailed;
            server_ = 1;
        }
        download_disconnect(&session_);
        if (!check(0, "sudatlst.ktd", versions, newer)) return Outcome::AttemptFailed;

        const char* const version_files[] = {nullptr, "ktco.ver", "sudatp2g.ver"};
        for (int kind = 1; kind < 3; ++kind) {
            const char* name = version_files[kind];
            if (!connect(name)) return Outcome::AttemptFailed;
            int got = fetch(name, name);
            if (got < 0) return Outcome::StageFailed;
            if (got == 0) return Outcome::AttemptFailed;
            download_disconnect(&session_);
            if (!check(kind, name, versions, newer)) return Outcome::AttemptFailed;
        }
        if (!newer[0] && !newer[1] && !newer[2]) return Outcome::NothingNewer;

        if (newer[0]) {
            int got = fetch_alone("sudatpuk.v02", "sudatpuk.ktd");
            if (got <= 0) return got < 0 ? Outcome::StageFailed : Outcome::AttemptFailed;
        }
        if (newer[1]) {
            int got = fetch_alone("ktco.ktd", "ktco.ktd");
            if (got < 0) return Outcome::StageFailed;
            if (got == 0) {
                // The two go together: neither stays staged without the other.
                DeleteFileA((staging_ + "sudatpuk.ktd").c_str());
                return Outcome::AttemptFailed;
            }
        }
        if (newer[2]) {
            for (const char* name : {"sudatp2g.ktd", "sudatp2gb.ktd"}) {
                int got = fetch_alone(name, name);
                if (got <= 0) return got < 0 ? Outcome::StageFailed : Outcome::AttemptFailed;
            }
        }
        return Outcome::Staged;
    }

    void disconnect() { download_disconnect(&session_); }

  private:
    const UpdateServer& server() const { return servers_.server[server_]; }

    std::string server_name() const { return server().host + ":" + std::to_string(server().port); }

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

    // 1 when the remote file is staged, 0 when its fetch failed (the staged file is removed),
    // -1 when the staged file cannot be created.
    int fetch(const char* remote, const char* staged) {
        const std::string path = staging_ + staged;
        FilePtr out(std::fopen(path.c_str(), "wb"));
        if (!out) {
            report_update([&] {
                return event(UpdateStep::kFetch, false, remote,
                             "the staged file " + path + " cannot be created");
            });
            return -1;
        }
        const std::string object = server().path_prefix + remote;
        int bytes = 0;
        int result = download_fetch(&session_, server().port, object.c_str(), kTimeout, kRetries,
                                    out.get(), &bytes, nullptr);
        out.reset();
        report_update([&] {
            return event(
                UpdateStep::kFetch, result == 0, remote,
                result == 0 ? std::to_string(bytes) + " bytes" : last_fetch_failure_text());
        });
        if (result != 0) {
            DeleteFileA(path.c_str());
            return 0;
        }
        return 1;
    }

    // A data file over a connection of its own.
    int fetch_alone(const char* remote, const char* staged) {
        if (!connect(remote)) return 0;
        int got = fetch(remote, staged);
        download_disconnect(&session_);
        return got;
    }

    bool check(int kind, const char* staged, std::uint32_t versions[3], bool newer[3]) {
        const std::string path = staging_ + staged;
        int result = check_version(path.c_str(), kind, &versions[kind]);
        report_update([&] { return version_event(kind, staged, path, result); });
        DeleteFileA(path.c_str());
        if (result < 0) return false;
        newer[kind] = result == 1;
        return true;
    }

    // The fetched version against the record's, for an observer.
    UpdateEvent version_event(int kind, const char* staged, const std::string& path,
                              int result) const {
        const char* record = version_record_name(kind);
        auto bytes = read_file(path, kVersionFileRead);
        std::optional<std::uint32_t> fetched = bytes ? parse_version_file(*bytes) : std::nullopt;
        std::optional<std::uint32_t> stored = read_version_record(kind);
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

    static std::string hex(std::uint32_t v) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", v);
        return text;
    }

    ServerList servers_;
    std::string staging_;
    DownloadSession session_;
    int server_ = 0;
    int attempt_ = 0;
};

std::string describe(const UpdateServer& s) {
    return s.host + ":" + std::to_string(s.port) + " " + s.path_prefix;
}

}  // namespace

int update_fetch_stage(char* list, std::size_t list_size, std::uint32_t versions[3]) {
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

    FetchStage stage(servers, staging);
    bool newer[3] = {};
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        switch (stage.attempt(attempt, versions, newer)) {
            case FetchStage::Outcome::StageFailed:
                return -1;
            case FetchStage::Outcome::NothingNewer:
                report_update([&] {
                    return UpdateEvent{UpdateStep::kNothingNewer, true, attempt, {}, {}, {}};
                });
                return 0;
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
            case FetchStage::Outcome::Staged: {
                std::string names;
                if (newer[0]) names += "sudatpuk.ktd;";
                if (newer[1]) names += "ktco.ktd;";
                if (newer[2]) names += "sudatp2g.ktd;sudatp2gb.ktd;";
                if (!list || list_size == 0) return -1;
                std::memset(list, 0, list_size);
                std::memcpy(list, names.data(), std::min(names.size(), list_size - 1));
                return 1;
            }
        }
    }
    return -1;
}

namespace {

void report_install(std::string_view name, bool ok, const char* why) {
    report_update([&] {
        return UpdateEvent{UpdateStep::kInstall, ok, 0, {}, std::string(name), ok ? "" : why};
    });
}

}  // namespace

int update_install_stage(const char* data_folder, const char* staging_folder, const char* list) {
    if (!data_folder || !staging_folder || !list) return 0;
    int installed = 0;
    bool failed = false;
    std::string_view rest(list);
    while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view name = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (name.empty()) continue;
        if (name.size() > kMaxInstalledName) break;

        const std::string source = std::string(staging_folder) + std::string(name);
        const std::string target = std::string(data_folder) + std::string(name);
        if (!fits(source) || !fits(target)) {
            report_install(name, false, "its path is too long");
            failed = true;
            continue;
        }
        // CopyFileA writes the target through a temporary file and renames it into place, so
        // a crash while installing never leaves a truncated data file.
        if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
            report_install(name, false, "it cannot be copied into the data folder");
            // The client's own updater may be in use; its copy is not this run's to insist on.
            if (name.find("ktupdate.exe") == std::string_view::npos) failed = true;
            continue;
        }
        std::string lower(name);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (checksum_list_update(lower.c_str(), data_folder) > 0) {
            DeleteFileA(source.c_str());
            ++installed;
            report_install(name, true, "");
        } else {
            report_install(name, false,
                           "it was copied, but its checksum cannot be recorded in \"md5.ktd\"");
            failed = true;
        }
    }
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

    char list[kListBuffer] = {};
    int fetched = update_fetch_stage(list, sizeof list, versions);
    if (fetched < 0) return -1;
    if (fetched == 0) return 0;

    if (update_install_stage(data_folder.c_str(), staging.get(), list) == 0) return 0;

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
    report_update([] { return UpdateEvent{UpdateStep::kVersionRecords, true, 0, {}, {}, {}}; });
    return 0;
}

}  // namespace vtapa
