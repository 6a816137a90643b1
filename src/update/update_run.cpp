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
#include <string>
#include <string_view>

#include "crypto/checksum_list.h"
#include "platform/win32.h"
#include "settings/data_folder.h"
#include "update/download_session.h"
#include "update/server_list.h"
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

    Outcome attempt(std::uint32_t versions[3], bool newer[3]) {
        newer[0] = newer[1] = newer[2] = false;
        server_ = 0;

        // The first version file decides the server of the whole attempt: the secondary when
        // the primary cannot give it.
        for (;;) {
            if (!connect()) return Outcome::AttemptFailed;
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
            if (!connect()) return Outcome::AttemptFailed;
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

    bool connect() {
        return download_connect(&session_, server().host.c_str(), server().port) == 0;
    }

    // 1 when the remote file is staged, 0 when its fetch failed (the staged file is removed),
    // -1 when the staged file cannot be created.
    int fetch(const char* remote, const char* staged) {
        const std::string path = staging_ + staged;
        FilePtr out(std::fopen(path.c_str(), "wb"));
        if (!out) return -1;
        const std::string object = server().path_prefix + remote;
        int bytes = 0;
        int result = download_fetch(&session_, server().port, object.c_str(), kTimeout, kRetries,
                                    out.get(), &bytes, nullptr);
        out.reset();
        if (result != 0) {
            DeleteFileA(path.c_str());
            return 0;
        }
        return 1;
    }

    // A data file over a connection of its own.
    int fetch_alone(const char* remote, const char* staged) {
        if (!connect()) return 0;
        int got = fetch(remote, staged);
        download_disconnect(&session_);
        return got;
    }

    bool check(int kind, const char* staged, std::uint32_t versions[3], bool newer[3]) {
        const std::string path = staging_ + staged;
        int result = check_version(path.c_str(), kind, &versions[kind]);
        DeleteFileA(path.c_str());
        if (result < 0) return false;
        newer[kind] = result == 1;
        return true;
    }

    ServerList servers_;
    std::string staging_;
    DownloadSession session_;
    int server_ = 0;
};

}  // namespace

int update_fetch_stage(char* list, std::size_t list_size, std::uint32_t versions[3]) {
    ServerList servers;
    if (read_server_list(&servers) != 0) return -1;
    std::string staging = make_staging_folder();
    if (staging.empty()) return -1;

    FetchStage stage(servers, staging);
    bool newer[3] = {};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        switch (stage.attempt(versions, newer)) {
            case FetchStage::Outcome::StageFailed:
                return -1;
            case FetchStage::Outcome::NothingNewer:
                return 0;
            case FetchStage::Outcome::AttemptFailed:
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
            failed = true;
            continue;
        }
        // CopyFileA writes the target through a temporary file and renames it into place, so
        // a crash while installing never leaves a truncated data file.
        if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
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
        } else {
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

    for (int kind = 0; kind < kVersionKinds; ++kind)
        if (!write_version_record(kind, versions[kind])) return -1;
    return 0;
}

}  // namespace vtapa
